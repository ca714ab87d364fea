"""Counting worker: runs under callgrind (started by bench/harness.py) and, outside it, counts
allocator entries.

Under callgrind, instrumentation starts only once the cases are built. For each case it warms
the case up, zeroes the counters, makes N1 calls and dumps, then N2 calls and dumps: the
difference of the two dumps, divided by N2 - N1, is the cost of one call, free of everything
that does not grow with the number of calls. With --allocs it runs outside valgrind and
prints, per case, the allocator entries per call instead.
"""

import argparse
import json
import sys

import cases


def loop_lengths(case, scale):
    if case.group.startswith("mint/"):
        # a call at size S scans S entries: few calls are enough above a thousand entries
        n1 = 4 if case.size < 10000 else 2
        n2 = n1 + (40 if case.size < 1000 else 10 if case.size < 10000 else 4)
        return n1, max(n1 + 1, int(n1 + (n2 - n1) * scale))
    u = case.unroll
    return 10 * u, 10 * u + max(1, int(100 * scale)) * u


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pkg", required=True)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--allocs", action="store_true")
    parser.add_argument("--only", help="comma-separated case name prefixes")
    args = parser.parse_args()

    groups, helper = cases.build(args.pkg)
    cases.verify(groups)
    if args.only:
        prefixes = tuple(args.only.split(","))
        groups = [(g, [c for c in cs if c.name.startswith(prefixes)]) for g, cs in groups]
    plan = {}
    if args.allocs:
        for _, group in groups:
            for case in group:
                n1, n2 = loop_lengths(case, args.scale)
                counts = [sum(helper.count_allocs(case.loop, (n,), 1)) for n in (n1, n2)]
                plan[case.name] = {"allocs_per_call": (counts[1] - counts[0]) / (n2 - n1)}
        print(json.dumps(plan))
        return
    if not helper.on_valgrind():
        sys.exit("counts.py runs under valgrind --tool=callgrind --instr-atstart=no")

    helper.cg_start()
    for _, group in groups:
        for case in group:
            n1, n2 = loop_lengths(case, args.scale)
            case.loop(n1)  # warm: caches, specialised bytecode, the store's table settled
            helper.cg_zero()
            case.loop(n1)
            helper.cg_dump(f"{case.name}|{n1}")
            case.loop(n2)
            helper.cg_dump(f"{case.name}|{n2}")
            plan[case.name] = [n1, n2]
    print(json.dumps(plan))


if __name__ == "__main__":
    main()
