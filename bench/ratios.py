#!/usr/bin/env python3
"""Ratios of medians from a benchmark run in alternating rounds (bench/support/rounds.h).

    bench/ratios.py [--counter NAME] RESULT.json [SIDE/BASELINE ...]

Reads Google Benchmark's JSON output (--benchmark_out=RESULT.json), groups the runs named
"{side}/round:{n}", and prints each side's median real time with its range, then for each
pair SIDE/BASELINE given the ratio of the medians and the spread of the per-round ratios
(rounds are paired: round n of one side against round n of the other). Without pairs it prints
the sides only. A ratio above 1 means SIDE took longer than BASELINE. With --counter NAME the
counter NAME of each run (for instance cpu_s) is compared instead of the real time.
"""
import json
import re
import statistics
import sys
from collections import defaultdict


def main() -> int:
    args = sys.argv[1:]
    counter = None
    if len(args) >= 2 and args[0] == "--counter":
        counter, args = args[1], args[2:]
    if not args:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(args[0], encoding="utf-8") as f:
        data = json.load(f)
    times = defaultdict(dict)  # side -> round -> real time
    units = {}
    for b in data.get("benchmarks", []):
        m = re.fullmatch(r"(.*)/round:(\d+)(?:/.*)?", b.get("run_name", b["name"]))
        if not m or b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        if counter is None:
            times[m.group(1)][int(m.group(2))] = b["real_time"]
            units[m.group(1)] = b.get("time_unit", "ns")
        elif counter in b:
            times[m.group(1)][int(m.group(2))] = b[counter]
            units[m.group(1)] = counter
    for side, rounds in times.items():
        values = list(rounds.values())
        print(f"{side:45} median {statistics.median(values):12.2f} {units[side]}"
              f"  (min {min(values):.2f}, max {max(values):.2f}, {len(values)} rounds)")
    for pair in args[1:]:
        side, _, baseline = pair.partition("/")
        if side not in times or baseline not in times:
            print(f"{pair}: missing side", file=sys.stderr)
            continue
        a, b = times[side], times[baseline]
        ratio = statistics.median(a.values()) / statistics.median(b.values())
        per_round = sorted(a[r] / b[r] for r in a if r in b)
        print(f"{side} / {baseline}: {ratio:.3f} (per round {per_round[0]:.3f} to "
              f"{per_round[-1]:.3f}, median {statistics.median(per_round):.3f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
