#!/usr/bin/env python3
"""Writes known BLAKE3 answers for the hasher tests: for each input length, the
hash, the keyed hash and the derived key of the bytes i % 251, each with 131
bytes of extended output.

The lengths, the key and the context are those of the published BLAKE3 test
vectors, plus a few more lengths around block and chunk edges and one input of
more than a thousand chunks. Run once in a scratch virtual environment with the
reference package installed (pip install blake3):
    python3 scripts/make_blake3_vectors.py > tests/data/blake3_vectors.txt
When the b3sum command is on the path, every answer is also checked against it.
Output: the key and the context as hex ("key <hex>", "context <hex>"), then one
line per length: "<length> <hash> <keyed hash> <derived key>", all hex.
"""
import shutil
import subprocess
import sys
import tempfile

from blake3 import blake3

KEY = b"whats the Elvish word for friend"
CONTEXT = "BLAKE3 2019-12-27 16:29:52 test vectors context"
OUTPUT_LEN = 131
PUBLISHED = [0, 1, 1023, 1024, 1025, 2048, 2049, 3072, 3073, 4096, 4097, 5120, 5121, 6144,
             6145, 7168, 7169, 8192, 8193, 16384, 31744, 102400]
EXTRA = [63, 64, 65, 127, 128, 129, 960, 1087, 2047, 3071, 65536, 1049601]


def data(length):
    return bytes(i % 251 for i in range(length))


def b3sum(args, payload, stdin=None):
    with tempfile.NamedTemporaryFile() as f:
        f.write(payload)
        f.flush()
        out = subprocess.run(["b3sum", "--no-names", "--length", str(OUTPUT_LEN), *args, f.name],
                             input=stdin, capture_output=True, check=True)
    return out.stdout.decode().strip()


def main():
    assert len(KEY) == 32
    check = shutil.which("b3sum") is not None
    if not check:
        print("b3sum not found: answers are not cross-checked", file=sys.stderr)
    print("key", KEY.hex())
    print("context", CONTEXT.encode().hex())
    for length in sorted(PUBLISHED + EXTRA):
        payload = data(length)
        plain = blake3(payload).hexdigest(OUTPUT_LEN)
        keyed = blake3(payload, key=KEY).hexdigest(OUTPUT_LEN)
        derived = blake3(payload, derive_key_context=CONTEXT).hexdigest(OUTPUT_LEN)
        if check:
            if (b3sum([], payload) != plain or b3sum(["--keyed"], payload, KEY) != keyed
                    or b3sum(["--derive-key", CONTEXT], payload) != derived):
                sys.exit(f"b3sum disagrees at length {length}")
        print(length, plain, keyed, derived)


if __name__ == "__main__":
    main()
