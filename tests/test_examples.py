"""Worked examples of the index, scoring, top-k and the single-field models.

Every example runs against the extension module and against the pure-Python
reference in reference.py, so the reference used by test_reference.py is
checked on the same known values.
"""

import copy
import math
import os
import sys

import pytest

try:
    from . import reference
except ImportError:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import reference

from conftest import PARAMS, PRESENCE

NAN = math.nan
MSG = "Parameter 'n' exceeds the document length."
PQRS = [["p", "q"], ["p", "p", "r", "s"]]
AB = [["a", "b", "a"], ["b"]]


@pytest.fixture(params=["termsift", "reference"])
def impl(request):
    if request.param == "reference":
        return reference
    return pytest.importorskip("termsift")


def same(x, y):
    """Bit-exact equality of floats (NaN equals NaN, -0.0 differs from 0.0)."""
    if isinstance(x, float) and isinstance(y, float):
        if math.isnan(x) or math.isnan(y):
            return math.isnan(x) and math.isnan(y)
        return x == y and math.copysign(1.0, x) == math.copysign(1.0, y)
    if isinstance(x, (list, tuple)) and isinstance(y, (list, tuple)):
        return type(x) is type(y) and len(x) == len(y) and all(map(same, x, y))
    if isinstance(x, dict) and isinstance(y, dict):
        return x.keys() == y.keys() and all(same(x[k], y[k]) for k in x)
    return type(x) is type(y) and x == y


def state(obj):
    """A copy of every readable field (the reference hands out live objects)."""
    names = ["doc_n", "avgdl", "dl", "df", "idf", "tf", "freq", "k", "b", "delta"]
    return copy.deepcopy({n: getattr(obj, n) for n in names if hasattr(obj, n)})


def built(impl, cls, corpus, *params):
    obj = getattr(impl, cls)()
    obj.set_model(corpus, *params)
    return obj


# ---------------------------------------------------------------- the index
INDEX_CASES = {
    "repeated-and-shared-terms": (
        AB,
        {"doc_n": 2, "dl": [3, 1], "freq": [{"a": 2, "b": 1}, {"b": 1}],
         "df": {"a": 1.0, "b": 2.0}, "avgdl": 2.0},
    ),
    "one-token-many-times": (
        [["x"] * 5, ["y"]],
        {"doc_n": 2, "dl": [5, 1], "freq": [{"x": 5}, {"y": 1}],
         "df": {"x": 1.0, "y": 1.0}, "avgdl": 3.0},
    ),
    "empty-document-counts-in-n": (
        [["a"], []],
        {"doc_n": 2, "dl": [1, 0], "freq": [{"a": 1}, {}], "df": {"a": 1.0}, "avgdl": 0.5},
    ),
    "all-documents-empty": (
        [[], []],
        {"doc_n": 2, "dl": [0, 0], "freq": [{}, {}], "df": {}, "avgdl": 0.0},
    ),
    "empty-corpus": ([], {"doc_n": 0, "dl": [], "freq": [], "df": {}, "avgdl": NAN}),
    "case-space-and-empty-token-are-distinct": (
        [["A", "a", "a ", ""]],
        {"doc_n": 1, "dl": [4], "freq": [{"A": 1, "a": 1, "a ": 1, "": 1}],
         "df": {"A": 1.0, "a": 1.0, "a ": 1.0, "": 1.0}, "avgdl": 4.0},
    ),
}


@pytest.mark.parametrize("corpus, expected", INDEX_CASES.values(), ids=INDEX_CASES)
def test_init_statistics(impl, corpus, expected):
    obj = impl.Base()
    obj.init(corpus)
    got = {name: getattr(obj, name) for name in expected}
    assert same(got, expected)
    assert obj.idf == {} and obj.tf == {}


IDF_CASES = {
    "two-documents": (AB, {"a": math.log(3) - math.log(1.5), "b": math.log(3) - math.log(2.5)}),
    "one-document": ([["u", "v"]], {"u": math.log(2) - math.log(1.5),
                                    "v": math.log(2) - math.log(1.5)}),
}


@pytest.mark.parametrize("corpus, expected", IDF_CASES.values(), ids=IDF_CASES)
def test_default_idf(impl, corpus, expected):
    obj = impl.Base()
    obj.init(corpus)
    obj.set_idf()
    assert same(obj.idf, expected)


def test_default_idf_closed_forms(impl):
    obj = impl.Base()
    obj.init(AB)
    obj.set_idf()
    assert obj.idf["a"] == pytest.approx(math.log(2))
    assert obj.idf["b"] == pytest.approx(math.log(1.2))
    obj.init([["u"]])
    obj.set_idf()
    assert obj.idf["u"] == pytest.approx(math.log(4 / 3))


def test_idf_on_empty_df_keeps_written_entries(impl):
    obj = impl.Base()
    obj.init([])
    obj.idf = {"z": 1.0}
    obj.set_idf()
    assert same(obj.idf, {"z": 1.0})


def test_base_model_operations_do_nothing(impl, tmp_path):
    obj = impl.Base()
    obj.init(AB)
    obj.set_idf()
    obj.tf = {"a": [1.0, 0.0]}
    before = state(obj)
    path = tmp_path / "model.pkl"
    obj.set_model([["x"]], 1.5, 0.75)
    obj.set_tf(1.5, 0.75)
    obj.save_model(str(path))
    obj.load_model(str(path))
    assert same(state(obj), before)
    assert not path.exists()


# ---------------------------------------------------------------- scoring
def test_scoring_examples(impl):
    obj = built(impl, "BM25", AB)
    one, two, unknown, empty = obj.get_scores([["a"], ["a", "a"], ["z"], []])
    assert one[0] > 0.0 and same(two, [2 * one[0], 2 * one[1]])
    assert same(unknown, [0.0, 0.0]) and same(empty, [0.0, 0.0])
    assert obj.get_scores([]) == []
    assert same(obj.get_topk([], n=2), ([], []))


TOPK_CASES = {
    # corpus, queries, n, expected indices
    "n-equals-doc-n-sorts-all": (AB, [["a"], ["b"]], 2, [[0, 1], [1, 0]]),
    "n-zero": (AB, [["a"], []], 0, [[], []]),
    "n-zero-empty-index": ([], [["a"]], 0, [[]]),
    "cut-after-best": ([["a"], ["b"], ["a", "a", "c"]], [["a"]], 1, [[0]]),
    "ties-by-ascending-index": ([["c"], ["a"], ["b"], ["a"]], [["a"], ["z"]], 4,
                                [[1, 3, 0, 2], [0, 1, 2, 3]]),
}


@pytest.mark.parametrize("corpus, queries, n, expected", TOPK_CASES.values(), ids=TOPK_CASES)
def test_topk_examples(impl, corpus, queries, n, expected):
    obj = built(impl, "BM25", corpus)
    result = obj.get_topk(queries, n=n)
    scores = obj.get_scores(queries)
    assert type(result) is tuple and len(result) == 2
    assert result[1] == expected
    assert same(result[0], [[s[i] for i in idx] for s, idx in zip(scores, expected, strict=False)])


def test_topk_ranks_nan_after_numbers(impl):
    # k = 0: documents without the term weigh 0/0 = NaN.
    obj = built(impl, "BM25", [["b"], ["a"], ["c"]], 0.0, 0.75)
    scores, indices = obj.get_topk([["a"]], n=3)
    assert indices == [[1, 0, 2]]
    assert scores[0][0] > 0 and all(map(math.isnan, scores[0][1:]))


def test_n_above_document_count(impl):
    obj = built(impl, "BM25", [["a"], ["b"], ["c"]])
    with pytest.raises(IndexError, match=f"^{MSG}$"):
        obj.get_topk([["a"]])
    with pytest.raises(IndexError, match=f"^{MSG}$"):
        obj.get_topk_docs([["a"]], ["x", "y", "z"])
    with pytest.raises(IndexError, match=f"^{MSG}$"):
        obj.get_topk([], n=4)
    assert len(obj.get_topk([["a"]], n=3)[1][0]) == 3


def test_empty_index(impl):
    obj = impl.Base()
    assert obj.get_scores([["a"]]) == [[]]
    assert obj.get_topk([["a"]], n=0) == ([[]], [[]])


def test_weight_without_idf_adds_zero_and_creates_idf(impl):
    obj = impl.Base()
    obj.init(AB)
    obj.tf = {"a": [3.0, 5.0]}
    assert same(obj.get_scores([["a"]]), [[0.0, 0.0]])
    assert same(obj.idf, {"a": 0.0})


def test_topk_docs_examples(impl):
    obj = built(impl, "BM25", AB)
    assert obj.get_topk_docs([["a"]], ["text 0", "text 1"], n=2) == [["text 0", "text 1"]]
    assert obj.get_topk_docs([["a"]], ["text 0", "text 1"], n=1) == [["text 0"]]
    with pytest.raises(IndexError):
        obj.get_topk_docs([["b"]], ["text 0"], n=1)


# ---------------------------------------------------------------- weights
W25 = 1.1764705882352942, 0.8695652173913043
W11 = 1.25, 0.8333333333333334
WL = 1.5217391304347825, 1.3636363636363638
WP = 2.1764705882352944, 1.8695652173913042


def pqrs(present0, present1, absent=0.0):
    """Vectors of p, q, r, s on PQRS from the weights where a term occurs."""
    return {"p": [present0, present1], "q": [present0, absent],
            "r": [absent, present1], "s": [absent, present1]}


WEIGHT_CASES = {
    # model, corpus, set_model params, expected tf
    "tfidf": ("TFIDF", PQRS, (), pqrs(0.5, 0.25)),
    "tfidf-empty-document-is-nan": ("TFIDF", [["a"], []], (), {"a": [1.0, NAN]}),
    "bm25": ("BM25", PQRS, (), pqrs(*W25)),
    "bm25-b0-is-one": ("BM25", PQRS, (1.5, 0.0), pqrs(1.0, 1.0)),
    "bm25-k0-absent-is-nan": ("BM25", PQRS, (0.0, 0.75), pqrs(1.0, 1.0, NAN)),
    "bm25-b1-empty-document-is-nan": ("BM25", [["a"], []], (1.5, 1.0), {"a": [0.625, NAN]}),
    "bm11": ("BM11", PQRS, (1.5,), pqrs(*W11)),
    "bm11-empty-document-is-nan": ("BM11", [["a"], []], (1.5,), {"a": [0.625, NAN]}),
    "bm11-length-equal-avgdl-is-one": ("BM11", [["a", "b"], ["b", "c"]], (1.5,),
                                       {"a": [1.0, 0.0], "b": [1.0, 1.0], "c": [0.0, 1.0]}),
    "bm15": ("BM15", PQRS, (1.5,), pqrs(1.0, 1.0)),
    "bm15-k0-absent-is-nan": ("BM15", PQRS, (0.0,), pqrs(1.0, 1.0, NAN)),
    "bm25l": ("BM25L", PQRS, (), pqrs(*WL, absent=1.0)),
    "bm25l-delta-half": ("BM25L", [["a"], ["b"]], (1.5, 0.75, 0.5),
                         {"a": [1.25, 0.625], "b": [0.625, 1.25]}),
    "bm25l-delta0-absent-is-zero": ("BM25L", [["a"], ["b"]], (1.5, 0.75, 0.0),
                                    {"a": [1.0, 0.0], "b": [0.0, 1.0]}),
    "bm25l-b1-empty-document-is-nan": ("BM25L", [["a"], []], (1.5, 1.0, 1.0),
                                       {"a": [1.25, NAN]}),
    "bm25plus": ("BM25Plus", PQRS, (), pqrs(*WP, absent=1.0)),
    "bm25plus-delta0-is-bm25": ("BM25Plus", PQRS, (1.5, 0.75, 0.0), pqrs(*W25)),
    "bm25plus-b1-empty-document-is-nan": ("BM25Plus", [["a"], []], (1.5, 1.0, 1.0),
                                          {"a": [1.625, NAN]}),
}
WEIGHT_CASES.update({
    f"{m.lower()}-{name}": (m, corpus, (), {})
    for m in PRESENCE
    for name, corpus in (("empty-corpus", []), ("all-empty-documents", [[], []]))
})


@pytest.mark.parametrize("model, corpus, params, expected", WEIGHT_CASES.values(),
                         ids=WEIGHT_CASES)
def test_weight_vectors(impl, model, corpus, params, expected):
    obj = built(impl, model, corpus, *params)
    assert same(obj.tf, expected)
    assert obj.idf.keys() == obj.df.keys()


TFIDF_IDF_CASES = {
    "term-in-every-document": (PQRS, {"p": math.log(2) - math.log(3), "q": 0.0,
                                      "r": 0.0, "s": 0.0}),
    "one-document": ([["u", "v"]], {"u": -math.log(2), "v": -math.log(2)}),
    "empty-corpus": ([], {}),
}


@pytest.mark.parametrize("corpus, expected", TFIDF_IDF_CASES.values(), ids=TFIDF_IDF_CASES)
def test_tfidf_idf(impl, corpus, expected):
    obj = built(impl, "TFIDF", corpus)
    assert same(obj.idf, expected)
    if "p" in expected:
        assert obj.idf["p"] == -0.4054651081081645
    if "u" in expected:
        assert obj.idf["u"] == -0.6931471805599453


# model, set_model params (None: defaults), set_tf args, parameters afterwards
RETUNE_CASES = {
    "bm25": ("BM25", None, (2.0, 0.5), {"k": 1.5, "b": 0.75}),
    "bm11": ("BM11", None, (2.0,), {"k": 1.5}),
    "bm15": ("BM15", None, (0.0,), {"k": 1.5}),  # BM15 weights ignore k unless 0 or -1
    "bm25l": ("BM25L", None, (2.0, 0.5, 0.25), {"k": 1.5, "b": 0.75, "delta": 1.0}),
    "bm25plus": ("BM25Plus", None, (2.0, 0.5, 0.25), {"k": 1.5, "b": 0.75, "delta": 1.0}),
    "bm25-keyword-b-keeps-default-k": ("BM25", {"b": 0.5}, None, {"k": 1.5, "b": 0.5}),
}


@pytest.mark.parametrize("model, params, tf_args, expected", RETUNE_CASES.values(),
                         ids=RETUNE_CASES)
def test_set_tf_leaves_parameters(impl, model, params, tf_args, expected):
    obj = getattr(impl, model)()
    obj.set_model(PQRS, **(params or {}))
    before = copy.deepcopy(obj.tf)
    if tf_args is not None:
        obj.set_tf(*tf_args)
        assert not same(obj.tf, before)
    assert {name: getattr(obj, name) for name in expected} == expected


# model, parameter values: writing any of them leaves the weights alone
PARAM_WRITES = {model: PARAMS[model] for model in PRESENCE if PARAMS[model]}


@pytest.mark.parametrize("model", PARAM_WRITES)
def test_parameter_write_keeps_weights(impl, model):
    obj = built(impl, model, PQRS)
    before = state(obj)
    for name in PARAM_WRITES[model]:
        setattr(obj, name, 9.0)
        before[name] = 9.0
    assert same(state(obj), before)


# model, set_tf args of Base's list, set_model args of Base's list
HIDING_CASES = {
    "TFIDF": ((1.5, 0.75), (1.5, 0.75)),
    "BM11": ((1.5, 0.75), (1.5, 0.75)),
    "BM15": ((1.5, 0.75), (1.5, 0.75)),
    "BM25L": ((1.5, 0.75), None),  # set_model(corpus, k, b) is valid here
    "BM25Plus": ((1.5, 0.75), None),
}


@pytest.mark.parametrize("model", HIDING_CASES)
def test_base_parameter_lists_are_hidden(impl, model):
    tf_args, model_args = HIDING_CASES[model]
    obj = built(impl, model, PQRS)
    before = state(obj)
    with pytest.raises(TypeError):
        obj.set_tf(*tf_args)
    if model_args is not None:
        with pytest.raises(TypeError):
            obj.set_model([["x"]], *model_args)
    impl.Base.set_model(obj, [["x"]], 2.0, 0.5)
    impl.Base.set_tf(obj, 2.0, 0.5)
    assert same(state(obj), before)
