#!/usr/bin/env python3
"""Test costs in seconds, by which test runs start the longest first and split
the longest executables (scripts/run_whole.sh), and by which CTest orders its
own runs (its cost file, Testing/Temporary/CTestCostData.txt of a tree).

A run's measured costs (a CTest cost file) count for the tests they name; any
other test gets its share of its executable's estimate in test_costs.txt
beside this script (seconds for all its tests, shared evenly), and an
executable that file does not name gets its default.

test_costs.py seed <tree>: gives the tree a CTest cost file made from the
estimates when it has none (a fresh tree), so that CTest starts the longest
tests first there too.
"""
import json
import os
import subprocess
import sys

ESTIMATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "test_costs.txt")


def read_measured(path):
    """{test name: cost} from a CTest cost file; {} when there is none."""
    costs = {}
    try:
        with open(path) as f:
            for line in f:
                if line.strip() == "---":
                    break
                name, _, cost = line.rstrip("\n").rsplit(" ", 2)  # names may hold blanks
                costs[name] = float(cost)
    except (OSError, ValueError):
        pass
    return costs


def read_estimates(path=ESTIMATES):
    """({executable: seconds}, default seconds) from the estimates file."""
    estimates, default = {}, 0.0
    with open(path) as f:
        for line in f:
            fields = line.split("#", 1)[0].split()
            if not fields:
                continue
            if fields[0] == "default":
                default = float(fields[1])
            else:
                estimates[fields[0]] = float(fields[1])
    return estimates, default


def test_costs(tests, measured_path=None):
    """{test name: cost} for tests given as (name, executable path) pairs."""
    measured = read_measured(measured_path) if measured_path else {}
    estimates, default = read_estimates()
    counts = {}
    for _, exe in tests:
        counts[exe] = counts.get(exe, 0) + 1
    return {
        name: measured[name] if name in measured
        else estimates.get(os.path.basename(exe), default) / counts[exe]
        for name, exe in tests
    }


def gtest_command(cmd):
    """(executable, test filter) of a CTest command "[launcher...] <executable>
    --gtest_filter=<test>"; (first word, None) for any other command."""
    for i, arg in enumerate(cmd[1:], 1):
        if arg.startswith("--gtest_filter="):
            return cmd[i - 1], arg[len("--gtest_filter="):]
    return (cmd[0] if cmd else ""), None


def ctest_tests(tree):
    """The tests of a build tree as (name, executable) pairs, from CTest."""
    listing = subprocess.run(["ctest", "--test-dir", tree, "--show-only=json-v1"], check=True,
                             capture_output=True, text=True).stdout
    return [(t["name"], gtest_command(t.get("command") or [])[0]) for t in json.loads(listing)["tests"]]


def seed(tree):
    path = os.path.join(tree, "Testing", "Temporary", "CTestCostData.txt")
    if os.path.exists(path):
        return
    costs = test_costs(ctest_tests(tree))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        # No earlier runs: CTest orders by the estimate, then keeps what it measures.
        f.writelines("%s 0 %.3f\n" % (name, cost) for name, cost in costs.items())
        f.write("---\n")


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "seed":
        sys.exit("usage: test_costs.py seed <build tree>")
    seed(sys.argv[2])
