#!/usr/bin/env python3
"""Writes tests/data/aes128_gcm_known_answers.txt: AES-128-GCM with an 8-byte IV
(the little-endian bytes of a 64-bit counter) and no additional data, computed
with pycryptodome as an independent implementation. Run once in a scratch venv
(pip install pycryptodome); the tests read only the committed answers.

Before writing, the oracle must reproduce the published GCM test case 5 (the
one case of the original GCM paper with a 64-bit IV)."""
import os
import sys

from Crypto.Cipher import AES

K5 = bytes.fromhex("feffe9928665731c6d6a8f9467308308")
P5 = bytes.fromhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                   "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39")
A5 = bytes.fromhex("feedfacedeadbeeffeedfacedeadbeefabaddad2")
C5 = ("61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c7423"
      "73806900e49f24b22b097544d4896b424989b5e1ebac0f07c23f4598")
T5 = "3612d2e79e3b0785561be14aaca2fccb"

cipher = AES.new(K5, AES.MODE_GCM, nonce=bytes.fromhex("cafebabefacedbad"))
cipher.update(A5)
ct, tag = cipher.encrypt_and_digest(P5)
if ct.hex() != C5 or tag.hex() != T5:
    sys.exit("oracle does not reproduce GCM test case 5")

cases = [
    (K5, 0xADDBCEFABEBAFECA, P5),  # test case 5's key, IV and plaintext, no AAD
    (bytes(16), 0, b""),
    (bytes(16), 0, bytes(16)),
    (bytes(range(16)), 1, b"\x42"),
    (bytes(range(100, 116)), 0xFFFFFFFFFFFFFFFF, bytes((7 * i + 3) & 255 for i in range(548))),
]

out = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "aes128_gcm_known_answers.txt")
with open(out, "w") as f:
    f.write("# key nonce(hex, 64-bit) plaintext ciphertext tag; '-' for empty\n")
    for key, nonce, plain in cases:
        c = AES.new(key, AES.MODE_GCM, nonce=nonce.to_bytes(8, "little"))
        ct, tag = c.encrypt_and_digest(plain)
        f.write(f"{key.hex()} {nonce:016x} {plain.hex() or '-'} {ct.hex() or '-'} {tag.hex()}\n")
