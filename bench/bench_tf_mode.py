"""Counted term frequency beside presence, on the Debian package descriptions: memory, build time
and top-10 speed of each model in both modes.

    python bench/bench_tf_mode.py [--corpus FILE] [--models BM25,BM25T,BM25F] [--queries 1000] [--runs 7]
    python bench/bench_tf_mode.py --interleaved [--models ...] [--runs 31]

Each model and mode runs in a process of its own (so that its memory is its own): the resident
memory the model holds after set_model, and what the first query batch adds (what the search
builds on first use), each measured once the collector has run and the C allocator has handed
its free pages back (malloc_trim, where glibc has it), so that the build's freed temporaries do
not count; set_model's time; and a batch of top-10
queries (the first `queries` synopses, tokenized as the documents are), timed `runs` times:
median and best queries/s, CPU time, one thread (TERMSIFT_NUM_THREADS=1). Each batch's top-10
is checked equal to the one sorting get_scores gives. On a shared machine the rate moves by a
third from process to process; --interleaved builds each model in both modes in one process and
times their batches in turn (presence, count, presence, ...), so that both meet the same load:
the ratio of their medians. BM25F takes two fields: the package name
(split on - . + _) and its description.
"""

import argparse
import ctypes
import ctypes.util
import gc
import json
import os
import re
import subprocess
import sys
import time

os.environ["TERMSIFT_NUM_THREADS"] = "1"
import termsift  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from debian import DEFAULT_CORPUS, descriptions  # noqa: E402


def resident_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def settled_mib():
    """Resident memory once freed memory has gone back to the system (as far as it can)."""
    gc.collect()
    try:
        ctypes.CDLL(ctypes.util.find_library("c")).malloc_trim(0)
    except (OSError, AttributeError):
        pass
    return resident_mib()


def corpus_and_queries(path, queries):
    texts = descriptions(path)
    docs = termsift.tokenize(texts, stopwords="en")
    names, synopses = [], []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                name, _, synopsis = json.loads(line)["title"].partition(": ")
                names.append(re.split(r"[-.+_]+", name.lower()))
                synopses.append(synopsis)
    return docs, names, termsift.tokenize(synopses[:queries], stopwords="en")


def exhaustive_top(scores, n):
    """The n best of each score list: descending score, equal scores by index (no NaN here)."""
    return [sorted(range(len(row)), key=lambda i: (-row[i], i))[:n] for row in scores]


def measure(args):
    """One model in one mode, in this process: a JSON line."""
    docs, names, queries = corpus_and_queries(args.corpus, args.queries)
    corpus = [names, docs] if args.model == "BM25F" else docs
    before = settled_mib()
    model = getattr(termsift, args.model)()
    start = time.process_time()
    model.set_model(corpus, tf_mode=args.mode)
    build = time.process_time() - start
    built = settled_mib()
    first = model.get_topk(queries, 10)
    queried = settled_mib()
    times = []
    for _ in range(args.runs):
        start = time.process_time()
        top = model.get_topk(queries, 10)
        times.append(time.process_time() - start)
        assert top == first
    assert first[1] == exhaustive_top(model.get_scores(queries), 10), "the pruned top-10 is not the exhaustive one"
    times.sort()
    print(json.dumps({"model": args.model, "mode": args.mode, "build": build, "memory": built - before,
                      "first_batch": queried - built, "median": len(queries) / times[len(times) // 2],
                      "best": len(queries) / times[0]}))


def interleaved(args):
    """Both modes of each model in this process, their batches timed in turn."""
    docs, names, queries = corpus_and_queries(args.corpus, args.queries)
    print("| model | presence q/s | count q/s | count / presence (medians) |")
    print("|---|---:|---:|---:|")
    for name in args.models.split(","):
        corpus = [names, docs] if name == "BM25F" else docs
        models = {}
        for mode in ("presence", "count"):
            models[mode] = getattr(termsift, name)()
            models[mode].set_model(corpus, tf_mode=mode)
            models[mode].get_topk(queries, 10)
        times = {mode: [] for mode in models}
        for _ in range(args.runs):
            for mode, model in models.items():
                start = time.process_time()
                model.get_topk(queries, 10)
                times[mode].append(time.process_time() - start)
        rate = {mode: len(queries) / sorted(t)[len(t) // 2] for mode, t in times.items()}
        print(f"| {name} | {rate['presence']:,.0f} | {rate['count']:,.0f} | {rate['count'] / rate['presence']:.2f}x |",
              flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", default=DEFAULT_CORPUS)
    parser.add_argument("--models", default="BM25,BM25T,BM25F")
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--interleaved", action="store_true")
    parser.add_argument("--model", help=argparse.SUPPRESS)
    parser.add_argument("--mode", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not os.path.exists(args.corpus):
        sys.exit(f"bench_tf_mode: no corpus at {args.corpus}; fetch it with scripts/fetch-demo-corpus.sh {args.corpus}")
    if args.model:
        measure(args)
        return
    if args.interleaved:
        interleaved(args)
        return
    print("| model | tf_mode | model MiB | + first batch MiB | set_model s | top-10 q/s, median / best |")
    print("|---|---|---:|---:|---:|---:|")
    for model in args.models.split(","):
        rows = {}
        for mode in ("presence", "count"):
            out = subprocess.run([sys.executable, __file__, "--corpus", args.corpus, "--queries", str(args.queries),
                                  "--runs", str(args.runs), "--model", model, "--mode", mode],
                                 check=True, capture_output=True, text=True).stdout
            rows[mode] = r = json.loads(out.strip().splitlines()[-1])
            print(f"| {model} | {mode} | {r['memory']:.1f} | {r['first_batch']:.1f} | {r['build']:.2f} | "
                  f"{r['median']:,.0f} / {r['best']:,.0f} |", flush=True)
        p, c = rows["presence"], rows["count"]
        print(f"| {model} | count / presence | {c['memory'] / p['memory']:.2f}x | "
              f"{(c['memory'] + c['first_batch']) / (p['memory'] + p['first_batch']):.2f}x with the first batch | "
              f"{c['build'] / p['build']:.2f}x | {c['median'] / p['median']:.2f}x |", flush=True)


if __name__ == "__main__":
    main()
