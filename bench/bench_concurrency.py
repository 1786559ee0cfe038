"""Other Python threads while termsift works, several threads querying one model, and the cost
of a call, on the Debian package descriptions.

    python bench/bench_concurrency.py [--corpus FILE] [--queries 1000] [--seed 0]
                                      [--min-seconds 1.5] [--scale-seconds 5] [--wait-quiet 0]
                                      [--json PATH]

Documents: every package of the corpus (scripts/fetch-demo-corpus.sh), its title and long
description; queries: package synopses drawn as bench/eval_quality.py draws them (same seed,
same packages). Both tokenized with termsift.tokenize and the English stop list. One BM25.

1. Ticker: a Python thread sleeps 5 ms in a loop and notes the time of each wake-up. It runs
   alone first (calibration: wake-ups per second), then beside a build (set_model of the whole
   corpus), a get_scores batch of all queries and get_topk batches of all queries with n = 10
   and n = 1000, each repeated until --min-seconds of calls have passed (at least once), with
   TERMSIFT_NUM_THREADS unset (all cores). Counted: the ticks inside each call (the result is
   freed outside the call's window), beside those the calibrated ticker makes in the same time.
   Ticks go missing while a call holds the interpreter lock (argument conversion, building the
   result lists), and while every CPU is busy. A control row keeps every CPU busy with sha256
   (which runs without the interpreter lock) to show the second part alone.
2. Scaling: TERMSIFT_NUM_THREADS=1, one shared model, T = 1 and 2 Python threads each sending
   get_topk batches of 100 queries (n = 10) for --scale-seconds; total queries per second.
3. Single caller: get_topk (n = 10) of 1 query and of all queries, best of --runs, with
   TERMSIFT_NUM_THREADS unset and 1, in microseconds per call and per query, to compare the
   overhead of a call (locking included) across commits.

The load average is printed before and after, and beside each ticker and scaling figure the
CPU time other processes took meanwhile (from /proc/stat, in cores; with the hypervisor's steal
time when there was some): figures from a busy machine mean little. --wait-quiet waits for other
processes to leave the CPUs before each ticker and scaling measurement.
"""

import argparse
import datetime
import json
import os
import platform
import random
import subprocess
import sys
import threading
import time

import termsift

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from debian import descriptions  # noqa: E402
from eval_quality import DEFAULT_CORPUS, known_items  # noqa: E402

TICK = 0.005
THREADS_VARIABLE = "TERMSIFT_NUM_THREADS"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK") if hasattr(os, "sysconf") else 100


def log(message):
    print(f"bench_concurrency: {message}", file=sys.stderr, flush=True)


def load(path, count, seed):
    """Tokenized documents (title and long description of every package) and `count` synopses
    drawn as bench/eval_quality.py draws its queries."""
    texts = descriptions(path)
    items = known_items(path)
    drawn = random.Random(seed).sample(range(len(items)), count)
    docs = termsift.tokenize(texts, stopwords="en")
    queries = termsift.tokenize([items[i][1] for i in drawn], stopwords="en")
    return docs, queries


class OtherLoad:
    """CPU time that other processes (and the hypervisor, as steal) took while a measurement
    ran, in cores: the machine's busy time from /proc/stat less this process's own. None where
    /proc/stat is missing."""

    @staticmethod
    def _sample():
        try:
            with open("/proc/stat", encoding="ascii") as f:
                fields = [int(x) for x in f.readline().split()[1:9]]
        except (OSError, ValueError):
            return None
        user, nice, system, _idle, _iowait, irq, softirq, steal = fields
        own = os.times()
        return (user + nice + system + irq + softirq) / CLOCK_TICKS, steal / CLOCK_TICKS, own.user + own.system

    def __enter__(self):
        self._start, self._wall = self._sample(), time.perf_counter()
        return self

    def __exit__(self, *exc):
        end, wall = self._sample(), time.perf_counter() - self._wall
        if self._start is None or end is None:
            self.others = self.steal = None
        else:
            busy, steal, own = (b - a for a, b in zip(self._start, end, strict=True))
            self.others, self.steal = max(0.0, busy - own) / wall, steal / wall


def wait_quiet(limit, below=0.1, window=2.0):
    """Waits up to `limit` seconds for a `window` in which other processes used less than
    `below` of a core; returns that load (or the last one seen)."""
    deadline = time.perf_counter() + limit
    while True:
        with OtherLoad() as load:
            time.sleep(window)
        if load.others is None or load.others < below or time.perf_counter() >= deadline:
            return load.others


class Ticker:
    """A thread that sleeps TICK seconds in a loop and notes when each sleep ends."""

    def __init__(self):
        self.times = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        times, stop, sleep, now = self.times, self._stop, time.sleep, time.perf_counter
        while not stop.is_set():
            sleep(TICK)
            times.append(now())

    def __enter__(self):
        self._thread.start()
        time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def between(self, start, end):
        return sum(1 for t in self.times if start <= t < end)


def calibrate(seconds):
    with Ticker() as ticker:
        start = time.perf_counter()
        time.sleep(seconds)
        end = time.perf_counter()
        return ticker.between(start, end) / (end - start)


def beside_ticker(call, min_seconds, rate):
    """Runs call() until min_seconds of calls have passed, with the ticker running."""
    walls, got = [], 0
    with OtherLoad() as load, Ticker() as ticker:
        while sum(walls) < min_seconds:
            start = time.perf_counter()
            result = call()
            end = time.perf_counter()
            walls.append(end - start)
            got += ticker.between(start, end)
            del result  # freed outside the window
    total = sum(walls)
    expected = total * rate
    return {"calls": len(walls), "wall_s_median": sorted(walls)[len(walls) // 2], "wall_s_total": total,
            "ticks_expected": expected, "ticks_got": got, "percent": 100.0 * got / expected if expected else None,
            "other_cores": load.others, "steal_cores": load.steal}


CONTROL_BYTES = bytes(32 << 20)


def hash_on_all_cpus():
    """sha256 of 32 MiB on each CPU at once; hashlib lets go of the interpreter lock."""
    import hashlib
    workers = [threading.Thread(target=hashlib.sha256, args=(CONTROL_BYTES,)) for _ in range(os.cpu_count() or 1)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()


def scaling(model, batches, threads, seconds):
    """Total queries per second of `threads` Python threads sending batches to one model."""
    counts = [0] * threads
    barrier = threading.Barrier(threads + 1)
    deadline = [0.0]

    def work(k):
        barrier.wait()
        done, i = 0, k
        while time.perf_counter() < deadline[0]:
            batch = batches[i % len(batches)]
            model.get_topk(batch, n=10)
            done += len(batch)
            i += threads
        counts[k] = done

    workers = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for w in workers:
        w.start()
    with OtherLoad() as load:
        start = time.perf_counter()
        deadline[0] = start + seconds
        barrier.wait()
        for w in workers:
            w.join()
        elapsed = time.perf_counter() - start
    return {"threads": threads, "queries": sum(counts), "seconds": elapsed, "qps": sum(counts) / elapsed,
            "other_cores": load.others, "steal_cores": load.steal}


def per_call(call, runs, min_loop=0.2):
    """Best of `runs` of the mean time of call() over a loop of at least min_loop seconds."""
    call()
    loops = 1
    while True:
        start = time.perf_counter()
        for _ in range(loops):
            call()
        if time.perf_counter() - start >= min_loop / 4 or loops >= 1 << 20:
            break
        loops *= 4
    loops = max(1, int(loops * min_loop / max(time.perf_counter() - start, 1e-9)))
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        for _ in range(loops):
            call()
        best = min(best, (time.perf_counter() - start) / loops)
    return best


def set_threads(value):
    if value is None:
        os.environ.pop(THREADS_VARIABLE, None)
    else:
        os.environ[THREADS_VARIABLE] = value


def cores(row):
    """The other processes' CPU use (and steal, when some) during a measurement, in cores."""
    if row["other_cores"] is None:
        return "?"
    steal = f" + {row['steal_cores']:.2f} steal" if row["steal_cores"] >= 0.01 else ""
    return f"{row['other_cores']:.2f} cores{steal}"


def module_built():
    """When the native module this runs was built (its file's time): HEAD may be ahead of it."""
    path = getattr(sys.modules.get("termsift._core"), "__file__", None)
    if not path:
        return None
    return datetime.datetime.fromtimestamp(os.path.getmtime(path)).isoformat(timespec="seconds")


def commit():
    try:
        return subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)), "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpus", default=DEFAULT_CORPUS)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--min-seconds", type=float, default=1.5, help="call time per ticker measurement")
    parser.add_argument("--calibrate-seconds", type=float, default=2.0)
    parser.add_argument("--scale-seconds", type=float, default=5.0)
    parser.add_argument("--scale-batch", type=int, default=100)
    parser.add_argument("--wait-quiet", type=float, default=0.0, metavar="SECONDS",
                        help="before each ticker and scaling run, wait up to SECONDS for other processes "
                             "to leave the CPUs")
    parser.add_argument("--runs", type=int, default=5, help="runs of each single-caller timing (best kept)")
    parser.add_argument("--json", metavar="PATH", help="also write the figures to PATH as JSON")
    args = parser.parse_args()
    if not os.path.exists(args.corpus):
        sys.exit(f"bench_concurrency: no corpus at {args.corpus}; "
                 f"fetch it with scripts/fetch-demo-corpus.sh {args.corpus}")

    original_threads = os.environ.get(THREADS_VARIABLE)
    load_before = os.getloadavg()
    log(f"load average {load_before[0]:.2f} {load_before[1]:.2f} {load_before[2]:.2f}, {os.cpu_count()} CPUs")
    docs, queries = load(args.corpus, args.queries, args.seed)
    log(f"{len(docs)} documents, {len(queries)} queries")
    model = termsift.BM25()
    model.set_model(docs)
    report = {"date": datetime.datetime.now().isoformat(timespec="seconds"), "commit": commit(),
              "python": platform.python_version(), "cpus": os.cpu_count(), "documents": len(docs),
              "queries": len(queries), "load_before": load_before, "module_built": module_built()}

    try:
        # 1. Ticker
        set_threads(None)
        rate = calibrate(args.calibrate_seconds)
        log(f"ticker alone: {rate:.1f} ticks/s")
        report["ticker_rate"] = rate
        workloads = [
            ("set_model (whole corpus)", lambda: termsift.BM25().set_model(docs)),
            (f"get_scores ({len(queries)} queries)", lambda: model.get_scores(queries)),
            (f"get_topk ({len(queries)} queries, n=10)", lambda: model.get_topk(queries, n=10)),
            (f"get_topk ({len(queries)} queries, n=1000)", lambda: model.get_topk(queries, n=1000)),
        ]
        # The control: every CPU busy with work that runs without the interpreter lock, so the
        # ticks it costs are those a busy machine costs, not the lock's.
        workloads.append((f"control: sha256 on {os.cpu_count()} threads (no interpreter lock)", hash_on_all_cpus))
        report["ticker"] = []
        for label, call in workloads:
            if args.wait_quiet > 0:
                wait_quiet(args.wait_quiet)
            row = beside_ticker(call, args.min_seconds, rate)
            row["call"] = label
            report["ticker"].append(row)
            log(f"ticker beside {label}: {row['ticks_got']}/{row['ticks_expected']:.0f}")

        # 3. Single caller (before the scaling part sets one thread for good)
        report["single"] = []
        for threads in (None, "1"):
            set_threads(threads)
            for batch in (queries[:1], queries):
                seconds = per_call(lambda b=batch: model.get_topk(b, n=10), args.runs,
                                   min_loop=0.2 if len(batch) == 1 else 0.0)
                report["single"].append({"threads": threads or "all", "batch": len(batch),
                                         "us_per_call": 1e6 * seconds, "us_per_query": 1e6 * seconds / len(batch)})

        # 2. Scaling
        set_threads("1")
        batches = [queries[i:i + args.scale_batch] for i in range(0, len(queries), args.scale_batch)]
        model.get_topk(batches[0], n=10)
        report["scaling"] = []
        for threads in (1, 2):
            if args.wait_quiet > 0:
                wait_quiet(args.wait_quiet)
            report["scaling"].append(scaling(model, batches, threads, args.scale_seconds))
        report["scaling_ratio"] = report["scaling"][1]["qps"] / report["scaling"][0]["qps"]
    finally:
        set_threads(original_threads)
    report["load_after"] = os.getloadavg()

    print(f"{len(docs):,} documents, {len(queries):,} queries, {os.cpu_count()} CPUs, commit {report['commit']} "
          f"(module built {report['module_built']}), "
          f"load average {load_before[0]:.2f} before, {report['load_after'][0]:.2f} after\n")
    print(f"Ticker (5 ms sleeps; alone: {rate:.1f} ticks/s), TERMSIFT_NUM_THREADS unset\n")
    print("| call | calls | wall per call | ticks expected | ticks got | % | other processes |\n"
          "|---|---:|---:|---:|---:|---:|---:|")
    for row in report["ticker"]:
        print(f"| {row['call']} | {row['calls']} | {1000 * row['wall_s_median']:.1f} ms | "
              f"{row['ticks_expected']:.0f} | {row['ticks_got']} | {row['percent']:.0f}% | {cores(row)} |")
    print(f"\nScaling: TERMSIFT_NUM_THREADS=1, one shared model, get_topk batches of {args.scale_batch} (n=10)\n")
    print("| Python threads | queries | seconds | queries/s | other processes |\n|---:|---:|---:|---:|---:|")
    for row in report["scaling"]:
        print(f"| {row['threads']} | {row['queries']:,} | {row['seconds']:.2f} | {row['qps']:,.0f} | {cores(row)} |")
    print(f"\nT=2 / T=1: {report['scaling_ratio']:.2f}x\n")
    print(f"Single caller: get_topk (n=10), best of {args.runs}\n")
    print("| TERMSIFT_NUM_THREADS | batch | us per call | us per query |\n|---|---:|---:|---:|")
    for row in report["single"]:
        print(f"| {'unset' if row['threads'] == 'all' else row['threads']} | {row['batch']:,} | "
              f"{row['us_per_call']:,.1f} | {row['us_per_query']:.2f} |")
    if args.json:
        os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(report, f, indent=1)
            f.write("\n")


if __name__ == "__main__":
    main()
