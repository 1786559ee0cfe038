"""Build time, query throughput and peak memory of a model on a synthetic corpus.

    python bench/bench_memory.py [--model BM25] [--docs 200000] [--length 50]
                                 [--vocab 200000] [--queries 1000] [--n 10] [--title 5]

The corpus has `docs` documents of `length` tokens drawn from a Zipf-distributed vocabulary
of `vocab` terms (exponent 1); queries have 2 to 6 tokens from the same distribution. Peak
memory is the process's maximum resident set size, corpus generation included. For BM25F each
document also has a title field of `title` tokens from the same distribution.
"""

import argparse
import itertools
import random
import resource
import sys
import time

import termsift

DEFAULTS = {"docs": 200_000, "length": 50, "vocab": 200_000, "queries": 1000, "n": 10}


def zipf_sampler(vocab, rng):
    terms = [f"t{i}" for i in range(vocab)]
    cumulative = list(itertools.accumulate(1.0 / (rank + 1) for rank in range(vocab)))
    return lambda count: rng.choices(terms, cum_weights=cumulative, k=count)


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--model", default="BM25",
                        choices=["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"])
    parser.add_argument("--title", type=int, default=5, help="BM25F: tokens of the title field (the body has --length)")
    for name, value in DEFAULTS.items():
        parser.add_argument(f"--{name}", type=int, default=value)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    sample = zipf_sampler(args.vocab, rng)
    started = time.perf_counter()
    corpus = [sample(args.length) for _ in range(args.docs)]
    queries = [sample(rng.randint(2, 6)) for _ in range(args.queries)]
    if args.model == "BM25F":  # the same bodies and queries as the other models, and titles
        corpus = [[sample(args.title) for _ in range(args.docs)], corpus]
    generated = time.perf_counter() - started
    corpus_rss = peak_rss_mib()

    model = getattr(termsift, args.model)()
    started = time.perf_counter()
    model.set_model(corpus)
    build = time.perf_counter() - started

    started = time.perf_counter()
    scores, indices = model.get_topk(queries, n=args.n)
    query = time.perf_counter() - started
    assert len(indices) == args.queries and all(len(i) == args.n for i in indices)

    print(f"model            {args.model}")
    fields = f"a {args.title}-token title and " if args.model == "BM25F" else ""
    print(f"corpus           {args.docs} docs x {fields}{args.length} tokens, vocabulary {args.vocab} (Zipf), "
          f"generated in {generated:.1f} s, {corpus_rss:.0f} MiB peak RSS with it")
    print(f"set_model        {build:.2f} s")
    print(f"get_topk         {args.queries} queries, n={args.n}: {query:.2f} s, {args.queries / query:.0f} queries/s")
    print(f"peak RSS         {peak_rss_mib():.0f} MiB")
    print(f"distinct terms   {len(model.total_df if args.model == 'BM25F' else model.df)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
