"""Time termsift.tokenize beside bm25s.tokenize on the same texts.

    python bench/bench_tokenize.py [--docs 200000] [--length 40] [--terms 50000] [--repeat 3]
                                   [--seed 1] [--no-stem]

The corpus is `docs` texts of `length` words drawn from a Zipf(1) vocabulary of `terms`
made-up words of 1 to 10 letters, about one in eight capitalized, with a comma, full stop,
question mark or apostrophe-s after about one word in six. The vocabulary's most frequent
ranks are English stop words, so that stop-word removal has something to remove.

Both tokenizers split with scikit-learn's pattern (?u)\\b\\w\\w+\\b after lowercasing and remove
English stop words. Pairs timed, `--repeat` times in interleaved rounds, medians printed:

- termsift.tokenize(texts, stopwords="en")
  beside bm25s.tokenize(texts, stopwords="en", return_ids=False, show_progress=False);
- with the English Snowball stemmer (unless --no-stem): termsift's stemmer="english" beside
  bm25s's stemmer=Stemmer.Stemmer("english"), which calls its stemWords on each text's tokens.

The two "en" stop lists are not the same (termsift's is the Glasgow list as scikit-learn
ships it, bm25s has its own), so the token counts printed beside the times differ a little.
bm25s with return_ids=False still builds its vocabulary; that is part of its call.

Goal: termsift no slower than bm25s (ratio bm25s / termsift of at least 1).
"""

import argparse
import gc
import itertools
import random
import statistics
import string
import sys
import time

import termsift

try:
    import bm25s
except ImportError:
    sys.exit("bench_tokenize: needs bm25s (pip install bm25s); it is not a termsift dependency")

STOP_HEAD = ["the", "of", "and", "to", "in", "is", "it", "that", "for", "on", "with", "as", "was", "by"]
PUNCTUATION = [",", ".", "?", "'s"]


def make_texts(docs, length, terms, seed):
    rng = random.Random(seed)
    words = set(STOP_HEAD)
    vocabulary = list(STOP_HEAD)
    while len(vocabulary) < terms:
        word = "".join(rng.choices(string.ascii_lowercase, k=rng.randint(1, 10)))
        if word not in words:
            words.add(word)
            vocabulary.append(word)
    cumulative = list(itertools.accumulate(1.0 / (rank + 1) for rank in range(terms)))
    texts = []
    for _ in range(docs):
        out = []
        for word in rng.choices(vocabulary, cum_weights=cumulative, k=length):
            if rng.random() < 0.125:
                word = word.capitalize()
            if rng.random() < 0.17:
                word += rng.choice(PUNCTUATION)
            out.append(word)
        texts.append(" ".join(out))
    return texts


def timed(fn):
    gc.collect()
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--docs", type=int, default=200_000)
    parser.add_argument("--length", type=int, default=40)
    parser.add_argument("--terms", type=int, default=50_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--no-stem", action="store_true", help="leave out the stemmed pair")
    args = parser.parse_args()

    texts = make_texts(args.docs, args.length, args.terms, args.seed)
    print(f"{len(texts):,} texts of {args.length} words, {sum(map(len, texts)) / 2**20:.1f} MiB of text;"
          f" termsift {termsift.__version__}, bm25s {bm25s.__version__}, Python {sys.version.split()[0]}")

    pairs = [("stop words", {"stopwords": "en"}, {"stopwords": "en"})]
    if not args.no_stem:
        try:
            import Stemmer
        except ImportError:
            print("PyStemmer is not installed: the stemmed pair is left out")
        else:
            pairs.append(("stop words + stemmer", {"stopwords": "en", "stemmer": "english"},
                          {"stopwords": "en", "stemmer": Stemmer.Stemmer("english")}))

    calls = {}
    for name, ours, theirs in pairs:
        calls[(name, "termsift")] = lambda ours=ours: termsift.tokenize(texts, **ours)
        calls[(name, "bm25s")] = lambda theirs=theirs: bm25s.tokenize(
            texts, return_ids=False, show_progress=False, **theirs)

    times = {key: [] for key in calls}
    tokens = {}
    for _ in range(args.repeat):
        for key, call in calls.items():
            seconds, result = timed(call)
            times[key].append(seconds)
            tokens[key] = sum(map(len, result))
            del result

    print(f"\nmedian of {args.repeat} runs:")
    print(f"{'options':<22} {'library':<9} {'seconds':>8} {'tokens':>12}")
    for (name, library), runs in times.items():
        print(f"{name:<22} {library:<9} {statistics.median(runs):8.3f} {tokens[(name, library)]:12,}")
    for name, _, _ in pairs:
        ratio = statistics.median(times[(name, "bm25s")]) / statistics.median(times[(name, "termsift")])
        print(f"{name}: bm25s / termsift = {ratio:.2f}x{'' if ratio >= 1 else '  (termsift is slower)'}")


if __name__ == "__main__":
    main()
