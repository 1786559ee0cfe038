"""What a call costs at the Python boundary, apart from scoring.

    python bench/bench_boundary.py [--repeat 7]

On a model of 64 short documents, times calls whose native work is negligible, so that what
is left is argument conversion, the call itself and result conversion: one query per call,
batches of 1,000 queries (per query), and small property reads and writes. Prints the best
of `repeat` rounds for each, in microseconds.
"""

import argparse
import timeit

import termsift


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    corpus = [[f"t{(i * 7 + j) % 50}" for j in range(i % 5 + 1)] for i in range(64)]
    model = termsift.BM25()
    model.set_model(corpus)
    one = [["t1", "t2", "t3"]]
    batch = [["t1", "t2", "t3"], ["t4"], ["unknown", "t5"]] * 333 + [["t6"]]

    cases = {
        "get_topk, 1 query, n=10 (per call)": (lambda: model.get_topk(one, 10), 1),
        "get_scores, 1 query (per call)": (lambda: model.get_scores(one), 1),
        "get_topk, 1000 queries, n=10 (per query)": (lambda: model.get_topk(batch, 10), len(batch)),
        "get_topk_docs, 1000 queries, n=3 (per query)": (
            lambda: model.get_topk_docs(batch, [str(i) for i in range(64)], 3), len(batch)),
        "read idf (per call)": (lambda: model.idf, 1),
        "write idf of 50 keys (per call)": (lambda: setattr(model, "idf", model_idf), 1),
        "write k (per call)": (lambda: setattr(model, "k", 1.2), 1),
    }
    model_idf = model.idf
    for name, (call, per) in cases.items():
        timer = timeit.Timer(call)
        number, _ = timer.autorange()
        best = min(timer.repeat(args.repeat, number)) / number / per
        print(f"{name:48s} {best * 1e6:8.3f} us")


if __name__ == "__main__":
    main()
