"""Reads callgrind output files: per-object and per-function instruction totals, and the calls
between functions."""

import collections
import re

_NAMED = re.compile(r"^(ob|fl|fi|fe|fn|cob|cfi|cfl|cfn)=(?:\((\d+)\))?\s*(.*)$")


class Dump:
    """One dump: `desc` (its trigger), `total` Ir, `objects` {object: self Ir},
    `functions` {(object, function): self Ir}, `calls` {(caller, callee): [count, inclusive Ir]}
    where caller and callee are (object, function); `totals` {event: count} of every event the
    run recorded (Ir alone, or with the cache simulation's D1mr, DLmr, ...)."""

    def __init__(self, path):
        self.path = path
        self.desc = ""
        self.total = None
        self.totals = {}
        self.objects = collections.Counter()
        self.functions = collections.Counter()
        self.calls = collections.defaultdict(lambda: [0, 0])
        self._parse(path)

    def _parse(self, path):
        names = {k: {} for k in ("ob", "fl", "fn")}
        kind_of = {"ob": "ob", "cob": "ob", "fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl",
                   "cfl": "fl", "fn": "fn", "cfn": "fn"}
        npos = 1
        events = ["Ir"]
        ob = fn = None
        cob = cfn = None
        pending_call = None  # (count, callee) awaiting its cost line
        with open(path, errors="replace") as f:
            for line in f:
                line = line.rstrip("\n")
                if not line:
                    continue
                c = line[0]
                if c.isdigit() or c in "+-*":
                    parts = line.split()
                    cost = sum(int(x) for x in parts[npos:npos + 1]) if len(parts) > npos else 0
                    if pending_call is not None:
                        count, callee = pending_call
                        rec = self.calls[((ob, fn), callee)]
                        rec[0] += count
                        rec[1] += cost
                        pending_call = None
                        cob = cfn = None
                    else:
                        self.objects[ob] += cost
                        self.functions[(ob, fn)] += cost
                    continue
                m = _NAMED.match(line)
                if m:
                    key, ident, text = m.groups()
                    table = names[kind_of[key]]
                    if ident is not None:
                        if text:
                            table[ident] = text
                        text = table.get(ident, f"({ident})")
                    if key == "ob":
                        ob = text
                    elif key == "fn":
                        fn = text
                    elif key == "cob":
                        cob = text
                    elif key == "cfn":
                        cfn = text
                    continue
                if line.startswith("calls="):
                    count = int(line[6:].split()[0])
                    pending_call = (count, (cob if cob is not None else ob, cfn))
                elif line.startswith("desc: Trigger:"):
                    self.desc = line.split("Trigger:", 1)[1].strip()
                elif line.startswith("positions:"):
                    npos = len(line.split()[1:])
                elif line.startswith("events:"):
                    events = line.split()[1:]
                elif line.startswith(("totals:", "summary:")):
                    self.total = int(line.split()[1])
                    self.totals = dict(zip(events, map(int, line.split()[1:])))
        if self.total is None:
            self.total = sum(self.objects.values())

    def called(self, match):
        """[count, inclusive Ir] of all calls into functions whose name contains `match`."""
        out = [0, 0]
        for (_, callee), (count, cost) in self.calls.items():
            if callee[1] and match in callee[1]:
                out[0] += count
                out[1] += cost
        return out

    def callees_of(self, match):
        """{callee function: [count, inclusive Ir]} of calls made by functions matching."""
        out = collections.defaultdict(lambda: [0, 0])
        for (caller, callee), (count, cost) in self.calls.items():
            if caller[1] and match in caller[1]:
                out[callee[1]][0] += count
                out[callee[1]][1] += cost
        return dict(out)

    def self_of(self, match):
        return sum(cost for (_, fn), cost in self.functions.items() if fn and match in fn)
