#!/usr/bin/env python3
"""Prints the scrambled key blobs of pool/identity/product_identity.cpp for seven pool public
keys (48-byte compressed G1 points, in the order master, level 9 ... level 14).

    make_pool_key_blobs.py <master hex> <level 9 hex> ... <level 14 hex>
    make_pool_key_blobs.py --generate

The pool operator passes its own public keys; the secret keys never enter this
script. --generate makes seven fresh key pairs with blspy (scratch venv, pip
install blspy), prints only their public keys and the blobs, and forgets the
secret keys: the result is usable for development only, since nobody can sign
with those keys afterwards.

Every blob is a random 32-bit seed followed by the 96 characters of the key's
hex text, each XORed with bits 16..23 of a multiply-and-add generator advanced
once per character (state = state * 1103515245 + 12345 mod 2^32).
"""
import secrets
import sys

MULTIPLIER = 1103515245
INCREMENT = 12345
NAMES = ["master", "level 9", "level 10", "level 11", "level 12", "level 13", "level 14"]


def scramble(text, seed):
    state = seed
    out = []
    for ch in text.encode("ascii"):
        state = (state * MULTIPLIER + INCREMENT) & 0xFFFFFFFF
        out.append(ch ^ ((state >> 16) & 0xFF))
    return bytes(out)


def generated_public_keys():
    from blspy import AugSchemeMPL
    keys = []
    for _ in NAMES:
        secret = AugSchemeMPL.key_gen(secrets.token_bytes(32))
        keys.append(bytes(secret.get_g1()).hex())
        del secret
    return keys


def main(argv):
    if argv == ["--generate"]:
        keys = generated_public_keys()
    elif len(argv) == len(NAMES):
        keys = [k.lower() for k in argv]
    else:
        sys.exit(__doc__)
    for name, key in zip(NAMES, keys):
        if len(key) != 96 or any(c not in "0123456789abcdef" for c in key):
            sys.exit(f"{name}: not 96 hex digits")
        seed = secrets.randbits(32)
        blob = scramble(key, seed)
        print(f"// {name}: {key}")
        print(f"{{0x{seed:08x}u, {{")
        for row in range(0, 96, 12):
            print("    " + ", ".join(f"0x{b:02x}" for b in blob[row:row + 12]) + ",")
        print("}},")


if __name__ == "__main__":
    main(sys.argv[1:])
