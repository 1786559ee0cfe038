"""Query batches on several threads, and top-k selection, against exhaustive scoring.

`get_topk` must return exactly what sorting every document's `get_scores` entry gives
(descending score, equal scores by ascending index, NaN after every number), and no result may
depend on the number of threads, which TERMSIFT_NUM_THREADS caps.  Batches here are large
enough (hundreds of queries) to be spread over threads; corpora are built to tie: few terms,
identical documents, documents of equal length, one long document.
"""

import math
import warnings

import pytest
from conftest import MODELS, SET_TF_ARGS, canon, canon_equal, examples
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

termsift = pytest.importorskip("termsift")

TERMS = ["a", "b", "c", "d"]
SETTINGS = settings(max_examples=examples(25), deadline=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])


def exhaustive_order(scores):
    return sorted(range(len(scores)),
                  key=lambda i: (math.isnan(scores[i]), 0.0 if math.isnan(scores[i]) else -scores[i], i))


def exhaustive_topk(scores, n, order=None):
    order = exhaustive_order(scores) if order is None else order
    return [scores[i] for i in order[:n]], order[:n]


@st.composite
def corpora(draw):
    distinct = draw(st.lists(st.lists(st.sampled_from(TERMS), max_size=4), min_size=1, max_size=6))
    copies = draw(st.integers(1, 40))
    docs = [doc for doc in distinct for _ in range(copies)]  # identical documents, equal lengths
    if draw(st.booleans()):
        docs.append(TERMS * 30)  # one very long document
    return docs


def build(name, docs, tf_mode="presence"):
    m = getattr(termsift, name)()
    m.set_model([docs, docs[::-1]] if name == "BM25F" else docs, tf_mode=tf_mode)
    return m


HOSTILE = {
    "none": lambda m: None,
    "negative idf": lambda m: setattr(m, "idf", {t: -1.5 for t in TERMS}),
    "special idf": lambda m: setattr(m, "idf", {"a": math.inf, "b": math.nan, "c": -math.inf, "d": -0.0}),
    "explicit tf": lambda m: setattr(m, "tf", {**m.tf, "a": [float(i % 3) for i in range(m.doc_n)]}),
    "lengths": lambda m: (setattr(m, "dl", [1] * m.doc_n), setattr(m, "avgdl", 0.0)),
}
# Re-weighting after the writes: each model's defaults, but a short search for BM25T's k (what
# is checked is the ranking of whatever weights the search leaves).
SET_TF = {**SET_TF_ARGS, "BM25T": (1.5, 0.75, 0.05, 10)}


@pytest.mark.parametrize("name", MODELS)
@pytest.mark.parametrize("hostile", HOSTILE)
@SETTINGS
@given(docs=corpora(), queries=st.lists(st.lists(st.sampled_from(TERMS + ["zz"]), max_size=5), min_size=1,
                                         max_size=8), data=st.data())
def test_topk_is_the_exhaustive_order_on_any_number_of_threads(name, hostile, docs, queries, data, monkeypatch):
    m = build(name, docs)
    HOSTILE[hostile](m)
    if hostile == "lengths":
        m.set_tf(*SET_TF[name])
    batch = queries * 60  # enough work to be spread over threads
    n = data.draw(st.sampled_from(sorted({n for n in (0, 1, 2, m.doc_n // 2, m.doc_n - 1, m.doc_n) if n <= m.doc_n})),
                  label="n")
    monkeypatch.setenv("TERMSIFT_NUM_THREADS", "1")
    scores = m.get_scores(batch)
    expected = [exhaustive_topk(s, n) for s in scores]
    # What each thread count must give, built once; `or canon(...)` only shows a difference.
    want_top = [list(zip(s, i, strict=False)) for s, i in expected]
    texts = [f"doc {i}" for i in range(m.doc_n)]
    want_docs = [[texts[i] for i in idx] for _, idx in expected]
    for threads in ("1", "2", "3"):
        monkeypatch.setenv("TERMSIFT_NUM_THREADS", threads)
        top_scores, top_indices = m.get_topk(batch, n)
        top = [list(zip(s, i, strict=False)) for s, i in zip(top_scores, top_indices, strict=False)]
        assert canon_equal(top, want_top) or canon(top) == canon(want_top)
        again = m.get_scores(batch)
        assert canon_equal(again, scores) or canon(again) == canon(scores)
        docs_kept = m.get_topk_docs(batch, [{"t": t} for t in texts] if name == "BM25F" else texts, n)
        assert [[d["t"] if name == "BM25F" else d for d in kept] for kept in docs_kept] == want_docs


@pytest.mark.parametrize("name", MODELS)
@pytest.mark.parametrize("hostile", HOSTILE)
@settings(max_examples=examples(6), deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(distinct=st.lists(st.lists(st.sampled_from(TERMS), max_size=4), min_size=1, max_size=6),
       copies=st.integers(300, 600), queries=st.lists(st.lists(st.sampled_from(TERMS + ["zz"]), max_size=5),
                                                       min_size=1, max_size=8), n=st.sampled_from([1, 2, 5]))
def test_small_n_after_hostile_writes(name, hostile, distinct, copies, queries, n):
    """Thousands of documents, so that a small n is searched by skipping, after each write."""
    m = build(name, [doc for doc in distinct for _ in range(copies)])
    HOSTILE[hostile](m)
    if hostile == "lengths":
        m.set_tf(*SET_TF[name])
    scores = m.get_scores(queries)
    top_scores, top_indices = m.get_topk(queries, n)
    expected = [exhaustive_topk(s, n) for s in scores]
    assert canon([list(zip(s, i, strict=False)) for s, i in zip(top_scores, top_indices, strict=False)]) == canon(
        [list(zip(s, i, strict=False)) for s, i in expected])


@pytest.mark.parametrize("value", ["0", "-2", "two", "", "1.5", "3 "])
def test_a_thread_count_that_is_not_a_positive_integer_is_ignored_with_a_warning(value, monkeypatch):
    """Every batch operation says once that it ignores the value (an empty one means unset), and
    answers as with the default."""
    m = build("BM25", [["a", "b"], ["b"], ["c", "a"]] * 50)
    fielded = termsift.BM25F()
    fielded.set_model([[["a"], ["b"]], [["b"], []]], 1.2, [0.75, 0.75], [1.0, 1.0])
    batch = [["a"], ["b", "c"]] * 200
    calls = [lambda: m.get_scores(batch), lambda: m.get_topk(batch, 7),
             lambda: m.get_topk_docs(batch, [str(i) for i in range(150)], 7),
             lambda: fielded.get_topk_docs(batch, [{"t": "x"}, {"t": "y"}], 1)]
    monkeypatch.setenv("TERMSIFT_NUM_THREADS", "1")
    expected = [call() for call in calls]
    monkeypatch.setenv("TERMSIFT_NUM_THREADS", value)
    for call, want in zip(calls, expected, strict=True):
        with warnings.catch_warnings(record=True) as heard:
            warnings.simplefilter("always")
            assert call() == want
        if value:
            assert [str(w.message) for w in heard] == [
                f"TERMSIFT_NUM_THREADS={value!r} is not a positive integer and is ignored; batches use one "
                "thread per usable processor (set it to a positive integer to cap them)"]
            assert heard[0].category is RuntimeWarning
        else:
            assert heard == []


@pytest.mark.parametrize("value", ["1", "2", "64"])
def test_a_positive_thread_count_is_taken_without_a_word(value, monkeypatch):
    m = build("BM25", [["a", "b"], ["b"]] * 50)
    monkeypatch.setenv("TERMSIFT_NUM_THREADS", value)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m.get_topk([["a"]] * 300, 3)


@pytest.mark.parametrize("name", MODELS)
@settings(max_examples=examples(12), deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(distinct=st.lists(st.lists(st.sampled_from(TERMS), max_size=4), min_size=2, max_size=6),
       copies=st.integers(2500, 4000), queries=st.lists(st.lists(st.sampled_from(TERMS), min_size=1, max_size=5),
                                                        min_size=1, max_size=6),
       n=st.sampled_from([1, 3, 10, 50, 200]))
def test_equal_scores_across_windows_of_documents(name, distinct, copies, queries, n):
    """Thousands of identical documents tie across the windows that skipping works in; the bar
    often equals the scores of documents still to come."""
    docs = [doc for _ in range(copies) for doc in distinct]  # interleaved copies
    m = build(name, docs)
    scores = m.get_scores(queries)
    top_scores, top_indices = m.get_topk(queries, n)
    expected = [exhaustive_topk(s, n) for s in scores]
    assert canon([list(zip(s, i, strict=False)) for s, i in zip(top_scores, top_indices, strict=False)]) == canon(
        [list(zip(s, i, strict=False)) for s, i in expected])


@pytest.mark.parametrize("name", ["BM25", "BM11"])
def test_a_later_document_that_ties_the_bar_with_a_lower_index_enters(name):
    """Document 0 (two tokens long) and document 1 (one token) score exactly alike, the IDFs
    being each other's weights; thousands of shorter documents put document 0 windows after
    document 1, and the lower index must still come first.  Long documents make "c" common
    enough to be skipped."""
    # 4,096 one-token documents: document 0 opens a window of its own length.
    docs = [["a", "a"], ["c"], ["c"]] + [["d"]] * 4094 + [["c"] + ["d"] * 30] * 100
    m = build(name, docs)
    tf = m.tf
    m.idf = {**m.idf, "a": tf["c"][1], "c": tf["a"][0]}
    scores = m.get_scores([["a", "c"]])[0]
    assert scores[0] == scores[1] > scores[2] or scores[0] == scores[1] == scores[2]
    for n in (1, 2):
        top_scores, top_indices = m.get_topk([["a", "c"]], n)
        assert (top_scores[0], top_indices[0]) == tuple(exhaustive_topk(scores, n))


def test_weights_that_rise_with_length_are_not_bounded_by_a_window_start():
    """With a negative k, BM25T's weights grow with the document's length: the one long document
    weighs "b" about nine times what the short ones do, and a window that starts at a short
    document must not be bounded by its weight there."""
    docs = [["b", "c", "x"]] + [["b", "x", "x"]] * 200 + [["x", "x", "x"]] * 3798 + [["b", "x", "x", "x"]]
    m = build("BM25T", docs)
    m.set_tf(-0.78, 0.75, 0.05, 0)
    scores = m.get_scores([["b", "c"]])[0]
    assert exhaustive_order(scores)[0] == 3999
    for n in (1, 2, 5):
        top_scores, top_indices = m.get_topk([["b", "c"]], n)
        assert (top_scores[0], top_indices[0]) == tuple(exhaustive_topk(scores, n))


def test_a_fielded_weight_beyond_the_current_window_still_bounds_it():
    """Documents go by their weight with every field present; a term only in the title weighs
    by the title alone. The last document (a short title holding "a", a long body) comes after
    2,048 documents whose titles are long and bodies short, and outweighs the two documents of
    the first window whose longer titles hold "a": the bound at the second window must reach
    past it."""
    titles = [["a", "x", "x", "x"]] * 2 + [["x", "x"]] * 2046 + [["x"] * 5] * 2048 + [["a", "x", "x"]]
    bodies = [["y"]] * 2048 + [["y", "y"]] * 2048 + [["y"] * 60]
    m = termsift.BM25F()
    m.set_model([titles, bodies], 1.5, [0.75, 0.75], [1.0, 1.0])
    scores = m.get_scores([["a"]])[0]
    assert exhaustive_order(scores)[0] == 4096
    for n in (1, 2, 3):
        top_scores, top_indices = m.get_topk([["a"]], n)
        assert (top_scores[0], top_indices[0]) == tuple(exhaustive_topk(scores, n))


def zipf_corpus(rng, docs, vocabulary, length):
    weights = [1.0 / (rank + 1) for rank in range(vocabulary)]
    terms = [f"t{i}" for i in range(vocabulary)]
    corpus = [rng.choices(terms, weights, k=rng.randint(0, length)) for _ in range(docs)]
    corpus[docs // 3] = terms[:40] * 3  # one very long document
    for i in range(0, docs, 97):
        corpus[i + 1 if i + 1 < docs else i] = list(corpus[i])  # identical neighbours: equal scores
    return corpus, terms, weights


@pytest.mark.parametrize("name", MODELS)
@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("tf_mode", ["presence", "count"])
def test_topk_over_many_windows_of_documents(name, seed, tf_mode, monkeypatch):
    """Corpora of thousands of documents, where common query terms stop being read once the
    n-th best score is out of their reach (counted: in the blocks of documents where their
    largest weights cannot bring one there): still the exhaustive order, for every n."""
    import random

    rng = random.Random(seed)
    corpus, terms, weights = zipf_corpus(rng, 9000, 400, 12)
    m = build(name, corpus, tf_mode)
    queries = [rng.choices(terms, weights, k=rng.randint(1, 6)) for _ in range(40)]
    queries += [["t0", "t1"], ["t399", "t0"], ["t5", "t5", "t5"], ["zz", "t3"]]
    monkeypatch.setenv("TERMSIFT_NUM_THREADS", "1")
    scores = m.get_scores(queries)
    orders = [exhaustive_order(s) for s in scores]
    for n in (1, 10, 100, 1000):
        expected = [list(zip(*exhaustive_topk(s, n, order), strict=False))
                    for s, order in zip(scores, orders, strict=False)]
        for threads in ("1", "2"):
            monkeypatch.setenv("TERMSIFT_NUM_THREADS", threads)
            top_scores, top_indices = m.get_topk(queries, n)
            top = [list(zip(s, i, strict=False)) for s, i in zip(top_scores, top_indices, strict=False)]
            assert canon_equal(top, expected) or canon(top) == canon(expected), (n, threads)
