"""What the test modules share: the tables that describe the module's classes (one table per
fact, so that a new class is added in one place each), the exact comparison of results, the
extension and the reference driven side by side, the generated corpora and values, the number
of generated examples, and the model files that the file tests save and load.

Test modules import these names with `from conftest import ...`; no test module imports
another.  TERMSIFT_QUICK=1 runs a tenth of every generated test's examples (at least two), for
a quick local check; without it every count is the full one.
"""

import copy
import math
import os
import random

import pytest
import reference
from hypothesis import HealthCheck, note, settings
from hypothesis import strategies as st
from hypothesis.errors import InvalidArgument

try:
    import termsift
except ImportError:  # each test that needs the extension skips (lib_class, importorskip)
    termsift = None

INF, NAN = math.inf, math.nan

# ------------------------------------------------------------------ example counts
QUICK = os.environ.get("TERMSIFT_QUICK", "") not in ("", "0")


def examples(n):
    """A generated test's max_examples: n, or a tenth of it (at least 2) in quick mode."""
    return max(2, n // 10) if QUICK else n


# ------------------------------------------------------------------ the classes
# Every class the module registers, in its order, and its kind.  Presence models are the rows
# of one C++ template: a weight from a term's count, the document's length and the parameters.
CLASS_KINDS = {
    "Base": "base", "TFIDF": "presence", "BM25": "presence", "BM11": "presence",
    "BM15": "presence", "BM25L": "presence", "BM25Plus": "presence",
    "BM25T": "k per term", "BM25F": "fielded",
}
CLASS_ORDER = list(CLASS_KINDS)
# How signatures write a file's path, a corpus or query batch, a fielded corpus, a filter (allow=)
# and tf_mode.
PATH = "str | bytes | os.PathLike[str] | os.PathLike[bytes]"
CORPUS_TYPE = "collections.abc.Iterable[collections.abc.Sequence[str | bytes | bytearray]]"
FIELDED_TYPE = "collections.abc.Iterable[" + CORPUS_TYPE + "]"
FILTER_TYPE = ("collections.abc.Sequence[typing.SupportsIndex] | typing_extensions.Buffer"
               " | numpy.typing.NDArray[numpy.bool_ | numpy.integer]")
ALLOW_TYPE = FILTER_TYPE + " | collections.abc.Sequence[" + FILTER_TYPE + "] | None"
TF_MODE_TYPE = "typing.Literal['presence', 'count']"
MODELS = CLASS_ORDER[1:]
PRESENCE = [name for name, kind in CLASS_KINDS.items() if kind == "presence"]

# Parameters each model stores and takes in set_tf (Base's set_tf takes k, b).  BM25F is not
# here: its set_model takes a fielded corpus, so the single-field suites leave it out.
PARAMS = {"Base": (), "TFIDF": (), "BM25": ("k", "b"), "BM11": ("k",), "BM15": ("k",),
          "BM25L": ("k", "b", "delta"), "BM25Plus": ("k", "b", "delta"),
          "BM25T": ("k", "b", "eps", "max_iter")}
# Re-weighting with each model's defaults: its set_tf arguments (BM25F's for two fields).
SET_TF_ARGS = {"TFIDF": (), "BM25": (1.5, 0.75), "BM11": (1.5,), "BM15": (1.5,),
               "BM25L": (1.5, 0.75, 1.0), "BM25Plus": (1.5, 0.75, 1.0),
               "BM25T": (1.5, 0.75, 0.05, 100), "BM25F": (2, 1.5, [0.75, 0.75], [3.0, 1.0])}
# Base's readable fields, and the tables a model keeps beside them.
FIELDS = ("doc_n", "avgdl", "dl", "df", "idf", "tf", "freq", "tf_mode")
# The classes whose set_model takes tf_mode="count".
COUNTED = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]
OWN_TABLES = {"BM25T": ("optk_set",),
              "BM25F": ("k", "b", "w", "field_avgdl", "field_dl", "total_df", "field_freq")}
# A model file's keys, in the order the class writes them.
KEYS = {
    "TFIDF": ["dl", "doc_n", "freq", "df", "tf", "idf"],
    "BM25": ["k", "b", "dl", "avgdl", "doc_n", "freq", "df", "tf", "idf"],
    "BM11": ["k", "dl", "avgdl", "doc_n", "freq", "df", "tf", "idf"],
    "BM15": ["k", "dl", "avgdl", "doc_n", "freq", "df", "tf", "idf"],
    "BM25L": ["k", "b", "delta", "dl", "avgdl", "doc_n", "freq", "df", "tf", "idf"],
    "BM25Plus": ["k", "b", "delta", "dl", "avgdl", "doc_n", "freq", "df", "tf", "idf"],
    "BM25T": ["k", "b", "eps", "max_iter", "optk_set", "dl", "avgdl", "doc_n", "freq", "df", "tf",
              "idf"],
    "BM25F": ["k", "b", "w", "doc_n", "field_dl", "field_avgdl", "field_freq", "field_df",
              "total_df", "tf", "idf"],
}

# ------------------------------------------------------------------ model files
# Repeated tokens, an empty document, non-ASCII terms: the models that files are loaded over.
CORPUS = [["a", "b", "a"], [], ["é", "ü", "a"], ["b", "b", "c"]]
FIELDED = [[["a", "b", "a"], [], ["é", "ü"]], [["c", "a", "c"], ["b"], []]]
# A smaller model with other terms and parameters, the content of the files loaded over them.
OTHER = [["x", "a", "x"], ["y"]]
FIELDED_OTHER = [[["x"], ["y", "a"]], [["a", "x"], []]]
OTHER_PARAMS = {"TFIDF": (), "BM25": (2.0, 0.5), "BM11": (2.0,), "BM15": (2.0,),
                "BM25L": (2.0, 0.5, 0.5), "BM25Plus": (2.0, 0.5, 0.5), "BM25T": (2.0, 0.5, 0.1, 7),
                "BM25F": (2.0, [0.5, 0.25], [2.0, 1.0])}


def source(name):
    """The model whose file is loaded: other terms, two documents, other parameters."""
    m = getattr(termsift, name)()
    m.set_model(FIELDED_OTHER if name == "BM25F" else OTHER, *OTHER_PARAMS[name])
    return m


# ------------------------------------------------------------------ exact comparison
RAISED = (ValueError, IndexError, TypeError)
SETTINGS = settings(max_examples=examples(60), deadline=None,
                    suppress_health_check=[HealthCheck.too_slow])


def canon(x):
    """Comparable form: floats by repr (exact, keeps -0.0; every NaN alike)."""
    if isinstance(x, float):
        return ("float", "nan" if math.isnan(x) else repr(x))
    if isinstance(x, bool) or x is None:
        return x
    if isinstance(x, int):
        return ("int", x)
    if isinstance(x, str):
        return x
    if isinstance(x, tuple):
        return ("tuple", [canon(v) for v in x])
    if isinstance(x, list):
        return [canon(v) for v in x]
    if isinstance(x, dict):
        return {k: canon(v) for k, v in x.items()}
    raise TypeError(f"unexpected value {x!r}")


def canon_equal(x, y):
    """canon(x) == canon(y), without building either: for results too large to convert at
    every comparison.  Floats are equal when both are NaN, or equal with the same sign."""
    kind = type(x)
    if kind is not type(y):
        return canon(x) == canon(y)
    if kind is list or kind is tuple:
        return len(x) == len(y) and all(map(canon_equal, x, y))
    if kind is float:
        if x == y:
            return x != 0.0 or math.copysign(1.0, x) == math.copysign(1.0, y)
        return x != x and y != y
    return canon(x) == canon(y)


def lib_class(model):
    """The extension's class; the test is skipped while the module does not have it yet."""
    if not hasattr(termsift, model):
        pytest.skip(f"termsift has no {model} yet")
    return getattr(termsift, model)


def both_implementations(model):
    """A fixture giving the reference module, then termsift (skipped while it lacks `model`)."""

    @pytest.fixture(params=["reference", "termsift"])
    def impl(request):
        if request.param == "termsift":
            lib_class(model)
            return termsift
        return reference

    return impl


def approx(x):
    """Equal to the digits the worked figures carry."""
    return pytest.approx(x, abs=1e-6)


def check_class_surface(model, signatures, properties):
    """The class's registration: its signatures and docstrings, its place among the module's
    classes, exactly these methods and properties of its own (the rest is Base's), the
    properties' values on a new object, and no attributes beyond those registered."""
    cls = lib_class(model)
    for name, (signature, summary) in signatures.items():
        assert getattr(cls, name).__doc__.split("\n\n")[:2] == [f"{name}{signature}", summary], name
    assert cls.__bases__ == (termsift.Base,)
    classes = [name for name, value in vars(termsift).items() if isinstance(value, type)]
    position = CLASS_ORDER.index(model) + 1
    assert classes[:position] == CLASS_ORDER[:position]
    assert {n for n in vars(cls) if not n.startswith("_")} == set(signatures) | set(properties)
    assert [n for n in vars(cls) if n in properties] == list(properties)
    m = cls()
    assert canon({name: getattr(m, name) for name in properties}) == canon(properties)
    with pytest.raises(AttributeError):
        m.extra = 1
    return m


def state_fields(model):
    """Every field of the class that a property reads."""
    return FIELDS + PARAMS.get(model, ()) + OWN_TABLES.get(model, ())


def read_state(obj, model):
    return {name: canon(getattr(obj, name)) for name in state_fields(model)}


def assert_same_state(lib, ref, model):
    got, want = read_state(lib, model), read_state(ref, model)
    for name in want:
        assert got[name] == want[name], name


def log(text):
    """Record a step for the falsifying example (no-op outside @given)."""
    try:
        note(text)
    except InvalidArgument:
        pass


def outcome(call):
    try:
        return ("returned", canon(call()))
    except RAISED as exc:
        return ("raised", type(exc).__name__)


class Pair:
    """The same object built by the extension and by the reference."""

    def __init__(self, model):
        self.model = model
        self.lib = lib_class(model)()
        self.ref = getattr(reference, model)()

    def do(self, what, fn):
        """Run fn(module, obj) on both; outcomes and states must agree."""
        log(what)
        got = outcome(lambda: fn(termsift, self.lib))
        want = outcome(lambda: fn(reference, self.ref))
        assert got == want, what
        assert_same_state(self.lib, self.ref, self.model)
        return got

    def write(self, name, value):
        log(f"write {name} = {value!r}")
        setattr(self.lib, name, value)
        setattr(self.ref, name, copy.deepcopy(value))
        assert_same_state(self.lib, self.ref, self.model)


def build(mod, obj, model, corpus, params, **options):
    """set_model (defaults when params is None) with keyword `options`; Base: init then set_idf."""
    if model == "Base":
        obj.init(corpus)
        obj.set_idf()
    elif params is None:
        obj.set_model(corpus, **options)
    else:
        obj.set_model(corpus, *params, **options)


def built_model_pair(model, corpus, params=None):
    pair = Pair(model)
    pair.do("build", lambda mod, obj: build(mod, obj, model, corpus, params))
    return pair


def safe_doc_n(ref):
    """Largest document count that leaves no container short."""
    return min([len(ref.dl), len(ref.freq)] + [len(v) for v in ref.tf.values()])


def records(n):
    """n document records for BM25F's get_topk_docs; one of them empty."""
    return [{"id": str(i), "title": f"title {i}"} if i != 1 else {} for i in range(n)]


# ------------------------------------------------------------------ strategies
VOCAB = ["a", "b", "c", "A", "", "é"]
special = st.sampled_from([0.0, -0.0, 0.5, 1.0, 1.5, 2.0, -1.0, -0.5, 1e-300, 1e300,
                           INF, -INF, NAN])
floats = st.one_of(special, st.floats(width=64))
uint32 = st.one_of(st.sampled_from([0, 1, 2, 3, 7, 2**32 - 1]), st.integers(0, 2**32 - 1))
term = st.sampled_from(VOCAB)
docs_st = st.lists(st.lists(term, max_size=6), max_size=6)
queries_st = st.lists(st.lists(st.sampled_from(VOCAB + ["zz"]), max_size=4), max_size=3)


@st.composite
def column(draw, length):
    """A weight vector: one value almost everywhere, a few others."""
    vec = [draw(floats)] * length
    if length:
        for i, v in draw(st.dictionaries(st.integers(0, length - 1), floats, max_size=3)).items():
            vec[i] = v
    return vec


# An iteration limit: small enough that a search which never settles stays cheap.
iterations = st.one_of(st.sampled_from([0, 1, 2, 3, 100]), st.integers(0, 300))


# Fielded corpora: one to three fields (now and then none) over the same documents; a field
# is now and then empty in every document.
@st.composite
def fielded_st(draw, max_docs=5):
    field_n = draw(st.sampled_from([0, 1, 1, 2, 2, 2, 3, 3]), label="fields")
    doc_n = draw(st.integers(0, max_docs), label="documents")
    fields = []
    for _ in range(field_n):
        if draw(st.integers(0, 5)) == 0:
            fields.append([[] for _ in range(doc_n)])
        else:
            fields.append(draw(st.lists(st.lists(term, max_size=4),
                                        min_size=doc_n, max_size=doc_n)))
    return fields


# BM25F's b and w: ordinary values mostly, lists of any length (they are fitted to the fields).
field_values = st.lists(st.one_of(st.sampled_from([0.0, 0.25, 0.75, 1.0, 3.0]), floats),
                        max_size=4)
bm25f_params_st = st.one_of(st.none(), st.tuples(floats, field_values, field_values))


def param_st(name):
    return iterations if name == "max_iter" else floats


def params_st(model):
    return st.tuples(*[param_st(name) for name in PARAMS[model]])


def model_corpus(name, docs):
    """What set_model of the class `name` takes for `docs`: BM25F two fields, each document and
    its first two tokens."""
    return [docs, [d[:2] for d in docs]] if name == "BM25F" else docs


def random_model(name, words, docs, longest, queries, longest_query):
    """A model of the class `name` over `docs` documents of up to `longest` tokens drawn from
    `words`, and `queries` queries of 1 to `longest_query` tokens, plus an empty one and one of
    an absent token; random, but the same for a class every time."""
    import termsift

    rng = random.Random(name)
    corpus = [[rng.choice(words) for _ in range(rng.randint(0, longest))] for _ in range(docs)]
    m = getattr(termsift, name)()
    m.set_model(model_corpus(name, corpus))
    batch = [[rng.choice(words) for _ in range(rng.randint(1, longest_query))] for _ in range(queries)]
    return m, batch + [[], ["absent"]]
