#!/usr/bin/env python3
"""Writes plot_key_vectors.txt, the known answers for the plot-key tests,
computed with blspy (Chia's BLS library) as the independent implementation.

Run once in a scratch virtual environment with blspy installed:
    python3 -m venv /tmp/blsvenv && /tmp/blsvenv/bin/pip install blspy
    /tmp/blsvenv/bin/python tests/data/gen_plot_key_vectors.py > tests/data/plot_key_vectors.txt

Lines ("-" stands for an empty or absent field, byte fields in hex):
    farmer <level> <48-byte farmer public key>
        levels 0..4 give the master key, 9..14 the master key plus the level key
    derive <seed> <level> <delegated public key or -> <sk0> <sk1> <pk1> <plot id> <rounds>
        rounds = how many key generations were needed until byte 31 of sk0 was odd
    password <password or -> <secret key> <public key>
    resolve <seed> <level> <password> <sk0> <sk1> <pk1> <plot id> <sk0 + d> <sk1 + d>
        a plot made for the password's public key D, then completed with its secret d
    selftest <name> <value>
        the stored answers of the built-in key-derivation self-test
The random inputs come from a fixed seed, so running the script again gives
the same file.
"""
import hashlib
import random

from blspy import AugSchemeMPL, G1Element, PrivateKey

# The pool's public keys as pool/pool_keys.cpp stores them (scrambled there).
MASTER = "969ce32b5741660ba4ed8783cd95dfa1238538b56890248745329bb20875349ac964ac6aec8f86808a74fbaa760b0d14"
LEVELS = {
    9: "994d0828124921870bd43ca11786a1324d4819358d50c62552841abb727a5f2f67441c13da26914039d73424c4b8106e",
    10: "8ace070cc85e39cf6e8e070750401335f8bb0ad224ecc7fe33fcf749b49111fe4b4ffaba8ca66ed06158ce69ac15b73c",
    11: "ae7efd6cc0d1c152699bae60d533be589447af89f71a4ae2cb027981c448332393f92a97402e30def65cd58d3fa38a8d",
    12: "a673f46b606e4fe931274cd84aabec3caf422d45138dd6870ac88ee001dd8fc59d1f999cb0916f9c2bd0fe70fa1eb6a3",
    13: "8929815456352efbbb6e699d32fb6f3546e2901f0f74a54aa8a773b8287362c0e1b227696c823b80bf95cd3a332a9c4b",
    14: "a8fb4a96aec4b7bfbc0e8b6813855c53c92751832a16fcf68efb76cde866f72568f3657d327f54c1085749cd243813fd",
}
# The salt of the delegated-key derivation (pool/delegated_keys.cpp).
SALT = bytes.fromhex("314fe2c8f64c348a9d52c61938873bb5")

rng = random.Random(0x9107_4E75)


def h(b):
    return b.hex() if b else "-"


def farmer(level):
    master = G1Element.from_bytes(bytes.fromhex(MASTER))
    if level <= 4:
        return master
    return G1Element.from_bytes(bytes.fromhex(LEVELS[level])) + master


def derive(seed, level, delegated):
    master = AugSchemeMPL.key_gen(seed)
    k0 = AugSchemeMPL.derive_child_sk(master, 0)
    rounds = 1
    while bytes(k0)[31] % 2 == 0:
        master = AugSchemeMPL.key_gen(bytes(k0))
        k0 = AugSchemeMPL.derive_child_sk(master, 0)
        rounds += 1
    k1 = AugSchemeMPL.derive_child_sk(master, 1)
    p0 = k0.get_g1() + farmer(level)
    p1 = k1.get_g1() + farmer(level)
    if delegated is not None:
        p0 += delegated
        p1 += delegated
    plot_id = hashlib.sha256(bytes(p1) + bytes(p0)).digest()
    return k0, k1, bytes(p1), plot_id, rounds


def password_key(password):
    digest = hashlib.sha256(SALT + password + b"\0").digest()
    sk = AugSchemeMPL.derive_child_sk(AugSchemeMPL.key_gen(digest), 0)
    return sk, sk.get_g1()


def rand_bytes(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


levels = [0, 1, 2, 3, 4, 9, 10, 11, 12, 13, 14]
for level in levels:
    print("farmer", level, bytes(farmer(level)).hex())

# Own keys: every level, plus seeds that need several rounds.
cases = [(rand_bytes(32), level) for level in levels]
cases += [(rand_bytes(32), rng.choice(levels)) for _ in range(6)]
for seed, level in cases:
    k0, k1, p1, plot_id, rounds = derive(seed, level, None)
    print("derive", h(seed), level, "-", h(bytes(k0)), h(bytes(k1)), h(p1), h(plot_id), rounds)

# Made for a foreign delegated key.
for _ in range(3):
    seed, level = rand_bytes(32), rng.choice(levels)
    other = AugSchemeMPL.key_gen(rand_bytes(32)).get_g1()
    k0, k1, p1, plot_id, rounds = derive(seed, level, other)
    print("derive", h(seed), level, h(bytes(other)), h(bytes(k0)), h(bytes(k1)), h(p1), h(plot_id), rounds)

passwords = [b"", b"a", b"password", b"correct horse battery staple", "pässwörd".encode(), rand_bytes(40).hex().encode()]
for password in passwords:
    sk, pk = password_key(password)
    print("password", h(password), h(bytes(sk)), h(bytes(pk)))

for password in passwords[1:4]:
    d, big_d = password_key(password)
    seed, level = rand_bytes(32), rng.choice(levels)
    k0, k1, p1, plot_id, _ = derive(seed, level, big_d)
    r0 = PrivateKey.aggregate([k0, d])
    r1 = PrivateKey.aggregate([k1, d])
    # The completed keys alone must give the same plot.
    assert bytes(r1.get_g1() + farmer(level)) == p1
    assert hashlib.sha256(p1 + bytes(r0.get_g1() + farmer(level))).digest() == plot_id
    print("resolve", h(seed), level, h(password), h(bytes(k0)), h(bytes(k1)), h(p1), h(plot_id),
          h(bytes(r0)), h(bytes(r1)))

# The self-test: zero seed, level 0; then a plot delegated to secret key 0's own public key.
k0, k1, p1, plot_id, _ = derive(bytes(32), 0, None)
print("selftest secret_key0", h(bytes(k0)))
print("selftest secret_key1", h(bytes(k1)))
print("selftest public_key1", h(p1))
print("selftest plot_id", h(plot_id))
_, _, dp1, dplot_id, _ = derive(bytes(32), 0, k0.get_g1())
print("selftest delegated_public_key1", h(dp1))
print("selftest delegated_plot_id", h(dplot_id))
