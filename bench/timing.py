"""pyperf worker: times every case once, in this process, in alternation.

pyperf's own manager runs all processes of one benchmark before the next benchmark. The
harness (bench/harness.py) is the manager here instead: it starts this script several times in
pyperf's worker mode, and each process runs every case (native, interpreted and floor of one
group next to each other, the group order rotated per process), appending its runs to one
pyperf JSON file. Calls per value are fixed by the harness (--counts), as pyperf's inner loops.
"""

import json
import sys

import pyperf

import cases


def main():
    runner = pyperf.Runner()
    runner.argparser.add_argument("--pkg", required=True)
    runner.argparser.add_argument("--counts", required=True, help="JSON file: case name -> calls")
    runner.argparser.add_argument("--rotate", type=int, default=0)
    args = runner.parse_args()
    if not args.worker:
        sys.exit("timing.py runs as a pyperf worker, started by bench/harness.py")
    with open(args.counts) as f:
        counts = json.load(f)

    groups, _ = cases.build(args.pkg)
    k = args.rotate % len(groups)
    for _, group in groups[k:] + groups[:k]:
        for case in group:
            n = counts[case.name]
            runner.bench_time_func(
                case.name, lambda loops, timed=case.timed, n=n: timed(loops * n), inner_loops=n)


if __name__ == "__main__":
    main()
