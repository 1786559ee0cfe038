"""Index files and pickling: size and speed beside bm25s's own save and load.

    python bench/bench_index_files.py [--corpora debian,zipf1m] [--repeat 3] [--quick]
                                      [--debian-corpus FILE] [--tmp DIR]

`scripts/bench.sh` sets up the environment (bm25s, numpy) and the Debian corpus; this script
reuses bench/side_by_side.py's corpora: Debian package descriptions (one document per package)
and 1,000,000 Zipf documents of 50 tokens. Each job runs in a child process of its own, which
loads the corpus, builds the index (untimed), and then measures, `--repeat` times, the median:

- termsift (BM25, and on Debian BM25T and BM25F over title and body): `save_index(path)` (fsync
  included, as every save of termsift's does), `termsift.load_index(path)`, the file's size,
  `pickle.dumps(model)` and `pickle.loads(...)`, and the index's own memory (RSS once the index
  is built and the corpus freed, minus RSS before the corpus was read, each after a collection
  and malloc_trim: an upper bound, since the freed corpus leaves some of its memory behind);
- termsift mapped: `termsift.load_index(path, mmap=True)`, how far it raised RSS (as a share of
  the file), and its first top-10 batch of the corpus's 1,000 queries over the built model's
  first batch (each builds what it builds on first use);
- bm25s (numpy backend, k1=1.5, b=0.75): `save(folder)` (numpy's files, no fsync) and
  `BM25.load(folder)` and `BM25.load(folder, mmap=True)`, and the folder's size.

Files go to a temporary folder (under --tmp if given) and are read back from the page cache.
"""

import argparse
import gc
import json
import os
import pickle
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import side_by_side as sbs  # noqa: E402

JOBS = {
    "debian": [("termsift", "BM25"), ("termsift", "BM25T"), ("termsift", "BM25F"), ("bm25s", "BM25")],
    "zipf1m": [("termsift", "BM25"), ("bm25s", "BM25")],
}


def folder_size(path):
    if os.path.isfile(path):
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(path) for f in files)


def median_seconds(function, repeat):
    """What the call takes; what it returns is freed after the clock stops."""
    times = []
    for _ in range(repeat):
        gc.collect()
        started = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - started)
        del result
    return statistics.median(times)


def fielded(job):
    """Debian's documents as two fields, title and body, tokenized as side_by_side does."""
    titles, bodies = [], []
    with open(job["path"], encoding="utf-8") as f:
        for line in f:
            if line.strip():
                record = json.loads(line)
                titles.append(sbs.tokenize(record["title"]))
                bodies.append(sbs.tokenize(record.get("text", "")))
                if job["docs"] and len(titles) >= job["docs"]:
                    break
    return [titles, bodies]


def first_queries_seconds(model, queries):
    """The first top-10 batch a model answers (what it builds on first use included)."""
    started = time.perf_counter()
    model.get_topk(queries, 10)
    return time.perf_counter() - started


def run_termsift(job, model_name, folder, repeat):
    import termsift

    sbs.trim()
    before = sbs.rss_mib()
    corpus, queries = sbs.load_corpus(job)
    if model_name == "BM25F":
        corpus = fielded(job)
    model = getattr(termsift, model_name)()
    model.set_model(corpus)
    del corpus
    sbs.trim()
    memory = sbs.rss_mib() - before
    path = os.path.join(folder, "model.idx")
    out = {"index MiB": memory}
    out["save s"] = median_seconds(lambda: model.save_index(path), repeat)
    out["file MiB"] = folder_size(path) / 2**20
    out["load s"] = median_seconds(lambda: termsift.load_index(path), repeat)
    out["mapped load s"] = median_seconds(lambda: termsift.load_index(path, mmap=True), repeat)
    sbs.trim()
    before_map = sbs.rss_mib()
    mapped = termsift.load_index(path, mmap=True)
    out["mapped RSS % of file"] = 100 * (sbs.rss_mib() - before_map) / out["file MiB"]
    # The built model has answered nothing yet either.
    out["first batch, mapped / built"] = first_queries_seconds(mapped, queries) / first_queries_seconds(model, queries)
    del mapped
    state = pickle.dumps(model)
    out["pickle.dumps s"] = median_seconds(lambda: pickle.dumps(model), repeat)
    out["pickle.loads s"] = median_seconds(lambda: pickle.loads(state), repeat)
    return out


def run_bm25s(job, folder, repeat):
    sys.modules["numba"] = None  # the numpy backend, without loading a compiler it never uses
    import bm25s

    sbs.trim()
    before = sbs.rss_mib()
    corpus = sbs.load_corpus(job)[0]
    model = bm25s.BM25(k1=sbs.K1, b=sbs.B, backend="numpy")
    model.index(corpus, show_progress=False)
    del corpus
    sbs.trim()
    path = os.path.join(folder, "bm25s")
    out = {"index MiB": sbs.rss_mib() - before}
    out["save s"] = median_seconds(lambda: model.save(path), repeat)
    out["file MiB"] = folder_size(path) / 2**20
    out["load s"] = median_seconds(lambda: bm25s.BM25.load(path), repeat)
    out["mapped load s"] = median_seconds(lambda: bm25s.BM25.load(path, mmap=True), repeat)
    return out


def child(arguments):
    job, library, model_name, folder, repeat = json.loads(arguments)
    result = run_termsift(job, model_name, folder, repeat) if library == "termsift" else run_bm25s(job, folder, repeat)
    print(json.dumps(result))


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpora", default="debian,zipf1m")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="a few thousand documents per corpus")
    parser.add_argument("--debian-corpus", default=str(sbs.DEFAULT_DEBIAN))
    parser.add_argument("--tmp", default=None)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    args.queries, args.seed = 1000, 1
    return args


def main(argv=None):
    args = parse_args(argv)
    if args.child:
        child(args.child)
        return
    rows = []
    for name in args.corpora.split(","):
        job = sbs.job_for(name, args)
        if job["kind"] == "zipf":
            sbs.generate_zipf(job)
        elif not os.path.exists(job["path"]):
            sbs.log(f"no Debian corpus at {job['path']} (scripts/fetch-demo-corpus.sh fetches it); skipped")
            continue
        for library, model_name in JOBS[name]:
            folder = tempfile.mkdtemp(dir=args.tmp)
            try:
                argument = json.dumps([job, library, model_name, folder, args.repeat])
                done = subprocess.run([sys.executable, __file__, "--child", argument], check=True,
                                      capture_output=True, text=True)
                result = json.loads(done.stdout.strip().splitlines()[-1])
            finally:
                shutil.rmtree(folder, ignore_errors=True)
            rows.append((name, f"{library} {model_name}", result))
            sbs.log(f"{name} {library} {model_name}: {result}")
    columns = ["index MiB", "file MiB", "save s", "load s", "mapped load s", "mapped RSS % of file",
               "first batch, mapped / built", "pickle.dumps s", "pickle.loads s"]
    print("| corpus | library | " + " | ".join(columns) + " |")
    print("|---|---|" + "---:|" * len(columns))
    for name, label, result in rows:
        cells = [f"{result[c]:.3f}" if c in result else "" for c in columns]
        print(f"| {name} | {label} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
