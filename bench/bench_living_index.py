"""Adding and removing documents beside a whole build, on the Debian package descriptions.

    python bench/bench_living_index.py [--corpus FILE] [--model BM25] [--percent 1] [--runs 5]

Builds the model over every description but the last `percent` (titles and long descriptions,
tokenized with termsift.tokenize and the English stop list), then times, best of `runs`:
set_model over the whole corpus; add_documents of the last `percent` to the smaller model; and
remove_documents of `percent` of the documents (every k-th) from the whole model. Each is
checked equal to set_model over the documents then held (the last run's results of a query
batch). BM25F takes two fields: each description, and its first ten tokens. One thread
(TERMSIFT_NUM_THREADS=1); CPU time of the call.
"""

import argparse
import os
import sys
import time

os.environ["TERMSIFT_NUM_THREADS"] = "1"
import termsift  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from debian import DEFAULT_CORPUS, load  # noqa: E402


def best(call, runs, setup):
    times = []
    for _ in range(runs):
        subject = setup()
        start = time.process_time()
        call(subject)
        times.append(time.process_time() - start)
    return min(times), subject


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", default=DEFAULT_CORPUS)
    parser.add_argument("--model", default="BM25")
    parser.add_argument("--percent", type=float, default=1.0)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    if not os.path.exists(args.corpus):
        sys.exit(f"no corpus at {args.corpus}: run scripts/fetch-demo-corpus.sh first")
    docs = load(args.corpus)
    cls = getattr(termsift, args.model)
    part = max(1, int(len(docs) * args.percent / 100))
    queries = [d[:4] for d in docs[:: max(1, len(docs) // 200)]]

    def corpus(documents):
        # BM25F: two fields, the description and its first ten tokens (a stand-in for a title).
        return [documents, [d[:10] for d in documents]] if args.model == "BM25F" else documents

    def built(documents):
        def make():
            m = cls()
            m.set_model(corpus(documents))
            return m
        return make

    build, whole = best(lambda m: m.set_model(corpus(docs)), args.runs, cls)
    add, grown = best(lambda m: m.add_documents(corpus(docs[-part:])), args.runs, built(docs[:-part]))
    step = len(docs) // part
    gone = list(range(0, len(docs), step))[:part]
    remove, shrunk = best(lambda m: m.remove_documents(gone), args.runs, built(docs))
    kept = [d for i, d in enumerate(docs) if i % step or i // step >= part]
    assert grown.get_topk(queries, 10) == whole.get_topk(queries, 10)
    assert shrunk.get_topk(queries, 10) == built(kept)().get_topk(queries, 10)
    print(f"{args.model}, {len(docs):,} documents, {part:,} added or removed ({args.percent:g}%), "
          f"best of {args.runs}, CPU seconds of one thread:")
    print(f"  set_model, whole corpus:   {build * 1e3:8.1f} ms")
    print(f"  add_documents:             {add * 1e3:8.1f} ms  ({add / build:.0%} of set_model)")
    print(f"  remove_documents:          {remove * 1e3:8.1f} ms  ({remove / build:.0%} of set_model)")


if __name__ == "__main__":
    main()
