"""The Python surface: signatures, defaults, docstrings, conversions, errors and the
choices the index makes where a state cannot be scored."""

import doctest
import importlib
import io
import math
import os

import pytest
import reference
import termsift
from conftest import (
    ALLOW_TYPE,
    CLASS_KINDS,
    CLASS_ORDER,
    CORPUS_TYPE,
    KEYS,
    MODELS,
    OTHER_PARAMS,
    PARAMS,
    PATH,
    PRESENCE,
    SET_TF_ARGS,
    TF_MODE_TYPE,
)

CORPUS = [["a", "b", "a"], ["b"], ["c", "a"]]
PRESENCE_CLASSES = [getattr(termsift, name) for name in PRESENCE]

SIGNATURES = {
    (termsift.Base, "init"): ("(self: termsift.Base, corpus: " + CORPUS_TYPE + ") -> None", "Initialize the corpus"),
    (termsift.Base, "set_idf"): ("(self: termsift.Base) -> None", "Calculate the IDF values"),
    (termsift.Base, "get_scores"): (
        "(self: termsift.Base, queries: " + CORPUS_TYPE + ", *, allow: " + ALLOW_TYPE + " = None,"
        " show_progress: bool = False, as_numpy: bool = False)"
        " -> Union[list[list[float]], numpy.typing.NDArray[numpy.float64], list[numpy.typing.NDArray[numpy.float64]]]",
        "Get scores for queries",
    ),
    (termsift.Base, "get_topk"): (
        "(self: termsift.Base, queries: " + CORPUS_TYPE + ", n: int = 5, *, allow: " + ALLOW_TYPE + " = None,"
        " show_progress: bool = False, as_numpy: bool = False)"
        " -> Union[tuple[list[list[float]], list[list[int]]],"
        " tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64]]]",
        "Get top-k scores and indices",
    ),
    (termsift.Base, "get_topk_docs"): (
        "(self: termsift.Base, queries: " + CORPUS_TYPE + ", docs: collections.abc.Iterable[T], n: int = 5,"
        " *, allow: " + ALLOW_TYPE + " = None, show_progress: bool = False)"
        " -> list[list[T]]",
        "Get top-k documents",
    ),
    (termsift.Base, "save_corpus"): (
        "(self: termsift.Base, filepath: " + PATH + ", corpus: collections.abc.Sequence[str | bytes | bytearray])"
        " -> None",
        "Save a corpus",
    ),
    (termsift.Base, "load_corpus"): ("(self: termsift.Base, filepath: " + PATH + ") -> list", "Load a corpus"),
    (termsift.Base, "set_tf"): ("(self: termsift.Base, k: float, b: float) -> None", "Set term frequency values"),
    (termsift.Base, "set_model"): (
        "(self: termsift.Base, corpus: " + CORPUS_TYPE + ", k: float, b: float) -> None",
        "Set a model",
    ),
    (termsift.Base, "save_model"): ("(self: termsift.Base, filepath: " + PATH + ") -> None", "Save a model"),
    (termsift.Base, "load_model"): ("(self: termsift.Base, filepath: " + PATH + ") -> None", "Load a model"),
    (termsift.TFIDF, "set_tf"): ("(self: termsift.TFIDF) -> None", "Set term frequency values"),
    (termsift.TFIDF, "set_idf"): ("(self: termsift.TFIDF) -> None", "Calculate the IDF values"),
    (termsift.TFIDF, "set_model"): (
        "(self: termsift.TFIDF, corpus: " + CORPUS_TYPE + ", *, show_progress: bool = False,"
        " tf_mode: " + TF_MODE_TYPE + " = 'presence') -> None",
        "Set a TF-IDF model",
    ),
    (termsift.TFIDF, "save_model"): (
        "(self: termsift.TFIDF, filepath: " + PATH + ") -> None",
        "Save a TF-IDF model",
    ),
    (termsift.BM25, "set_tf"): ("(self: termsift.BM25, k: float, b: float) -> None", "Set term frequency values"),
    (termsift.BM25, "set_model"): (
        "(self: termsift.BM25, corpus: " + CORPUS_TYPE + ", k: float = 1.5, b: float = 0.75,"
        " *, show_progress: bool = False, tf_mode: " + TF_MODE_TYPE + " = 'presence')"
        " -> None",
        "Set a BM25 model",
    ),
    (termsift.BM25, "load_model"): (
        "(self: termsift.BM25, filepath: " + PATH + ") -> None",
        "Load a BM25 model",
    ),
    (termsift.BM11, "set_tf"): ("(self: termsift.BM11, k: float) -> None", "Set term frequency values"),
    (termsift.BM15, "set_model"): (
        "(self: termsift.BM15, corpus: " + CORPUS_TYPE + ", k: float = 1.5, *, show_progress: bool = False,"
        " tf_mode: " + TF_MODE_TYPE + " = 'presence') -> None",
        "Set a BM15 model",
    ),
    (termsift.BM25L, "set_tf"): (
        "(self: termsift.BM25L, k: float, b: float, delta: float) -> None",
        "Set term frequency values",
    ),
    (termsift.BM25Plus, "set_model"): (
        "(self: termsift.BM25Plus, corpus: " + CORPUS_TYPE + ", k: float = 1.5, b: float = 0.75, delta: float = 1.0,"
        " *, show_progress: bool = False, tf_mode: " + TF_MODE_TYPE + " = 'presence') -> None",
        "Set a BM25Plus model",
    ),
    (termsift.BM25, "add_documents"): (
        "(self: termsift.BM25, corpus: " + CORPUS_TYPE + ") -> None",
        "Add documents to the model",
    ),
    (termsift.TFIDF, "remove_documents"): (
        "(self: termsift.TFIDF, indices: collections.abc.Sequence[typing.SupportsIndex]) -> None",
        "Remove documents from the model; later documents move down",
    ),
    (termsift.BM25L, "shard_statistics"): (
        "(self: termsift.BM25L) -> dict[str, object]",
        "What this model's documents add to the statistics of a corpus they are a shard of",
    ),
    (termsift.TFIDF, "weigh_shard"): (
        "(self: termsift.TFIDF, statistics: dict[str, object]) -> None",
        "Weigh this model's documents as a shard of the corpus that the statistics describe",
    ),
    (termsift.BM25Plus, "save_model"): (
        "(self: termsift.BM25Plus, filepath: " + PATH + ") -> None",
        "Save a BM25Plus model",
    ),
}


@pytest.mark.parametrize(("cls", "name"), SIGNATURES)
def test_signature_and_docstring(cls, name):
    signature, summary = SIGNATURES[(cls, name)]
    assert getattr(cls, name).__doc__.split("\n\n")[:2] == [f"{name}{signature}", summary]


def test_base_registers_in_order():
    methods = [name for name in vars(termsift.Base) if not name.startswith("_")]
    assert methods[:12] == ["init", "set_idf", "get_scores", "get_topk", "get_topk_docs", "save_corpus",
                            "load_corpus", "set_tf", "set_model", "save_model", "load_model", "doc_n"]


def test_every_class_the_module_exports_is_in_the_shared_tables():
    """The tests draw their classes from conftest's tables: a class missing from one would go
    untested by every test drawn from it."""
    assert CLASS_ORDER == [name for name, value in vars(termsift).items() if isinstance(value, type)]
    assert list(reference.MODELS) == CLASS_ORDER  # each class has its dense formulas
    assert set(CLASS_KINDS.values()) == {"base", "presence", "k per term", "fielded"}
    assert list(PARAMS) == [name for name, kind in CLASS_KINDS.items() if kind != "fielded"]
    for table in (SET_TF_ARGS, KEYS, OTHER_PARAMS):
        assert list(table) == MODELS
    for name in MODELS:
        # A model's file begins with the parameters set_tf takes (BM25F's after the field count).
        params = PARAMS.get(name, ("k", "b", "w"))
        assert KEYS[name][:len(params)] == list(params), name
        assert len(OTHER_PARAMS[name]) == len(params), name
        assert len(SET_TF_ARGS[name]) == len(params) + (name == "BM25F"), name


def test_classes_and_properties():
    assert [c.__name__ for c in PRESENCE_CLASSES] == PRESENCE
    assert all(c.__bases__ == (termsift.Base,) for c in PRESENCE_CLASSES)
    for name in PRESENCE:
        assert all(getattr(getattr(termsift, name)(), param) == 0.0 for param in PARAMS[name])
    model = termsift.BM25()
    with pytest.raises(AttributeError):
        model.extra = 1


def test_defaults_of_set_model():
    m = termsift.BM25()
    m.set_model(CORPUS)
    assert (m.k, m.b) == (1.5, 0.75)
    m.set_model(CORPUS, b=0.5)
    assert (m.k, m.b) == (1.5, 0.5)
    shifted = termsift.BM25L()
    shifted.set_model(CORPUS, delta=0.5)
    assert (shifted.k, shifted.b, shifted.delta) == (1.5, 0.75, 0.5)


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.get_scores(["a", "b"]),  # a flat list of tokens is not a batch
        lambda m: m.get_scores("ab"),
        lambda m: m.get_scores([["a", 1]]),
        lambda m: m.get_topk([["a"]], n=-1),
        lambda m: m.get_topk([["a"]], n=2.0),
        lambda m: m.set_model([["a"], "b"]),
        lambda m: m.set_model({"a": 1}),
        lambda m: setattr(m, "doc_n", -1),
        lambda m: setattr(m, "dl", [1, -2]),
        lambda m: setattr(m, "df", {"a": "x"}),
        lambda m: setattr(m, "tf", {"a": [1.0, None]}),
        lambda m: setattr(m, "freq", [{"a": 1.5}]),
        lambda m: m.set_tf(1.0),
    ],
)
def test_type_errors_leave_the_model_unchanged(call):
    m = termsift.BM25()
    m.set_model(CORPUS)
    before = (m.doc_n, m.dl, m.df, m.idf, m.tf, m.freq, m.k, m.b)
    with pytest.raises(TypeError):
        call(m)
    assert (m.doc_n, m.dl, m.df, m.idf, m.tf, m.freq, m.k, m.b) == before


HUGE = [["tok"] * 100] * 20_000 + ["one bad document"]
MESSAGES = [
    # (call, the whole message or its start)
    (lambda m, f: m.set_model("some text"), "corpus must be a list of token lists (list[list[str]]), got a str "
                                             "(tokenize the text first, e.g. with termsift.tokenize)"),
    (lambda m, f: m.get_scores(["a", "b"]), "queries[0] is a str, not a list of str tokens (tokenize it first, "
                                            "e.g. with termsift.tokenize)"),
    (lambda m, f: m.set_model([["a"], ["b", None]]), "corpus[1][1] is a NoneType, not a str token"),
    (lambda m, f: m.init([["a"], 3]), "corpus[1] is an int, not a list of str tokens"),
    (lambda m, f: m.set_model(HUGE), "corpus[20000] is a str, not a list of str tokens"),
    (lambda m, f: m.get_topk([["a"]], n=-1), "n must be a non-negative integer, got -1"),
    (lambda m, f: m.get_topk([["a"]], n=2.0), "n must be a non-negative integer, got 2.0"),
    (lambda m, f: m.get_topk([["a"]], n=10**400), "n must be a non-negative integer, got 10000000000"),
    (lambda m, f: m.set_tf(k="x", b=0.75), "k must be a float, got a str"),
    (lambda m, f: f.set_tf(2, 1.2, 0.75, [1.0, 1.0]), "b must be a list of floats, got 0.75 (one value per field"),
    (lambda m, f: f.set_model([["a"], ["b"]]), "corpus[0][0] is a str, not a list of str tokens"),
    (lambda m, f: m.save_model(3), "filepath must be a path (str, bytes or os.PathLike), got 3"),
    (lambda m, f: m.get_topk_docs([["a"]], 3), "docs must be a sequence of documents (any objects), got 3"),
    (lambda m, f: termsift.TFIDF(k=1.2), "TFIDF() takes no arguments: build the model with set_model"),
    (lambda m, f: termsift.BM25(HUGE), "BM25() takes no arguments"),
    (lambda m, f: termsift.Base([["a"]]), "Base() takes no arguments: build the model with init"),
    (lambda m, f: f.get_topk_docs([["a"]], ["x", "y"], n=1), "docs[0] is a str, not a record"),
    # no signature matches: an unknown keyword (bm25s's names), too many arguments
    (lambda m, f: m.set_model(HUGE, k1=1.2), "set_model() got an unexpected keyword argument 'k1'; set_model() "
                                             "takes corpus, k, b"),
    (lambda m, f: m.get_topk(HUGE, k=5), "get_topk() got an unexpected keyword argument 'k'; get_topk() takes "
                                         "queries, n"),
    (lambda m, f: m.get_scores(HUGE, 5), "get_scores() got 2 positional arguments; get_scores() takes queries"),
    (lambda m, f: m.get_topk(HUGE, 5, n=3), "get_topk() got n twice, by position and by keyword; get_topk() takes"),
    (lambda m, f: m.get_topk(n=3), "get_topk() is missing queries; get_topk() takes queries, n"),
    # arguments of a type their method does not take, each named
    (lambda m, f: m.save_corpus("/nonexistent/corpus", [{"text": "a b"}]), "corpus[0] is a dict, not a str"),
    (lambda m, f: m.save_corpus("/nonexistent/corpus", "a b"), "corpus must be a list of texts (list[str]), got a str"),
    (lambda m, f: m.get_topk([["a"]], show_progress="yes"), "show_progress must be a bool (True or False), got a str"),
    (lambda m, f: m.get_scores([["a"]], as_numpy="no"), "as_numpy must be a bool (True or False), got a str"),
    (lambda m, f: m.set_model([["a"]], tf_mode=3), "tf_mode must be a str, got 3"),
    (lambda m, f: f.set_model([[["a"]]], show_progress=[]), "show_progress must be a bool (True or False), got a list"),
    # a key that UTF-8 cannot encode
    (lambda m, f: setattr(m, "df", {"\ud800": 1.0}), "df has a key that is a str that UTF-8 cannot encode: it holds a "
                                                     "lone surrogate (U+D800 at index 0)"),
    # the tables written through properties
    (lambda m, f: setattr(m, "df", {"a": 1.0, "b": "x"}), "df['b'] is a str, not a float"),
    (lambda m, f: setattr(m, "df", {3: 1.0}), "df has a key that is 3, not a str"),
    (lambda m, f: setattr(m, "tf", {"a": [1.0, None]}), "tf['a'][1] is a NoneType, not a float"),
    (lambda m, f: setattr(m, "dl", [1, -2]), "dl[1] is -2, not a non-negative integer"),
    (lambda m, f: setattr(m, "freq", [{"a": 1}, {"a": 1.5}]), "freq[1]['a'] is 1.5, not a non-negative integer"),
    (lambda m, f: setattr(f, "field_dl", [[1], [2.5]]), "field_dl[1][0] is 2.5, not a non-negative integer"),
    (lambda m, f: setattr(m, "idf", [1.0]), "idf is a list, not a dict"),
]


@pytest.mark.parametrize("call, message", MESSAGES)
def test_argument_errors_say_what_came_and_what_was_expected(call, message):
    m, f = termsift.BM25(), termsift.BM25F()
    m.set_model(CORPUS)
    with pytest.raises(TypeError) as caught:
        call(m, f)
    assert str(caught.value).startswith(message)
    assert len(str(caught.value)) < 300


def test_any_iterable_is_a_corpus_or_a_batch():
    texts = ["a b a", "b", "c a"]
    listed, streamed = termsift.BM25(), termsift.BM25()
    listed.set_model([t.split() for t in texts])
    streamed.set_model(t.split() for t in texts)
    assert (streamed.tf, streamed.freq) == (listed.tf, listed.freq)
    assert streamed.get_scores(map(str.split, ["a", "c b"])) == listed.get_scores([["a"], ["c", "b"]])
    assert streamed.get_topk(iter([["a"]]), n=2) == listed.get_topk([["a"]], n=2)


def test_get_topk_docs_hands_back_the_callers_own_objects():
    m = termsift.BM25()
    m.set_model([["a"], ["b"], ["a", "b"]])
    docs = [{"id": 0}, object(), "two"]
    (best,) = m.get_topk_docs([["b"]], docs, n=1)
    assert best[0] is docs[2] or best[0] is docs[1]
    assert [d is docs[i] for d, i in zip(m.get_topk_docs([["a"]], docs, n=2)[0], m.get_topk([["a"]], n=2)[1][0],
                                          strict=True)] == [True, True]
    f = termsift.BM25F()
    f.set_model([[["a"], ["b"]]])
    records = [{"id": 0, "title": "x", 1: [2]}, {"id": 1}]
    (got,), = f.get_topk_docs([["a"]], records, n=1)
    assert got == records[0] and got is not records[0] and got[1] is records[0][1]  # a shallow copy


def test_accepted_conversions():
    m = termsift.BM25()
    m.set_model((("a", "b", "a"), ["b"], ("c", b"a")))
    assert m.df == {"a": 2.0, "b": 2.0, "c": 1.0}
    assert m.get_scores([("a",)]) == m.get_scores([[bytearray(b"a")]])
    m.avgdl = 3  # an int is a number
    assert m.avgdl == 3.0 and isinstance(m.avgdl, float)
    m.doc_n = 3
    assert m.doc_n == 3


def test_topk_bounds():
    m = termsift.BM25()
    m.set_model(CORPUS)
    with pytest.raises(IndexError, match=r"^Parameter 'n' exceeds the document length\.$"):
        m.get_topk([["a"]])
    with pytest.raises(IndexError, match=r"^Parameter 'n' exceeds the document length\.$"):
        m.get_topk_docs([], ["x", "y", "z"])
    assert m.get_topk([], n=3) == ([], [])
    assert m.get_topk([["a"], []], n=0) == ([[], []], [[], []])
    with pytest.raises(IndexError, match="docs"):
        m.get_topk_docs([["c"]], ["only one"], n=2)  # document 2 ranks first
    assert m.get_topk_docs([["c"]], ["x", "y", "z", "extra"], n=1) == [["z"]]
    empty = termsift.Base()
    assert empty.get_scores([["a"]]) == [[]]
    assert empty.get_topk([["a"]], n=0) == ([[]], [[]])


def test_topk_orders_ties_by_index_and_nan_last():
    m = termsift.Base()
    m.init([["x"]] * 6)
    nan = math.nan
    m.tf = {"x": [1.0, nan, 2.0, 1.0, nan, 2.0]}
    m.idf = {"x": 1.0}
    scores, indices = m.get_topk([["x"]], n=6)
    assert indices == [[2, 5, 0, 3, 1, 4]]
    assert scores[0][:4] == [2.0, 2.0, 1.0, 1.0] and all(map(math.isnan, scores[0][4:]))
    assert m.get_topk([["x"]], n=3)[1] == [[2, 5, 0]]


def test_property_reads_are_copies_and_writes_replace():
    m = termsift.BM25()
    m.set_model(CORPUS)
    m.df["a"] = 99.0
    m.freq[0]["a"] = 7
    m.tf["a"][0] = 5.0
    assert m.df["a"] == 2.0 and m.freq[0]["a"] == 2 and m.tf["a"][0] != 5.0
    m.df = {"z": 1.0}
    assert m.df == {"z": 1.0}
    m.freq = [{"q": 3}, {}]
    assert m.freq == [{"q": 3}, {}]


def test_writing_statistics_changes_no_weight():
    m = termsift.BM25()
    m.set_model(CORPUS)
    tf, scores = m.tf, m.get_scores([["a", "b"]])
    m.dl, m.avgdl, m.k, m.b = [9, 9, 9], 1.0, 3.0, 0.1
    m.freq = [{}, {}, {}]
    assert m.tf == tf and m.get_scores([["a", "b"]]) == scores


def test_a_term_with_weights_but_no_idf_gains_zero_idf_even_when_topk_fails():
    m = termsift.Base()
    m.init(CORPUS)
    m.tf = {"a": [1.0, 2.0, 3.0]}
    with pytest.raises(IndexError):
        m.get_topk([["a"]], n=4)
    assert m.idf == {"a": 0.0}


@pytest.mark.parametrize(
    ("state", "call", "problem"),
    [
        ({"doc_n": 4}, lambda m: m.get_scores([["a"]]), "tf"),
        ({"tf": {"a": [1.0]}}, lambda m: m.get_topk([["b"], ["a"]], n=1), "tf"),
        ({"dl": [1, 2]}, lambda m: m.set_tf(1.2, 0.75), "dl"),
        ({"freq": [{}]}, lambda m: m.set_tf(1.2, 0.75), "freq"),
    ],
)
def test_unscorable_states_are_refused_before_anything_changes(state, call, problem):
    m = termsift.BM25()
    m.set_model(CORPUS)
    m.idf = {}
    for name, value in state.items():
        setattr(m, name, value)
    before = (m.tf, m.idf)
    with pytest.raises(ValueError, match=problem):
        call(m)
    assert (m.tf, m.idf) == before


def test_set_tf_refusal_reads_only_what_the_model_uses():
    m = termsift.BM15()
    m.set_model(CORPUS)
    m.dl = []
    m.set_tf(2.0)  # BM15 ignores lengths
    assert m.tf["a"] == [1.0, 0.0, 1.0]


def test_second_build_starts_from_empty():
    m = termsift.BM25()
    m.set_model(CORPUS)
    m.tf = {"old": [1.0, 1.0, 1.0]}
    m.set_model([["x", "y"], ["y"]])
    assert m.doc_n == 2 and m.dl == [2, 1] and m.freq == [{"x": 1, "y": 1}, {"y": 1}]
    assert set(m.df) == set(m.idf) == set(m.tf) == {"x", "y"}
    m.init([["z"]])
    assert (m.doc_n, m.df, m.idf, m.tf) == (1, {"z": 1.0}, {}, {})


@pytest.mark.parametrize("cls", [c for c in PRESENCE_CLASSES if c is not termsift.BM25])
def test_hidden_base_operations(cls):
    m = cls()
    m.set_model(CORPUS)
    state = (m.tf, m.idf, m.df, m.doc_n)
    with pytest.raises(TypeError):
        m.set_tf(1.2, 0.5)
    termsift.Base.set_model(m, [["q"]], 1.2, 0.5)
    termsift.Base.set_tf(m, 1.2, 0.5)
    assert (m.tf, m.idf, m.df, m.doc_n) == state


def test_base_model_operations_do_nothing(tmp_path):
    m = termsift.Base()
    path = str(tmp_path / "model.pkl")
    m.set_model(CORPUS, 1.5, 0.75)
    m.set_tf(1.5, 0.75)
    m.save_model(path)
    m.load_model(str(tmp_path / "missing.pkl"))
    assert not os.path.exists(path)
    assert (m.doc_n, m.dl, m.df, m.tf) == (0, [], {}, {})
    m.init(CORPUS)
    m.set_idf()
    assert m.get_scores([["a"]]) == [[0.0, 0.0, 0.0]]


def test_base_set_tf_dispatches_to_bm25():
    m = termsift.BM25()
    m.set_model(CORPUS)
    termsift.Base.set_tf(m, 2.0, 0.5)
    fresh = termsift.BM25()
    fresh.set_model(CORPUS, 2.0, 0.5)
    assert m.tf == fresh.tf and (m.k, m.b) == (1.5, 0.75)


@pytest.mark.parametrize("name", PRESENCE)
def test_non_utf8_bytes_tokens_are_kept_byte_for_byte(name, tmp_path):
    """A term whose bytes are no UTF-8 is shown as those bytes (any other as its str) in every
    table, the shard statistics and a model file, each of which takes it back as the same term."""
    odd = b"\xff\xfe"
    m = getattr(termsift, name)()
    m.set_model([[odd, "a"], ["a", b"ok", odd], ["b"]])
    queries = [[odd], ["a", odd], [bytearray(odd), "ok"]]
    scores = m.get_scores(queries)
    twin = getattr(termsift, name)()
    twin.set_model([["zz", "a"], ["a", "ok", "zz"], ["b"]])
    assert twin.get_scores([["zz"], ["a", "zz"], ["zz", "ok"]]) == scores
    assert m.freq == [{odd: 1, "a": 1}, {"a": 1, "ok": 1, odd: 1}, {"b": 1}]
    assert set(m.tf) == set(m.df) == set(m.idf) == {odd, "a", "ok", "b"}
    statistics = m.shard_statistics()
    assert statistics["df"] == [m.df]
    m.weigh_shard(statistics)
    m.tf, m.idf = m.tf, m.idf
    assert m.get_scores(queries) == scores
    m.save_model(str(tmp_path / "model.pkl"))
    loaded = getattr(termsift, name)()
    loaded.load_model(str(tmp_path / "model.pkl"))
    assert (loaded.freq, loaded.get_scores(queries)) == (m.freq, scores)


def test_arguments_are_taken_as_they_were_when_the_call_began():
    """Python code that runs while later arguments convert cannot change earlier ones."""
    m = termsift.BM25()
    corpus = [["a", "b"], ["b"], [bytearray(b"c")]]

    class Spoiler:
        def __float__(self):
            corpus[0][0] = 12345678
            corpus[2][0][:] = b"zz"
            return 1.5

    m.set_model(corpus, Spoiler())
    assert m.df == {"a": 1.0, "b": 2.0, "c": 1.0}

    docs = ["d0", "d1", "d2"]

    class Shrinker:
        def __index__(self):
            docs.clear()
            return 1

    assert m.get_topk_docs([["a"]], docs, Shrinker()) == [["d0"]]


def test_an_empty_batch_needs_no_score_list():
    m = termsift.BM25()
    m.set_model(CORPUS)
    m.doc_n = 10**13
    assert m.get_scores([]) == []
    assert m.get_topk([], n=0) == ([], [])


def test_finalisers_cannot_change_the_model_while_it_scores():
    import gc

    m = termsift.BM25()
    m.set_model(CORPUS)

    class Saboteur:
        def __init__(self):
            self.cycle = self

        def __del__(self):
            m.tf = {}

    queries = [["a", "b"]] * 2000
    threshold = gc.get_threshold()
    gc.collect()
    gc.disable()
    for _ in range(10):
        Saboteur()  # garbage that the first collection during the call would finalise
    gc.set_threshold(500)
    gc.enable()
    try:
        scores = m.get_scores(queries)
    finally:
        gc.set_threshold(*threshold)
        gc.collect()
    assert len(scores) == 2000 and scores[0] == scores[-1] and scores[0][0] > 0


def test_every_class_and_property_is_documented():
    """help() shows each model's formulas and what every stored field holds."""
    for name in CLASS_KINDS:
        cls = getattr(termsift, name)
        assert cls.__doc__ and "idf" in cls.__doc__, name
        for attr, value in vars(cls).items():
            if isinstance(value, property):
                assert value.__doc__, f"{name}.{attr}"


PUBLIC_METHODS = [
    pytest.param(getattr(cls, method), id=f"{cls.__name__}.{method}")
    for cls in map(termsift.__dict__.get, CLASS_ORDER)
    for method, value in vars(cls).items()
    if not method.startswith("_") and not isinstance(value, property)
] + [pytest.param(termsift.load_index, id="load_index")]


def signature_parameters(doc):
    """The (name, default) pairs and the return type of a docstring's signature line."""
    line = doc.splitlines()[0]
    inside, returns = line[line.index("(") + 1:line.rindex(") -> ")], line[line.rindex(") -> ") + 5:]
    parts, depth, start = [], 0, 0
    for i, char in enumerate(inside + ","):
        depth += (char == "[") - (char == "]")
        if char == "," and depth == 0:
            parts.append(inside[start:i].strip())
            start = i + 1
    pairs = []
    for part in parts:
        name, _, rest = part.partition(": ")
        if name not in ("self", "*"):
            pairs.append((name, rest.rpartition(" = ")[2] if " = " in rest else None))
    return pairs, returns


def doc_sections(doc):
    """Each NumPy-style section's entry heads (the lines of the section that are not indented)."""
    lines = doc.splitlines()
    found = {}
    for i, title in enumerate(lines[:-1]):
        if title and lines[i + 1] == "-" * len(title):
            heads = []
            for line in lines[i + 2:]:
                if not line:  # a blank line ends the section
                    break
                if not line.startswith(" "):
                    heads.append(line)
            found[title] = heads
    return found


@pytest.mark.parametrize("method", PUBLIC_METHODS)
def test_each_method_documents_its_arguments_results_errors_and_an_example(method):
    doc = method.__doc__
    parameters, returns = signature_parameters(doc)
    sections = doc_sections(doc)
    assert doc.split("\n\n")[1].strip(), "a summary line"
    documented = []
    for head in sections.get("Parameters", []):
        names, _, kind = head.partition(" : ")
        default = kind.partition(", default ")[2] or None
        documented += [(name, default) for name in names.split(", ")]
    assert documented == parameters
    assert ("Returns" in sections) == (returns != "None")
    for error in sections.get("Raises", []):
        module, _, name = error.rpartition(".")
        assert isinstance(getattr(importlib.import_module(module or "builtins"), name), type), error
    assert any(line.startswith(">>> ") for line in doc.splitlines()), "an example"


@pytest.mark.parametrize("method", PUBLIC_METHODS)
def test_docstring_examples_run_as_shown(method, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # where the examples' files go
    name = method.__doc__.split("(", 1)[0]
    test = doctest.DocTestParser().get_doctest(method.__doc__, {"termsift": termsift}, name, None, 0)
    report = io.StringIO()
    runner = doctest.DocTestRunner(verbose=False)
    runner.run(test, out=report.write)
    assert runner.failures == 0, report.getvalue()
