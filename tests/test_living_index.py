"""Adding and removing documents: afterwards every field, property and result (dict key order
included) is what set_model over the documents then held gives a new object, with the object's
parameters (set_model's defaults on a never-built object). Random sequences of builds, adds,
removes, parameter writes and model- and index-file loads, for every class, against such a
rebuild; the refusals, each leaving the object as it was."""

import json
import os
import random
import re
import subprocess
import sys

import pytest
from conftest import COUNTED, MODELS, OWN_TABLES, PARAMS, canon

termsift = pytest.importorskip("termsift")

WORDS = ["a", "b", "c", "d", "é", "ü", "ab", "", "z"]
OTHER = {"k": 2.0, "b": 0.3, "delta": 0.7, "eps": 0.01, "max_iter": 7}


def defaults(name):
    """set_model's defaults, as a build over no documents keeps them."""
    m = getattr(termsift, name)()
    m.set_model(corpus_of(name, []))
    return parameters(m, name)


def parameter_names(name):
    return ("k", "b", "w") if name == "BM25F" else PARAMS[name]


def ordered(x):
    """canon, with every dict as its list of items: key order counts."""
    if isinstance(x, dict):
        return [(k, ordered(v)) for k, v in x.items()]
    if isinstance(x, (list, tuple)):
        return [ordered(v) for v in x]
    return canon(x)


def fields_of(name):
    own = tuple(f for f in OWN_TABLES.get(name, ()) if f not in ("k", "b", "w"))
    return ("doc_n", "avgdl", "dl", "df", "idf", "tf", "freq", "tf_mode") + own + parameter_names(name)


QUERIES = [["a", "b"], ["é"], ["z", "c", "a"], ["nothing"]]


def state(m, name, results=True):
    got = {f: ordered(getattr(m, f)) for f in fields_of(name)}
    if results and m.doc_n:
        got["topk"] = ordered(m.get_topk(QUERIES, min(3, m.doc_n)))
    return got


def documents(rng, count):
    return [[rng.choice(WORDS) for _ in range(rng.randint(0, 6))] for _ in range(count)]


def fielded(docs):
    """Two fields: the document, and its first two tokens."""
    return [docs, [d[:2] for d in docs]]


def corpus_of(name, docs):
    return fielded(docs) if name == "BM25F" else docs


def rebuilt(name, docs, params):
    m = getattr(termsift, name)()
    m.set_model(corpus_of(name, docs), **params)
    return m


def parameters(m, name):
    """What a rebuild takes: the parameters, and the term frequency where set_model takes one."""
    got = {p: getattr(m, p) for p in parameter_names(name)}
    if name in COUNTED:
        got["tf_mode"] = m.tf_mode
    return got


SET_TF = {"BM25F": (2, 3.0, [0.2, 0.2], [1.0, 2.0]), "BM25T": (3.0, 0.2, 0.05, 5)}
WRITABLE = {"BM25F": ("tf", "idf", "field_dl", "field_freq", "total_df")}


def changed(table, value, docs, rng):
    """Changes `value`, a model's table, in place as a caller's write might, and returns the
    documents the index then holds (its term counts, which a rebuild indexes again). Weights
    written are replaced by a rebuild; lengths and document frequencies are made again from the
    counts."""
    if table == "freq" and any(value):
        counts = rng.choice([c for c in value if c])
        first = next(iter(counts))
        counts[first] += 1
        return [[t for t, c in d.items() for _ in range(c)] for d in value]
    if table in ("dl", "field_dl") and docs:
        lengths = value[0] if table == "field_dl" else value
        lengths[rng.randrange(len(lengths))] += 1
    elif table in ("df", "idf", "total_df") and value:
        value.pop(next(iter(value)))
    return docs


@pytest.mark.parametrize("seed", range(16))
@pytest.mark.parametrize("tf_mode", ["presence", "count"])
@pytest.mark.parametrize("name", MODELS)
def test_adds_and_removes_equal_a_rebuild(name, tf_mode, seed, tmp_path):
    if tf_mode == "count" and name not in COUNTED:
        pytest.skip(f"{name} has no counted term frequency")
    rng = random.Random(f"{name} {tf_mode} {seed}")
    docs = documents(rng, rng.randint(0, 8))
    m = getattr(termsift, name)()
    params = defaults(name)
    if seed:  # a never-built object takes set_model's defaults (and presence)
        if name in COUNTED:
            params["tf_mode"] = tf_mode
        m.set_model(corpus_of(name, docs), **params)
    else:
        docs = []
    for step in range(16):
        op = rng.choice(["add", "add", "remove", "remove", "param", "model file", "index file", "set_tf", "write"])
        if op == "add":
            new = documents(rng, rng.randint(0, 4))
            m.add_documents(corpus_of(name, new))
            docs += new
        elif op == "remove" and docs:
            gone = rng.sample(range(len(docs)), rng.randint(0, min(3, len(docs))))
            m.remove_documents(gone)
            docs = [d for i, d in enumerate(docs) if i not in gone]
        elif op == "param" and parameter_names(name):
            p = rng.choice(parameter_names(name))
            value = [0.5, 0.5] if p in ("b", "w") and name == "BM25F" else OTHER[p]
            setattr(m, p, value)
            params[p] = value
            continue
        elif op == "set_tf" and name != "TFIDF" and (name != "BM25F" or m.field_dl):
            # New weights; a rebuild still takes the stored parameters. (BM25F's set_tf refuses
            # an object that holds no fields yet.)
            m.set_tf(*(SET_TF[name] if name in SET_TF else (3.0,) + (0.2,) * (len(PARAMS[name]) - 1)))
            continue
        elif op == "write":
            table = rng.choice(WRITABLE.get(name, ("tf", "idf", "dl", "freq", "df")))
            value = getattr(m, table)
            docs = changed(table, value, docs, rng)
            setattr(m, table, value)
            continue
        elif op == "model file":
            m.save_model(str(tmp_path / "m.pkl"))
            m = getattr(termsift, name)()
            m.load_model(str(tmp_path / "m.pkl"))
            params = parameters(m, name)  # a load gives every parameter
            continue
        elif op == "index file":
            m.save_index(str(tmp_path / "m.idx"))
            m = termsift.load_index(str(tmp_path / "m.idx"), mmap=bool(step % 2))
            params = parameters(m, name)
            continue
        else:
            continue
        want = rebuilt(name, docs, params)
        assert state(m, name) == state(want, name), (op, step)
        params = parameters(m, name)


@pytest.mark.parametrize("name", MODELS)
def test_a_rebuild_takes_the_stored_parameters_not_those_of_a_later_set_tf(name):
    if not parameter_names(name):
        pytest.skip("TF-IDF has no parameters")
    docs = [["a", "b"], ["b", "c", "c"], ["a"]]
    m = getattr(termsift, name)()
    params = {**defaults(name), "k": 2.5}
    m.set_model(corpus_of(name, docs), **params)
    args = {"BM25F": (2, 9.0, [0.1, 0.1], [1.0, 1.0]), "BM25T": (9.0, 0.1, 0.05, 3)}.get(name)
    args = args or (9.0,) + (0.1,) * (len(PARAMS[name]) - 1)
    m.set_tf(*args)
    m.add_documents(corpus_of(name, [["c", "d"]]))
    assert state(m, name) == state(rebuilt(name, docs + [["c", "d"]], params), name)


@pytest.mark.parametrize("name", MODELS)
def test_removing_documents_that_held_thousands_of_terms_equals_a_rebuild(name):
    """Enough terms go with the removed documents for the vocabulary to drop them, which
    renumbers every table (BM25T's optk_set included); the model still equals a rebuild, and
    grows as one afterwards."""
    docs = [[f"only{i}", "shared", "x" if i % 3 else "y"] for i in range(6000)]
    params = defaults(name)
    m = rebuilt(name, docs, params)
    m.remove_documents(range(5900))  # the terms kept were interned last: the sweep renumbers them
    kept = docs[5900:]
    assert state(m, name) == state(rebuilt(name, kept, params), name)
    m.add_documents(corpus_of(name, [["only5", "new"]]))
    assert state(m, name) == state(rebuilt(name, kept + [["only5", "new"]], params), name)


# Counts that claim 2**31 occurrences of a term in a document, written or in a file (crafted
# alike: the file's checksums hold), rebuilt in a child process whose address space is capped, so
# that spelling every occurrence out again (32 GiB) fails there instead of swapping here.
HUGE_COUNTS = r"""
import json, resource, sys
import termsift
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
name, how, path = sys.argv[1:]
corpus = lambda docs: [docs, [[] for _ in docs]] if name == "BM25F" else docs
m = getattr(termsift, name)()
m.set_model(corpus([["a", "b"], ["b"]]))
table = "field_freq" if name == "BM25F" else "freq"
setattr(m, table, [[{"a": 2**31, "b": 1}, {"b": 1}], [{}, {}]] if name == "BM25F" else [{"a": 2**31, "b": 1}, {"b": 1}])
if how == "index file" or how == "mapped":
    m.save_index(path)
    m = termsift.load_index(path, mmap=how == "mapped")
elif how == "model file":
    m.save_model(path)
    m = getattr(termsift, name)()
    m.load_model(path)
m.add_documents(corpus([["c"]]))
m.remove_documents([1])
print(json.dumps([m.field_dl[0], m.field_freq[0]] if name == "BM25F" else [m.dl, m.freq]))
"""


# AddressSanitizer reserves terabytes of address space for its shadow, which no child capped at
# 2 GiB can start with.
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="needs a small address-space limit")
@pytest.mark.parametrize("how", ["written", "model file", "index file", "mapped"])
@pytest.mark.parametrize("name", MODELS)
def test_a_rebuild_takes_term_counts_as_they_are(name, how, tmp_path):
    """A rebuild from the term counts (after a write or a load) never spells their occurrences
    out: it costs what the counts take, whatever they claim."""
    run = subprocess.run([sys.executable, "-c", HUGE_COUNTS, name, how, str(tmp_path / "m")],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    assert json.loads(run.stdout) == [[2**31 + 1, 1], [{"a": 2**31, "b": 1}, {"c": 1}]]


@pytest.mark.parametrize("name", MODELS)
def test_term_counts_past_a_documents_length_are_refused_by_a_rebuild(name):
    m = rebuilt(name, [["a", "b"], ["b"]], defaults(name))
    huge = [{"a": 2**32 - 1, "b": 1}, {"b": 1}]
    if name == "BM25F":
        m.field_freq = [huge, [{}, {}]]
    else:
        m.freq = huge
    before = state(m, name)
    for call in (lambda: m.add_documents(corpus_of(name, [["a"]])), lambda: m.remove_documents([1])):
        with pytest.raises(ValueError, match=re.escape("document 0 holds 4294967296 tokens, more than a length "
                                                       "holds (4294967295)")):
            call()
        assert state(m, name) == before


REFUSED = [
    (lambda m: m.remove_documents([3]), IndexError, "index 3 is out of range for 3 documents"),
    (lambda m: m.remove_documents([-1]), IndexError, "negative indices do not count from the end"),
    (lambda m: m.remove_documents([10**30]), IndexError, "out of range"),
    (lambda m: m.remove_documents([1, 0, 1]), ValueError, "index 1 is given twice"),
    (lambda m: m.remove_documents([True]), TypeError, "indices[0] is a bool, not an int"),
    (lambda m: m.remove_documents("0"), TypeError, "indices is a str, not a list"),
]


@pytest.mark.parametrize("call, error, message", REFUSED)
@pytest.mark.parametrize("name", MODELS)
def test_refusals_leave_the_object_as_it_was(name, call, error, message):
    m = rebuilt(name, [["a", "b"], ["b"], ["c", "a"]], defaults(name))
    before = state(m, name)
    with pytest.raises(error, match=re.escape(message)):
        call(m)
    assert state(m, name) == before


@pytest.mark.parametrize("name", MODELS)
def test_an_index_whose_doc_n_disagrees_with_its_documents_is_refused(name):
    m = rebuilt(name, [["a", "b"], ["b"], ["c", "a"]], defaults(name))
    m.doc_n = 5
    before = state(m, name, results=False)  # queries refuse the model too
    for call in (lambda: m.add_documents(corpus_of(name, [["a"]])), lambda: m.remove_documents([0])):
        with pytest.raises(ValueError, match=r"doc_n \(5\) disagrees with the documents held"):
            call()
        assert state(m, name, results=False) == before


def test_bm25f_refuses_a_corpus_of_another_number_of_fields():
    m = rebuilt("BM25F", [["a", "b"], ["b"]], defaults("BM25F"))
    before = state(m, "BM25F")
    with pytest.raises(ValueError, match="the corpus has 3 fields and the model 2"):
        m.add_documents([[["a"]], [["b"]], [["c"]]])
    with pytest.raises(ValueError, match="every field must hold the same number of documents"):
        m.add_documents([[["a"]], []])
    assert state(m, "BM25F") == before
