"""Filtered top-k beside unfiltered top-k, on the Debian package descriptions, and beside bm25s's
`weight_mask`.

    python bench/bench_filters.py [--corpus FILE] [--model BM25] [--queries 1000] [--n 10]
                                  [--bm25s-python PYTHON]

BM25 over every description (title and long description, termsift.tokenize with the English
stop list); 1,000 queries made of each package's first description tokens. Times top-n of the
batch, best of three, on one thread (TERMSIFT_NUM_THREADS=1): without a filter, and with one
filter for the batch: every 100th document (1%), every other one (50%), and random masks of
0.1%, 5%, 10% and 90%. Each filtered result is checked against the filtered sort of get_scores
for a few queries.

With --bm25s-python (an interpreter that has bm25s and numba, such as .venv-bench/bin/python
from scripts/bench.sh), the same tokens, queries and filters also go to bm25s (numba backend,
one thread) in a process of its own, as `retrieve(..., weight_mask=mask)`, timed the same way
(the tokens go to it in a file, so it needs no termsift). The table then shows both, and counts
the documents outside the filter that bm25s returns: it multiplies scores by the mask, so a
masked document scores 0 and fills the list whenever fewer than n allowed documents score
above 0.
"""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

os.environ["TERMSIFT_NUM_THREADS"] = "1"
sys.path.insert(0, os.path.dirname(__file__))

from debian import DEFAULT_CORPUS, load  # noqa: E402


def best_of(runs, call):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def filters(doc_n):
    """Label -> ascending allowed documents."""
    out = {"1% (every 100th)": list(range(0, doc_n, 100)), "50% (every other)": list(range(0, doc_n, 2))}
    rng = random.Random(7)
    for share in (0.001, 0.05, 0.1, 0.9):
        out[f"{share:.1%} (random)"] = [d for d in range(doc_n) if rng.random() < share]
    return out


def run_termsift(docs, queries, args):
    import termsift

    m = getattr(termsift, args.model)()
    m.set_model(docs)
    m.get_topk(queries, args.n)
    times = {"no filter": best_of(3, lambda: m.get_topk(queries, args.n))}
    full = m.get_scores(queries[:5])
    for label, allowed in filters(len(docs)).items():
        times[label] = best_of(3, lambda allowed=allowed: m.get_topk(queries, args.n, allow=allowed))
        _, got = m.get_topk(queries[:5], args.n, allow=allowed)
        for q in range(5):
            want = sorted(allowed, key=lambda d, q=q: (-full[q][d], d))[: args.n]
            assert got[q] == want
    return {label: {"seconds": t, "outside": 0} for label, t in times.items()}


def run_bm25s(docs, queries, args):
    import bm25s
    import numpy as np

    model = bm25s.BM25(backend="numba")
    model.index(docs, show_progress=False)

    def retrieve(mask=None):
        return model.retrieve(queries, k=args.n, show_progress=False, n_threads=1, backend_selection="numba",
                              weight_mask=mask).documents

    retrieve()
    out = {"no filter": {"seconds": best_of(3, retrieve), "outside": 0}}
    for label, allowed in filters(len(docs)).items():
        mask = np.zeros(len(docs), dtype=np.float32)
        mask[allowed] = 1.0
        seconds = best_of(3, lambda mask=mask: retrieve(mask))
        outside = int((mask[np.asarray(retrieve(mask))] == 0).sum())
        out[label] = {"seconds": seconds, "outside": outside}
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", default=DEFAULT_CORPUS)
    parser.add_argument("--model", default="BM25")
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--n", type=int, default=10)
    parser.add_argument("--bm25s-python", help="an interpreter with bm25s and numba: runs bm25s beside termsift")
    parser.add_argument("--tokens", help=argparse.SUPPRESS)  # a child's run of bm25s: the tokens to take
    args = parser.parse_args()
    if args.tokens:  # a child's run: its figures as JSON
        with open(args.tokens, encoding="utf-8") as f:
            docs, queries = json.load(f)
        print(json.dumps(run_bm25s(docs, queries, args)))
        return
    if not os.path.exists(args.corpus):
        sys.exit(f"no corpus at {args.corpus}: run scripts/fetch-demo-corpus.sh first")
    docs = load(args.corpus)
    step = max(1, len(docs) // args.queries)
    queries = [d[:5] for d in docs[::step]][: args.queries]
    mine = run_termsift(docs, queries, args)
    theirs = None
    if args.bm25s_python:
        with tempfile.TemporaryDirectory() as directory:
            tokens = os.path.join(directory, "tokens.json")
            with open(tokens, "w", encoding="utf-8") as f:
                json.dump([docs, queries], f)
            child = [args.bm25s_python, __file__, "--tokens", tokens, "--n", str(args.n)]
            theirs = json.loads(subprocess.run(child, check=True, capture_output=True, text=True).stdout)
    per_query = 1e6 / len(queries)
    base = mine["no filter"]["seconds"]
    print(f"{args.model}, {len(docs):,} documents, {len(queries):,} queries, top-{args.n}, one thread, "
          "us a query (best of 3):")
    header = f"  {'filter':<20} {'termsift':>9} {'vs none':>8}"
    if theirs:
        header += f" {'bm25s':>9} {'bm25s/termsift':>15} {'bm25s results outside the filter':>33}"
    print(header)
    for label, got in mine.items():
        line = f"  {label:<20} {got['seconds'] * per_query:9.1f} {got['seconds'] / base:7.2f}x"
        if theirs:
            other = theirs[label]
            line += (f" {other['seconds'] * per_query:9.1f} {other['seconds'] / got['seconds']:14.2f}x"
                     f" {other['outside']:>33,}")
        print(line)


if __name__ == "__main__":
    main()
