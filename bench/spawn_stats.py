#!/usr/bin/env python3
"""Runs commands side by side through the `spawn` helper (bench/spawn.c), one of each per
round, and prints each one's wall time (min / median / max, and the median as a multiple of
the first command's, the floor) and its median peak resident set.

Usage: spawn_stats.py SPAWN ROUNDS NAME=COMMAND... where COMMAND is split on blanks and
NAME may start with "-5000:" to take a fixed wait of 5000 ms off that command's times.
A run that fails stops the benchmark.
"""
import re
import statistics
import subprocess
import sys


def main():
    spawner, rounds = sys.argv[1], int(sys.argv[2])
    cases = []
    for case_text in sys.argv[3:]:
        name, command = case_text.split("=", 1)
        fixed_ms = 0.0
        if prefix := re.match(r"(-\d+):", name):
            fixed_ms = float(prefix.group(1))
            name = name[prefix.end():]
        cases.append((name, command.split(), fixed_ms))
    walls = {name: [] for name, _, _ in cases}
    peaks = {name: [] for name, _, _ in cases}
    for _ in range(rounds):
        for name, argv, fixed_ms in cases:
            run = subprocess.run([spawner, *argv], capture_output=True, text=True)
            if run.returncode != 0:
                sys.exit(f"{name}: {' '.join(argv)} failed with status {run.returncode}")
            micros, rss_kb = run.stdout.split()
            walls[name].append(int(micros) / 1000 + fixed_ms)
            peaks[name].append(int(rss_kb) / 1024)
    floor = statistics.median(walls[cases[0][0]])
    print(f"{'':<24}{'wall ms: min':>13}{'median':>9}{'max':>9}{'x floor':>9}{'peak RSS MB':>13}")
    for name, _, _ in cases:
        wall = walls[name]
        median = statistics.median(wall)
        print(f"{name:<24}{min(wall):>13.2f}{median:>9.2f}{max(wall):>9.2f}"
              f"{median / floor:>9.2f}{statistics.median(peaks[name]):>13.1f}")


if __name__ == "__main__":
    main()
