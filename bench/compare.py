"""termsift's BM25 side by side with rank_bm25 (BM25Okapi) and bm25s on one synthetic corpus.

    python bench/compare.py [--docs 20000] [--length 50] [--vocab 20000] [--queries 1000]
                            [--libs termsift,rank_bm25,bm25s] [--seed 1] [--max-query-seconds 180]

The corpus has `docs` documents of `length` tokens drawn from a Zipf(1) vocabulary of `vocab`
terms "t0".."t{vocab-1}"; queries have 2 to 6 tokens from the same distribution. Each library
runs in a child process of its own, which generates the same corpus from the same seed, so the
peak RSS printed is that library's alone. Measured per library, all single-threaded, k1=1.5, b=0.75:

- build: index construction from the tokenized corpus (list[list[str]]), including any
  conversion the library makes (bm25s maps tokens to ids and builds its vocabulary inside
  `index`, which is timed);
- queries/s: top-10 retrieval for the whole query batch (termsift `get_topk`; rank_bm25
  `get_scores` per query, then `numpy.argpartition` and a sort of the 10; bm25s `retrieve`).
  When a batch would take longer than --max-query-seconds (rank_bm25 on large corpora), only
  the first 100 queries are timed and the rate is extrapolated; the table marks this with "*";
- peak RSS of the child, and its RSS right after generating the corpus, before the library is
  imported ("corpus RSS"); the difference is what the library, its index and the queries cost.

The libraries weight term frequency differently: termsift counts a term's presence in a
document, rank_bm25 and bm25s count its occurrences (and their IDF variants differ too). The
scores are therefore not comparable and are not compared: this measures speed and memory only.
"""

import argparse
import importlib.util
import itertools
import json
import random
import resource
import subprocess
import sys
import time

LIBRARIES = ("termsift", "rank_bm25", "bm25s")
TOP = 10
K1, B = 1.5, 0.75
SAMPLE_QUERIES = 100


def make_corpus(docs, length, vocab, queries, seed):
    rng = random.Random(seed)
    terms = [f"t{i}" for i in range(vocab)]
    cumulative = list(itertools.accumulate(1.0 / (rank + 1) for rank in range(vocab)))
    def sample(count):
        return rng.choices(terms, cum_weights=cumulative, k=count)
    corpus = [sample(length) for _ in range(docs)]
    batch = [sample(rng.randint(2, 6)) for _ in range(queries)]
    return corpus, batch


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # KiB on Linux


def timed(function, *args):
    started = time.perf_counter()
    result = function(*args)
    return result, time.perf_counter() - started


# Each runner builds an index from the corpus and returns a function answering a query batch
# with the top-10 document indices of each query.

def termsift_runner(corpus):
    import termsift

    def build():
        model = termsift.BM25()
        model.set_model(corpus, k=K1, b=B)
        return model

    def search(model, queries):
        return model.get_topk(queries, n=TOP)[1]

    return build, search


def rank_bm25_runner(corpus):
    import numpy
    from rank_bm25 import BM25Okapi

    def build():
        return BM25Okapi(corpus, k1=K1, b=B)

    def search(model, queries):
        results = []
        for query in queries:
            scores = model.get_scores(query)
            best = numpy.argpartition(scores, -TOP)[-TOP:]
            results.append(best[numpy.argsort(-scores[best], kind="stable")].tolist())
        return results

    return build, search


def bm25s_runner(corpus):
    import bm25s

    def build():
        model = bm25s.BM25(k1=K1, b=B)
        model.index(corpus, show_progress=False)
        return model

    def search(model, queries):
        return model.retrieve(queries, k=TOP, show_progress=False, n_threads=0).documents

    return build, search


RUNNERS = {"termsift": termsift_runner, "rank_bm25": rank_bm25_runner, "bm25s": bm25s_runner}


def child(args):
    corpus, queries = make_corpus(args.docs, args.length, args.vocab, args.queries, args.seed)
    corpus_rss = peak_rss_mib()
    build, search = RUNNERS[args.child](corpus)

    model, build_seconds = timed(build)

    # A first slice of the batch tells whether the whole batch fits in the time allowed.
    head = queries[:SAMPLE_QUERIES]
    results, seconds = timed(search, model, head)
    extrapolated = seconds / len(head) * len(queries) > args.max_query_seconds
    if not extrapolated and len(queries) > len(head):
        rest, more = timed(search, model, queries[len(head):])
        results, seconds = list(results) + list(rest), seconds + more
    assert all(len(r) == TOP for r in results)

    print(json.dumps({
        "build": build_seconds,
        "qps": len(results) / seconds,
        "extrapolated": extrapolated,
        "peak": peak_rss_mib(),
        "corpus": corpus_rss,
    }))


def run_child(library, args):
    command = [sys.executable, __file__, "--child", library]
    for name in ("docs", "length", "vocab", "queries", "seed", "max_query_seconds"):
        command += [f"--{name.replace('_', '-')}", str(getattr(args, name))]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        return {"error": f"exit status {done.returncode}"}
    return json.loads(done.stdout.strip().splitlines()[-1])


def ratio(value, reference):
    return f"{value / reference:.3g}x" if reference else "-"


def report(results):
    print(f"{'library':<10} {'build s':>9} {'queries/s':>11} {'peak RSS MiB':>13} {'corpus RSS MiB':>15}"
          f" {'build vs ts':>12} {'q/s vs ts':>10} {'RSS-corpus vs ts':>17}")
    base = results.get("termsift")
    base = base if base and "build" in base else None
    for library, r in results.items():
        if "build" not in r:
            print(f"{library:<10} {r.get('skipped') or r.get('error')}")
            continue
        qps = f"{r['qps']:.0f}" if r["qps"] >= 100 else f"{r['qps']:.3g}"
        qps += "*" if r["extrapolated"] else ""
        line = f"{library:<10} {r['build']:>9.3f} {qps:>11} {r['peak']:>13.0f} {r['corpus']:>15.0f}"
        if base:
            line += (f" {ratio(r['build'], base['build']):>12} {ratio(r['qps'], base['qps']):>10}"
                     f" {ratio(r['peak'] - r['corpus'], base['peak'] - base['corpus']):>17}")
        print(line)
    if any(r.get("extrapolated") for r in results.values()):
        print(f"* timed on the first {SAMPLE_QUERIES} queries and extrapolated")
    if base:
        print("vs ts: ratio to termsift; build time and RSS-corpus (peak RSS minus corpus RSS: library,"
              " index and queries) lower is better, queries/s higher is better")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--docs", type=int, default=20_000)
    parser.add_argument("--length", type=int, default=50)
    parser.add_argument("--vocab", type=int, default=20_000)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--libs", default=",".join(LIBRARIES))
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--max-query-seconds", type=float, default=180.0)
    parser.add_argument("--child", choices=LIBRARIES, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.queries < 1 or args.docs < TOP:
        parser.error(f"need at least 1 query and {TOP} documents")
    if args.child:
        return child(args)

    libraries = [name.strip() for name in args.libs.split(",") if name.strip()]
    unknown = set(libraries) - set(LIBRARIES)
    if unknown:
        parser.error(f"unknown libraries: {', '.join(sorted(unknown))} (choose from {', '.join(LIBRARIES)})")

    print(f"{args.docs} docs x {args.length} tokens, Zipf(1) vocabulary of {args.vocab}, "
          f"{args.queries} queries of 2-6 tokens, top {TOP}, seed {args.seed}", flush=True)
    results = {}
    for library in libraries:
        if importlib.util.find_spec(library) is None:
            results[library] = {"skipped": "skipped (not installed)"}
            continue
        results[library] = run_child(library, args)
        print(f"  {library}: done", file=sys.stderr, flush=True)
    report(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
