#!/usr/bin/env python3
"""How far the per-bucket and per-group-pair counts of a k=32 plot spread.

Three simulations, printed as one report:

1. Growth of the table-size spread, checked at a reduced size. Group counts
   of a table are multinomial over G groups of mean 236.14 entries; the next
   table has Binomial(n_g * n_(g+1), 64/15113) matches for every adjacent
   group pair. The relative standard deviation of table t's size times
   sqrt(N) is compared with the model sqrt((4^(t-1) - 1) / 3): each table
   doubles the previous table's relative spread and adds 1/N of fresh
   variance from the matching.

2. The largest table-7 bucket of a k=32 plot (128 buckets of f7, 2^25
   entries on average), over many plots with the model checked in 1: its mean,
   standard deviation, observed tail, and the capacity 9 standard deviations
   above the mean.

3. Matches of one adjacent group pair at k=32 density: the largest over all
   group pairs of one table, for a few tables, and the largest group.

4. The entries one plotting step generates: the matches inside one input
   bucket of 142,096 groups, drawn group by group (Poisson counts,
   binomial matches), give the spread from step to step within a plot; the
   table's size adds the spread from plot to plot. For every table and level
   the room of the GPU's packed output (the level's table-4 entry size times
   its entries, over the table's entry size) is given in standard deviations
   of a step's output above its mean, and the largest step of a plot is drawn
   for the tables whose room is tightest. (Table 1 needs no room: its step
   makes one entry for each of its 2^25 x values.)

Usage: table_spread_sim.py [--plots 200000] [--seed 1] [--steps 3000]
"""

import argparse
import math

import numpy as np

K = 32
N = 2**K
GROUP_VALUES = 15113
P_MATCH = 64 / GROUP_VALUES
GROUPS = 2 ** (K + 6) / GROUP_VALUES  # about 18.19 M
LAMBDA = N / GROUPS  # about 236.14 entries a group


def growth_check(rng, groups, runs):
    n1 = int(round(LAMBDA * groups))
    sizes = np.zeros((runs, 7))
    for r in range(runs):
        n = n1
        sizes[r, 0] = n
        for t in range(1, 7):
            counts = rng.multinomial(n, np.full(groups, 1.0 / groups))
            right = np.roll(counts, -1)
            n = int(rng.binomial(counts.astype(np.int64) * right, P_MATCH).sum())
            sizes[r, t] = n
    print(f"1. spread growth, {groups} groups, {runs} runs (relative sd x sqrt(N) : model)")
    for t in range(1, 7):
        measured = sizes[:, t].std() / sizes[:, t].mean() * math.sqrt(n1)
        model = math.sqrt((4**t - 1) / 3)
        print(f"   table {t + 1}: {measured:7.2f} : {model:7.2f}")


def largest_table7_bucket(rng, plots):
    # Relative deviation of table 7 from the model, then 128 bucket counts
    # around N7 / 128 (multinomial, normal to far below a count).
    delta = np.zeros(plots)
    for _ in range(6):
        delta = 2 * delta + delta**2 + rng.standard_normal(plots) / math.sqrt(N)
    n7 = N * (1 + delta)
    mean_bucket = n7 / 128
    largest = np.zeros(plots)
    chunk = 20000
    for s in range(0, plots, chunk):
        m = mean_bucket[s : s + chunk, None]
        b = m + np.sqrt(m) * rng.standard_normal((m.shape[0], 128))
        largest[s : s + chunk] = b.max(axis=1)
    sd_plot = (n7 / 128).std()
    mu, sd = largest.mean(), largest.std()
    print(f"2. table-7 buckets over {plots} plots")
    print(f"   table 7 size sd {n7.std():,.0f}, one bucket's share sd {sd_plot:,.0f}")
    print(f"   largest bucket: mean {mu:,.0f} (2^25 + {mu - 2**25:,.0f}), sd {sd:,.0f}")
    for q in (0.5, 0.99, 0.999, 0.9999):
        print(f"   quantile {q}: {np.quantile(largest, q):,.0f}")
    for cap in (33610257, mu + 9 * sd):
        frac = (largest > cap).mean()
        z = (cap - mu) / sd
        tail = 0.5 * math.erfc(z / math.sqrt(2))
        print(f"   capacity {cap:,.0f}: {z:.2f} sd, exceeded in {frac:.4%} of the runs, normal tail {tail:.3g}")


def group_pair_matches(rng, tables):
    groups = int(GROUPS)
    print(f"3. per group pair at k=32 density, {tables} tables of {groups:,} groups")
    worst_pairs, worst_group = 0, 0
    for _ in range(tables):
        counts = rng.poisson(LAMBDA, groups).astype(np.int64)
        matches = rng.binomial(counts * np.roll(counts, -1), P_MATCH)
        worst_pairs = max(worst_pairs, int(matches.max()))
        worst_group = max(worst_group, int(counts.max()))
        print(f"   largest group {counts.max()}, most matches of a group pair {matches.max()}")
    print(f"   over all: group {worst_group}, matches {worst_pairs}")


GROUPS_PER_BUCKET = 142096
BUCKET_ENTRIES = 33619968  # 2^25 + 2^16, the input region and the host buckets
OUTPUT_ENTRIES = BUCKET_ENTRIES + BUCKET_ENTRIES // 512  # the packed output
# Entry bytes of tables 1..7 at levels 9..14 (table 4's is the level's largest).
ENTRY_BYTES = {
    1: [8] * 6,
    2: [13, 14, 14, 13, 13, 13],
    3: [22, 23, 23, 22, 22, 22],
    4: [29, 28, 26, 26, 25, 25],
    5: [24, 24, 26, 25, 24, 24],
    6: [20] * 6,
    7: [9] * 6,
}


def relative_table_sd(t):
    """Relative standard deviation of table t's size from plot to plot."""
    return math.sqrt((4 ** (t - 1) - 1) / 3) / math.sqrt(N)


def step_outputs(rng, steps):
    out = np.zeros(steps)
    for i in range(steps):
        counts = rng.poisson(LAMBDA, GROUPS_PER_BUCKET + 1).astype(np.int64)
        out[i] = rng.binomial(counts[:-1] * counts[1:], P_MATCH).sum()
    return out


def step_output_room(rng, steps, plots):
    s = step_outputs(rng, steps)
    mean, within = s.mean(), s.std()
    skew = ((s - mean) ** 3).mean() / within**3
    model = math.sqrt(GROUPS_PER_BUCKET * (LAMBDA + 4 * LAMBDA**2 * P_MATCH))
    print(f"4. entries of one step, {steps} buckets of {GROUPS_PER_BUCKET:,} groups drawn")
    print(f"   mean 2^25 {mean - 2**25:+,.0f}, sd within a plot {within:,.0f} (model {model:,.0f}), skew {skew:.3f}")
    print(f"   packed output: {OUTPUT_ENTRIES:,} entries of the level's largest size (was {BUCKET_ENTRIES:,})")
    print("   room above a step's mean in sd of a step's output (within and between plots), by level 9..14:")
    tight = []
    for t in range(2, 8):
        between = 2**25 * relative_table_sd(t)
        sd = math.hypot(within, between)
        rooms = []
        for i, level in enumerate(range(9, 15)):
            room = OUTPUT_ENTRIES * ENTRY_BYTES[4][i] // ENTRY_BYTES[t][i]
            z = (room - mean) / sd
            old = (BUCKET_ENTRIES * ENTRY_BYTES[4][i] // ENTRY_BYTES[t][i] - mean) / sd
            rooms.append(f"{z:7.1f} ({old:5.1f})")
            if ENTRY_BYTES[t][i] == ENTRY_BYTES[4][i]:
                tight.append((t, level, sd, between))
        print(f"   table {t}: sd {sd:6,.0f} (between {between:5,.0f}):" + "".join(rooms))
    print("   (in brackets: the room of the old size)")
    for t, level, sd, between in tight:
        if level not in (9, 11):
            continue
        # Plots: the table's deviation, then 128 steps around it.
        largest = np.zeros(plots)
        chunk = 20000
        for first in range(0, plots, chunk):
            n = min(chunk, plots - first)
            centre = mean + between * rng.standard_normal((n, 1))
            largest[first : first + n] = (centre + within * rng.standard_normal((n, 128))).max(axis=1)
        mu, spread = largest.mean(), largest.std()
        for cap in (BUCKET_ENTRIES, OUTPUT_ENTRIES):
            z = (cap - mu) / spread
            frac = (largest > cap).mean()
            tail = 0.5 * math.erfc(z / math.sqrt(2))
            print(f"   table {t} level {level}: largest step of a plot 2^25 + {mu - 2**25:,.0f}, sd {spread:,.0f};"
                  f" {cap:,}: {z:.1f} sd, exceeded in {frac:.4%} of {plots} plots, normal tail {tail:.2g}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--plots", type=int, default=200000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--groups", type=int, default=20000)
    ap.add_argument("--runs", type=int, default=1500)
    ap.add_argument("--tables", type=int, default=12)
    ap.add_argument("--steps", type=int, default=3000)
    a = ap.parse_args()
    rng = np.random.default_rng(a.seed)
    growth_check(rng, a.groups, a.runs)
    largest_table7_bucket(rng, a.plots)
    group_pair_matches(rng, a.tables)
    step_output_room(rng, a.steps, a.plots)


if __name__ == "__main__":
    main()
