"""BM25F: fielded documents with per-field statistics, length normalisation (b) and weight
(w), one saturation (k) of the combined frequency, an IDF over the number of fields holding
a term, and top-k retrieval of the caller's document records.

The extension is compared bit for bit with reference.BM25F (every readable field and every
result); the figures of the worked examples are checked on both.  Everything that needs the
extension skips while the module has no BM25F.
"""

import math
import random

import pytest
import reference
from conftest import (
    ALLOW_TYPE,
    CORPUS_TYPE,
    FIELDED_TYPE,
    PATH,
    SETTINGS,
    TF_MODE_TYPE,
    Pair,
    approx,
    assert_same_state,
    bm25f_params_st,
    both_implementations,
    build,
    built_model_pair,
    canon,
    check_class_surface,
    examples,
    fielded_st,
    floats,
    lib_class,
    queries_st,
    read_state,
    records,
)
from hypothesis import given, settings
from hypothesis import strategies as st

termsift = pytest.importorskip("termsift")

INF, NAN = math.inf, math.nan
MSG = "Parameter 'n' exceeds the document length."
DEFAULTS = (1.5, [0.75, 0.75], [3.0, 1.0])
# Two documents; field 0 holds [a, b] and [a], field 1 holds [c, a, c] and [b, c].
EXAMPLE = [[["a", "b"], ["a"]], [["c", "a", "c"], ["b", "c"]]]
R0, R1 = {"title": "r0", "body": "zero"}, {"title": "r1", "body": "one"}


impl = both_implementations("BM25F")


def built_pair(corpus, params=None):
    return built_model_pair("BM25F", corpus, params)


def built(impl, corpus, *params):
    obj = impl.BM25F()
    obj.set_model(corpus, *params)
    return obj


def query_all(pair, queries, n, docs=None):
    docs = records(pair.ref.doc_n) if docs is None else docs
    pair.do("get_scores", lambda mod, obj: obj.get_scores(queries))
    pair.do("get_topk", lambda mod, obj: obj.get_topk(queries, n))
    pair.do(f"get_topk_docs n={n} docs={len(docs)}",
            lambda mod, obj: obj.get_topk_docs(queries, docs, n))


def sat(x, k=1.5):
    return ((k + 1.0) * x) / (k + x)


# ------------------------------------------------------------ worked examples
def test_worked_example_index_and_weights(impl):
    m = built(impl, EXAMPLE)
    assert (m.k, m.b, m.w) == DEFAULTS
    assert (m.doc_n, m.field_dl, m.field_avgdl) == (2, [[2, 1], [3, 2]], [1.5, 2.5])
    assert m.total_df == {"a": 2.0, "b": 2.0, "c": 1.0}
    assert m.field_freq == [[{"a": 1, "b": 1}, {"a": 1}], [{"c": 2, "a": 1}, {"b": 1, "c": 1}]]
    # Base's statistics are scratch for one field at a time.
    assert (m.dl, m.df, m.freq, m.avgdl) == ([], {}, [], 0.0)
    tf = m.tf
    assert tf.keys() == m.idf.keys() == {"a", "b", "c"}
    assert tf["a"] == [approx(1.713765), approx(1.818182)]
    assert tf["b"] == [approx(1.538462), approx(1.098901)]
    assert tf["c"] == [approx(0.917431), approx(1.098901)]
    # Combined frequencies (3 / 1.25 + 1 / 1.15, 3 / 0.75), (2.4, 1 / 0.85), (1 / 1.15, 1 / 0.85).
    assert tf["a"] == [approx(sat(3 / 1.25 + 1 / 1.15)), sat(4.0)]
    assert tf["b"] == [approx(sat(2.4)), approx(sat(1 / 0.85))]
    assert tf["c"] == [approx(sat(1 / 1.15)), approx(sat(1 / 0.85))]
    assert m.idf["a"] == m.idf["b"] == math.log(3) - math.log(2.5)
    assert m.idf["c"] == math.log(3) - math.log(1.5) == approx(math.log(2))


def test_worked_example_retrieval(impl):
    m = built(impl, EXAMPLE)
    # 1.818182 * 0.182322 is 0.331494: the figure 0.331490 is off in its fifth digit.
    assert m.get_scores([["a"], ["c"]]) == [[approx(0.312456), pytest.approx(0.331490, abs=5e-6)],
                                            [approx(0.635915), approx(0.761700)]]
    assert m.get_topk_docs([["a"]], [R0, R1], 2) == [[R1, R0]]
    assert m.get_topk_docs([["a"], ["c"]], [R0, R1], 1) == [[R1], [R1]]
    assert m.get_topk_docs([["c"], []], [R0, R1], 0) == [[], []]
    assert m.get_topk_docs([], [R0, R1], 2) == []
    # Records beyond doc_n are never returned.
    assert m.get_topk_docs([["zz"]], [R0, R1, {"title": "extra"}], n=2) == [[R0, R1]]
    for queries in ([["a"]], []):
        with pytest.raises(IndexError, match=f"^{MSG}$"):
            m.get_topk_docs(queries, [R0, R1], 3)
    with pytest.raises(IndexError, match=f"^{MSG}$"):
        m.get_topk_docs([["a"]], [R0, R1])  # n = 5 by default
    empty = impl.BM25F()
    assert empty.get_topk_docs([["a"], []], [], 0) == [[], []]
    with pytest.raises(IndexError, match=f"^{MSG}$"):
        empty.get_topk_docs([["a"]], [R0])


def test_worked_examples_match_reference():
    pair = built_pair(EXAMPLE)
    for n in range(4):
        for docs in ([R0, R1], [R0], [R0, R1, {}]):
            query_all(pair, [["a"], ["c", "b", "zz"], ["a", "a"], []], n, docs)


# -------------------------------------------------------------- edge cases
ONE_FIELD = [[["a"], ["b"]]]
# name: corpus, set_model parameters (None: defaults), fields expected afterwards
EDGE_CASES = {
    "one-field-defaults": (
        [[["a"], ["b", "a"]]], None,
        {"b": [0.75], "w": [3.0], "field_dl": [[1, 2]], "field_avgdl": [1.5],
         "total_df": {"a": 1.0, "b": 1.0}},
    ),
    "b-and-w-cut": (
        EXAMPLE, (1.5, [0.5, 0.25, 9.0], [2.0, 1.0, 7.0, 8.0]), {"b": [0.5, 0.25], "w": [2.0, 1.0]},
    ),
    "b-and-w-filled": (
        [[["a"]], [["b"]], [[]]], (1.5, [0.5], []),
        {"b": [0.5, 0.75, 0.75], "w": [1.0, 1.0, 1.0], "field_avgdl": [1.0, 1.0, 0.0]},
    ),
    "field-empty-everywhere-adds-nothing": (
        ONE_FIELD + [[[], []]], (1.5, [0.75, 1.0], [3.0, 2.0]),
        {"field_dl": [[1, 1], [0, 0]], "field_avgdl": [1.0, 0.0],
         "field_freq": [[{"a": 1}, {"b": 1}], [{}, {}]],
         "total_df": {"a": 1.0, "b": 1.0}, "tf": {"a": [sat(3.0), 0.0], "b": [0.0, sat(3.0)]}},
    ),
    "no-fields": (
        [], None,
        {"doc_n": 0, "b": [], "w": [], "field_dl": [], "field_avgdl": [], "field_freq": [],
         "total_df": {}, "tf": {}, "idf": {}},
    ),
    "fields-without-documents": (
        [[], []], None,
        {"doc_n": 0, "field_dl": [[], []], "field_avgdl": [NAN, NAN], "field_freq": [[], []],
         "total_df": {}, "tf": {}, "idf": {}},
    ),
    # Where a term is absent from every field the combined frequency is 0: 0 / 0 with k = 0.
    "k-0": (
        [[["a"], ["b"]], [["c"], []]], (0.0, [0.75, 0.75], [3.0, 1.0]),
        {"tf": {"a": [1.0, NAN], "b": [NAN, 1.0], "c": [1.0, NAN]}},
    ),
    # b = 1 and an empty field: that field's contribution is 0 / 0 for the document.
    "b-1-empty-field": (
        [[["a"], []]], (1.5, [1.0], [1.0]), {"tf": {"a": [0.625, NAN]}},
    ),
    # Absent is 0 * w / norm: -0.0 for a negative w, saturated to -0.0 with k = 1.5.
    "negative-w-absent-is-negative-zero": (
        ONE_FIELD, (1.5, [0.0], [-1.0]), {"tf": {"a": [sat(-1.0), -0.0], "b": [-0.0, sat(-1.0)]}},
    ),
    "infinite-w-absent-is-nan": (
        ONE_FIELD, (1.5, [0.0], [INF]), {"tf": {"a": [NAN, NAN], "b": [NAN, NAN]}},
    ),
    "term-in-every-field-and-document": (
        [[["a", "x"], ["a"]], [["a"], ["a", "y"]]], None,
        {"total_df": {"a": 2.0, "x": 1.0, "y": 1.0}},
    ),
    "total_df-counts-fields-not-documents": (
        [[["a"], ["a"], ["a"]], [["b"], [], ["a"]], [[], [], []]], None,
        {"total_df": {"a": 2.0, "b": 1.0}},
    ),
}


@pytest.mark.parametrize("corpus, params, expected", EDGE_CASES.values(), ids=EDGE_CASES)
def test_edge_cases(impl, corpus, params, expected):
    m = built(impl, corpus, *(params or ()))
    assert canon({name: getattr(m, name) for name in expected}) == canon(expected)
    assert (m.dl, m.df, m.freq, m.avgdl) == ([], {}, [], 0.0)
    assert m.tf.keys() == m.idf.keys() == m.total_df.keys()


@pytest.mark.parametrize("corpus, params", [c[:2] for c in EDGE_CASES.values()], ids=EDGE_CASES)
def test_edge_cases_match_reference(corpus, params):
    pair = built_pair(corpus, params)
    for n in range(pair.ref.doc_n + 2):
        query_all(pair, [["a"], ["b", "c", "x", "y"], ["zz"]], n)


def test_equal_idf_for_terms_in_every_field(impl):
    m = built(impl, [[["a", "x"], ["a", "y"], ["x"]], [["x"], ["a", "x"], ["x"]]])
    # a and x are in both fields (x in field 1 of every document), y in one.
    assert m.idf["a"] == m.idf["x"] == math.log(4) - math.log(2.5)
    assert m.idf["y"] == math.log(4) - math.log(1.5)


def test_fields_of_the_corpus_are_one_field_builds():
    """field_dl, field_avgdl and field_freq of each field are what Base's init builds."""
    lib_class("BM25F")
    corpus = [[["a", "b", "a"], [], ["c"]], [["x"], ["y", "y"], []], [[], [], []]]
    m = built(termsift, corpus)
    for f, field in enumerate(corpus):
        base = termsift.Base()
        base.init(field)
        assert (m.field_dl[f], m.field_freq[f]) == (base.dl, base.freq)
        assert canon(m.field_avgdl[f]) == canon(base.avgdl)


def test_the_callers_lists_are_not_changed(impl):
    b, w = [0.5, 0.25, 0.125], [2.0]
    m = built(impl, EXAMPLE, 1.5, b, w)
    assert (b, w) == ([0.5, 0.25, 0.125], [2.0])
    assert (m.b, m.w) == ([0.5, 0.25], [2.0, 1.0])
    # The defaults are not fitted in place either.
    m.set_model(ONE_FIELD)
    m.set_model(EXAMPLE)
    assert (m.b, m.w) == ([0.75, 0.75], [3.0, 1.0])


# ----------------------------------------------------- generated fielded corpora
@settings(SETTINGS, max_examples=examples(300))
@given(corpus=fielded_st(), params=bm25f_params_st, queries=queries_st, data=st.data())
def test_generated_builds_match_reference(corpus, params, queries, data):
    pair = built_pair(corpus, params)
    doc_n = pair.ref.doc_n
    n = data.draw(st.integers(0, doc_n + 1), label="n")
    docs = records(data.draw(st.integers(0, doc_n + 1), label="records"))
    query_all(pair, queries + [list(pair.ref.tf)], n, docs)


@settings(SETTINGS, max_examples=examples(200))
@given(corpus=fielded_st(), params=bm25f_params_st, queries=queries_st, data=st.data())
def test_counted_builds_match_reference(corpus, params, queries, data):
    """tf_mode="count": each field's p is the term's count there, through a build, the top-k and
    a second set_tf (which counts again, on top of the weights)."""
    pair = Pair("BM25F")
    pair.do("build", lambda mod, obj: build(mod, obj, "BM25F", corpus, params, tf_mode="count"))
    n = data.draw(st.integers(0, pair.ref.doc_n + 1), label="n")
    query_all(pair, queries + [list(pair.ref.tf)], n)
    field_n = len(pair.ref.field_df)
    pair.do("set_tf", lambda mod, obj: obj.set_tf(field_n, 1.2, [0.5] * field_n, [2.0] * field_n))
    query_all(pair, queries, n)


@settings(SETTINGS, max_examples=examples(200))
@given(corpus=fielded_st(), params=bm25f_params_st, data=st.data())
def test_repeated_set_tf_and_set_idf_match_reference(corpus, params, data):
    """set_tf adds to the saturated weights and saturates again; set_idf recomputes."""
    pair = built_pair(corpus, params)
    rounds = st.one_of(st.integers(1, 3), st.integers(30, 40))  # past any stacking depth
    for _ in range(data.draw(rounds, label="rounds")):
        stored = len(pair.ref.field_df)
        field_n = data.draw(st.integers(0, stored), label="field_n")
        k = data.draw(floats, label="k")
        b, w = (data.draw(st.lists(floats, min_size=field_n, max_size=field_n + 1), label=name)
                for name in "bw")
        pair.do(f"set_tf{field_n, k, b, w}", lambda mod, obj: obj.set_tf(field_n, k, b, w))
        pair.do("set_idf", lambda mod, obj: obj.set_idf())
    query_all(pair, [list(pair.ref.tf)], pair.ref.doc_n)


# Scoring works through the documents in blocks of 256; absent-term weights that are not 0
# (NaN with k = 0 or b = 1 and an empty field, -0.0 with a negative w) span the blocks.
@pytest.mark.parametrize("params", [None, (0.0, [0.75, 0.75], [3.0, 1.0]),
                                    (1.5, [1.0, 0.5], [-2.0, 1.0]), (1.2, [0.3], [2.0, NAN])])
def test_large_corpus_matches_reference(params):
    rng = random.Random(5)
    words = [f"w{i}" for i in range(30)]
    doc_n = 600
    titles = [rng.choices(words[:10], k=rng.randint(0, 3)) for _ in range(doc_n)]
    bodies = [rng.choices(words, weights=range(30, 0, -1), k=rng.randint(0, 10))
              for _ in range(doc_n)]
    titles[255], titles[256], bodies[511] = ["w29"], ["w29"], []
    pair = built_pair([titles, bodies], params)
    queries = [["w0", "w29"], ["w9", "w5", "w9"], ["w20"]]
    pair.do("get_scores", lambda mod, obj: obj.get_scores(queries))
    pair.do("get_topk_docs", lambda mod, obj: obj.get_topk_docs(queries, records(doc_n), 20))


# ------------------------------------------------------------------ set_tf
def test_many_set_tf_calls_match_reference():
    """Each call adds to the weights the last one left: seventy calls, with tables written
    and doc_n lowered and raised between them, over more than one scoring block."""
    rng = random.Random(3)
    words = [f"w{i}" for i in range(12)]
    doc_n = 300
    corpus = [[rng.choices(words, k=rng.randint(0, 3)) for _ in range(doc_n)] for _ in range(2)]
    corpus[1][:40] = [[]] * 40
    pair = built_pair(corpus + [[["w0"]] * doc_n], (1.2, [0.5, 1.0], [2.0, 0.5, 1.0]))
    queries = [["w0", "w1"], ["w11"], words]
    for i in range(70):
        args = (rng.randint(0, 3), rng.choice([0.5, 1.2, 3.0]), [rng.random() for _ in range(3)],
                [rng.uniform(-0.5, 3.0) for _ in range(3)])
        pair.do(f"set_tf {i}", lambda mod, obj: obj.set_tf(*args))
        if i % 10 == 3:
            pair.write("tf", {**pair.lib.tf, "ghost": [float(i)] * doc_n})
            pair.do("get_scores", lambda mod, obj: obj.get_scores(queries))
        if i % 10 == 6:
            pair.write("doc_n", doc_n - 7 if pair.ref.doc_n == doc_n else doc_n)
    pair.do("set_tf with NaN", lambda mod, obj: obj.set_tf(2, NAN, [0.5, 0.5], [1.0, 1.0]))
    pair.do("get_scores", lambda mod, obj: obj.get_scores(queries))


def test_second_set_tf_compounds_and_saturates_every_entry():
    pair = built_pair(EXAMPLE)
    fresh = pair.lib.tf
    pair.write("tf", {**fresh, "ghost": [1.0, 2.0, 7.0]})
    pair.do("set_tf", lambda mod, obj: obj.set_tf(2, *DEFAULTS))
    tf = pair.lib.tf
    # a in document 1: 4.0 from field 0, 0.0 from field 1, added to the saturated weight.
    assert tf["a"][1] == sat(0.0 + (4.0 + sat(4.0)))
    assert all(tf[t][d] > fresh[t][d] for t in fresh for d in range(2))
    # An entry no field holds is saturated too, up to doc_n only.
    assert tf["ghost"] == [sat(1.0), sat(2.0), 7.0]
    assert (pair.lib.k, pair.lib.b, pair.lib.w) == DEFAULTS
    pair.do("set_tf again", lambda mod, obj: obj.set_tf(2, *DEFAULTS))
    pair.do("set_idf", lambda mod, obj: obj.set_idf())
    query_all(pair, [["a", "ghost"], ["b"]], 2)


SET_TF_CASES = {
    "first-field-only": (1, 2.0, [0.5], [1.0]),
    "no-field-saturates-only": (0, 1.5, [], []),
    "longer-b-and-w": (2, 0.5, [0.1, 0.2, 0.3], [1.0, 2.0, 3.0]),
    "k-0": (2, 0.0, [0.75, 0.75], [3.0, 1.0]),
    "k-minus-1": (2, -1.0, [0.75, 0.75], [3.0, 1.0]),
    "b-1": (2, 1.5, [1.0, 1.0], [1.0, 1.0]),
    "nan-and-inf": (2, 1.5, [NAN, 0.5], [1.0, INF]),
}


@pytest.mark.parametrize("args", SET_TF_CASES.values(), ids=SET_TF_CASES)
def test_set_tf_from_its_arguments(args):
    """set_tf works from its arguments, never from the stored k, b and w."""
    corpus = EXAMPLE + [[["a"], []]]
    pair = built_pair(corpus, (3.0, [0.2, 0.4, 1.0], [1.0, 0.5, 2.0]))
    pair.do("set_tf", lambda mod, obj: obj.set_tf(*args))
    assert (pair.lib.k, pair.lib.b, pair.lib.w) == (3.0, [0.2, 0.4, 1.0], [1.0, 0.5, 2.0])
    pair.do("set_tf again", lambda mod, obj: obj.set_tf(*args))
    query_all(pair, [["a"], ["b", "c"]], 2)


def test_set_tf_from_empty_tf_rebuilds_the_fresh_weights():
    pair = built_pair(EXAMPLE, (1.2, [0.3, 0.9], [2.0, 0.5]))
    tf = canon(pair.lib.tf)
    pair.write("tf", {})
    pair.do("set_tf", lambda mod, obj: obj.set_tf(2, 1.2, [0.3, 0.9], [2.0, 0.5]))
    assert canon(pair.lib.tf) == tf


def test_set_idf_recomputes_from_total_df_and_doc_n():
    pair = built_pair(EXAMPLE)
    pair.write("idf", {**pair.ref.idf, "stale": 9.0})
    pair.write("total_df", {"a": 0.0, "new": 5.0, "neg": -0.5, "nan": NAN})
    pair.do("set_idf", lambda mod, obj: obj.set_idf())
    idf = pair.lib.idf
    # Not cleared first: stale and b keep their values.
    assert (idf["stale"], idf["b"]) == (9.0, math.log(3) - math.log(2.5))
    assert idf["a"] == math.log(3) - math.log(0.5) and idf["neg"] == INF
    for doc_n in (5, 2**63, 2**64 - 1):  # N + 1 is formed as an unsigned machine word
        pair.write("doc_n", doc_n)
        pair.do("set_idf", lambda mod, obj: obj.set_idf())
    assert pair.lib.idf["new"] == -INF  # ln 0 - ln 5.5


# name: property, value written after the default build
WRITES = {
    "k": ("k", 4.0),
    "b": ("b", [1.0, 0.0, 0.5]),
    "w": ("w", [-1.0]),
    "field_dl": ("field_dl", [[4, 0], [1, 2**32 - 1]]),
    "field_avgdl": ("field_avgdl", [-0.0, 3.0]),
    "field_freq-zero-count-marks-presence": ("field_freq", [[{"c": 0}, {}], [{"a": 2}, {"b": 1, "x": 1}]]),
    "total_df": ("total_df", {"a": 5.0, "x": 1.0}),
    "doc_n-lowered": ("doc_n", 1),
}


@pytest.mark.parametrize("name, value", WRITES.values(), ids=WRITES)
def test_property_writes_recompute_nothing_and_feed_set_tf(name, value):
    pair = built_pair(EXAMPLE)
    queries = [["a"], ["b", "c", "x"]]
    tf, idf, scores = pair.lib.tf, pair.lib.idf, pair.lib.get_scores(queries)
    pair.write(name, value)
    assert canon(getattr(pair.lib, name)) == canon(value)
    assert (pair.lib.tf, pair.lib.idf) == (tf, idf)
    if name != "doc_n":
        assert canon(pair.lib.get_scores(queries)) == canon(scores)
    pair.do("set_tf", lambda mod, obj: obj.set_tf(2, *DEFAULTS))
    pair.do("set_idf", lambda mod, obj: obj.set_idf())
    query_all(pair, queries, 1)


def test_property_reads_are_copies_and_writes_replace():
    m = lib_class("BM25F")()
    m.set_model(EXAMPLE)
    m.field_freq[0][0]["a"] = 9
    m.field_dl[0][0] = 9
    m.b.append(2.0)
    m.total_df["a"] = 9.0
    assert (m.field_freq[0][0], m.field_dl[0], m.b, m.total_df["a"]) == ({"a": 1, "b": 1}, [2, 1],
                                                                          [0.75, 0.75], 2.0)
    m.total_df = {"z": 1.0}
    m.field_freq = [[{"q": 3}]]
    assert (m.total_df, m.field_freq) == ({"z": 1.0}, [[{"q": 3}]])


def test_tables_survive_the_vocabulary_dropping_unused_terms():
    """Terms only the field statistics hold (field_freq, the field vocabularies, total_df)
    stay through many writes of new keys elsewhere; set_tf then reads them as before."""
    pair = built_pair(EXAMPLE + [[["only here"], []]])
    pair.write("field_freq", [*pair.ref.field_freq[:2], [{"only here": 1, "freq only": 2}, {}]])
    pair.write("total_df", {**pair.ref.total_df, "ghost": 3.0})
    before = read_state(pair.lib, "BM25F")
    for round_ in range(8):
        pair.lib.df = {f"junk {round_} {i}": 1.0 for i in range(5000)}
        pair.lib.idf = {f"idf junk {round_} {i}": 1.0 for i in range(2000)}
        pair.lib.total_df = {f"total junk {round_} {i}": 1.0 for i in range(2000)}
        pair.lib.total_df = pair.ref.total_df
    pair.lib.df, pair.lib.idf = pair.ref.df, pair.ref.idf
    assert read_state(pair.lib, "BM25F") == before
    pair.do("set_tf", lambda mod, obj: obj.set_tf(3, 1.5, [0.75, 0.75, 0.5], [3.0, 1.0, 2.0]))
    pair.do("set_idf", lambda mod, obj: obj.set_idf())
    query_all(pair, [["only here", "a"], ["ghost", "freq only"]], 2)


# ---------------------------------------------------------- corpus shapes
def test_a_corpus_without_fields_keeps_doc_n():
    pair = built_pair(EXAMPLE, (2.0, [0.5], [1.0]))
    pair.do("set_model([])", lambda mod, obj: obj.set_model([], 3.0, [0.1, 0.2], [4.0]))
    m = pair.lib
    assert (m.doc_n, m.k, m.b, m.w) == (2, 3.0, [], [])
    assert (m.field_dl, m.field_avgdl, m.field_freq, m.total_df, m.tf, m.idf) == ([], [], [], {}, {}, {})
    assert m.get_scores([["a"]]) == [[0.0, 0.0]]
    query_all(pair, [["a"], []], 2)
    # Base's statistics are emptied too, also when init filled them; doc_n is init's.
    pair.do("init", lambda mod, obj: obj.init([["x", "y"], ["y"], []]))
    pair.do("set_model([])", lambda mod, obj: obj.set_model([]))
    assert (m.doc_n, m.dl, m.df, m.freq, m.avgdl) == (3, [], {}, [], 0.0)


# A build over no fields keeps no b or w, yet the fields of a first add_documents are weighed with
# what it was given (set_model's defaults included), unless a write replaced that since.
GROWN_FROM_NO_FIELDS = {
    "given": ((2.0, [0.5, 0.3], [3.0, 1.0]), None, EXAMPLE),
    "defaults": ((), None, EXAMPLE),
    "fewer-than-the-fields": ((1.2, [0.1], [4.0]), None, EXAMPLE + [[["a"], []]]),
    "more-than-the-fields": ((1.2, [0.1, 0.2, 0.9], [4.0, 0.5, 7.0]), None, EXAMPLE),
    "w-written": ((2.0, [0.5, 0.3], [3.0, 1.0]), ("w", [2.0]), EXAMPLE),
    "b-written-empty": ((2.0, [0.5, 0.3], [3.0, 1.0]), ("b", []), EXAMPLE),
}


@pytest.mark.parametrize("params, write, corpus", GROWN_FROM_NO_FIELDS.values(), ids=GROWN_FROM_NO_FIELDS)
def test_a_model_built_over_no_fields_grows_with_its_builds_parameters(params, write, corpus):
    pair = Pair("BM25F")
    m = pair.lib
    m.set_model([], *params)
    assert (m.b, m.w) == ([], [])
    wanted = dict(zip(("k", "b", "w"), params, strict=False))  # () keeps the defaults
    if write:
        setattr(m, *write)
        wanted[write[0]] = write[1]
    m.add_documents(corpus)
    pair.ref.set_model(corpus, **wanted)
    assert_same_state(m, pair.ref, "BM25F")
    query_all(pair, [["a"], ["c", "b"], ["a", "c"], []], 2)


def test_fields_without_documents():
    pair = built_pair(EXAMPLE)
    pair.do("set_model", lambda mod, obj: obj.set_model([[], [], []]))
    m = pair.lib
    assert (m.doc_n, m.field_dl, m.field_freq, m.tf) == (0, [[], [], []], [[], [], []], {})
    assert all(map(math.isnan, m.field_avgdl)) and len(m.field_avgdl) == 3
    query_all(pair, [["a"]], 0)
    pair.do("set_tf", lambda mod, obj: obj.set_tf(3, 1.5, [1.0] * 3, [1.0] * 3))


# ------------------------------------------------------- the chosen behaviours
UNEQUAL = {
    "second-field-longer": [[["a"]], [["b"], ["c"]]],
    "last-field-shorter": [[["a"], ["b"]], [["c"], []], [["d"]]],
    "one-field-without-documents": [[], [["a"]]],
    "last-field-without-documents": [[["a"]], []],
}


@pytest.mark.parametrize("corpus", UNEQUAL.values(), ids=UNEQUAL)
@pytest.mark.parametrize("before", [None, EXAMPLE], ids=["new", "built"])
def test_fields_of_unequal_length_are_refused_before_any_change(before, corpus):
    pair = Pair("BM25F")
    if before is not None:
        pair.do("build", lambda mod, obj: obj.set_model(before, 2.0, [0.1], [0.2]))
    state = read_state(pair.lib, "BM25F")
    assert pair.do("set_model", lambda mod, obj: obj.set_model(corpus)) == ("raised", "ValueError")
    assert read_state(pair.lib, "BM25F") == state


SECOND_BUILDS = {
    "same": (EXAMPLE, EXAMPLE),
    "fewer-fields": ([[["x"], ["y"], []], [["x", "z"], [], ["a"]], [[], [], ["b"]]], EXAMPLE),
    "more-fields": (ONE_FIELD, [[["a"], ["c"], ["a", "b"]], [["b"], [], []], [["c"], ["c"], []]]),
    "fewer-documents": ([[["a"], ["b"], ["c"]], [["d"], [], []]], ONE_FIELD),
    "to-no-documents": (EXAMPLE, [[], []]),
}


@pytest.mark.parametrize("first, second", SECOND_BUILDS.values(), ids=SECOND_BUILDS)
def test_second_set_model_equals_a_fresh_build(first, second):
    cls = lib_class("BM25F")
    m = cls()
    m.set_model(first, 3.0, [0.2, 0.4, 1.0], [1.0, 0.5, 2.0])
    # Leftovers a second build must not see: written tables and Base's own statistics.
    m.tf = {**m.tf, "ghost": [1.0] * m.doc_n}
    m.idf = {**m.idf, "ghost": 2.0}
    m.total_df = {**m.total_df, "ghost": 1.0}
    m.init([["p", "q"], ["q"]])
    m.set_model(second)
    fresh = cls()
    fresh.set_model(second)
    assert read_state(m, "BM25F") == read_state(fresh, "BM25F")
    pair = built_pair(first)
    pair.do("second build", lambda mod, obj: obj.set_model(second))


SET_TF_REFUSALS = {
    "field_n-above-stored-fields": (lambda m: None, (3, 1.5, [0.75] * 3, [1.0] * 3)),
    "b-shorter-than-field_n": (lambda m: None, (2, 1.5, [0.75], [1.0, 1.0])),
    "w-shorter-than-field_n": (lambda m: None, (2, 1.5, [0.75, 0.75], [])),
    "field_freq-fewer-documents": (
        lambda m: setattr(m, "field_freq", [m.field_freq[0], m.field_freq[1][:1]]), None),
    "field_dl-fewer-documents": (
        lambda m: setattr(m, "field_dl", [m.field_dl[0][:1], m.field_dl[1]]), None),
    "doc_n-raised": (lambda m: setattr(m, "doc_n", 3), None),
    "field_freq-fewer-fields": (lambda m: setattr(m, "field_freq", m.field_freq[:1]), None),
    "field_dl-fewer-fields": (lambda m: setattr(m, "field_dl", m.field_dl[:1]), None),
    "field_avgdl-fewer-fields": (lambda m: setattr(m, "field_avgdl", [1.5]), None),
    # A weight vector is read up to doc_n: a short one is refused like a short field.
    "tf-vector-shorter-than-doc_n": (lambda m: setattr(m, "tf", {**m.tf, "b": [1.0]}), None),
}


@pytest.mark.parametrize("change, args", SET_TF_REFUSALS.values(), ids=SET_TF_REFUSALS)
def test_set_tf_refuses_what_it_cannot_read_before_any_change(change, args):
    args = args or (2, *DEFAULTS)
    pair = built_pair(EXAMPLE)
    for obj in (pair.lib, pair.ref):
        change(obj)
    state = read_state(pair.lib, "BM25F")
    assert read_state(pair.ref, "BM25F") == state
    assert pair.do("set_tf", lambda mod, obj: obj.set_tf(*args)) == ("raised", "ValueError")
    assert read_state(pair.lib, "BM25F") == state


def test_records_for_every_selected_index_or_index_error():
    pair = built_pair(EXAMPLE)
    idf = pair.lib.idf
    # Ties (a query sharing no term) come by ascending index: record 0 is enough for n = 1.
    assert pair.lib.get_topk_docs([["zz"]], [R0], 1) == [[R0]]
    for queries in ([["a"]], [["zz"], ["a"]]):  # document 1 ranks first for [a]
        assert pair.do("short docs", lambda mod, obj: obj.get_topk_docs(queries, [R0], 1)) == (
            "raised", "IndexError")
    assert pair.do("no docs", lambda mod, obj: obj.get_topk_docs([["zz"]], [], 1)) == (
        "raised", "IndexError")
    # n is checked first, with its own message.
    with pytest.raises(IndexError, match=f"^{MSG}$"):
        pair.lib.get_topk_docs([["a"]], [R0], 3)
    assert pair.lib.idf == idf


def test_ties_by_ascending_index_and_nan_last(impl):
    # k = 0: a document without the term weighs 0 / 0.
    corpus = [[["b"], ["a"], ["c"], ["a"]], [["x"], [], ["x"], ["x"]]]
    docs = [{"id": str(i)} for i in range(4)]
    m = built(impl, corpus, 0.0)
    got = m.get_topk_docs([["a"], ["x"], ["zz"]], docs, 4)
    assert got == [[docs[1], docs[3], docs[0], docs[2]], [docs[0], docs[2], docs[3], docs[1]], docs]


# ------------------------------------------------------------ Python surface
SIGNATURES = {
    "set_tf": ("(self: termsift.BM25F, field_n: int, k: float, b: collections.abc.Sequence[float],"
               " w: collections.abc.Sequence[float])"
               " -> None", "Set term frequency values"),
    "set_idf": ("(self: termsift.BM25F) -> None", "Calculate the IDF values"),
    "set_model": (
        "(self: termsift.BM25F, corpus: " + FIELDED_TYPE + ", k: float = 1.5,"
        " b: collections.abc.Sequence[float] = [0.75, 0.75], w: collections.abc.Sequence[float] = [3.0, 1.0],"
        " *, show_progress: bool = False,"
        " tf_mode: " + TF_MODE_TYPE + " = 'presence') -> None",
        "Set a BM25F model",
    ),
    "save_model": ("(self: termsift.BM25F, filepath: " + PATH + ") -> None", "Save a BM25F model"),
    "load_model": ("(self: termsift.BM25F, filepath: " + PATH + ") -> None", "Load a BM25F model"),
    "add_documents": ("(self: termsift.BM25F, corpus: " + FIELDED_TYPE + ") -> None", "Add documents to the model"),
    "remove_documents": (
        "(self: termsift.BM25F, indices: collections.abc.Sequence[typing.SupportsIndex]) -> None",
        "Remove documents from the model; later documents move down",
    ),
    "shard_statistics": ("(self: termsift.BM25F) -> dict[str, object]",
                         "What this model's documents add to the statistics of a corpus they are a shard of"),
    "weigh_shard": ("(self: termsift.BM25F, statistics: dict[str, object]) -> None",
                    "Weigh this model's documents as a shard of the corpus that the statistics describe"),
    "get_topk_docs": (
        "(self: termsift.BM25F, queries: " + CORPUS_TYPE + ", docs: collections.abc.Iterable[dict[K, V]], n: int = 5,"
        " *, allow: " + ALLOW_TYPE + " = None, show_progress: bool = False)"
        " -> list[list[dict[K, V]]]",
        "Get top-k documents",
    ),
}
PROPERTIES = {"k": 0.0, "b": [], "w": [], "field_avgdl": [], "field_dl": [], "total_df": {},
              "field_freq": []}


def test_class_surface():
    m = check_class_surface("BM25F", SIGNATURES, PROPERTIES)
    assert read_state(m, "BM25F") == read_state(reference.BM25F(), "BM25F")
    with pytest.raises(AttributeError):
        m.field_df  # kept, but not a property


def test_keyword_arguments_and_accepted_conversions():
    pair = Pair("BM25F")
    pair.do("set_model", lambda mod, obj: obj.set_model(EXAMPLE, w=[1.0], b=[0.5]))
    assert (pair.lib.k, pair.lib.b, pair.lib.w) == (1.5, [0.5, 0.75], [1.0, 1.0])
    pair.do("set_model tuples", lambda mod, obj: obj.set_model(
        tuple(tuple(tuple(doc) for doc in field) for field in EXAMPLE), 2, (0.5, 1), (2, 1.0)))
    assert (pair.lib.k, pair.lib.b, pair.lib.w) == (2.0, [0.5, 1.0], [2.0, 1.0])
    pair.do("set_tf", lambda mod, obj: obj.set_tf(w=[1.0, 2.0], b=[0.5, 0.5], k=1.0, field_n=2))
    pair.do("get_topk_docs", lambda mod, obj: obj.get_topk_docs(n=1, docs=[R0, R1], queries=[["c"]]))


def test_returned_records_are_new_dicts():
    m = lib_class("BM25F")()
    m.set_model(EXAMPLE)
    docs = [dict(R0), dict(R1)]
    got = m.get_topk_docs([["a"], ["c"]], docs, 2)
    assert got == [[R1, R0], [R1, R0]]
    assert all(type(r) is dict for q in got for r in q)
    assert got[0][0] is not docs[1] and got[0][0] is not got[1][0]
    got[0][0]["title"] = "changed"
    assert docs == [R0, R1] and got[1][0] == R1


def test_hidden_base_operations():
    pair = built_pair(EXAMPLE, (1.2, [0.6, 0.3], [2.0, 1.0]))
    state = read_state(pair.lib, "BM25F")
    pair.do("Base.set_tf", lambda mod, obj: mod.Base.set_tf(obj, 2.0, 0.5))
    pair.do("Base.set_model", lambda mod, obj: mod.Base.set_model(obj, [["z"]], 2.0, 0.5))
    for call in (lambda mod, obj: obj.set_tf(1.0, 0.5),
                 lambda mod, obj: obj.set_model([["a"], ["b"]], 1.0, 0.5),
                 lambda mod, obj: obj.set_model(EXAMPLE, 1.0, 0.5),
                 lambda mod, obj: obj.get_topk_docs([["a"]], ["text 0", "text 1"], 1)):
        assert pair.do("Base's argument list", call) == ("raised", "TypeError")
    assert read_state(pair.lib, "BM25F") == state
    # Base's own methods, called through Base, work on Base's containers.
    pair.do("Base.get_topk_docs", lambda mod, obj: mod.Base.get_topk_docs(obj, [["a"]], ["t0", "t1"], 1))
    pair.do("Base.set_idf", lambda mod, obj: mod.Base.set_idf(obj))
    assert read_state(pair.lib, "BM25F") == state
    pair.do("init", lambda mod, obj: obj.init([["a", "q"], ["q"], []]))
    pair.do("Base.set_idf", lambda mod, obj: mod.Base.set_idf(obj))
    pair.do("set_idf", lambda mod, obj: obj.set_idf())


TYPE_ERRORS = {
    "record-not-a-dict": lambda m: m.get_topk_docs([["a"]], [R0, [("title", "x")]], 1),
    "n-negative": lambda m: m.get_topk_docs([["a"]], [R0, R1], -1),
    "queries-flat": lambda m: m.get_topk_docs(["a"], [R0, R1], 1),
    "corpus-unfielded": lambda m: m.set_model([["a", "b"], ["c"]]),
    "corpus-str-field": lambda m: m.set_model([["a"], "b"]),
    "corpus-int-token": lambda m: m.set_model([[["a"]], [[1]]]),
    "b-float": lambda m: m.set_model(EXAMPLE, 1.5, 0.75),
    "w-with-str": lambda m: m.set_model(EXAMPLE, 1.5, [0.75], ["x"]),
    "b-str": lambda m: m.set_tf(2, 1.5, "ab", [1.0, 1.0]),
    "k-str": lambda m: m.set_tf(2, "k", [0.75, 0.75], [1.0, 1.0]),
    "field_n-negative": lambda m: m.set_tf(-1, 1.5, [], []),
    "field_n-float": lambda m: m.set_tf(2.0, 1.5, [0.75, 0.75], [1.0, 1.0]),
    "write-field_dl-negative": lambda m: setattr(m, "field_dl", [[1, -2], [3, 2]]),
    "write-field_dl-flat": lambda m: setattr(m, "field_dl", [1, 2]),
    "write-field_freq-float-count": lambda m: setattr(m, "field_freq", [[{"a": 1.5}]]),
    "write-total_df-str": lambda m: setattr(m, "total_df", {"a": "x"}),
    "write-field_avgdl-str": lambda m: setattr(m, "field_avgdl", ["x"]),
    "write-b-float": lambda m: setattr(m, "b", 0.75),
    "write-k-str": lambda m: setattr(m, "k", "1.5"),
}


@pytest.mark.parametrize("call", TYPE_ERRORS.values(), ids=TYPE_ERRORS)
def test_type_errors_leave_the_model_unchanged(call):
    m = lib_class("BM25F")()
    m.set_model(EXAMPLE)
    state = read_state(m, "BM25F")
    with pytest.raises(TypeError):
        call(m)
    assert read_state(m, "BM25F") == state


