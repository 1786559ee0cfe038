"""Time and memory of saving and loading a BM25 model file, next to plain pickle.

    python bench/bench_files.py [--docs 2000] [--length 50] [--terms 9000] [--repeat 5]
                                [--seed 1] [--tmp DIR]

A BM25 model (k=1.5, b=0.75) is built over `docs` documents of `length` tokens drawn from a
Zipf(1) vocabulary of `terms` terms "t0".."t{terms-1}" (the defaults give about 8,000 distinct
terms in the model). Four operations are measured, each in a fresh child process of its own,
`--repeat` times in interleaved rounds, and the medians are printed:

- termsift save: the child builds the model (untimed) and times `model.save_model(path)`;
- termsift load: times `termsift.BM25().load_model(path)` on the file the save wrote;
- pickle dump: the child builds the model and, from its properties, the plain dict a model
  file holds ("k", "b", "dl", "avgdl", "doc_n", "freq", "df", "tf", "idf", in that order), both
  untimed, then times `pickle.dump(d, f)` with the default protocol, opening ("wb") and
  closing the file included, as `save_model` opens and closes its own;
- pickle load: times `pickle.load(f)` of that file, opening and closing included.

Memory of each child is reported twice: its peak RSS over its whole life (for the save and
dump children that includes building the model and the dict), and how far the timed operation
alone raised RSS above what the child held right before it. Both files are written to and read
from a temporary directory (under --tmp if given, removed afterwards), so loads normally hit
the page cache. Finally both files are loaded with pickle in one more child and compared.

Goals: save at most 1.5x the plain dump, load at most 1.5x the plain load.
"""

import argparse
import gc
import itertools
import json
import os
import pickle
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

K1, B = 1.5, 0.75
GOAL = 1.5
KEYS = ("k", "b", "dl", "avgdl", "doc_n", "freq", "df", "tf", "idf")
OPERATIONS = ("termsift save", "termsift load", "pickle dump", "pickle load")
COUNTERPART = {"termsift save": "pickle dump", "termsift load": "pickle load"}
CHILD_NAMES = {"termsift save": "save", "termsift load": "load", "pickle dump": "dump",
               "pickle load": "plain-load", "compare": "compare"}
FILES = {"termsift": "termsift-model.pkl", "plain": "plain-dict.pkl"}


def make_corpus(docs, length, terms, seed):
    rng = random.Random(seed)
    vocabulary = [f"t{i}" for i in range(terms)]
    cumulative = list(itertools.accumulate(1.0 / (rank + 1) for rank in range(terms)))
    return [rng.choices(vocabulary, cum_weights=cumulative, k=length) for _ in range(docs)]


def build_model(args):
    import termsift

    model = termsift.BM25()
    model.set_model(make_corpus(args.docs, args.length, args.terms, args.seed), k=K1, b=B)
    return model


def malloc_in_use_kib():
    """Bytes the C allocator has handed out and not had back (glibc's mallinfo2: heap blocks in
    use plus mmapped blocks): the native index and Python's large buffers, not the interpreter's
    small-object arenas, whose freed pages a load's millions of floats leave scattered. Compared
    before and after a build or a load, it is what the model itself holds."""
    import ctypes

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                          "fsmblks", "uordblks", "fordblks", "keepcost")]

    gc.collect()
    mallinfo2 = ctypes.CDLL("libc.so.6").mallinfo2
    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return (info.uordblks + info.hblkhd) / 1024


def time_disk_flushes():
    """Times os.fsync/os.fdatasync, which a save calls once to put its file on disk before moving
    it into place (plain pickle.dump does not): the list it returns collects their durations."""
    spent = []
    for name in ("fsync", "fdatasync"):
        if not hasattr(os, name):
            continue
        flush = getattr(os, name)

        def timed(fd, flush=flush):
            started = time.perf_counter()
            try:
                return flush(fd)
            finally:
                spent.append(time.perf_counter() - started)

        setattr(os, name, timed)
    return spent


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def lifetime_peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB on Linux


def reset_peak():
    """Reset the kernel's high-water mark of this process's RSS (Linux 4.0+); False if refused."""
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        return True
    except OSError:
        return False


def measure(operation):
    """Run `operation` once, timed, and return its time and memory.

    ru_maxrss is the high-water mark of the child's whole life, so right before the operation
    it already holds whatever the setup reached (corpus generation, the build, the property
    copies), which is usually more than the child still holds then. Subtracting it would hide
    the operation's own growth, so the starting point is the current RSS instead (VmRSS from
    /proc/self/status), and the operation's peak is the kernel's high-water mark (VmHWM) after
    resetting it through /proc/self/clear_refs just before the operation. Where the reset is
    refused, the peak falls back to ru_maxrss after the operation, and the increase is then an
    upper bound (flagged "bound" in the output).
    """
    gc.collect()
    setup_peak = lifetime_peak_kib()
    reset = reset_peak()
    before = status_kib("VmRSS")
    started = time.perf_counter()
    operation()
    seconds = time.perf_counter() - started
    window_peak = status_kib("VmHWM") if reset else lifetime_peak_kib()
    return {
        "seconds": seconds,
        "peak_mib": max(setup_peak, window_peak, lifetime_peak_kib()) / 1024,
        "increase_mib": (window_peak - before) / 1024,
        "before_mib": before / 1024,
        "exact_increase": reset,
    }


def child(args):
    path = {name: os.path.join(args.dir, file) for name, file in FILES.items()}
    info = {}
    if args.child == "save":
        import termsift  # noqa: F401  (imported before the baseline)

        baseline = malloc_in_use_kib()
        model = build_model(args)
        info["model_mib"] = (malloc_in_use_kib() - baseline) / 1024
        info.update({"docs": model.doc_n, "terms": len(model.df)})
        flushing = time_disk_flushes()
        result = measure(lambda: model.save_model(path["termsift"]))
        result["flush_seconds"] = sum(flushing)
    elif args.child == "load":
        import termsift

        baseline = malloc_in_use_kib()
        model = termsift.BM25()
        result = measure(lambda: model.load_model(path["termsift"]))
        info = {"docs": model.doc_n, "terms": len(model.df), "model_mib": (malloc_in_use_kib() - baseline) / 1024}
    elif args.child == "dump":
        model = build_model(args)
        values = {"k": model.k, "b": model.b, "dl": model.dl, "avgdl": model.avgdl, "doc_n": model.doc_n,
                  "freq": model.freq, "df": model.df, "tf": model.tf, "idf": model.idf}
        plain = {key: values[key] for key in KEYS}
        del model, values
        info = {"docs": plain["doc_n"], "terms": len(plain["tf"])}

        def dump():
            with open(path["plain"], "wb") as file:
                pickle.dump(plain, file)

        result = measure(dump)
    elif args.child == "plain-load":
        loaded = []

        def load():
            with open(path["plain"], "rb") as file:
                loaded.append(pickle.load(file))

        result = measure(load)
        info = {"docs": loaded[0]["doc_n"], "terms": len(loaded[0]["tf"])}
    else:  # compare
        with open(path["termsift"], "rb") as file:
            saved = pickle.load(file)
        with open(path["plain"], "rb") as file:
            plain = pickle.load(file)
        floats = itertools.chain([plain["avgdl"], plain["k"], plain["b"]], plain["df"].values(),
                                 plain["idf"].values(), itertools.chain.from_iterable(plain["tf"].values()))
        result = {
            "match": saved == plain,
            "types": [type(saved).__name__, type(plain).__name__],
            "key_order": list(saved) == list(plain) if isinstance(saved, dict) else False,
            "saved_keys": list(saved) if isinstance(saved, dict) else None,
            "differing": [key for key in KEYS if isinstance(saved, dict) and saved.get(key) != plain[key]],
            "nan_free": not any(value != value for value in floats),
        }
    result.update(info)
    print(json.dumps(result))
    return 0


def run_child(name, args):
    command = [sys.executable, os.path.abspath(__file__), "--child", name, "--dir", args.dir]
    for option in ("docs", "length", "terms", "seed"):
        command += [f"--{option}", str(getattr(args, option))]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        lines = done.stderr.strip().splitlines()
        return {"error": lines[-1] if lines else f"exit status {done.returncode}", "stderr": done.stderr}
    return json.loads(done.stdout.strip().splitlines()[-1])


def mib(size):
    return size / (1024 * 1024)


def report(args, runs, sizes):
    medians = {}
    for operation in OPERATIONS:
        good = [r for r in runs[operation] if "error" not in r]
        if good:
            medians[operation] = {key: statistics.median(r[key] for r in good)
                                  for key in ("seconds", "peak_mib", "increase_mib", "before_mib")}
            medians[operation]["exact"] = all(r["exact_increase"] for r in good)
            medians[operation]["runs"] = len(good)

    print()
    print(f"Medians of {args.repeat} runs, each in a fresh process; goals: save <= {GOAL}x pickle dump, "
          f"load <= {GOAL}x pickle load.")
    print()
    print("| operation | median s | vs plain | goal | peak RSS MiB | RSS increase MiB | file MiB |")
    print("|---|---:|---:|---|---:|---:|---:|")
    for operation in OPERATIONS:
        if operation not in medians:
            error = runs[operation][0].get("error", "no run") if runs[operation] else "no run"
            print(f"| {operation} | failed: {error} | | | | | |")
            continue
        m = medians[operation]
        counterpart = COUNTERPART.get(operation)
        if counterpart and counterpart in medians and medians[counterpart]["seconds"] > 0:
            ratio = m["seconds"] / medians[counterpart]["seconds"]
            versus = f"{ratio:.2f}x"
            goal = f"<= {GOAL}x: {'met' if ratio <= GOAL else 'MISSED'}"
        elif counterpart:
            versus, goal = "-", f"<= {GOAL}x: unknown"
        else:
            versus, goal = "-", "(reference)"
        increase = f"{m['increase_mib']:.1f}" + ("" if m["exact"] else " (bound)")
        size = sizes["termsift" if operation.startswith("termsift") else "plain"]
        size = f"{mib(size):.1f}" if size is not None else "-"
        partial = "" if m["runs"] == args.repeat else f" ({m['runs']} of {args.repeat} runs)"
        print(f"| {operation}{partial} | {m['seconds']:.3f} | {versus} | {goal} | {m['peak_mib']:.0f} "
              f"| {increase} | {size} |")
    print()
    print("peak RSS: the child's whole life (for save and dump: corpus, build and the copies made before the"
          " timed call); RSS increase: the highest RSS during the timed call minus the RSS right before it.")
    held = {operation: statistics.median(r["model_mib"] for r in runs[operation] if "model_mib" in r)
            for operation in ("termsift save", "termsift load")
            if any("model_mib" in r for r in runs[operation])}
    flushes = [r["flush_seconds"] for r in runs["termsift save"] if "flush_seconds" in r]
    if flushes and "pickle dump" in medians:
        flush = statistics.median(flushes)
        rest = medians["termsift save"]["seconds"] - flush
        print(f"termsift save: {flush:.3f} s of it flushing the file to disk (fsync); the rest, {rest:.3f} s, "
              f"is {rest / medians['pickle dump']['seconds']:.2f}x the plain dump")
    if len(held) == 2:
        print(f"memory held by the model (C allocator, in use): built {held['termsift save']:.1f} MiB, "
              f"loaded {held['termsift load']:.1f} MiB")
    for operation in OPERATIONS:
        failures = [r for r in runs[operation] if "error" in r]
        if failures:
            print(f"{operation}: {len(failures)} of {len(runs[operation])} runs failed: {failures[0]['error']}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--docs", type=int, default=2000)
    parser.add_argument("--length", type=int, default=50)
    parser.add_argument("--terms", type=int, default=9000,
                        help="Zipf vocabulary size (9000 gives ~8,000 distinct terms)")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--tmp", help="directory for the temporary files (default: the system's)")
    parser.add_argument("--child", choices=sorted(CHILD_NAMES.values()), help=argparse.SUPPRESS)
    parser.add_argument("--dir", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args)
    if args.repeat < 1 or args.docs < 1 or args.terms < 1 or args.length < 1:
        parser.error("--docs, --length, --terms and --repeat must be positive")

    args.dir = tempfile.mkdtemp(prefix="termsift-bench-files-", dir=args.tmp)
    try:
        print(f"python {sys.version.split()[0]}, pickle protocol {pickle.DEFAULT_PROTOCOL}, files in {args.dir}",
              flush=True)
        runs = {operation: [] for operation in OPERATIONS}
        counts = None
        for round_ in range(args.repeat):
            for operation in OPERATIONS:  # interleaved, so drifting machine load spreads over all four
                result = run_child(CHILD_NAMES[operation], args)
                runs[operation].append(result)
                if "error" in result:
                    print(f"  round {round_ + 1}: {operation} failed: {result['error']}", file=sys.stderr, flush=True)
                elif counts is None:
                    counts = (result["docs"], result["terms"])
                    print(f"corpus: {args.docs} docs x {args.length} tokens, Zipf(1) vocabulary of {args.terms}, "
                          f"seed {args.seed}; model: {counts[0]} docs, {counts[1]} distinct terms", flush=True)
            print(f"  round {round_ + 1} of {args.repeat} done", file=sys.stderr, flush=True)

        for operation in OPERATIONS:
            for r in runs[operation]:
                if "error" not in r and counts and (r["docs"], r["terms"]) != counts:
                    print(f"warning: {operation} saw {r['docs']} docs and {r['terms']} terms, not {counts}")
        sizes = {}
        for name, file in FILES.items():
            path = os.path.join(args.dir, file)
            sizes[name] = os.path.getsize(path) if os.path.exists(path) else None

        report(args, runs, sizes)
        print()
        if sizes["termsift"] is not None and sizes["plain"] is not None:
            same = run_child("compare", args)
            if "error" in same:
                print(f"data check: failed to compare: {same['error']}")
            else:
                verdict = "match" if same["match"] else "DIFFER"
                print(f"data check: both files loaded with pickle, dicts {verdict} (==)"
                      f"; key order {'identical' if same['key_order'] else 'differs: ' + str(same['saved_keys'])}"
                      f"; model NaN-free: {same['nan_free']}"
                      + (f"; differing keys: {', '.join(same['differing'])}" if same["differing"] else "")
                      + ("" if same["types"] == ["dict", "dict"] else f"; types {same['types']}"))
        else:
            print("data check: skipped, a file is missing")
        print(f"file sizes: termsift {sizes['termsift']} bytes, plain pickle {sizes['plain']} bytes")
    finally:
        shutil.rmtree(args.dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
