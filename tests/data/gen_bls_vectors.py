#!/usr/bin/env python3
"""Writes bls_vectors.txt, the known answers for the BLS12-381 tests.

Run once in a scratch virtual environment with blspy installed:
    python3 -m venv /tmp/blsvenv && /tmp/blsvenv/bin/pip install blspy
    /tmp/blsvenv/bin/python tests/data/gen_bls_vectors.py > tests/data/bls_vectors.txt

Every line is "<kind> <field> <field> ...", fields in hex (an empty byte
string is written as "-"). The random inputs come from a fixed seed so that
running the script again gives the same file.
"""
import hashlib
import hmac
import random
import sys

from blspy import AugSchemeMPL, G1Element, G2Element, PrivateKey

P = 0x1A0111EA397FE69A4B1BA7B6434BACD764774B84F38512BF6730D2A0F6B0F6241EABFFFEB153FFFFB9FEFFFFFFFFAAAB
R = 0x73EDA753299D7D483339D80809A1D80553BDA402FFFE5BFEFFFFFFFF00000001

rng = random.Random(0x5EED_B15)


def h(b):
    return b.hex() if b else "-"


def out(kind, *fields):
    print(kind, *fields)


def rand_bytes(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


# RFC 9380, appendix J.10.1 (BLS12381G2_XMD:SHA-256_SSWU_RO_): the published
# outputs, checked here against the library before they are written out.
RFC_DST = b"QUUX-V01-CS02-with-BLS12381G2_XMD:SHA-256_SSWU_RO_"
RFC_VECTORS = [
    (b"",
     "0141ebfbdca40eb85b87142e130ab689c673cf60f1a3e98d69335266f30d9b8d4ac44c1038e9dcdd5393faf5c41fb78a",
     "05cb8437535e20ecffaef7752baddf98034139c38452458baeefab379ba13dff5bf5dd71b72418717047f5b0f37da03d",
     "0503921d7f6a12805e72940b963c0cf3471c7b2a524950ca195d11062ee75ec076daf2d4bc358c4b190c0c98064fdd92",
     "12424ac32561493f3fe3c260708a12b7c620e7be00099a974e259ddc7d1f6395c3c811cdd19f1e8dbf3e9ecfdcbab8d6"),
    (b"abc",
     "02c2d18e033b960562aae3cab37a27ce00d80ccd5ba4b7fe0e7a210245129dbec7780ccc7954725f4168aff2787776e6",
     "139cddbccdc5e91b9623efd38c49f81a6f83f175e80b06fc374de9eb4b41dfe4ca3a230ed250fbe3a2acf73a41177fd8",
     "1787327b68159716a37440985269cf584bcb1e621d3a7202be6ea05c4cfe244aeb197642555a0645fb87bf7466b2ba48",
     "00aa65dae3c8d732d10ecd2c50f8a1baf3001578f71c694e03866e9f3d49ac1e1ce70dd94a733534f106d4cec0eddd16"),
    (b"abcdef0123456789",
     "121982811d2491fde9ba7ed31ef9ca474f0e1501297f68c298e9f4c0028add35aea8bb83d53c08cfc007c1e005723cd0",
     "190d119345b94fbd15497bcba94ecf7db2cbfd1e1fe7da034d26cbba169fb3968288b3fafb265f9ebd380512a71c3f2c",
     "05571a0f8d3c08d094576981f4a3b8eda0a8e771fcdcc8ecceaf1356a6acf17574518acb506e435b639353c2e14827c8",
     "0bb5e7572275c567462d91807de765611490205a941a5a6af3b1691bfe596c31225d3aabdf15faff860cb4ef17c7c3be"),
    (b"q128_" + b"q" * 128,
     "19a84dd7248a1066f737cc34502ee5555bd3c19f2ecdb3c7d9e24dc65d4e25e50d83f0f77105e955d78f4762d33c17da",
     "0934aba516a52d8ae479939a91998299c76d39cc0c035cd18813bec433f587e2d7a4fef038260eef0cef4d02aae3eb91",
     "14f81cd421617428bc3b9fe25afbb751d934a00493524bc4e065635b0555084dd54679df1536101b2c979c0152d09192",
     "09bcccfa036b4847c9950780733633f13619994394c23ff0b32fa6b795844f4a0673e20282d07bc69641cee04f5e5662"),
    (b"a512_" + b"a" * 512,
     "01a6ba2f9a11fa5598b2d8ace0fbe0a0eacb65deceb476fbbcb64fd24557c2f4b18ecfc5663e54ae16a84f5ab7f62534",
     "11fca2ff525572795a801eed17eb12785887c7b63fb77a42be46ce4a34131d71f7a73e95fee3f812aea3de78b4d01569",
     "0b6798718c8aed24bc19cb27f866f1c9effcdbf92397ad6448b5c9db90d2b9da6cbabf48adc1adf59a1a28344e79d57e",
     "03a47f8e6d1763ba0cad63d6114c0accbef65707825a511b251a660a9b3994249ae4e63fac38b23da0c398689ee2ab52"),
]
# The map of u[0] alone for the empty message (Q0 = iso_map(map_to_curve_simple_swu(u[0]))).
RFC_EMPTY_U0 = ("03dbc2cce174e91ba93cbb08f26b917f98194a2ea08d1cce75b2b9cc9f21689d80bd79b594a613d0a68eb807dfdc1cf8",
                "05a2acec64114845711a54199ea339abd125ba38253b70a92c876df10598bd1986b739cad67961eb94f7076511b3b39a")
RFC_EMPTY_Q0 = ("019ad3fc9c72425a998d7ab1ea0e646a1f6093444fc6965f1cad5a3195a7b1e099c050d57f45e3fa191cc6d75ed7458c",
                "171c88b0b0efb5eb2b88913a9e74fe111a4f68867b59db252ce5868af4d1254bfab77ebde5d61cd1a86fb2fe4a5a1c1d",
                "0ba10604e62bdd9eeeb4156652066167b72c8d743b050fb4c1016c31b505129374f76e03fa127d6a156213576910fef3",
                "0eb22c7a543d3d376e9716a49b72e79a89c9bfe9feee8533ed931cbb5373dde1fbcd7411d8052e02693654f71e15410a")


def g2_compressed(x0, x1, y0, y1):
    """Compressed form of an affine G2 point given as hex coordinates."""
    x0, x1, y0, y1 = (int(v, 16) for v in (x0, x1, y0, y1))
    larger = y1 > (P - 1) // 2 if y1 else y0 > (P - 1) // 2
    b = bytearray(x1.to_bytes(48, "big") + x0.to_bytes(48, "big"))
    b[0] |= 0x80 | (0x20 if larger else 0)
    return bytes(b)


out("h2c_dst", h(RFC_DST))
for msg, x0, x1, y0, y1 in RFC_VECTORS:
    assert bytes(G2Element.from_message(msg, RFC_DST)) == g2_compressed(x0, x1, y0, y1)
    out("h2c", h(msg), x0, x1, y0, y1)
out("h2c_map", *RFC_EMPTY_U0, *RFC_EMPTY_Q0)

# RFC 9380, appendix K.1: expand_message_xmd(SHA-256), checked against the
# definition in section 5.3.1.
XMD_DST = b"QUUX-V01-CS02-with-expander-SHA256-128"
XMD_VECTORS = [
    (b"abcdef0123456789", 0x80,
     "ef904a29bffc4cf9ee82832451c946ac3c8f8058ae97d8d629831a74c6572bd9ebd0df635cd1f208e2038e760c4994984ce73f"
     "0d55ea9f22af83ba4734569d4bc95e18350f740c07eef653cbb9f87910d833751825f0ebefa1abe5420bb52be14cf489b37fe1"
     "a72f7de2d10be453b2c9d9eb20c7e3f6edc5a60629178d9478df"),
    (b"q128_" + b"q" * 128, 0x80,
     "80be107d0884f0d881bb460322f0443d38bd222db8bd0b0a5312a6fedb49c1bbd88fd75d8b9a09486c60123dfa1d73c1cc3169"
     "761b17476d3c6b7cbbd727acd0e2c942f4dd96ae3da5de368d26b32286e32de7e5a8cb2949f866a0b80c58116b29fa7fabb3ea"
     "7d520ee603e0c25bcaf0b9a5e92ec6a1fe4e0391d1cdbce8c68a"),
]


def expand_xmd(msg, dst, length):
    dst_prime = dst + bytes([len(dst)])
    b0 = hashlib.sha256(bytes(64) + msg + length.to_bytes(2, "big") + b"\0" + dst_prime).digest()
    out, prev = b"", bytes(32)
    for i in range(1, (length + 31) // 32 + 1):
        prev = hashlib.sha256(bytes(a ^ b for a, b in zip(b0, prev)) + bytes([i]) + dst_prime).digest()
        out += prev
    return out[:length]


for msg, length, expected in XMD_VECTORS:
    assert expand_xmd(msg, XMD_DST, length).hex() == expected
    out("xmd", h(XMD_DST), h(msg), "%x" % length, expected)

# Key generation (the seed [1,2,3,4,5] padded to 32 bytes, then random seeds
# of several lengths) and a seed that is too short.
for seed in [bytes([1, 2, 3, 4, 5]) + bytes(27), bytes(32)] + [rand_bytes(n) for n in (32, 33, 64, 100)]:
    out("keygen", h(seed), h(bytes(AugSchemeMPL.key_gen(seed))))
try:
    AugSchemeMPL.key_gen(bytes(31))
    raise SystemExit("a 31-byte seed was accepted")
except ValueError:
    out("keygen_short", h(bytes(31)))


# Hardened child keys. The compressed Lamport public key is recomputed here
# from the key-derivation text and must lead to the library's child.
def hkdf(ikm, salt, info, length):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    okm, t, i = b"", b"", 1
    while len(okm) < length:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        okm += t
        i += 1
    return okm[:length]


def lamport_pk(parent, index):
    salt = index.to_bytes(4, "big")
    ikm = bytes(parent)
    not_ikm = bytes(b ^ 0xFF for b in ikm)
    chunks = hkdf(ikm, salt, b"", 32 * 255) + hkdf(not_ikm, salt, b"", 32 * 255)
    return hashlib.sha256(b"".join(hashlib.sha256(chunks[i:i + 32]).digest()
                                   for i in range(0, len(chunks), 32))).digest()


def child_case(parent, index):
    child = AugSchemeMPL.derive_child_sk(parent, index)
    lpk = lamport_pk(parent, index)
    assert bytes(AugSchemeMPL.key_gen(lpk)) == bytes(child)
    out("child", h(bytes(parent)), "%08x" % index, h(lpk), h(bytes(child)))


# The four seeds of the EIP-2333 text, with the children this library gives.
for seed_hex, index in [
    ("c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f2cf141630c7a3c4ab7c81b2f001698e7463b04", 0),
    ("3141592653589793238462643383279502884197169399375105820974944592", 3141592653),
    ("0099FF991111002299DD7744EE3355BBDD8844115566CC55663355668888CC00", 4294967295),
    ("d4e56740f876aef8c010b86a40d5f56745a118d0906a34e69aec8c0db1cb8fa3", 42),
]:
    master = AugSchemeMPL.key_gen(bytes.fromhex(seed_hex))
    out("master", seed_hex.lower(), h(bytes(master)))
    child_case(master, index)
for _ in range(4):
    child_case(AugSchemeMPL.key_gen(rand_bytes(32)), rng.choice([0, 1, rng.getrandbits(32)]))

# Secret keys: public keys, sums, and values at or above the group order.
keys = [AugSchemeMPL.key_gen(rand_bytes(32)) for _ in range(6)]
keys.append(PrivateKey.from_bytes((R - 1).to_bytes(32, "big")))
keys.append(PrivateKey.from_bytes((1).to_bytes(32, "big")))
keys.append(PrivateKey.from_bytes(bytes(32)))
for sk in keys:
    out("pubkey", h(bytes(sk)), h(bytes(sk.get_g1())))
for a, b in [(keys[0], keys[1]), (keys[2], keys[3]), (keys[6], keys[7]), (keys[6], keys[6]), (keys[4], keys[8])]:
    out("sksum", h(bytes(a)), h(bytes(b)), h(bytes(PrivateKey.aggregate([a, b]))))
    out("g1add", h(bytes(a.get_g1())), h(bytes(b.get_g1())), h(bytes(a.get_g1() + b.get_g1())))
for v in (R, R + 1, 2 ** 256 - 1):
    try:
        PrivateKey.from_bytes(v.to_bytes(32, "big"))
        raise SystemExit("a secret key not below the order was accepted")
    except ValueError:
        out("sk_bad", h(v.to_bytes(32, "big")))


# Malformed points: every one must be rejected by the library.
def rejected(cls, b):
    try:
        cls.from_bytes(b)
        return False
    except (ValueError, RuntimeError):
        return True


def off_curve_and_off_group(cls, size):
    """One x that is not on the curve, one that is but outside the subgroup."""
    off_curve = off_group = None
    while off_curve is None or off_group is None:
        b = bytearray(rand_bytes(size))
        b[0] = 0x80 | (b[0] & 0x1F)
        b = bytes(b)
        try:
            cls.from_bytes_unchecked(b)
            on_curve = True
        except (ValueError, RuntimeError):
            on_curve = False
        if not on_curve and off_curve is None:
            off_curve = b
        if on_curve and off_group is None and rejected(cls, b):
            off_group = b
    return off_curve, off_group


for cls, size, kind in ((G1Element, 48, "g1"), (G2Element, 96, "g2")):
    good = bytes(cls.generator())
    p_bytes = P.to_bytes(48, "big")
    bad = {
        "no_compression_flag": bytes([good[0] & 0x7F]) + good[1:],
        "infinity_with_x": bytes([0xC0]) + bytes(size - 2) + b"\x01",
        "infinity_with_sign": bytes([0xE0]) + bytes(size - 1),
        "infinity_without_compression": bytes([0x40]) + bytes(size - 1),
        "all_zero": bytes(size),
        "x_equal_to_p": bytes([p_bytes[0] | 0x80]) + p_bytes[1:] + bytes(size - 48),
    }
    if size == 96:
        bad["x_c0_equal_to_p"] = bytes([0x80]) + bytes(47) + p_bytes
    bad["off_curve"], bad["off_subgroup"] = off_curve_and_off_group(cls, size)
    for name, b in bad.items():
        assert len(b) == size and rejected(cls, b), name
        out(kind + "_bad", name, h(b))
    for b in (good, bytes([0xC0]) + bytes(size - 1)):
        assert bytes(cls.from_bytes(b)) == b
        out(kind + "_good", h(b))

# Augmented-scheme signatures over random messages.
for i in range(4):
    sk = AugSchemeMPL.key_gen(rand_bytes(32))
    msg = rand_bytes([0, 1, 40, 100][i])
    sig = AugSchemeMPL.sign(sk, msg)
    assert AugSchemeMPL.verify(sk.get_g1(), msg, sig)
    out("sign", h(bytes(sk)), h(msg), h(bytes(sk.get_g1())), h(bytes(sig)))
