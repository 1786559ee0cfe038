"""Retrieval quality: a known-item task on the Debian package descriptions, termsift's models
beside bm25s's variants on the same tokens.

    python bench/eval_quality.py [--corpus FILE] [--queries 1000] [--seed 0]

Each package's one-line synopsis (its title after "name: ") is a query, and its long
description is the one document that query should find. The index holds the long descriptions
alone, without the synopses. A package whose synopsis or long description an earlier package in
the archive already has is left out, so that every query has exactly one known item. 1,000 of the
synopses are drawn with a fixed seed. Reported: MRR@10 (the mean of 1 / the known item's rank
when it is in the top 10, else 0) and recall@10 (how often it is in the top 10).

Every termsift model runs with presence term frequency (the default) and with counted term
frequency (tf_mode="count"). Tokens: termsift.tokenize with the English stop list, for every
library. BM25F indexes two
fields, the package's name (split on - . + _) and its long description. bm25s (numpy backend,
k1 = 1.5, b = 0.75, delta = 1.0 where the variant has one) is optional: without it only termsift
is measured. `scripts/bench.sh` sets up an environment with it and fetches the corpus.
"""

import argparse
import json
import os
import random
import re
import sys

import termsift

sys.path.insert(0, os.path.dirname(__file__))
from debian import DEFAULT_CORPUS  # noqa: E402,F401  (bench_concurrency takes it from here too)


def known_items(path):
    """(name, synopsis, long description) of each package with a synopsis and a description of
    its own, in archive order."""
    seen_synopses, seen_texts, items = set(), set(), []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            record = json.loads(line)
            name, _, synopsis = record["title"].partition(": ")
            text = record.get("text", "").strip()
            fresh = synopsis and text and synopsis not in seen_synopses and text not in seen_texts
            seen_synopses.add(synopsis)
            seen_texts.add(text)
            if fresh:
                items.append((name, synopsis, text))
    return items


def scores_of(ranked, known):
    """MRR@10 and recall@10 of the top-10 lists `ranked` against the known items."""
    reciprocal = found = 0.0
    for top, want in zip(ranked, known, strict=True):
        top = list(top)[:10]
        if want in top:
            reciprocal += 1.0 / (top.index(want) + 1)
            found += 1
    return reciprocal / len(known), found / len(known)


def termsift_runs(docs, names, queries):
    for tf_mode in ["presence", "count"]:
        for cls in ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T"]:
            model = getattr(termsift, cls)()
            model.set_model(docs, tf_mode=tf_mode)
            yield f"{cls}, {tf_mode}", model.get_topk(queries, n=10)[1]
        model = termsift.BM25F()
        model.set_model([names, docs], tf_mode=tf_mode)
        yield f"BM25F (name, description), {tf_mode}", model.get_topk(queries, n=10)[1]


def bm25s_runs(docs, queries):
    try:
        import bm25s
    except ImportError:
        print("eval_quality: bm25s is not installed (pip install bm25s); measuring termsift alone", file=sys.stderr)
        return
    for method in ["robertson", "lucene", "atire", "bm25l", "bm25+"]:
        retriever = bm25s.BM25(method=method, k1=1.5, b=0.75, delta=1.0)
        retriever.index(docs, show_progress=False)
        vocabulary = retriever.vocab_dict
        known = [[t for t in q if t in vocabulary] or [next(iter(vocabulary))] for q in queries]
        top, _ = retriever.retrieve(known, k=10, show_progress=False)
        # A query none of whose tokens the index holds scores nothing: its list is no answer.
        yield f"bm25s {method}", [row if any(t in vocabulary for t in q) else [] for row, q in zip(top, queries,
                                                                                                    strict=True)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpus", default=DEFAULT_CORPUS)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    if not os.path.exists(args.corpus):
        sys.exit(f"eval_quality: no corpus at {args.corpus}; fetch it with scripts/fetch-demo-corpus.sh {args.corpus}")
    items = known_items(args.corpus)
    drawn = random.Random(args.seed).sample(range(len(items)), args.queries)
    docs = termsift.tokenize([text for _, _, text in items], stopwords="en")
    names = [re.split(r"[-.+_]+", name.lower()) for name, _, _ in items]
    queries = termsift.tokenize([items[i][1] for i in drawn], stopwords="en")
    print(f"{len(items)} documents, {len(queries)} queries (seed {args.seed})", file=sys.stderr)
    print("| library, model and term frequency | MRR@10 | recall@10 |\n|---|---:|---:|")
    for label, ranked in [*termsift_runs(docs, names, queries), *bm25s_runs(docs, queries)]:
        mrr, recall = scores_of(ranked, drawn)
        print(f"| {label} | {mrr:.3f} | {recall:.3f} |", flush=True)


if __name__ == "__main__":
    main()
