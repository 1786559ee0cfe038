"""termsift side by side with bm25s (numpy and numba backends) and rank_bm25.

    python bench/side_by_side.py [--corpora debian,zipf100k,zipf1m] [--repeat 3] [--queries 1000]
                                 [--libs termsift,bm25s-numba,bm25s-numpy,rank_bm25] [--quick]
                                 [--debian-corpus FILE] [--out-dir bench/results]

`scripts/bench.sh` installs everything this needs into .venv-bench and runs it.

Corpora, each tokenized once and handed to every library as the same list[list[str]]:

- debian: Debian's English package descriptions (scripts/fetch-demo-corpus.sh), one document
  per package, title and long description tokenized as examples/demo.py does (lower-cased,
  runs of [a-z0-9]); queries are package synopses (the title after "package: "), tokenized
  the same way, drawn with a fixed seed;
- zipf100k, zipf1m: 100,000 and 1,000,000 documents of 50 tokens drawn from a Zipf(1)
  vocabulary as large as the number of documents (the generator of bench/compare.py, seeded);
  queries of 2 to 6 tokens from the same distribution. The token ids are generated once and
  cached under ~/.cache/termsift/bench.

Each library (and, for termsift, each thread setting) runs in a child process of its own,
which loads the corpus, builds its index and then answers timing requests from this process.
The requests of all children are interleaved (repeat after repeat), so that drift in the load
of a shared machine spreads over all libraries alike. Measured, all with k1=1.5, b=0.75:

- build: index construction from the tokenized corpus, including any conversion the library
  makes (bm25s maps the tokens to ids inside `index`); the median of `--repeat` builds when
  one takes less than 10 s;
- index MiB: resident memory after the build minus resident memory before the library was
  imported (both after a garbage collection and malloc_trim), so it includes the library's
  import (and, for numba, its compiled code: the JIT warm-up runs before the build);
- queries/s: top-n retrieval of the whole query batch for n = 10, 100, 1000, median of
  `--repeat` timed runs (each repeats a fast batch until --min-seconds have passed), single
  thread and all cores. termsift: one `get_topk(queries, n, as_numpy=True)` call (NumPy arrays,
  as bm25s returns; the row "termsift BM25 (lists)" is the default, Python lists), threads set
  by TERMSIFT_NUM_THREADS (1, or unset for all cores), in two child processes.
  bm25s: `retrieve(queries, k=n, n_threads=...)` (numpy backend: 0 = sequential or -1; numba
  backend: 1 or -1), after an untimed warm-up that compiles numba's functions. rank_bm25:
  `get_scores` per query, then `numpy.argpartition` and a sort of the n best; it has no
  parallel mode. A library whose batch would take longer than --max-batch-seconds is timed
  on the first queries of the batch only and its rate extrapolated (marked "*").

Scores are not comparable across libraries: termsift counts a term's presence in a document,
the others its occurrences, and their IDF variants differ. This compares speed and memory.
"""

import argparse
import array
import ctypes
import datetime
import gc
import importlib.metadata
import itertools
import json
import math
import os
import pickle
import platform
import random
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
CACHE = Path(os.environ.get("TERMSIFT_CACHE", Path.home() / ".cache" / "termsift"))
DEFAULT_DEBIAN = CACHE / "debian-descriptions.jsonl"
TOKEN_RE = re.compile(r"[a-z0-9]+")
K1, B = 1.5, 0.75
TOPS = (10, 100, 1000)
MODES = ("1", "all")  # single thread, all cores
MODE_NAMES = {"1": "1 thread", "all": "all cores"}
LIBRARIES = ("termsift", "termsift-lists", "bm25s-numba", "bm25s-numpy", "rank_bm25")
LABELS = {"termsift": "termsift BM25", "termsift-lists": "termsift BM25 (lists)", "bm25s-numba": "bm25s (numba)",
          "bm25s-numpy": "bm25s (numpy)", "rank_bm25": "rank_bm25 BM25Okapi"}
ZIPF_LENGTH = 50
REBUILD_BELOW_SECONDS = 10.0
MIN_SAMPLE = 5

CORPORA = {
    "debian": {"kind": "debian"},
    "zipf100k": {"kind": "zipf", "docs": 100_000},
    "zipf1m": {"kind": "zipf", "docs": 1_000_000},
}
QUICK_DOCS = {"debian": 5_000, "zipf100k": 10_000, "zipf1m": 50_000}


def log(message):
    print(f"side_by_side: {message}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Corpora


def zipf_path(job):
    name = f"zipf-d{job['docs']}-l{job['length']}-v{job['vocab']}-q{job['queries']}-s{job['seed']}.pickle"
    return CACHE / "bench" / name


def generate_zipf(job):
    """Writes the token ids of a Zipf corpus and its queries (bench/compare.py's generator)."""
    path = zipf_path(job)
    if path.exists():
        return path
    log(f"generating {path.name}")
    started = time.perf_counter()
    rng = random.Random(job["seed"])
    ids = range(job["vocab"])
    cumulative = list(itertools.accumulate(1.0 / (rank + 1) for rank in range(job["vocab"])))
    corpus = array.array("i")
    for _ in range(job["docs"]):
        corpus.extend(rng.choices(ids, cum_weights=cumulative, k=job["length"]))
    lengths, tokens = array.array("i"), array.array("i")
    for _ in range(job["queries"]):
        count = rng.randint(2, 6)
        lengths.append(count)
        tokens.extend(rng.choices(ids, cum_weights=cumulative, k=count))
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = path.with_suffix(".tmp")
    with temporary.open("wb") as f:
        pickle.dump({"corpus": corpus, "query_lengths": lengths, "query_tokens": tokens}, f,
                    protocol=pickle.HIGHEST_PROTOCOL)
    temporary.replace(path)
    log(f"generated {path.name} in {time.perf_counter() - started:.1f} s")
    return path


def load_zipf(job):
    with zipf_path(job).open("rb") as f:
        data = pickle.load(f)
    terms = [f"t{i}" for i in range(job["vocab"])]
    term = terms.__getitem__
    length, ids = job["length"], data["corpus"]
    corpus = [list(map(term, ids[i * length:(i + 1) * length])) for i in range(job["docs"])]
    queries, start = [], 0
    for count in data["query_lengths"]:
        queries.append(list(map(term, data["query_tokens"][start:start + count])))
        start += count
    return corpus, queries


def tokenize(text):
    return TOKEN_RE.findall(text.lower())


def load_debian(job):
    documents = []
    with open(job["path"], encoding="utf-8") as f:
        for line in f:
            if line.strip():
                record = json.loads(line)
                documents.append((record["title"], record.get("text", "")))
                if job["docs"] and len(documents) >= job["docs"]:
                    break
    corpus = [tokenize(f"{title}\n{text}") for title, text in documents]
    synopses = [tokenize(title.partition(": ")[2]) for title, _ in documents]
    eligible = [i for i, synopsis in enumerate(synopses) if synopsis]
    chosen = random.Random(job["seed"]).sample(eligible, min(job["queries"], len(eligible)))
    return corpus, [synopses[i] for i in chosen]


def load_corpus(job):
    return load_debian(job) if job["kind"] == "debian" else load_zipf(job)


# ---------------------------------------------------------------------------------------------
# Memory


def trim():
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def peak_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


# ---------------------------------------------------------------------------------------------
# Libraries: each engine imports its library, builds an index and answers a batch of queries.


class Termsift:
    def __init__(self, as_numpy):
        import termsift
        self.termsift = termsift
        self.as_numpy = as_numpy

    def build(self, corpus):
        model = self.termsift.BM25()
        model.set_model(corpus, k=K1, b=B)
        return model

    def search(self, model, queries, n, mode):
        # The thread count comes from TERMSIFT_NUM_THREADS, set for the whole child process.
        return model.get_topk(queries, n, as_numpy=self.as_numpy)[1]


class Bm25s:
    def __init__(self, backend):
        if backend == "numpy":
            # bm25s imports numba whenever it is installed; the numpy backend runs as if it were
            # not, so that its memory holds no compiler it never uses.
            sys.modules["numba"] = None
        import bm25s
        self.bm25s, self.backend = bm25s, backend
        if backend == "numba":
            # Compile numba's index builder and both retrieval functions before anything is timed.
            tiny = [["a", "b", "c"], ["b", "c", "d"], ["c", "d", "e"], ["e", "f"]]
            model = self.build(tiny)
            for mode in MODES:
                self.search(model, [["a", "c"], ["zz"]], 2, mode)

    def build(self, corpus):
        model = self.bm25s.BM25(k1=K1, b=B, backend=self.backend)
        model.index(corpus, show_progress=False)
        return model

    def search(self, model, queries, n, mode):
        threads = -1 if mode == "all" else (0 if self.backend == "numpy" else 1)
        return model.retrieve(queries, k=n, show_progress=False, n_threads=threads,
                              backend_selection=self.backend).documents


class RankBm25:
    def __init__(self):
        import numpy
        from rank_bm25 import BM25Okapi
        self.numpy, self.BM25Okapi = numpy, BM25Okapi

    def build(self, corpus):
        return self.BM25Okapi(corpus, k1=K1, b=B)

    def search(self, model, queries, n, mode):
        np = self.numpy
        results = []
        for query in queries:
            scores = model.get_scores(query)
            best = np.argpartition(scores, -n)[-n:]
            results.append(best[np.argsort(-scores[best], kind="stable")])
        return results


ENGINES = {
    "termsift": lambda: Termsift(as_numpy=True),
    "termsift-lists": lambda: Termsift(as_numpy=False),
    "bm25s-numba": lambda: Bm25s("numba"),
    "bm25s-numpy": lambda: Bm25s("numpy"),
    "rank_bm25": RankBm25,
}


# ---------------------------------------------------------------------------------------------
# Child process: load, build, then answer requests read as JSON lines on stdin.


def child_main(job):
    protocol = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(2, 1)  # whatever a library prints goes to stderr, not into the protocol

    def send(message):
        protocol.write(json.dumps(message) + "\n")

    corpus, queries = load_corpus(job)
    stats = {}
    if job["stats"]:
        stats = {"docs": len(corpus), "tokens": sum(map(len, corpus)),
                 "terms": len(set(itertools.chain.from_iterable(corpus))),
                 "queries": len(queries), "query_tokens": sum(map(len, queries)) / len(queries)}
    trim()
    before = rss_mib()
    peak_ok = reset_peak()
    engine = ENGINES[job["library"]]()
    trim()
    imported = rss_mib()
    model, seconds = timed(engine.build, corpus)
    trim()
    index = rss_mib()
    peak = peak_mib() if peak_ok else float("nan")
    builds = [seconds]
    if seconds < REBUILD_BELOW_SECONDS:
        for _ in range(job["repeat"] - 1):
            del model
            trim()
            model, seconds = timed(engine.build, corpus)
            builds.append(seconds)
    del corpus
    trim()
    settled = rss_mib()  # the corpus freed: growth from here on is the library's
    send({"build": statistics.median(builds), "builds": builds, "index_mib": index - before,
          "import_mib": imported - before, "peak_mib": peak - before, "stats": stats})

    while line := sys.stdin.readline():
        request = json.loads(line)
        op = request["op"]
        if op == "quit":
            break
        if op == "memory":
            trim()
            send({"mib": index - before + rss_mib() - settled})
            continue
        if op == "calibrate":
            # One query first, untimed: what a library builds on its first query (termsift's
            # document order) must not make its batch look slow. Then doubles a prefix of the
            # batch until it takes a quarter second or is the whole batch.
            engine.search(model, queries[:1], 10, request["mode"])
            count = 1
            while True:
                _, seconds = timed(engine.search, model, queries[:count], 10, request["mode"])
                if seconds >= 0.25 or count >= len(queries):
                    break
                count = min(2 * count, len(queries))
            send({"per_query": seconds / count})
            continue
        # Repeats the batch until min_seconds have passed, so that a fast batch is not timed alone.
        batch, loops, total = queries[:request["count"]], 0, 0.0
        while True:
            results, seconds = timed(engine.search, model, batch, request["n"], request["mode"])
            loops, total = loops + 1, total + seconds
            if len(results) != len(batch) or any(len(r) != request["n"] for r in results):
                raise RuntimeError(f"{job['library']} returned a malformed result")
            del results
            if total >= request["min_seconds"]:
                break
        send({"seconds": total / loops})
    return 0


def timed(function, *args):
    started = time.perf_counter()
    result = function(*args)
    return result, time.perf_counter() - started


class Child:
    """A library (and thread setting) in its own process."""

    def __init__(self, library, mode, job):
        self.library, self.mode = library, mode
        self.modes = (mode,) if mode else (MODES if library.startswith("bm25s") else ("1",))
        env = dict(os.environ)
        env.pop("TERMSIFT_NUM_THREADS", None)
        if mode == "1":
            env["TERMSIFT_NUM_THREADS"] = "1"
        self.process = subprocess.Popen(
            [sys.executable, __file__, "--child", json.dumps({**job, "library": library})],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.error = None

    @property
    def name(self):
        return self.library + (f" ({MODE_NAMES[self.mode]})" if self.mode else "")

    def receive(self):
        line = self.process.stdout.readline()
        if not line:
            self.process.wait()
            raise RuntimeError(f"{self.name} exited with status {self.process.returncode}")
        return json.loads(line)

    def ask(self, **request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        return self.receive()

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write('{"op": "quit"}\n')
                self.process.stdin.flush()
            except OSError:
                pass
        self.process.wait()


def children_for(libraries):
    for library in libraries:
        if library.startswith("termsift"):
            yield library, "all"
            yield library, "1"
        else:
            yield library, None


def run_corpus(name, job, args):
    """Runs every library on one corpus; returns the rows of its table."""
    rows = {library: {"qps": {}, "sampled": {}} for library in args.libs}
    children = []
    for library, mode in children_for(args.libs):
        row = rows[library]
        if library == "rank_bm25" and job["docs_planned"] > args.rank_bm25_max_docs:
            row["skipped"] = f"skipped (more than {args.rank_bm25_max_docs:,} documents)"
            continue
        log(f"{name}: building {library}{f' ({MODE_NAMES[mode]})' if mode else ''}")
        child = Child(library, mode, {**job, "stats": not children})
        try:
            built = child.receive()
        except (RuntimeError, ValueError) as exc:
            child.close()
            row["error"] = str(exc)
            continue
        log(f"{name}: {child.name} built in {built['build']:.2f} s, index {built['index_mib']:.0f} MiB")
        if built["stats"]:
            rows["_stats"] = built["stats"]
        if mode == "1":
            row["build_1"] = built["build"]
        else:
            row.update({key: built[key] for key in ("build", "index_mib", "import_mib", "peak_mib")})
        children.append(child)

    queries = job["queries"]
    try:
        for child in children:
            per_query = child.ask(op="calibrate", mode=child.modes[0])["per_query"]
            estimated = per_query * queries
            child.count = queries
            if estimated > args.max_batch_seconds:
                child.count = min(queries, max(MIN_SAMPLE, math.ceil(args.max_batch_seconds / per_query)))
            log(f"{name}: {child.name}: {per_query * 1e3:.3g} ms a query, timing {child.count} of {queries}")
            for mode in child.modes:
                for n in TOPS:
                    child.ask(op="time", mode=mode, n=n, min_seconds=0,
                              count=min(child.count, 20 if child.library != "rank_bm25" else 1))

        timings = {}
        for repeat in range(args.repeat):
            log(f"{name}: repeat {repeat + 1} of {args.repeat}")
            for mode in MODES:
                for n in TOPS:
                    for child in children:
                        if mode in child.modes:
                            seconds = child.ask(op="time", mode=mode, n=n, count=child.count,
                                                min_seconds=args.min_seconds)["seconds"]
                            timings.setdefault((child.library, mode, n), []).append(seconds)
        for child in children:
            # What the index holds once queries ran: structures built on first use count here.
            if child.mode != "1":
                rows[child.library]["searched_mib"] = child.ask(op="memory")["mib"]
            for mode in child.modes:
                for n in TOPS:
                    seconds = statistics.median(timings[(child.library, mode, n)])
                    rows[child.library]["qps"][(mode, n)] = child.count / seconds
                    rows[child.library]["sampled"][(mode, n)] = child.count if child.count < queries else None
    except (RuntimeError, ValueError) as exc:
        log(f"{name}: {exc}")
        rows["_error"] = str(exc)
    finally:
        for child in children:
            child.close()
    # rank_bm25 has no parallel mode: on all cores it runs as on one thread.
    for row in rows.values():
        if isinstance(row, dict) and "qps" in row:
            for n in TOPS:
                if ("1", n) in row["qps"] and ("all", n) not in row["qps"]:
                    row["qps"][("all", n)] = row["qps"][("1", n)]
                    row["sampled"][("all", n)] = row["sampled"][("1", n)]
                    row["serial_only"] = True
    return rows


# ---------------------------------------------------------------------------------------------
# Report


def machine_info():
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    memory = "unknown"
    try:
        with open("/proc/meminfo") as f:
            kib = next(int(line.split()[1]) for line in f if line.startswith("MemTotal"))
        memory = f"{kib / 2**20:.1f} GiB"
    except (OSError, StopIteration):
        pass
    versions = {}
    for package in ("termsift", "bm25s", "numba", "rank-bm25", "numpy", "scipy"):
        try:
            versions[package] = importlib.metadata.version(package)
        except importlib.metadata.PackageNotFoundError:
            versions[package] = "not installed"
    try:
        commit = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"],
                                capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(REPO), "status", "--porcelain", "--", "src", "CMakeLists.txt"],
                               capture_output=True, text=True, check=True).stdout.strip()
        commit += " with uncommitted changes to src/" if dirty else ""
    except (OSError, subprocess.CalledProcessError):
        commit = "unknown"
    return {"cpu": cpu, "cores": os.cpu_count(), "usable": len(os.sched_getaffinity(0)), "memory": memory,
            "kernel": f"{platform.system()} {platform.release()}", "python": platform.python_version(),
            "versions": versions, "commit": commit,
            "date": datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC"),
            "load_start": os.getloadavg()}


def format_qps(value, sampled):
    if value is None:
        return "–"
    text = f"{value:,.0f}" if value >= 100 else f"{value:.3g}"
    return text + ("*" if sampled else "")


def format_ratio(value):
    if value >= 100:
        return f"{value:,.0f}×"
    return f"{value:.3g}×"


def corpus_title(job):
    if job["kind"] == "debian":
        return "Debian package descriptions" + (f" (first {job['docs']:,})" if job["docs"] else "")
    return f"Zipf, {job['docs']:,} documents"


def corpus_heading(job, rows):
    stats = rows.get("_stats")
    heading = f"## {corpus_title(job)}"
    if not stats:
        return heading
    detail = (f"{stats['docs']:,} documents, {stats['tokens']:,} tokens, {stats['terms']:,} distinct terms; "
              f"{stats['queries']:,} queries of {stats['query_tokens']:.2f} tokens on average")
    if job["kind"] == "debian":
        detail += " (package synopses)"
    else:
        detail += f" (2–6 Zipf tokens); documents of {job['length']} tokens, Zipf(1) vocabulary of {job['vocab']:,}"
    return f"{heading}\n\n{detail}."


def render(results, info, args, elapsed):
    v = info["versions"]
    lines = [
        "# termsift side by side with bm25s and rank_bm25",
        "",
        f"- Date: {info['date']}; whole run {elapsed / 60:.1f} min"
        + (" (`--quick`: small corpora, few queries)" if args.quick else ""),
        f"- Machine: {info['cpu']}, {info['cores']} cores ({info['usable']} usable), {info['memory']} memory, "
        f"{info['kernel']}; load average at start {info['load_start'][0]:.2f}, at end {info['load_end'][0]:.2f} "
        "(a shared machine: other work may have run at the same time)",
        f"- Python {info['python']}; termsift {v['termsift']} (checkout {info['commit']}), bm25s {v['bm25s']}, "
        f"numba {v['numba']}, rank_bm25 {v['rank-bm25']}, numpy {v['numpy']}, scipy {v['scipy']}",
        f"- BM25 with k1 = {K1}, b = {B} everywhere; every library gets the same tokenized corpus and queries "
        f"(lists of lists of str); median of {args.repeat} timed runs, each repeating a fast batch until "
        f"{args.min_seconds:g} s have passed; command: `{' '.join(args.command)}`",
        "",
        "Scores are not comparable across libraries: termsift counts a term's presence in a document, "
        "bm25s and rank_bm25 its occurrences, and their IDF variants differ. This compares speed and "
        "memory only, not ranking quality.",
        "",
        "Columns: **build s** — index construction from the tokenized lists, including any conversion "
        "the library makes (median of the builds; for termsift on all cores, single-thread build in "
        "brackets). **index MiB** — resident memory after the build minus before the library was imported "
        "(after garbage collection and `malloc_trim`), so it includes **import MiB**, what importing the "
        "library (and for numba, compiling its functions) cost before the build. **after queries MiB** — "
        "the same after every timed batch, so that what a library builds on its first query counts. "
        "**peak MiB** — the highest "
        "resident memory during import and build, above the same starting point. **q/s** — queries per "
        "second for the top n of the whole batch, one call per batch (termsift: "
        "`get_topk(..., as_numpy=True)`, NumPy arrays as bm25s returns, and its default Python lists in "
        "the row marked so; rank_bm25: `get_scores` per query, then `argpartition`), single thread "
        "(termsift `TERMSIFT_NUM_THREADS=1`, "
        "bm25s `n_threads=0` for numpy and `1` for numba) and all cores (termsift without the variable, "
        "bm25s `n_threads=-1`). "
        "Each library runs in a child process of its own; the timed runs of all libraries alternate.",
        "",
    ]
    footnotes = set()
    for job, rows in results.values():
        lines.append(corpus_heading(job, rows))
        lines.append("")
        if "skipped" in rows:
            lines += [rows["skipped"], ""]
            continue
        header = ["library", "build s", "index MiB", "after queries MiB", "import MiB", "peak MiB"]
        header += [f"q/s n={n} {MODE_NAMES[mode]}" for mode in MODES for n in TOPS]
        lines += ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
        for library in args.libs:
            row = rows[library]
            if "skipped" in row or "error" in row:
                message = row.get("skipped") or f"failed: {row['error']}"
                lines.append(f"| {LABELS[library]} | {message} |" + " |" * (len(header) - 2))
                continue
            build = f"{row['build']:.2f}" if "build" in row else "–"
            if "build_1" in row:
                build += f" ({row['build_1']:.2f})"
            cells = [LABELS[library] + (" †" if row.get("serial_only") else ""), build,
                     f"{row['index_mib']:,.0f}" if "index_mib" in row else "–",
                     f"{row['searched_mib']:,.0f}" if "searched_mib" in row else "–",
                     f"{row['import_mib']:,.0f}" if "import_mib" in row else "–",
                     f"{row['peak_mib']:,.0f}" if "peak_mib" in row and not math.isnan(row["peak_mib"]) else "–"]
            for mode in MODES:
                for n in TOPS:
                    sampled = row["sampled"].get((mode, n))
                    if sampled:
                        footnotes.add("*")
                        row.setdefault("sample", sampled)
                    cells.append(format_qps(row["qps"].get((mode, n)), sampled))
            if row.get("serial_only"):
                footnotes.add("†")
            lines.append("| " + " | ".join(cells) + " |")
        lines.append("")
        samples = [f"{LABELS[lib]} on the first {rows[lib]['sample']:,}"
                   for lib in args.libs if rows[lib].get("sample")]
        if samples:
            lines += ["\\* timed on a prefix of the query batch and extrapolated: "
                      + ", ".join(samples) + " queries.", ""]
        if rows.get("_error"):
            lines += [f"The timing stopped early: {rows['_error']}", ""]

        base = rows.get("termsift", {}).get("qps", {})
        others = [lib for lib in args.libs if lib != "termsift" and rows[lib].get("qps")]
        if base and others:
            lines += [f"termsift's queries/s divided by each library's ({corpus_title(job)}):", ""]
            header = ["vs"] + [f"n={n} {MODE_NAMES[mode]}" for mode in MODES for n in TOPS]
            lines += ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
            for library in others:
                cells = [LABELS[library]]
                for mode in MODES:
                    for n in TOPS:
                        ours, theirs = base.get((mode, n)), rows[library]["qps"].get((mode, n))
                        cells.append(format_ratio(ours / theirs) if ours and theirs else "–")
                lines.append("| " + " | ".join(cells) + " |")
            lines.append("")
    if "†" in footnotes:
        lines += ["† rank_bm25 has no parallel mode: its all-cores columns repeat its single-thread rate.", ""]
    return "\n".join(lines)


def plot(results, args, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = [(job, rows) for job, rows in results.values() if "skipped" not in rows]
    if not panels:
        return False
    figure, axes = plt.subplots(1, len(panels), figsize=(5.2 * len(panels), 4.8), squeeze=False)
    width = 0.38
    colours = {"1": "#4c72b0", "all": "#dd8452"}
    for axis, (job, rows) in zip(axes[0], panels, strict=True):
        libraries = [lib for lib in args.libs if rows[lib].get("qps")]
        for offset, mode in ((-width / 2, "1"), (width / 2, "all")):
            values = [rows[lib]["qps"].get((mode, 10), 0) for lib in libraries]
            bars = axis.bar([i + offset for i in range(len(libraries))], values, width,
                            label=MODE_NAMES[mode], color=colours[mode])
            for bar, lib, value in zip(bars, libraries, values, strict=True):
                if value:
                    mark = "*" if rows[lib]["sampled"].get((mode, 10)) else ""
                    axis.annotate(format_qps(value, mark), (bar.get_x() + bar.get_width() / 2, value),
                                  ha="center", va="bottom", fontsize=7, rotation=90,
                                  xytext=(0, 2), textcoords="offset points")
        axis.set_yscale("log")
        axis.set_xticks(range(len(libraries)))
        axis.set_xticklabels([LABELS[lib].replace(" BM25Okapi", "").replace(" BM25", "") for lib in libraries],
                             rotation=20, ha="right")
        axis.set_title(corpus_title(job), fontsize=10)
        axis.set_ylabel("top-10 queries per second (log scale)")
        axis.margins(y=0.25)
        axis.grid(axis="y", which="major", alpha=0.3)
        axis.legend(fontsize=8, loc="upper right")
    figure.suptitle("BM25 top-10 retrieval: queries per second (higher is better; * extrapolated)", fontsize=11)
    figure.tight_layout()
    figure.savefig(path, dpi=120)
    plt.close(figure)
    return True


# ---------------------------------------------------------------------------------------------


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--corpora", default="debian,zipf100k,zipf1m",
                        help="comma-separated, from: " + ", ".join(CORPORA))
    parser.add_argument("--libs", default=",".join(LIBRARIES), help="comma-separated, from: " + ", ".join(LIBRARIES))
    parser.add_argument("--repeat", type=int, default=3,
                        help="timed runs (and builds) per measurement; the median is kept")
    parser.add_argument("--queries", type=int, default=1000, help="queries in the batch")
    parser.add_argument("--quick", action="store_true",
                        help="smoke run: small corpora, 100 queries, one repeat, results in OUT_DIR/quick")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--max-batch-seconds", type=float, default=8.0,
                        help="a library whose batch would take longer is timed on a prefix of it (default 8)")
    parser.add_argument("--min-seconds", type=float, default=0.3,
                        help="a timed run repeats a fast batch until this long has passed (default 0.3)")
    parser.add_argument("--rank-bm25-max-docs", type=int, default=1_000_000,
                        help="skip rank_bm25 on corpora with more documents (default 1,000,000)")
    parser.add_argument("--debian-corpus", type=Path, default=DEFAULT_DEBIAN)
    parser.add_argument("--out-dir", type=Path, default=REPO / "bench" / "results")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        return args
    args.command = ["python", "bench/side_by_side.py"] + list(sys.argv[1:] if argv is None else argv)
    args.corpora = [c.strip() for c in args.corpora.split(",") if c.strip()]
    args.libs = [lib.strip() for lib in args.libs.split(",") if lib.strip()]
    for values, known, what in ((args.corpora, CORPORA, "corpora"), (args.libs, LIBRARIES, "libraries")):
        unknown = [value for value in values if value not in known]
        if unknown or not values:
            parser.error(f"unknown or no {what}: {', '.join(unknown)} (choose from {', '.join(known)})")
    args.libs = [lib for lib in LIBRARIES if lib in args.libs]
    if args.quick:
        args.queries = min(args.queries, 100)
        args.repeat = 1
        args.max_batch_seconds = min(args.max_batch_seconds, 2.0)
        args.min_seconds = min(args.min_seconds, 0.05)
        args.out_dir = args.out_dir / "quick"
    if args.repeat < 1 or args.queries < 1:
        parser.error("--repeat and --queries must be at least 1")
    return args


def job_for(name, args):
    corpus = CORPORA[name]
    job = {"kind": corpus["kind"], "queries": args.queries, "seed": args.seed, "repeat": args.repeat}
    if corpus["kind"] == "debian":
        docs = QUICK_DOCS[name] if args.quick else 0
        job.update(path=str(args.debian_corpus), docs=docs, docs_planned=docs or 65_000)
    else:
        docs = QUICK_DOCS[name] if args.quick else corpus["docs"]
        job.update(docs=docs, docs_planned=docs, length=ZIPF_LENGTH, vocab=docs)
    return job


def main(argv=None):
    args = parse_args(argv)
    if args.child:
        return child_main(json.loads(args.child))
    started = time.perf_counter()
    info = machine_info()
    results = {}
    for name in args.corpora:
        job = job_for(name, args)
        if job["kind"] == "debian":
            path = Path(job["path"])
            if not path.is_file() or path.stat().st_size == 0:
                log(f"no Debian corpus at {path}: skipped")
                results[name] = (job, {"skipped": f"Skipped: no corpus file at `{path}` "
                                                  "(scripts/fetch-demo-corpus.sh could not fetch it)."})
                continue
        else:
            generate_zipf(job)
        results[name] = (job, run_corpus(name, job, args))
    info["load_end"] = os.getloadavg()
    markdown = render(results, info, args, time.perf_counter() - started)
    args.out_dir.mkdir(parents=True, exist_ok=True)
    (args.out_dir / "side_by_side.md").write_text(markdown + "\n", encoding="utf-8")
    drawn = plot(results, args, args.out_dir / "side_by_side.png")
    print(markdown)
    log(f"wrote {args.out_dir / 'side_by_side.md'}" + (f" and {args.out_dir / 'side_by_side.png'}" if drawn else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
