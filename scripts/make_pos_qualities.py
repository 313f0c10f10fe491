#!/usr/bin/env python3
"""Writes the quality string of every proof in the shared proof file, as the
public reference verifier computes it, for the canonical-order tests.

Run once in a scratch virtual environment with the reference library
installed (pip install chiapos):
    python3 scripts/make_pos_qualities.py ../shared/testdata/pos.txt > tests/data/pos_qualities.txt
Output: one line per proof, its challenge and quality as hex.
"""
import sys

from chiapos import Verifier


def main(path):
    lines = [line.strip() for line in open(path) if line.strip()]
    verifier = Verifier()
    for at in range(0, len(lines), 4):
        plot_id, k, challenge, proof = lines[at:at + 4]
        quality = verifier.validate_proof(bytes.fromhex(plot_id), int(k), bytes.fromhex(challenge),
                                          bytes.fromhex(proof))
        if quality is None:
            sys.exit(f"proof {at // 4} does not verify")
        print(challenge, bytes(quality).hex())


if __name__ == "__main__":
    main(sys.argv[1])
