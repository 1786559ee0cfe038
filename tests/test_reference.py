"""The extension against the dense pure-Python reference, bit for bit.

Generated corpora use a small vocabulary (so terms repeat), empty documents,
repeated tokens and an empty corpus; parameters include k = 0, k = -1,
negative k, b = 0, b = 1, b > 1 and delta = 0.  Results and every readable
field are compared exactly: -0.0 differs from 0.0, NaN equals NaN.
"""

import pickle
import random

import pytest
from conftest import (
    CLASS_ORDER,
    COUNTED,
    INF,
    NAN,
    OWN_TABLES,
    PARAMS,
    SET_TF_ARGS,
    SETTINGS,
    VOCAB,
    Pair,
    build,
    canon,
    column,
    docs_st,
    examples,
    floats,
    lib_class,
    param_st,
    params_st,
    queries_st,
    read_state,
    safe_doc_n,
    uint32,
)
from hypothesis import given, settings
from hypothesis import strategies as st

termsift = pytest.importorskip("termsift")

# ------------------------------------------------------------ build + query
PARAM_TABLE = [
    ("Base", None), ("TFIDF", None),
    ("BM25", None), ("BM25", (0.0, 0.75)), ("BM25", (1.5, 0.0)), ("BM25", (1.5, 1.0)),
    ("BM25", (1.2, 1.7)), ("BM25", (-1.5, 0.75)), ("BM25", (-1.0, 0.5)),
    ("BM11", None), ("BM11", (0.0,)), ("BM11", (-1.0,)), ("BM11", (-0.4,)),
    ("BM15", None), ("BM15", (0.0,)), ("BM15", (-1.0,)),
    ("BM25L", None), ("BM25L", (1.5, 0.75, 0.0)), ("BM25L", (1.5, 1.0, 1.0)),
    ("BM25L", (-1.0, 0.75, 1.0)), ("BM25L", (0.0, 1.3, 0.0)), ("BM25L", (2.0, 0.5, -2.0)),
    ("BM25Plus", None), ("BM25Plus", (1.5, 0.75, 0.0)), ("BM25Plus", (1.5, 1.0, 1.0)),
    ("BM25Plus", (0.0, 0.75, 1.0)), ("BM25Plus", (-1.0, 1.2, 0.5)),
]


@pytest.mark.parametrize("model, params", PARAM_TABLE,
                         ids=[f"{m}-{p}" for m, p in PARAM_TABLE])
@SETTINGS
@given(corpus=docs_st, queries=queries_st, data=st.data())
def test_build_and_query_match_reference(model, params, corpus, queries, data):
    pair = Pair(model)
    pair.do("build", lambda mod, obj: build(mod, obj, model, corpus, params))
    n = data.draw(st.integers(0, len(corpus) + 1), label="n")
    texts = [f"text {i}" for i in range(data.draw(st.integers(0, len(corpus) + 1)))]
    pair.do("get_scores", lambda mod, obj: obj.get_scores(queries))
    pair.do("get_topk", lambda mod, obj: obj.get_topk(queries, n))
    pair.do("get_topk_docs", lambda mod, obj: obj.get_topk_docs(queries, texts, n))


COUNTED_TABLE = [(m, p) for m, p in PARAM_TABLE if m in COUNTED] + [
    ("BM25T", None), ("BM25T", (1.2, 0.5, 0.01, 20)), ("BM25T", (0.8, 1.0, 0.05, 100)),
]


@pytest.mark.parametrize("model, params", COUNTED_TABLE, ids=[f"{m}-{p}" for m, p in COUNTED_TABLE])
@SETTINGS
@given(corpus=docs_st, queries=queries_st, data=st.data())
def test_counted_models_match_reference(model, params, corpus, queries, data):
    """tf_mode="count": f is the number of occurrences in every weight, through a build, the
    pruned and exhaustive top-k, and a set_tf with other parameters."""
    pair = Pair(model)
    pair.do("build", lambda mod, obj: build(mod, obj, model, corpus, params, tf_mode="count"))
    n = data.draw(st.integers(0, len(corpus) + 1), label="n")
    pair.do("get_scores", lambda mod, obj: obj.get_scores(queries))
    pair.do("get_topk", lambda mod, obj: obj.get_topk(queries, n))
    if model != "TFIDF":
        args = data.draw(st.tuples(*[param_st(name) for name in PARAMS[model]]), label="set_tf")
        pair.do("set_tf", lambda mod, obj: obj.set_tf(*args))
        pair.do("get_topk again", lambda mod, obj: obj.get_topk(queries, n))


def test_tf_mode_is_checked_before_anything_changes():
    m = termsift.BM25()
    m.set_model([["a", "a"]], tf_mode="count")
    refused = (("counts", ValueError), ("", ValueError), (b"count", TypeError), (1, TypeError), (None, TypeError))
    for bad, error in refused:
        with pytest.raises(error):
            m.set_model([["b"]], tf_mode=bad)
        assert m.tf_mode == "count" and m.df == {"a": 1.0}
    with pytest.raises(AttributeError):
        m.tf_mode = "presence"
    m.set_model([["a", "a"]])
    assert m.tf_mode == "presence" and m.tf["a"] == [1.0]
    # A build that fails after the mode was taken leaves the model's as it was.
    fielded = termsift.BM25F()
    fielded.set_model([[["a", "a"]], [["b"]]], tf_mode="count")
    before = read_state(fielded, "BM25F")
    with pytest.raises(ValueError):
        fielded.set_model([[["a"]], [["b"], ["c"]]], tf_mode="presence")  # fields of unequal length
    assert read_state(fielded, "BM25F") == before and fielded.tf_mode == "count"


def test_a_written_count_of_zero_weighs_as_an_absent_term_and_survives_files():
    """Counts come from freq, which a caller may write (0 included): such a model saves, pickles
    and loads, as the reference weighs it."""
    pair = Pair("BM25T")
    pair.do("build", lambda mod, obj: obj.set_model([["a", "b"], ["a", "a"]], tf_mode="count"))
    pair.write("freq", [{"a": 0, "b": 1}, {"a": 2}])
    pair.do("set_tf", lambda mod, obj: obj.set_tf(1.5, 0.75, 0.05, 100))
    copy = pickle.loads(pickle.dumps(pair.lib))
    assert read_state(copy, "BM25T") == read_state(pair.lib, "BM25T")


@SETTINGS
@given(data=st.data(), doc_n=st.integers(0, 80))
def test_topk_selection_matches_reference(data, doc_n):
    """Many ties, NaN and infinite scores over up to 80 documents."""
    few = st.sampled_from([0.0, -0.0, 1.0, 2.0, -1.0, INF, -INF, NAN])
    pair = Pair("Base")
    pair.do("init", lambda mod, obj: obj.init([[]] * doc_n))
    pair.write("tf", {t: data.draw(st.lists(few, min_size=doc_n, max_size=doc_n))
                      for t in ("a", "b", "c")})
    pair.write("idf", {"a": 1.0, "b": 0.5, "c": data.draw(few)})
    queries = data.draw(queries_st)
    n = data.draw(st.integers(0, doc_n))
    pair.do("get_topk", lambda mod, obj: obj.get_topk(queries, n))


# ------------------------------------------------------- operation sequences
def random_step(data, pair):
    model, ref = pair.model, pair.ref
    n = ref.doc_n
    kind = data.draw(st.sampled_from(
        ["set_model", "init", "set_idf", "Base.set_idf", "set_tf", "Base.set_tf",
         "Base.set_model", "write doc_n", "write avgdl", "write dl", "write freq",
         "write df", "write idf", "write tf", "write param", "get_scores", "get_topk",
         "get_topk_docs"]), label="step")
    if kind == "set_model":
        corpus = data.draw(docs_st)
        if model == "Base":
            args = data.draw(st.tuples(floats, floats))
        else:
            args = data.draw(params_st(model))
        pair.do(kind, lambda mod, obj: obj.set_model(corpus, *args))
    elif kind == "init":
        corpus = data.draw(docs_st)
        pair.do(kind, lambda mod, obj: obj.init(corpus))
    elif kind == "set_idf":
        pair.do(kind, lambda mod, obj: obj.set_idf())
    elif kind == "Base.set_idf":
        pair.do(kind, lambda mod, obj: mod.Base.set_idf(obj))
    elif kind == "set_tf":
        args = data.draw(st.tuples(floats, floats) if model == "Base" else params_st(model))
        pair.do(kind, lambda mod, obj: obj.set_tf(*args))
    elif kind == "Base.set_tf":
        k, b = data.draw(st.tuples(floats, floats))
        pair.do(kind, lambda mod, obj: mod.Base.set_tf(obj, k, b))
    elif kind == "Base.set_model":
        corpus, k, b = data.draw(st.tuples(docs_st, floats, floats))
        pair.do(kind, lambda mod, obj: mod.Base.set_model(obj, corpus, k, b))
    elif kind == "write doc_n":
        pair.write("doc_n", data.draw(st.integers(0, safe_doc_n(ref))))
    elif kind == "write avgdl":
        pair.write("avgdl", data.draw(floats))
    elif kind == "write dl":
        pair.write("dl", data.draw(st.lists(uint32, min_size=n, max_size=n + 1)))
    elif kind == "write freq":
        doc = st.dictionaries(st.sampled_from(VOCAB + ["x"]), uint32, max_size=3)
        pair.write("freq", data.draw(st.lists(doc, min_size=n, max_size=n + 1)))
    elif kind == "write df":
        value = st.one_of(st.sampled_from([1.0, 2.0, 3.0]), floats)
        pair.write("df", data.draw(st.dictionaries(st.sampled_from(VOCAB + ["x"]), value)))
    elif kind == "write idf":
        pair.write("idf", data.draw(st.dictionaries(st.sampled_from(VOCAB + ["x"]), floats)))
    elif kind == "write tf":
        keys = data.draw(st.lists(st.sampled_from(VOCAB + ["x"]), unique=True, max_size=4))
        pair.write("tf", {key: data.draw(st.integers(n, n + 2).flatmap(column))
                          for key in keys})
    elif kind == "write param":
        if PARAMS[model]:
            name = data.draw(st.sampled_from(PARAMS[model]))
            pair.write(name, data.draw(param_st(name)))
    else:
        queries = data.draw(queries_st)
        k = data.draw(st.integers(0, n + 1), label="n")
        texts = [f"text {i}" for i in range(data.draw(st.integers(0, n + 1)))]
        calls = {
            "get_scores": lambda mod, obj: obj.get_scores(queries),
            "get_topk": lambda mod, obj: obj.get_topk(queries, k),
            "get_topk_docs": lambda mod, obj: obj.get_topk_docs(queries, texts, k),
        }
        pair.do(kind, calls[kind])


@pytest.mark.parametrize("model", list(PARAMS))
@settings(SETTINGS, max_examples=examples(150))
@given(corpus=docs_st, data=st.data())
def test_operation_sequences_match_reference(model, corpus, data):
    """Builds, re-weights, property writes and queries in any order."""
    pair = Pair(model)
    params = data.draw(params_st(model), label="params")
    pair.do("build", lambda mod, obj: build(mod, obj, model, corpus, params))
    for _ in range(data.draw(st.integers(1, 8), label="steps")):
        random_step(data, pair)
        # Every written weight is scored exactly as it reads back.
        queries = [[t] for t in pair.ref.tf] + [list(pair.ref.tf) * 2]
        pair.do("score every term", lambda mod, obj, q=queries: obj.get_scores(q))


# ------------------------------------------------ writes recompute nothing
STAT_WRITES = {"dl": lambda n: [0] * n, "avgdl": lambda n: 0.0,
               "freq": lambda n: [{}] * n, "df": lambda n: {}}
WEIGHTED = [("TFIDF", ()), ("BM25", (1.5, 1.0)), ("BM11", (1.5,)), ("BM15", (0.0,)),
            ("BM25L", (1.5, 1.0, 1.0)), ("BM25Plus", (1.5, 1.0, 1.0)),
            ("BM25T", (1.5, 1.0, 0.05, 100))]


@pytest.mark.parametrize("name", STAT_WRITES)
@pytest.mark.parametrize("model, params", WEIGHTED, ids=[m for m, _ in WEIGHTED])
def test_statistic_writes_keep_weights_and_scores(model, params, name):
    corpus = [["a", "b"], ["b", "b", "c"], [], ["a"]]
    queries = [["a"], ["b", "c", "zz"], ["a", "a"]]
    obj = lib_class(model)()
    obj.set_model(corpus, *params)
    tf, scores = canon(obj.tf), canon(obj.get_scores(queries))
    setattr(obj, name, STAT_WRITES[name](len(corpus)))
    assert canon(obj.tf) == tf
    assert canon(obj.get_scores(queries)) == scores


# --------------------------------------- written statistics feed re-weighting
REWEIGHT_WRITES = {
    "freq-zero-count-marks-presence": ("freq", lambda n: [{"a": 0, "c": 1}] + [{}] * (n - 1)),
    "dl-max-uint32": ("dl", lambda n: [2**32 - 1] + [1] * (n - 1)),
    "avgdl-negative-zero": ("avgdl", lambda n: -0.0),
    "df-new-zero-and-negative": ("df", lambda n: {"a": -1.0, "x": 0.5, "c": -0.5, "b": 0.0}),
    "doc_n-lowered": ("doc_n", lambda n: n - 1),
}


@pytest.mark.parametrize("write", REWEIGHT_WRITES)
@pytest.mark.parametrize("model, params", WEIGHTED, ids=[m for m, _ in WEIGHTED])
def test_written_statistics_feed_reweighting(model, params, write):
    name, value = REWEIGHT_WRITES[write]
    pair = Pair(model)
    corpus = [["a", "b"], ["b", "b", "c"], [], ["a"]]
    pair.do("build", lambda mod, obj: obj.set_model(corpus, *params))
    pair.write(name, value(len(corpus)))
    pair.do("set_idf", lambda mod, obj: obj.set_idf())
    pair.do("set_tf", lambda mod, obj: obj.set_tf(*params))
    pair.do("get_topk", lambda mod, obj: obj.get_topk([["a"], ["b", "c", "x"]], 2))


@pytest.mark.parametrize("doc_n", [2**64 - 1, 2**53 + 1, 2**63])
@pytest.mark.parametrize("model", ["Base", "TFIDF"])
def test_idf_of_large_document_counts(model, doc_n):
    """The count is an unsigned machine word: N + 1 wraps to 0 at the top."""
    pair = Pair(model)
    pair.do("init", lambda mod, obj: obj.init([["a"], ["a", "b"]]))
    pair.write("doc_n", doc_n)
    pair.do("set_idf", lambda mod, obj: obj.set_idf())


# ------------------------------------------------ short containers refused
SHORTEN = {
    "freq": lambda obj: setattr(obj, "freq", obj.freq[:-1]),
    "dl": lambda obj: setattr(obj, "dl", obj.dl[:-1]),
    "doc_n": lambda obj: setattr(obj, "doc_n", obj.doc_n + 1),
    "tf": lambda obj: setattr(obj, "tf", {**obj.tf, "b": obj.tf["b"][:-1]}),
}
SHORT_CASES = [(m, s, "set_tf") for m in PARAMS if m != "Base"
               for s in ("freq", "dl", "doc_n") if (m, s) != ("BM15", "dl")]  # BM15 does not read dl
SHORT_CASES += [(m, s, "query") for m in PARAMS for s in ("tf", "doc_n")]


@pytest.mark.parametrize("model, shortened, call", SHORT_CASES,
                         ids=["-".join(c) for c in SHORT_CASES])
def test_short_containers_are_refused_before_any_change(model, shortened, call):
    obj = lib_class(model)()
    corpus = [["a", "b"], ["b", "c"], ["a"]]
    obj.init(corpus)
    obj.set_idf()
    obj.tf = {"a": [1.0, 0.0, 2.0], "b": [0.5, 0.5, 0.0], "no idf": [1.0, 1.0, 1.0]}
    if call == "set_tf":
        obj.set_tf(*SET_TF_ARGS[model])
    SHORTEN[shortened](obj)
    before = read_state(obj, model)
    if call == "set_tf":
        attempts = [lambda: obj.set_tf(*SET_TF_ARGS[model])]
    else:
        queries = [["no idf"], ["b"]]
        attempts = [lambda: obj.get_scores(queries), lambda: obj.get_topk(queries, 1),
                    lambda: obj.get_topk_docs(queries, ["x", "y", "z", "w"], 1)]
    for attempt in attempts:
        with pytest.raises(ValueError):
            attempt()
        assert read_state(obj, model) == before


# Scoring works through the documents in blocks; a corpus of several blocks, with terms from
# rare to common, checks the block edges.
@pytest.mark.parametrize("model, params, idf", [
    ("BM25L", None, None), ("BM25Plus", (1.2, 0.5, 0.25), None), ("BM25", None, INF), ("BM11", None, NAN),
    ("TFIDF", None, None),
])
def test_large_corpora_match_reference(model, params, idf):
    rng = random.Random(7)
    words = [f"w{i}" for i in range(40)]
    corpus = [rng.choices(words, weights=range(40, 0, -1), k=rng.randint(0, 12)) for _ in range(1100)]
    corpus[255], corpus[256], corpus[511] = ["w39"], ["w39"], []
    pair = Pair(model)
    pair.do("build", lambda mod, obj: build(mod, obj, model, corpus, params))
    if idf is not None:
        pair.write("idf", {**pair.lib.idf, "w0": idf, "w39": idf})
    queries = [["w0", "w39"], ["w39", "w5", "w0", "w39"], ["w17"]]
    pair.do("get_scores", lambda mod, obj: obj.get_scores(queries))


# A second build describes the second corpus alone: no entry of any table survives the first.
@pytest.mark.parametrize("model", CLASS_ORDER)
@pytest.mark.parametrize("how", ["set_model", "init"])
def test_a_second_build_keeps_nothing_of_the_first_corpus(model, how):
    first, second = [["a", "b"], ["c"], []], [["x"], ["y", "x"]]
    if model == "BM25F":
        first, second = [first, [["d"], [], ["e"]]], [second, [[], ["z"]]]
    m, fresh = lib_class(model)(), lib_class(model)()
    m.set_model(first) if model != "Base" else m.init(first)
    if how == "init":
        corpus = second[0] if model == "BM25F" else second
        m.init(corpus)
        fresh.init(corpus)
    else:
        m.set_model(second) if model != "Base" else m.init(second)
        fresh.set_model(second) if model != "Base" else fresh.init(second)
    state = read_state(m, model)
    if how == "init":
        # init keeps the parameters; on BM25F it rebuilds Base's index only, the fields'
        # statistics being set_model's.
        kept = PARAMS.get(model, ()) + (OWN_TABLES[model] if model == "BM25F" else ())
        state = {name: value for name, value in state.items() if name not in kept}
    assert state == {name: value for name, value in read_state(fresh, model).items() if name in state}
