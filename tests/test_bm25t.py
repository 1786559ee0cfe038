"""BM25T: a saturation parameter per term, found by a damped Newton search and kept in
optk_set, and BM25 weights computed with it.

The extension is compared bit for bit with reference.BM25T (every field, optk_set included,
and every result); the figures of the worked examples are checked on both.  Everything that
needs the extension skips while the module has no BM25T.
"""

import math
import random

import pytest
from conftest import (
    CORPUS_TYPE,
    PATH,
    SETTINGS,
    TF_MODE_TYPE,
    Pair,
    approx,
    both_implementations,
    built_model_pair,
    canon,
    check_class_surface,
    docs_st,
    examples,
    floats,
    iterations,
    lib_class,
    queries_st,
    read_state,
)
from hypothesis import given, settings
from hypothesis import strategies as st

termsift = pytest.importorskip("termsift")

INF, NAN = math.inf, math.nan
UINT32_MAX = 2**32 - 1
DEFAULTS = (1.5, 0.75, 0.05, 100)
PQRS = [["p", "q"], ["p", "p", "r", "s"]]
XYZ = [["x", "y"], ["x", "z"]]


impl = both_implementations("BM25T")


def built_pair(corpus, params=None):
    return built_model_pair("BM25T", corpus, params)


def query_all(pair, queries, n):
    texts = [f"text {i}" for i in range(pair.ref.doc_n)]
    pair.do("get_scores", lambda mod, obj: obj.get_scores(queries))
    pair.do("get_topk", lambda mod, obj: obj.get_topk(queries, n))
    pair.do("get_topk_docs", lambda mod, obj: obj.get_topk_docs(queries, texts, n))


# ------------------------------------------------------------ worked examples
def test_worked_example_lengths_differ(impl):
    m = impl.BM25T()
    m.set_model(PQRS)
    assert (m.doc_n, m.dl, m.avgdl) == (2, [2, 4], 3.0)
    assert m.df == {"p": 2.0, "q": 1.0, "r": 1.0, "s": 1.0}
    assert (m.k, m.b, m.eps, m.max_iter) == DEFAULTS
    optk, tf = m.optk_set, m.tf
    assert optk.keys() == tf.keys() == m.df.keys()
    # p: c = 4/3 and 0.8; one full step from 1.5, then k <= 1 ends the search.
    assert optk["p"] == approx(0.595405)
    assert tf["p"] == [approx(1.102901), approx(0.914662)]
    # q: its target lies above g(1.5), so the first iteration keeps the start exactly.
    assert optk["q"] == 1.5
    assert tf["q"] == [2.5 / 2.125, 0.0]
    for word in "rs":
        assert optk[word] == approx(0.918814)
        assert tf[word] == [0.0, approx(0.893087)]
    # The same searches called directly, one iteration at a time.
    sum_log_c_p = math.log(4 / 3) + math.log(0.8)
    assert sum_log_c_p == approx(0.0645385)
    assert m.compute_optimal_k("p", 1.5, sum_log_c_p, 0.05, 1) == approx(0.595405)
    assert m.compute_optimal_k("q", 1.5, math.log(4 / 3), 0.05, 100) == 1.5
    assert m.compute_optimal_k("r", 1.5, math.log(0.8), 0.05, 1) == approx(0.918814)


def test_worked_example_equal_lengths(impl):
    m = impl.BM25T()
    m.set_model(XYZ)
    assert m.optk_set["x"] == approx(0.552737)
    assert m.optk_set["y"] == m.optk_set["z"] == approx(1.099800)
    # f = 1 and a normalisation of 1 weigh (optk + 1) / (1 + optk) = 1 exactly.
    assert m.tf == {"x": [1.0, 1.0], "y": [1.0, 0.0], "z": [0.0, 1.0]}
    # y: two full steps (1.5 -> 1.213868 -> 1.099800), then f' < eps.
    path = [m.compute_optimal_k("y", 1.5, 0.0, 0.05, i) for i in range(5)]
    assert path == [1.5, approx(1.213868), approx(1.099800), approx(1.099800), approx(1.099800)]
    assert path[2] == path[3] == path[4] == m.optk_set["y"]
    assert m.compute_optimal_k("x", 1.5, 0.0, 0.05, 1) == approx(0.552737)


@pytest.mark.parametrize("corpus", [PQRS, XYZ, [], [[], []]], ids=["pqrs", "xyz", "empty", "empty-documents"])
def test_worked_examples_match_reference(corpus):
    pair = built_pair(corpus)
    if not corpus or not any(corpus):
        assert pair.lib.optk_set == {} and pair.lib.tf == {}
    query_all(pair, [["p", "x"], ["q", "r", "s", "zz"], ["y", "y"], []], len(corpus))


# --------------------------------------------- parameters on generated corpora
def with_empty_document(corpus):
    return corpus + [[]] if any(corpus) else [["a", "b"], []]


def with_common_term(corpus):
    return [doc + ["every"] for doc in corpus] or [["every"]]


# name: (set_model parameters, None for the defaults; corpus change)
PARAM_CASES = {
    "defaults": (None, None),
    "max_iter-0": ((1.5, 0.75, 0.05, 0), None),
    "max_iter-1": ((1.5, 0.75, 0.05, 1), None),
    "max_iter-largest": ((1.5, 0.75, 0.05, UINT32_MAX), None),
    "k-below-1": ((0.8, 0.75, 0.05, 100), None),
    "k-1": ((1.0, 0.75, 0.05, 100), None),
    "k-0": ((0.0, 0.75, 0.05, 100), None),
    "k-negative": ((-1.5, 0.75, 0.05, 100), None),
    "k-large": ((50.0, 0.6, 0.05, 100), None),
    "k-nan": ((NAN, 0.75, 0.05, 100), None),
    "k-inf": ((INF, 0.75, 0.05, 100), None),
    "k-minus-inf": ((-INF, 0.75, 0.05, 100), None),
    "k-inf-eps-0": ((INF, 0.75, 0.0, 100), None),
    "eps-0": ((1.5, 0.75, 0.0, 100), None),
    "eps-0-many-iterations": ((1.5, 0.75, 0.0, 100_000), None),
    "eps-0-k-3": ((3.0, 0.75, 0.0, 300), None),
    "eps-negative": ((1.5, 0.75, -0.05, 100), None),
    "eps-nan": ((2.0, 0.75, NAN, 300), None),
    "eps-tiny": ((3.0, 0.5, 1e-12, 2000), None),
    "eps-large": ((1.5, 0.75, 10.0, 100), None),
    "b-0": ((1.5, 0.0, 0.05, 100), None),
    "b-1-empty-document": ((1.5, 1.0, 0.05, 100), with_empty_document),
    "b-above-1": ((1.5, 1.7, 0.05, 100), with_empty_document),
    "b-negative": ((1.5, -0.5, 0.05, 100), None),
    "term-in-every-document": (None, with_common_term),
}


@pytest.mark.parametrize("case", PARAM_CASES)
@SETTINGS
@given(corpus=docs_st, queries=queries_st, data=st.data())
def test_parameters_match_reference(case, corpus, queries, data):
    params, change = PARAM_CASES[case]
    if change:
        corpus = change(corpus)
    pair = built_pair(corpus, params)
    n = data.draw(st.integers(0, len(corpus)), label="n")
    query_all(pair, queries + [["every"]], n)


@pytest.mark.parametrize("params", [(1.5, 0.75, 0.05, 0), (0.7, 0.3, 0.05, 100),
                                    (1.0, 0.75, 0.05, 100), (-2.0, 1.0, 1e-9, 100)])
@settings(SETTINGS, max_examples=examples(25))
@given(corpus=docs_st)
def test_searches_that_keep_k_give_bm25_weights(params, corpus):
    """max_iter = 0, or k <= 1 with eps > 0: every term keeps k and weighs as BM25."""
    k, b = params[:2]
    m, bm25 = lib_class("BM25T")(), termsift.BM25()
    m.set_model(corpus, *params)
    bm25.set_model(corpus, k, b)
    assert canon(m.optk_set) == canon(dict.fromkeys(m.df, k))
    assert canon(m.tf) == canon(bm25.tf)


@pytest.mark.parametrize("params", [None, (2.0, 1.0, 0.01, 1000)])
def test_large_corpus_matches_reference(params):
    rng = random.Random(11)
    words = [f"w{i}" for i in range(40)]
    corpus = [rng.choices(words, weights=range(40, 0, -1), k=rng.randint(0, 12)) for _ in range(700)]
    corpus[255], corpus[256], corpus[511] = ["w39"], ["w39"], []
    pair = built_pair(corpus, params)
    pair.do("get_scores", lambda mod, obj: obj.get_scores([["w0", "w39"], ["w17", "w5", "w17"]]))


# ------------------------------------------------------------------ set_tf
def test_set_tf_recomputes_with_its_arguments_and_keeps_the_parameters():
    pair = built_pair(PQRS)
    optk, tf = pair.lib.optk_set, pair.lib.tf
    pair.do("set_tf", lambda mod, obj: obj.set_tf(2.0, 0.5, 0.01, 10))
    assert canon(pair.lib.optk_set) != canon(optk) and canon(pair.lib.tf) != canon(tf)
    assert (pair.lib.k, pair.lib.b, pair.lib.eps, pair.lib.max_iter) == DEFAULTS
    # Written parameters are not read either: set_tf works from its arguments.
    pair.write("k", 9.0)
    pair.write("max_iter", 0)
    pair.do("set_tf", lambda mod, obj: obj.set_tf(*DEFAULTS))
    assert canon(pair.lib.optk_set) == canon(optk) and canon(pair.lib.tf) == canon(tf)


def test_keyword_arguments_and_defaults():
    pair = Pair("BM25T")
    pair.do("set_model", lambda mod, obj: obj.set_model(PQRS, eps=0.01, max_iter=3))
    assert (pair.lib.k, pair.lib.b, pair.lib.eps, pair.lib.max_iter) == (1.5, 0.75, 0.01, 3)
    pair.do("set_tf", lambda mod, obj: obj.set_tf(max_iter=2, eps=0.0, b=0.5, k=3.0))
    pair.do("compute_optimal_k", lambda mod, obj: obj.compute_optimal_k(
        max_iter=5, eps=0.01, sum_log_c=0.25, k=2.5, word="p"))


# ------------------------------------------------------- compute_optimal_k
# word, k, sum_log_c, eps, max_iter, expected result ("nan" for NaN), whether df gains word
SEARCH_CASES = {
    "unknown-word-is-added-and-keeps-k": ("new", 1.5, 0.0, 0.05, 10, 1.5, True),
    "unknown-word-one-iteration": ("new", 2.0, 3.0, 0.05, 1, 2.0, True),
    "unknown-word-sum-minus-1-is-nan": ("new", 1.5, -1.0, 0.05, 10, "nan", True),
    "unknown-word-sum-minus-1-one-iteration": ("new", 1.5, -1.0, 0.05, 1, "nan", True),
    "unknown-word-sum-below-minus-1-is-nan": ("new", 1.5, -3.0, 0.05, 10, "nan", True),
    "unknown-word-k-1": ("new", 1.0, 0.0, 0.05, 10, 1.0, False),
    "unknown-word-k-below-1": ("new", 0.5, -1.0, 0.05, 10, 0.5, False),
    "unknown-word-k-negative": ("new", -2.0, 0.0, 0.05, 10, -2.0, False),
    "unknown-word-k-nan": ("new", NAN, 0.0, 0.05, 10, "nan", False),
    "unknown-word-max_iter-0": ("new", 1.5, -1.0, -1.0, 0, 1.5, False),
    "unknown-word-eps-above-derivative": ("new", 1.5, 0.0, 1.0, 10, 1.5, False),
    "known-word": ("p", 1.5, 0.0645385, 0.05, 100, 0.595405, False),
    "known-word-largest-max_iter": ("y", 1.5, 0.0, 0.05, UINT32_MAX, 1.099800, False),
    "known-word-eps-0-is-not-finite": ("x", 1.5, 0.0, 0.0, 100, "nan", False),
    "known-word-negative-target": ("p", 1.5, -5.0, 0.05, 100, None, False),
    "known-word-far-start": ("y", 40.0, 2.0, 1e-9, 300, None, False),
    # eps = 0: the search settles on g(k) = 1.25, where the ever smaller damped steps keep it.
    "known-word-eps-0-settles": ("y", 3.0, 0.25, 0.0, 100, 1.590761, False),
    # 2 (g - T) overflows before the product with g' is formed: f' = inf, f / f' NaN.
    "known-word-target-near-minus-max": ("y", 1.5, -1.5e308, 0.05, 100, "nan", False),
    # Just above 1, g' rounds above 1/2, so a step can be shorter than eps while f' is not
    # below it: the search ends on the new estimate.
    "known-word-step-below-eps": ("y", 1.0 + 11 * 2.0**-52, -0.5, 0.5, 10, 0.527344, False),
}


@pytest.mark.parametrize("case", SEARCH_CASES)
def test_compute_optimal_k(case):
    word, k, sum_log_c, eps, max_iter, expected, adds = SEARCH_CASES[case]
    pair = built_pair(PQRS + XYZ)
    df = pair.lib.df
    outcome = pair.do("compute_optimal_k", lambda mod, obj: obj.compute_optimal_k(
        word, k, sum_log_c, eps, max_iter))
    result = pair.lib.compute_optimal_k(word, k, sum_log_c, eps, max_iter)
    assert outcome == ("returned", canon(result))
    if expected == "nan":
        assert math.isnan(result)
    elif expected is not None:
        assert result == approx(expected)
    assert pair.lib.df == ({**df, word: 0.0} if adds else df)
    # A term the search added is vocabulary from then on.
    pair.do("set_idf", lambda mod, obj: obj.set_idf())
    pair.do("set_tf", lambda mod, obj: obj.set_tf(*DEFAULTS))
    assert pair.lib.optk_set.keys() == pair.lib.tf.keys() == pair.lib.df.keys()


@settings(SETTINGS, max_examples=examples(1000))
@given(word=st.sampled_from(["p", "q", "x", "y", "new", ""]), k=floats, sum_log_c=floats,
       eps=floats, max_iter=iterations, df=st.sampled_from([None, 0.0, -0.0, -1.0, 0.5, INF, NAN]))
def test_compute_optimal_k_matches_reference(word, k, sum_log_c, eps, max_iter, df):
    pair = built_pair(PQRS + XYZ)
    if df is not None:
        pair.write("df", {**pair.ref.df, word: df})
    pair.do("compute_optimal_k", lambda mod, obj: obj.compute_optimal_k(
        word, k, sum_log_c, eps, max_iter))


# ------------------------------------------------------------- the boundary
BAD_MAX_ITER = {"negative": -1, "too-large": 2**32, "float": 2.0}
CALLS = {
    "set_model": lambda m, v: m.set_model([["z"]], 2.0, 0.5, 0.01, v),
    "set_model-keyword": lambda m, v: m.set_model([["z"]], max_iter=v),
    "set_tf": lambda m, v: m.set_tf(2.0, 0.5, 0.01, v),
    "compute_optimal_k": lambda m, v: m.compute_optimal_k("new", 1.5, 0.0, 0.05, v),
}


@pytest.mark.parametrize("value", BAD_MAX_ITER.values(), ids=BAD_MAX_ITER)
@pytest.mark.parametrize("call", CALLS)
def test_max_iter_out_of_range_is_refused(call, value):
    pair = built_pair(PQRS, (1.2, 0.6, 0.02, 7))
    before = read_state(pair.lib, "BM25T")
    assert pair.do(call, lambda mod, obj: CALLS[call](obj, value)) == ("raised", "TypeError")
    assert read_state(pair.lib, "BM25T") == before


@pytest.mark.parametrize("value", BAD_MAX_ITER.values(), ids=BAD_MAX_ITER)
def test_max_iter_property_refuses_out_of_range(value):
    m = lib_class("BM25T")()
    m.set_model(PQRS, 1.2, 0.6, 0.02, 7)
    with pytest.raises(TypeError):
        m.max_iter = value
    assert m.max_iter == 7


def test_largest_max_iter_is_accepted():
    pair = built_pair(PQRS, (1.5, 0.75, 0.05, UINT32_MAX))
    assert pair.lib.max_iter == UINT32_MAX
    pair.do("set_tf", lambda mod, obj: obj.set_tf(2.0, 0.5, 0.01, UINT32_MAX))
    pair.do("compute_optimal_k", lambda mod, obj: obj.compute_optimal_k("p", 1.5, 0.0, 0.05, UINT32_MAX))
    pair.write("max_iter", 0)
    pair.write("max_iter", UINT32_MAX)
    assert type(pair.lib.max_iter) is int


@pytest.mark.parametrize("eps", [0.0, -1.0, math.nan], ids=["zero", "negative", "nan"])
def test_a_search_that_stops_changing_ends_before_the_largest_max_iter(eps):
    """With no stopping test that can fire, the search settles (or turns NaN and halves alpha
    to zero) long before 2**32 - 1 iterations; the result is the one of running them all."""
    pair = built_pair(PQRS + [["q", "t"], []], (1.5, 0.75, eps, UINT32_MAX))
    pair.do("set_tf", lambda mod, obj: obj.set_tf(3.0, 1.0, eps, UINT32_MAX))
    pair.do("compute_optimal_k", lambda mod, obj: obj.compute_optimal_k("new", 0.5, -0.5, eps, UINT32_MAX))


def test_hidden_base_operations_change_nothing():
    pair = built_pair(PQRS, (1.2, 0.6, 0.02, 7))
    before = read_state(pair.lib, "BM25T")
    pair.do("Base.set_tf", lambda mod, obj: mod.Base.set_tf(obj, 2.0, 0.5))
    pair.do("Base.set_model", lambda mod, obj: mod.Base.set_model(obj, [["z"]], 2.0, 0.5))
    assert pair.do("set_tf(k, b)", lambda mod, obj: obj.set_tf(1.0, 0.5)) == ("raised", "TypeError")
    assert read_state(pair.lib, "BM25T") == before
    # set_model(corpus, k, b) is a call of the class's own set_model with its defaults.
    pair.do("set_model(corpus, k, b)", lambda mod, obj: obj.set_model(XYZ, 1.0, 0.5))
    assert (pair.lib.eps, pair.lib.max_iter) == (0.05, 100)


# ------------------------------------------------------------ Python surface
SIGNATURES = {
    "set_tf": ("(self: termsift.BM25T, k: float, b: float, eps: float, max_iter: int) -> None",
               "Set term frequency values"),
    "compute_optimal_k": (
        "(self: termsift.BM25T, word: str, k: float, sum_log_c: float, eps: float, max_iter: int)"
        " -> float",
        "Compute the optimal k",
    ),
    "set_model": (
        "(self: termsift.BM25T, corpus: " + CORPUS_TYPE + ", k: float = 1.5, b: float = 0.75,"
        " eps: float = 0.05, max_iter: int = 100, *, show_progress: bool = False,"
        " tf_mode: " + TF_MODE_TYPE + " = 'presence') -> None",
        "Set a BM25T model",
    ),
    "save_model": ("(self: termsift.BM25T, filepath: " + PATH + ") -> None", "Save a BM25T model"),
    "load_model": ("(self: termsift.BM25T, filepath: " + PATH + ") -> None", "Load a BM25T model"),
    "add_documents": ("(self: termsift.BM25T, corpus: " + CORPUS_TYPE + ") -> None", "Add documents to the model"),
    "remove_documents": (
        "(self: termsift.BM25T, indices: collections.abc.Sequence[typing.SupportsIndex]) -> None",
        "Remove documents from the model; later documents move down",
    ),
    "shard_statistics": ("(self: termsift.BM25T) -> dict[str, object]",
                         "What this model's documents add to the statistics of a corpus they are a shard of"),
    "fold_sum_log_c": (
        "(self: termsift.BM25T, statistics: dict[str, object], sums: dict[str, float]) -> dict[str, float]",
        "Carry each term's sum of ln c on over this shard's documents",
    ),
    "weigh_shard": (
        "(self: termsift.BM25T, statistics: dict[str, object], sum_log_c: dict[str, float]) -> None",
        "Weigh this model's documents as a shard of the corpus that the statistics describe",
    ),
}
PROPERTIES = {"k": 0.0, "b": 0.0, "eps": 0.0, "max_iter": 0, "optk_set": {}}


def test_class_surface():
    check_class_surface("BM25T", SIGNATURES, PROPERTIES)


def test_property_writes_replace_and_recompute_nothing():
    m = lib_class("BM25T")()
    m.set_model(PQRS)
    tf, optk = m.tf, m.optk_set
    m.optk_set["p"] = 9.0  # a copy
    assert m.optk_set == optk
    m.k, m.b, m.eps, m.max_iter = 3.0, 0.1, 1.0, 5
    m.optk_set = {"ghost": 2.0}
    assert (m.k, m.b, m.eps, m.max_iter, m.optk_set) == (3.0, 0.1, 1.0, 5, {"ghost": 2.0})
    assert m.tf == tf
    for bad in ({"p": "x"}, {1: 1.0}, [("p", 1.0)]):
        with pytest.raises(TypeError):
            m.optk_set = bad
    assert m.optk_set == {"ghost": 2.0}


# ------------------------------------------------- optk_set across vocabularies
def test_a_build_empties_optk_set_and_set_tf_adds_to_it():
    """A build (set_model, or init alone) starts from an empty optk_set; set_tf keeps entries."""
    pair = built_pair(PQRS, (1.5, 0.75, 0.05, 100))
    pair.write("optk_set", {**pair.lib.optk_set, "ghost": 7.0, "y": -3.0})
    pair.do("rebuild", lambda mod, obj: obj.set_model([["z", "x", "y"], ["q"], ["y", "y"], ["p", "w"]],
                                                       2.0, 0.5, 0.01, 50))
    m = pair.lib
    assert m.optk_set.keys() == m.tf.keys() == m.df.keys() == {"p", "q", "w", "x", "y", "z"}
    assert m.optk_set["y"] != -3.0
    query_all(pair, [["p", "q", "y"], ["r"]], 4)
    pair.do("rebuild on no terms", lambda mod, obj: obj.set_model([[], []]))
    assert m.optk_set == {}
    pair.write("optk_set", {"ghost": 7.0})
    pair.do("init", lambda mod, obj: obj.init([["r", "new"]]))
    assert m.optk_set == {}
    pair.write("optk_set", {"ghost": 7.0})
    pair.do("set_tf", lambda mod, obj: obj.set_tf(*DEFAULTS))
    assert m.optk_set.keys() == {"ghost", "r", "new"}


def test_optk_set_survives_the_vocabulary_dropping_unused_terms():
    pair = built_pair(PQRS)
    pair.write("optk_set", {**pair.ref.optk_set, "ghost": 7.0})
    df, idf, optk = dict(pair.ref.df), dict(pair.ref.idf), canon(pair.lib.optk_set)
    for round_ in range(8):  # many terms that no table keeps for long
        pair.lib.df = {f"junk {round_} {i}": 1.0 for i in range(5000)}
        pair.lib.idf = {f"idf junk {round_} {i}": 1.0 for i in range(2000)}
        assert canon(pair.lib.optk_set) == optk
    pair.lib.df = df
    pair.write("idf", idf)
    pair.do("set_tf", lambda mod, obj: obj.set_tf(2.0, 0.5, 0.01, 10))
    query_all(pair, [["p", "q", "ghost"]], 2)
