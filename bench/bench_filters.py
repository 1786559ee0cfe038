"""Filtered top-k beside unfiltered top-k, on the Debian package descriptions.

    python bench/bench_filters.py [--corpus FILE] [--model BM25] [--queries 1000] [--n 10]

BM25 over every description (title and long description, termsift.tokenize with the English
stop list); 1,000 queries made of each package's first description tokens. Times top-n of the
batch, best of three, on one thread (TERMSIFT_NUM_THREADS=1): without a filter, and with one
filter for the batch allowing 1% and 50% of the documents (every 100th, every other). Each
filtered result is checked against the filtered sort of get_scores for a few queries.
"""

import argparse
import os
import sys
import time

os.environ["TERMSIFT_NUM_THREADS"] = "1"
sys.path.insert(0, os.path.dirname(__file__))
import termsift  # noqa: E402
from bench_living_index import DEFAULT_CORPUS, load  # noqa: E402


def best_of(runs, call):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", default=DEFAULT_CORPUS)
    parser.add_argument("--model", default="BM25")
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--n", type=int, default=10)
    args = parser.parse_args()
    if not os.path.exists(args.corpus):
        sys.exit(f"no corpus at {args.corpus}: run scripts/fetch-demo-corpus.sh first")
    docs = load(args.corpus)
    m = getattr(termsift, args.model)()
    m.set_model(docs)
    step = max(1, len(docs) // args.queries)
    queries = [d[:5] for d in docs[::step]][: args.queries]
    m.get_topk(queries, args.n)
    base = best_of(3, lambda: m.get_topk(queries, args.n))
    print(f"{args.model}, {len(docs):,} documents, {len(queries):,} queries, top-{args.n}, one thread:")
    print(f"  no filter:    {base * 1e6 / len(queries):8.1f} us a query")
    for label, allowed in (("1%", list(range(0, len(docs), 100))), ("50%", list(range(0, len(docs), 2)))):
        took = best_of(3, lambda allowed=allowed: m.get_topk(queries, args.n, allow=allowed))
        _, got = m.get_topk(queries[:5], args.n, allow=allowed)
        full = m.get_scores(queries[:5])
        for q in range(5):
            want = sorted(allowed, key=lambda d, q=q: (-full[q][d], d))[: args.n]
            assert got[q] == want
        print(f"  {label:>3} allowed: {took * 1e6 / len(queries):8.1f} us a query  ({took / base:.2f}x unfiltered)")


if __name__ == "__main__":
    main()
