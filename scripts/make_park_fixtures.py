#!/usr/bin/env python3
"""Byte-level park fixtures for tests/plotformat/park_decoder_test.cpp.

The fields of each park are worked out by hand from the park layout and the
small coding table used by the fixtures, and only packed here: fields go
forward from bit 0 of the park, least significant bit first; the trailer byte
at 16,383 holds the free-bit count, or 255 with the count in bytes 16,379 to
16,382.

The fixture table has the counts {symbol 0: 16,382, symbol 254: -1,
symbol 255: -1}. Symbol 254 owns decoder state 16,383 and symbol 255 state
16,382 (low-probability symbols from the top). The start state of symbol 255
is encoder state 32,766. Symbol 0 from encoder state x emits no bit and moves
to x + 2 while x < 32,764; from 32,764 up it emits the low bit of x and moves
to 16,384 + (x >> 1) - 16,382. Symbol 254 from any state emits the low 14 bits
of the state and moves to 32,767. Decoder cells: state 0 and 1 hold symbol 0
with one bit and bases 16,380 and 16,382; states 2 to 16,381 hold symbol 0
with no bits and base state - 2; 16,382 and 16,383 take 14 bits from base 0.

Prints the C++ table of the test.
"""

PARK = 16384
CAPACITY_HEAD = 8 * PARK - 40
CAPACITY_NO_HEAD = 8 * PARK - 8


def pack(fields):
    bits = []
    for value, width in fields:
        assert 0 <= value < (1 << width) or width == 0
        bits.extend((value >> i) & 1 for i in range(width))
    data = bytearray((len(bits) + 7) // 8)
    for i, b in enumerate(bits):
        data[i // 8] |= b << (i % 8)
    return len(bits), bytes(data)


FIXTURES = [
    # One raw 42-bit entry and the head.
    ("one_raw_entry", True, [(0x2ABCDEF0123, 42)], 0x01020304),
    # Slice [100, 103] then slice [200, 201, 205], k = 4: the first run is
    # step 0 (start state bit 0, r = 3), state 1, 103 raw; U = 61 so the pad
    # is 0; the second run is steps 0 and 1 of the next slice (bit 0, r = 1;
    # no bit, r = 4), state 3, 205 raw.
    ("two_runs_pad0", True,
     [(0, 1), (3, 4), (1, 14), (103, 42), (0, 0), (0, 3), (0, 1), (1, 4), (4, 4), (3, 14), (205, 42)], 7),
    # The same with k = 5: U = 62, pad 7.
    ("two_runs_pad7", True,
     [(0, 1), (3, 5), (1, 14), (103, 42), (0, 7), (7, 3), (0, 1), (1, 5), (4, 5), (3, 14), (205, 42)], 7),
    # Slice [1000, 500, 510], k = 4: step 0 is an escape (14 state bits of
    # 32,766, i.e. 16,382, then 1000 raw), step 1 emits bit 1 from 32,767 and
    # r = 10. The park starts at stream byte 1: six left-over state bits.
    ("escape42", True, [(63, 6), (1000, 42), (1, 1), (10, 4), (1, 14), (510, 42)], 0),
    # Table 7, k = 39, entries (0, 2^64 - 5), (1, 3), (3, 4): step 0 is
    # symbol 0 with r = 8 (the decoder borrows from the high part); step 1
    # differs by more than 2^64 and is an escape (14 bits of 16,385, then
    # (1, 3) raw); state 16,383 and (3, 4) raw end the run.
    ("table7_borrow", False,
     [(0, 1), (8, 39), (1, 14), (3, 64), (1, 10), (16383, 14), (4, 64), (3, 10)], None),
]


def main():
    for name, with_head, fields, head in FIXTURES:
        used, _ = pack(fields)
        if with_head:
            fields = fields + [(head, 32)]
        _, data = pack(fields)
        free = (CAPACITY_HEAD if with_head else CAPACITY_NO_HEAD) - used
        print('    {"%s", "%s", %d},' % (name, data.hex(), free))


if __name__ == "__main__":
    main()
