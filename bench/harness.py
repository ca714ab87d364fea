"""Benchmark of clipgate against its interpreted equivalent and its host-call floor, for the
interpreter that runs this script (bench/run starts it once per interpreter of the toolchain).

Steps: a throw-away integration package (the built clipgate, its twin clipgate/clipgate.py
as vellora/clipgate_py, a const module) and the _vbench helper compiled next to it; calls per
value calibrated once; pyperf worker processes, each timing every case in alternation; one
callgrind process that counts instructions per call for every case; one process that counts
allocator entries per call. Then a table on stdout and the results as JSON.
"""

import argparse
import glob
import json
import math
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time

import callgrind_out
import cases

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent
SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
PY = f"{sys.version_info[0]}.{sys.version_info[1]}"


def log(msg):
    print(f"bench[{PY}]: {msg}", file=sys.stderr, flush=True)


def make_package(dist, where):
    pkg = where / "vellora"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    (pkg / "const.py").write_text(f"DOMAIN = {cases.DOMAIN!r}\n")
    module = pathlib.Path(dist) / f"clipgate{SUFFIX}"
    if not module.exists():
        sys.exit(f"{module} is missing: run build/build first")
    shutil.copy2(module, pkg / module.name)
    shutil.copy2(REPO / "clipgate" / "clipgate.py", pkg / "clipgate_py.py")
    helper = where / f"_vbench{SUFFIX}"
    include = sysconfig.get_paths()["include"]
    cmd = ["g++", "-O2", "-fPIC", "-shared", "-fno-exceptions", "-fno-rtti", "-std=c++20",
           f"-I{include}", str(HERE / "helper.cpp"), "-o", str(helper)]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode:
        sys.exit(f"compiling the helper failed:\n{proc.stderr}")
    return module


def calibrate(pkg_parent, min_time):
    """Calls per value: enough for min_time seconds, a multiple of the case's unroll."""
    groups, _ = cases.build(str(pkg_parent))
    cases.verify(groups)
    counts = {}
    for _, group in groups:
        for case in group:
            n = case.unroll
            while True:
                dt = min(case.timed(n) for _ in range(3))
                if dt >= 0.01 or n >= 1 << 24:
                    break
                n *= 2
            per = dt / n
            want = max(1, math.ceil(min_time / per))
            counts[case.name] = max(case.unroll, -(-want // case.unroll) * case.unroll)
    return groups, counts


def run_timing(pkg_parent, counts_file, out, rounds, values, warmups):
    import pyperf

    for r in range(rounds):
        cmd = [sys.executable, str(HERE / "timing.py"), "--worker", "--loops", "1",
               "--values", str(values), "--warmups", str(warmups), "--append", str(out), "-q",
               "--pkg", str(pkg_parent), "--counts", str(counts_file), "--rotate", str(r)]
        proc = subprocess.run(cmd, capture_output=True, text=True)
        if proc.returncode:
            sys.exit(f"timing worker failed:\n{proc.stdout}\n{proc.stderr}")
        log(f"timing round {r + 1}/{rounds} done")
    suite = pyperf.BenchmarkSuite.load(str(out))
    result = {}
    for bench in suite.get_benchmarks():
        vals = bench.get_values()
        result[bench.get_name()] = {
            "median": bench.median(), "mean": bench.mean(),
            "stdev": bench.stdev() if len(vals) > 1 else 0.0,
            "values": len(vals),
            # one run per worker process, in process order: the i-th runs of all cases were
            # measured side by side, so ratios are taken run by run
            "runs": [statistics.fmean(run.values) for run in bench.get_runs() if run.values],
        }
    return result


def classify(obj, module):
    if obj is None:
        return "?"
    if obj == str(module) or obj.endswith(f"/vellora/clipgate{SUFFIX}"):
        return "clipgate"
    base = os.path.basename(obj)
    if base.startswith("_vbench"):
        return "helper"
    if base.startswith(("python", "libpython")):
        return "interpreter"
    if base.startswith(("libc.", "libc-")):
        return "libc"
    if base.startswith(("ld-linux", "libm.", "libz.", "libexpat.")):
        return "system"
    return "extensions"


def counting_env():
    """Counts repeat from run to run only with one string hash: it decides how often a dict
    probe collides (an entry's "exp" against its "user", for one)."""
    return dict(os.environ, PYTHONHASHSEED="0")


def callgrind_pairs(pkg_parent, workdir, scale, only=None, options=()):
    """Runs counts.py under callgrind (with extra valgrind `options`); {case: (dump after N1
    calls, dump after N2, N2 - N1)}."""
    out = workdir / "cg.out"
    for old in glob.glob(f"{out}*"):
        os.remove(old)
    cmd = ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--dump-instr=no",
           "--dump-line=no", *options, f"--callgrind-out-file={out}", sys.executable,
           str(HERE / "counts.py"), "--pkg", str(pkg_parent), "--scale", str(scale)]
    if only:
        cmd += ["--only", only]
    proc = subprocess.run(cmd, capture_output=True, text=True, env=counting_env())
    if proc.returncode:
        sys.exit(f"callgrind run failed:\n{proc.stdout}\n{proc.stderr[-4000:]}")
    plan = json.loads(proc.stdout.strip().splitlines()[-1])
    dumps = {}
    for path in glob.glob(f"{out}*"):
        d = callgrind_out.Dump(path)
        prefix = "Client Request:"
        if d.desc.startswith(prefix):
            dumps[d.desc[len(prefix):].strip()] = d
    return {name: (dumps[f"{name}|{n1}"], dumps[f"{name}|{n2}"], n2 - n1)
            for name, (n1, n2) in plan.items()}


def run_callgrind(pkg_parent, module, workdir, scale):
    pkg_module = str(pathlib.Path(pkg_parent) / "vellora" / module.name)
    result = {}
    for name, (a, b, span) in callgrind_pairs(pkg_parent, workdir, scale).items():
        n1 = int(a.desc.rsplit("|", 1)[1])
        by_object = {}
        for obj in set(a.objects) | set(b.objects):
            kind = classify(obj, pkg_module)
            by_object[kind] = by_object.get(kind, 0) + (b.objects[obj] - a.objects[obj]) / span
        rec = {"calls": [n1, n1 + span], "ir_per_call": (b.total - a.total) / span,
               "by_object": {k: round(v, 1) for k, v in sorted(by_object.items())}}
        hash_b, hash_a = b.called("PyObject_Hash"), a.called("PyObject_Hash")
        rec["PyObject_Hash_calls_per_call"] = (hash_b[0] - hash_a[0]) / span
        # A module-level name read is answered inline from its record; a read the record
        # cannot answer (or every read, on the public path) calls lookup_module_global.
        slow = b.called("::lookup_module_global(")[0] - a.called("::lookup_module_global(")[0]
        rec["slow_reads_per_call"] = slow / span
        result[name] = rec
    return result


REFCOUNT_CALLS = ("_Py_INCREF_IncRefTotal", "_Py_DECREF_DecRefTotal")


def run_refs(pkg_parent, module, workdir, scale):
    """Under a debug interpreter every reference count change made outside the interpreter's
    core is a call (_Py_INCREF_IncRefTotal, _Py_DECREF_DecRefTotal; immortal objects aside),
    so callgrind can count them: per check call, those made by a module-level name read, by
    clipgate as a whole and, for comparison, by the floor."""
    pkg_module = str(pathlib.Path(pkg_parent) / "vellora" / module.name)
    result = {}
    for name, (a, b, span) in callgrind_pairs(pkg_parent, workdir, scale, "check/").items():
        rec = {"by_object": {}}
        for (caller, callee), (count, _) in b.calls.items():
            if callee[1] in REFCOUNT_CALLS:
                kind = classify(caller[0], pkg_module)
                rec["by_object"][kind] = rec["by_object"].get(kind, 0) + count
        for (caller, callee), (count, _) in a.calls.items():
            if callee[1] in REFCOUNT_CALLS:
                kind = classify(caller[0], pkg_module)
                rec["by_object"][kind] = rec["by_object"].get(kind, 0) - count
        rec["by_object"] = {k: v / span for k, v in sorted(rec["by_object"].items())}
        result[name] = rec
    return result


def report_refs(refs):
    lines = ["-- reference counting under the debug interpreter (where each count change made "
             "outside the core, immortal objects aside, is a call to _Py_INCREF_IncRefTotal or "
             "_Py_DECREF_DecRefTotal): per check call, the changes clipgate makes and those the "
             "floor makes",
             f"{'case':<15}{'clipgate':>9}{'floor':>7}"]
    groups = sorted({name.rsplit("/", 1)[0] for name in refs})
    for group in groups:
        nat, flo = refs.get(f"{group}/native", {}), refs.get(f"{group}/floor", {})
        lines.append(f"{group:<15}{nat.get('by_object', {}).get('clipgate', 0):>9g}"
                     f"{flo.get('by_object', {}).get('helper', 0):>7g}")
    return "\n".join(lines)


CACHE_EVENTS = ("Dr", "Dw", "D1mr", "D1mw", "DLmr", "DLmw")


def run_cache_sim(pkg_parent, workdir, scale):
    """mint on the largest store under callgrind's cache simulation: per store entry, the data
    reads and writes and the first-level and last-level misses, native and interpreted."""
    big = max(cases.MINT_SIZES)
    pairs = callgrind_pairs(pkg_parent, workdir, scale, f"mint/0/,mint/{big}/", ("--cache-sim=yes",))
    per_call = {name: {ev: (b.totals.get(ev, 0) - a.totals.get(ev, 0)) / span for ev in CACHE_EVENTS}
                for name, (a, b, span) in pairs.items()}
    out = {"size": big}
    for impl in ("native", "interp"):
        full, empty = per_call[f"mint/{big}/{impl}"], per_call[f"mint/0/{impl}"]
        out[impl] = {ev: round((full[ev] - empty[ev]) / big, 2) for ev in CACHE_EVENTS}
    return out


def report_cache_sim(sim):
    lines = [f"-- mint at {sim['size']} entries under callgrind's cache simulation: per store entry, "
             "data reads and writes, first-level (D1) and last-level (LL) misses",
             f"{'':<8}{'reads':>8}{'writes':>8}{'D1 miss':>9}{'LL miss':>9}"]
    for impl in ("native", "interp"):
        r = sim[impl]
        lines.append(f"{impl:<8}{r['Dr']:>8g}{r['Dw']:>8g}{r['D1mr'] + r['D1mw']:>9.2f}"
                     f"{r['DLmr'] + r['DLmw']:>9.2f}")
    return lines


def run_allocs(pkg_parent, scale):
    cmd = [sys.executable, str(HERE / "counts.py"), "--pkg", str(pkg_parent), "--allocs",
           "--scale", str(scale)]
    proc = subprocess.run(cmd, capture_output=True, text=True, env=counting_env())
    if proc.returncode:
        sys.exit(f"allocation count failed:\n{proc.stderr[-4000:]}")
    return {k: v["allocs_per_call"] for k, v in
            json.loads(proc.stdout.strip().splitlines()[-1]).items()}


def ratio(a, b):
    if a is None or b is None:
        return None
    return a / b if b > 0 else math.inf


def summarize(samples):
    """Median and range of per-process samples (one sample for instruction counts)."""
    xs = sorted(x for x in samples if x is not None)
    if not xs:
        return None
    return {"median": statistics.median(xs), "min": xs[0], "max": xs[-1]}


def figures_by_process(timing, counts):
    """each(kind, names, fn): the summary over processes of fn applied, process by process, to
    the figures of the cases `names` (by time: their runs; by instruction count: one value)."""
    def series(kind, name):
        if kind == "time":
            return timing.get(name, {}).get("runs")
        ir = counts.get(name, {}).get("ir_per_call")
        return None if ir is None else [ir]

    def each(kind, names, fn):
        cols = [series(kind, n) for n in names]
        if any(not c for c in cols) or len({len(c) for c in cols}) != 1:
            return None
        return summarize([fn(*row) for row in zip(*cols)])

    return each


def derive_group(members, each, allocs):
    """A check or parse_query group: native, interpreted and floor, and their ratios."""
    nif = [next(c.name for c in members if c.impl == i) for i in ("native", "interp", "floor")]
    rec = {}
    for kind in ("time", "ir"):
        figs = {
            "native": each(kind, nif, lambda n, i, f: n),
            "interp": each(kind, nif, lambda n, i, f: i),
            "floor": each(kind, nif, lambda n, i, f: f),
            "native_over_floor": each(kind, nif, lambda n, i, f: n / f),
            "interp_over_native": each(kind, nif, lambda n, i, f: i / n),
            "own_native": each(kind, nif, lambda n, i, f: n - f),
            "own_interp": each(kind, nif, lambda n, i, f: i - f),
            "own_interp_over_native": each(kind, nif, lambda n, i, f: ratio(i - f, n - f)),
        }
        if figs["native"] is not None:
            rec[kind] = figs
    rec["allocs"] = dict(zip(("native", "interp", "floor"), (allocs.get(n) for n in nif)))
    return rec


def derive_mint(each, allocs):
    """mint by store size: native and interpreted, and the cost per entry over the empty store."""
    mint = {}
    for kind in ("time", "ir"):
        rows = {}
        for size in cases.MINT_SIZES:
            names = [f"mint/{size}/native", f"mint/{size}/interp", "mint/0/native", "mint/0/interp"]
            row = {
                "native": each(kind, names, lambda n, i, n0, i0: n),
                "interp": each(kind, names, lambda n, i, n0, i0: i),
                "native_over_interp": each(kind, names, lambda n, i, n0, i0: n / i),
            }
            if size:
                row["native_per_entry"] = each(kind, names, lambda n, i, n0, i0: (n - n0) / size)
                row["interp_per_entry"] = each(kind, names, lambda n, i, n0, i0: (i - i0) / size)
                row["per_entry_native_over_interp"] = each(
                    kind, names, lambda n, i, n0, i0: ratio(n - n0, i - i0))
            if row["native"] is not None:
                rows[str(size)] = row
        mint[kind] = rows
    mint["allocs"] = {str(s): {i: allocs.get(f"mint/{s}/{i}") for i in ("native", "interp")}
                      for s in cases.MINT_SIZES}
    return mint


def derive(groups, timing, counts, allocs):
    """Figures per group, by time and by instruction count. Times are taken process by
    process: every figure, a ratio too, is computed within each worker process from the runs
    measured side by side there, then the median over processes is reported with its range."""
    each = figures_by_process(timing, counts)
    out = {group: derive_group(members, each, allocs)
           for group, members in groups if not group.startswith("mint/")}
    out["mint"] = derive_mint(each, allocs)
    return out


def med(fig):
    return None if fig is None else fig["median"]


def fmt_t(s):
    if s is None:
        return "-"
    if s == math.inf:
        return "inf"
    if abs(s) >= 1e-3:
        return f"{s * 1e3:.2f} ms"
    if abs(s) >= 1e-6:
        return f"{s * 1e6:.3f} us"
    return f"{s * 1e9:.1f} ns"


def fmt_r(r, digits=2):
    if r is None:
        return "-"
    if r == math.inf or r == "inf":
        return "inf"
    return f"{r:.{digits}f}x"


def fmt_n(n):
    if n is None:
        return "-"
    return f"{0 if abs(n) < 0.5 else n:,.0f}"


def fmt_fig(fig, f, spread=False):
    """A figure's median, with its range over processes when asked."""
    if fig is None:
        return "-"
    text = f(fig["median"])
    if spread and fig["min"] != fig["max"]:
        lo, hi = f(fig["min"]).rstrip("x"), f(fig["max"])
        text += f" ({lo}..{hi})"
    return text


def report_header(res):
    ts = res["timing_setup"]
    return [
        f"python {res['python']}  module {res['module']}",
        f"times: pyperf, {ts['processes']} worker processes x {ts['values_per_process']} values per "
        "case, all cases interleaved in each process; every figure and ratio is taken within a "
        "process, then the median over processes is shown (range in brackets).",
        "Ir: callgrind instructions per call = (Ir of N2 calls - Ir of N1 calls) / (N2 - N1).",
        res["floor"],
        "own = time (or Ir) minus the floor's; own x = interpreted own work / native own work. "
        "Own work is a few per cent of a call, so by time it is mostly noise: read it by Ir.",
        "",
    ]


def report_per_call(d, kind, f):
    """The table of one kind (time or Ir) per call, a row per check or parse_query group."""
    spread = kind == "time"
    lines = [f"-- {'time per call' if kind == 'time' else 'instructions per call (Ir)'}",
             f"{'case':<15}{'native':>10}{'interp':>10}{'floor':>10}{'nat/floor':>20}"
             f"{'interp/nat':>12}{'own nat':>10}{'own int':>10}{'own x':>20}"]
    for group, rec in d.items():
        if group == "mint" or kind not in rec:
            continue
        r = rec[kind]
        lines.append(
            f"{group:<15}{fmt_fig(r['native'], f):>10}{fmt_fig(r['interp'], f):>10}"
            f"{fmt_fig(r['floor'], f):>10}{fmt_fig(r['native_over_floor'], fmt_r, spread):>20}"
            f"{fmt_fig(r['interp_over_native'], fmt_r):>12}{fmt_fig(r['own_native'], f):>10}"
            f"{fmt_fig(r['own_interp'], f):>10}"
            f"{fmt_fig(r['own_interp_over_native'], lambda x: fmt_r(x, 1), spread):>20}")
    return lines


def report_native_call(res, d):
    """Where a native call's instructions go, its allocations and its module-level name reads."""
    lines = ["-- a native call: Ir per call by object; allocator entries per call (native/interp/floor);",
             "   module-level name reads per call that their record did not answer inline",
             f"{'case':<15}{'clipgate':>9}{'interp.':>9}{'libc':>7}{'ext.':>7}{'helper':>7}"
             f"{'allocs n/i/f':>15}{'slow reads':>11}"]
    for group, rec in d.items():
        if group == "mint":
            continue
        c = res["counts"].get(f"{group}/native", {})
        bo = c.get("by_object", {})
        al = rec["allocs"]
        alt = "/".join("-" if al[i] is None else f"{round(al[i], 1):g}" for i in ("native", "interp", "floor"))
        lines.append(
            f"{group:<15}{fmt_n(bo.get('clipgate')):>9}{fmt_n(bo.get('interpreter')):>9}"
            f"{fmt_n(bo.get('libc')):>7}{fmt_n(bo.get('extensions')):>7}{fmt_n(bo.get('helper')):>7}"
            f"{alt:>15}{c.get('slow_reads_per_call', 0):>11g}")
    return lines


def report_public(res):
    """The same sources built without the table of layouts: every read by the dict API."""
    pub = res["public"]
    lines = [f"-- the public path ({pub['module']}, built without the table of layouts): "
             "Ir per call, native over floor; mint per store entry over the interpreted function",
             f"{'case':<15}{'native':>10}{'floor':>10}{'nat/floor':>10}{'slow reads':>11}"]
    for group, rec in pub["derived"].items():
        if group == "mint" or "ir" not in rec:
            continue
        ir = rec["ir"]
        reads = pub["counts"].get(f"{group}/native", {}).get("slow_reads_per_call", 0)
        lines.append(f"{group:<15}{fmt_fig(ir['native'], fmt_n):>10}{fmt_fig(ir['floor'], fmt_n):>10}"
                     f"{fmt_fig(ir['native_over_floor'], fmt_r):>10}{reads:>11g}")
    for size, row in pub["derived"]["mint"].get("ir", {}).items():
        if size != "0":
            lines.append(f"mint/{size:<10}{row['native_per_entry']['median']:>10.1f}"
                         f"{'per entry':>10}{fmt_fig(row['per_entry_native_over_interp'], fmt_r):>10}")
    return lines


def report_mint(d):
    lines = ["-- mint on a store of S live entries (the new token is popped after each call, untimed);",
             "   per entry = (cost at S - cost at 0) / S",
             f"{'S':>7}{'native':>11}{'interp':>11}{'nat/int':>9}{'nat/entry':>11}{'int/entry':>11}"
             f"{'ratio':>20}{'Ir nat':>13}{'Ir int':>13}{'Ir/ent n':>9}{'Ir/ent i':>9}{'ratio':>8}"]
    mt, mi = d["mint"].get("time", {}), d["mint"].get("ir", {})
    one = lambda x: f"{x:.1f}"
    for size in cases.MINT_SIZES:
        a, b = mt.get(str(size), {}), mi.get(str(size), {})
        lines.append(
            f"{size:>7}{fmt_fig(a.get('native'), fmt_t):>11}{fmt_fig(a.get('interp'), fmt_t):>11}"
            f"{fmt_fig(a.get('native_over_interp'), fmt_r):>9}"
            f"{fmt_fig(a.get('native_per_entry'), fmt_t):>11}"
            f"{fmt_fig(a.get('interp_per_entry'), fmt_t):>11}"
            f"{fmt_fig(a.get('per_entry_native_over_interp'), fmt_r, True):>20}"
            f"{fmt_fig(b.get('native'), fmt_n):>13}{fmt_fig(b.get('interp'), fmt_n):>13}"
            f"{fmt_fig(b.get('native_per_entry'), one):>9}{fmt_fig(b.get('interp_per_entry'), one):>9}"
            f"{fmt_fig(b.get('per_entry_native_over_interp'), fmt_r):>8}")
    return lines


def report(res):
    d = res["derived"]
    lines = report_header(res)
    for kind, f in (("time", fmt_t), ("ir", fmt_n)):
        lines += report_per_call(d, kind, f)
    lines += report_native_call(res, d)
    lines += report_mint(d)
    if "cache_sim" in res:
        lines += report_cache_sim(res["cache_sim"])
    if "public" in res:
        lines += report_public(res)
    if "refcounts" in res:
        lines.append(f"{res['refcounts']['python']}, {res['refcounts']['module']}")
        lines.append(report_refs(res["refcounts"]["refs"]))
    lines += ["", summary_line(res)]
    return "\n".join(lines)


TARGETS = {"check_over_floor_max": "<= 1.05", "mint_per_entry_ratio_max": "<= 0.35",
           "slow_reads_per_call_max": "0"}


def check_over_floor_max(derived, kind):
    nf = [med(derived[g][kind]["native_over_floor"]) for g in derived
          if g.startswith("check/") and kind in derived[g]]
    return max(nf) if nf else None


def mint_per_entry_ratios(derived, kind):
    rows = derived["mint"].get(kind, {})
    return {size: med(row.get("per_entry_native_over_interp")) for size, row in rows.items()
            if size != "0"}


def goals(res):
    """The goals, each with its figure by time and by instruction count; not asserted. check
    over its floor on every path, mint per store entry at every store size."""
    d = res["derived"]
    out = {}
    for kind in ("time", "ir"):
        per_entry = mint_per_entry_ratios(d, kind)
        out[kind] = {
            "check_over_floor_max": check_over_floor_max(d, kind),
            "mint_per_entry_ratio_max": max(per_entry.values(), default=None),
            "mint_per_entry_ratio": per_entry,
        }
    out["slow_reads_per_call_max"] = max(
        (c.get("slow_reads_per_call", 0) for n, c in res["counts"].items() if n.endswith("/native")),
        default=None)
    if "public" in res:
        out["public"] = {"check_over_floor_max": check_over_floor_max(res["public"]["derived"], "ir"),
                         "mint_per_entry_ratio": mint_per_entry_ratios(res["public"]["derived"], "ir")}
    out["targets"] = TARGETS
    return out


def summary_line(res):
    g = res["goals"]

    def pair(key, digits=2):
        return "/".join(fmt_r(g[k][key], digits) for k in ("time", "ir"))

    line = (f"summary {res['python']} (by time/by Ir): check/floor max over every path "
            f"{pair('check_over_floor_max')} [<=1.05]; mint per-entry native/interp max over "
            f"{', '.join(sorted(g['ir']['mint_per_entry_ratio'], key=int))} entries "
            f"{pair('mint_per_entry_ratio_max')} [<=0.35]; name reads not answered inline "
            f"{g['slow_reads_per_call_max']:g} per call [0]")
    if "public" in g:
        per_entry = max(g["public"]["mint_per_entry_ratio"].values(), default=None)
        line += (f"; public path (by Ir): check/floor max {fmt_r(g['public']['check_over_floor_max'])}, "
                 f"mint per-entry max {fmt_r(per_entry)}")
    return line


def finite(obj):
    """JSON has no infinity: an own-work ratio whose native own work is not positive."""
    if isinstance(obj, float) and math.isinf(obj):
        return "inf"
    if isinstance(obj, dict):
        return {k: finite(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [finite(v) for v in obj]
    return obj


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dist", default=os.environ.get("VELLORA_DIST", str(REPO / "dist" / "vellora")))
    parser.add_argument("--out-dir", default=str(HERE),
                        help="where results-X.Y.json and pyperf-X.Y.json go (default bench/)")
    parser.add_argument("--rounds", type=int, default=20, help="pyperf worker processes")
    parser.add_argument("--values", type=int, default=1, help="values per case per process")
    parser.add_argument("--warmups", type=int, default=1)
    parser.add_argument("--min-time", type=float, default=0.05, help="seconds per value")
    parser.add_argument("--cg-scale", type=float, default=1.0, help="callgrind loop lengths")
    parser.add_argument("--no-callgrind", action="store_true")
    parser.add_argument("--public-dist", help="the same sources built without the table of layouts "
                        "(VELLORA_FAST_READS=0), counted beside --dist")
    parser.add_argument("--no-timing", action="store_true")
    parser.add_argument("--refs", action="store_true",
                        help="only count reference changes (a debug interpreter and a --dist "
                             "built for it); writes refs-X.Y.json")
    parser.add_argument("--refs-json", help="reference counts of an earlier --refs run to include")
    parser.add_argument("--summarize", nargs="*", metavar="JSON",
                        help="only print the summary lines of earlier results")
    return parser.parse_args()


def count_references(args):
    """The --refs run: reference changes per check call, into refs-X.Y.json."""
    if not hasattr(sys, "gettotalrefcount"):
        sys.exit("--refs needs a debug interpreter")
    with tempfile.TemporaryDirectory(prefix="vellora-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        module = make_package(args.dist, tmp)
        log("callgrind, reference counts")
        refs = run_refs(tmp, module, tmp, 0.2)
    ver = sys.version.split()[0]
    out = pathlib.Path(args.out_dir) / f"refs-{PY}.json"
    out.write_text(json.dumps({"python": ver + " (debug)", "module": str(module),
                               "refs": refs}, indent=1) + "\n")
    log(f"reference counts in {out}")


def measure(args, out_json):
    """Times, instruction counts and allocator entries of every case, in a package of its own."""
    with tempfile.TemporaryDirectory(prefix="vellora-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        module = make_package(args.dist, tmp)
        log(f"package in {tmp}; calibrating")
        groups, counts = calibrate(tmp, args.min_time)
        counts_file = tmp / "counts.json"
        counts_file.write_text(json.dumps(counts))
        timing = {}
        if not args.no_timing:
            timing = run_timing(tmp, counts_file, tmp / "pyperf.json", args.rounds, args.values,
                                args.warmups)
            shutil.copy2(tmp / "pyperf.json", out_json.with_name(f"pyperf-{PY}.json"))
        counted, extra = {}, {}
        if not args.no_callgrind:
            log("callgrind")
            counted = run_callgrind(tmp, module, tmp, args.cg_scale)
            log("callgrind, cache simulation")
            extra["cache_sim"] = run_cache_sim(tmp, tmp, args.cg_scale)
        log("allocator entries")
        allocs = run_allocs(tmp, args.cg_scale)
    if args.public_dist and not args.no_callgrind:
        with tempfile.TemporaryDirectory(prefix="vellora-bench-public-") as tmp:
            tmp = pathlib.Path(tmp)
            public_module = make_package(args.public_dist, tmp)
            log("callgrind, public path")
            public = run_callgrind(tmp, public_module, tmp, args.cg_scale)
        extra["public"] = {"module": str(public_module), "counts": public,
                           "derived": derive(groups, {}, public, allocs)}
    return module, groups, counts, timing, counted, allocs, extra


def main():
    args = arguments()
    if args.refs:
        return count_references(args)
    if args.summarize is not None:
        for path in args.summarize:
            with open(path) as f:
                print(summary_line(json.load(f)))
        return

    start = time.monotonic()
    out_json = pathlib.Path(args.out_dir) / f"results-{PY}.json"
    module, groups, counts, timing, counted, allocs, extra = measure(args, out_json)
    res = {
        "python": sys.version.split()[0],
        "module": str(module),
        "floor": cases.FLOOR,
        "timing_setup": {"processes": args.rounds, "values_per_process": args.values,
                         "warmups": args.warmups, "min_time": args.min_time,
                         "calls_per_value": counts, "statistic": "median"},
        "timing": timing,
        "counts": counted,
        "allocs": allocs,
    }
    if args.refs_json:
        with open(args.refs_json) as f:
            res["refcounts"] = json.load(f)
    res.update(extra)
    res["derived"] = derive(groups, timing, counted, allocs)
    res["goals"] = goals(res)
    res["seconds"] = round(time.monotonic() - start, 1)
    out_json.write_text(json.dumps(finite(res), indent=1) + "\n")
    print(report(res))
    log(f"done in {res['seconds']} s; results in {out_json}")


if __name__ == "__main__":
    main()
