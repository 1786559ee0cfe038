"""Soak run: thousands of cycles of building, rebuilding, querying (get_scores, get_topk,
get_topk_docs), saving and loading (model and corpus files, and a damaged model file that the
load refuses) on every class, with the process's resident memory (VmRSS) read after a warm-up
and at the end. Memory that a cycle never gives back shows as growth. Not part of the tests:

    python bench/soak.py [--cycles 2000] [--warmup 50] [--tmpdir DIR] [--max-growth 5]
                         [--classes BM25 BM25T ...]

Each save_model flushes the file to disk: a --tmpdir on tmpfs (/dev/shm) makes the run faster.

Exits with status 1 when VmRSS grew by more than --max-growth percent.
"""

import argparse
import gc
import os
import pickle
import random
import sys
import tempfile
import time

import termsift

REFUSED = (pickle.UnpicklingError, EOFError, KeyError, TypeError, ValueError, RuntimeError)
CLASSES = ["Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]
# set_tf's arguments after a rebuild, per class (BM25F: the field count first)
PARAMETERS = {"Base": (1.2, 0.5), "TFIDF": (), "BM25": (1.2, 0.5), "BM11": (1.2,),
              "BM15": (1.2,), "BM25L": (1.2, 0.5, 0.3), "BM25Plus": (1.2, 0.5, 0.3),
              "BM25T": (1.2, 0.5, 0.05, 20), "BM25F": (2, 1.2, [0.5, 0.8], [2.0, 1.0])}


def vm_rss_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def corpus(rng, cycle, docs=40):
    """Documents over a fixed vocabulary and a few terms new in this cycle."""
    vocabulary = [f"w{i}" for i in range(300)] + [f"c{cycle}-{i}" for i in range(5)]
    return [rng.choices(vocabulary, k=rng.randint(0, 12)) for _ in range(docs)]


def build(name, model, docs):
    if name == "Base":
        model.init(docs)
        model.set_idf()
        model.set_tf(*PARAMETERS[name])
    elif name == "BM25F":
        model.set_model([docs, [d[:3] for d in docs]])
    else:
        model.set_model(docs)


def query(name, model, queries, texts):
    model.get_scores(queries)
    n = min(5, model.doc_n)
    model.get_topk(queries, n=n)
    if name == "BM25F":
        records = [{"title": t[:5], "body": t} for t in texts]
        model.get_topk_docs(queries, records, n=n)
    else:
        model.get_topk_docs(queries, texts, n=n)


def cycle(rng, i, models, folder):
    for name, kept in models.items():
        docs = corpus(rng, i)
        texts = [" ".join(d) for d in docs]
        queries = [rng.choices(sum(docs, []) or ["w0"], k=rng.randint(1, 4)) for _ in range(8)]

        fresh = getattr(termsift, name)()  # a new object, built, queried and dropped
        build(name, fresh, docs)
        query(name, fresh, queries, texts)

        build(name, kept, docs)  # the long-lived object, rebuilt and re-weighted
        if name not in ("Base", "TFIDF"):
            kept.set_tf(*PARAMETERS[name])
        query(name, kept, queries, texts)

        model_path = os.path.join(folder, f"{name}.pkl")
        kept.save_model(model_path)
        loaded = getattr(termsift, name)()
        loaded.load_model(model_path)
        if name != "Base":
            query(name, loaded, queries, texts)
            with open(model_path, "rb") as f:
                whole = f.read()
            with open(model_path, "wb") as f:
                f.write(whole[: len(whole) // 2])
            try:  # the error path: a damaged file, refused
                loaded.load_model(model_path)
            except REFUSED:
                pass
            else:
                raise AssertionError(f"{name} loaded half a file")

        corpus_path = os.path.join(folder, "corpus.pkl")
        kept.save_corpus(corpus_path, texts)
        assert kept.load_corpus(corpus_path) == texts


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cycles", type=int, default=2000, help="cycles after the warm-up")
    parser.add_argument("--warmup", type=int, default=50)
    parser.add_argument("--tmpdir", default=None, help="where the files go (default: the system's)")
    parser.add_argument("--max-growth", type=float, default=5.0, help="percent of VmRSS")
    parser.add_argument("--classes", nargs="+", choices=CLASSES, default=CLASSES)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    models = {name: getattr(termsift, name)() for name in args.classes}
    with tempfile.TemporaryDirectory(dir=args.tmpdir) as folder:
        for i in range(args.warmup):
            cycle(rng, i, models, folder)
        gc.collect()
        start, started = vm_rss_kib(), time.perf_counter()
        print(f"VmRSS after {args.warmup} warm-up cycles: {start / 1024:.1f} MiB", flush=True)
        for i in range(args.warmup, args.warmup + args.cycles):
            cycle(rng, i, models, folder)
        gc.collect()
        end = vm_rss_kib()
    growth = 100.0 * (end - start) / start
    print(f"VmRSS after {args.cycles} more cycles ({time.perf_counter() - started:.0f} s): "
          f"{end / 1024:.1f} MiB")
    print(f"change: {growth:+.2f}% (limit {args.max_growth:g}%)")
    sys.exit(1 if growth > args.max_growth else 0)


if __name__ == "__main__":
    main()
