"""Filtered search (`allow`): top-k among the allowed documents equals sorting get_scores
restricted to them (descending score, NaN last, ties by index), fewer than n when fewer are
allowed; get_scores with a filter gives the allowed documents' scores in the filter's order; every
form of filter (indices, list of bools, bytes, NumPy arrays, one per query) means the same; the
refusals come before any work and leave the object as it was."""

import array
import ctypes
import heapq
import math
import random
import re

import pytest
from conftest import MODELS, canon, model_corpus, random_model

termsift = pytest.importorskip("termsift")

WORDS = [f"w{i}" for i in range(40)]


@pytest.fixture(scope="module", params=MODELS)
def built(request):
    m, queries = random_model(request.param, WORDS, docs=3000, longest=8, queries=12, longest_query=4)
    return request.param, m, queries, m.get_scores(queries)


def key(score, d):
    return (1 if math.isnan(score) else 0, 0.0 if math.isnan(score) else -score, d)


def expected(full, allowed, n):
    best = sorted(allowed, key=lambda d: key(full[d], d))[:n]
    return [full[d] for d in best], best


FILTERS = {
    "nothing": [],
    "one": [17],
    "fewer than n": [2999, 5, 1000],
    "one percent": list(range(0, 3000, 100)),
    "half": list(range(1, 3000, 2)),
    "every one": list(range(3000)),
}


@pytest.mark.parametrize("n", [1, 10, 200])
@pytest.mark.parametrize("what", FILTERS)
def test_filtered_top_k_is_the_filtered_sort_of_get_scores(built, what, n):
    _, m, queries, full = built
    allowed = FILTERS[what]
    scores, indices = m.get_topk(queries, n, allow=allowed[::-1])  # the order of an index list does not count
    for q in range(len(queries)):
        want_scores, want_indices = expected(full[q], allowed, n)
        assert indices[q] == want_indices
        assert canon(scores[q]) == canon(want_scores)
    docs = [{"d": d} for d in range(3000)]
    got = m.get_topk_docs(queries, docs, n, allow=allowed)
    assert got == [[docs[d] for d in row] for row in indices]


def test_every_form_of_a_filter_means_the_same(built):
    np = pytest.importorskip("numpy")
    _, m, queries, full = built
    allowed = sorted(random.Random(3).sample(range(3000), 50))
    mask = [False] * 3000
    for d in allowed:
        mask[d] = True
    want = m.get_topk(queries, 7, allow=allowed)
    for form in (tuple(allowed), mask, bytes(mask), bytearray(mask), np.array(mask), np.array(allowed),
                 np.array(allowed, dtype=np.uint32), [allowed] * len(queries), [bytes(mask)] * len(queries)):
        assert m.get_topk(queries, 7, allow=form) == want
    per_query = [[q, q + 1] for q in range(len(queries))]
    scores, indices = m.get_topk(queries, 1, allow=per_query)
    for q in range(len(queries)):
        assert indices[q] == expected(full[q], per_query[q], 1)[1]


def test_get_scores_with_a_filter_gives_the_allowed_scores_in_the_filters_order(built):
    _, m, queries, full = built
    order = [2999, 0, 1500, 7]
    assert canon(m.get_scores(queries, allow=order)) == canon([[row[d] for d in order] for row in full])
    mask = [d % 3 == 0 for d in range(3000)]
    assert canon(m.get_scores(queries, allow=mask)) == canon([row[::3] for row in full])
    assert m.get_scores(queries, allow=[]) == [[] for _ in queries]


REFUSALS = [
    ([3000], IndexError, "allow: index 3000 is out of range for 3000 documents"),
    ([-1], IndexError, "negative indices do not count from the end"),
    ([4, 4], ValueError, "allow: index 4 is given twice"),
    ([True, False], ValueError, "a mask must hold one flag per document (3000), this one holds 2"),
    ([[1], [2]], ValueError, "allow holds 2 filters for 14 queries"),
    ([1, True], TypeError, "allow[1] is a bool, not an int"),
    (b"\x00\x02", TypeError, "allow[1] is byte 2, not 0 or 1"),
    ("0", TypeError, "allow must be a list of document indices"),
    (1.5, TypeError, "allow must be a list of document indices"),
]


@pytest.mark.parametrize("allow, error, message", REFUSALS)
def test_refusals_come_before_any_work(built, allow, error, message):
    name, m, queries, full = built
    idf = m.idf
    for call in (lambda: m.get_topk(queries, 3, allow=allow), lambda: m.get_scores(queries, allow=allow)):
        with pytest.raises(error, match=re.escape(message)):
            call()
    assert m.idf == idf


def test_n_beyond_the_documents_is_still_refused(built):
    _, m, queries, _ = built
    with pytest.raises(IndexError):
        m.get_topk(queries, 3001, allow=[1])


@pytest.fixture(scope="module", params=[*MODELS, "BM25 written"])
def large(request):
    """A Zipf corpus large enough for the pruned searches to skip documents. "BM25 written" has its
    weights written back through the property, which takes the search in document order."""
    name = request.param.split()[0]
    rng = random.Random(request.param)
    words = [f"z{i}" for i in range(3000)]
    weights = [1 / (i + 1) for i in range(len(words))]
    docs = [rng.choices(words, weights, k=rng.randint(1, 12)) for _ in range(20_000)]
    m = getattr(termsift, name)()
    m.set_model(model_corpus(name, docs))
    if request.param.endswith("written"):
        m.tf = m.tf
    queries = [rng.choices(words, weights, k=rng.randint(1, 5)) for _ in range(10)]
    return m, queries, m.get_scores(queries)


@pytest.mark.parametrize("density", [0.001, 0.03, 0.1, 0.5, 0.97])
def test_filtered_top_k_at_every_density_is_the_filtered_sort(large, density):
    """Random masks from a few documents (scored alone) to nearly all (the pruned searches,
    skipping what the filter leaves out)."""
    m, queries, full = large
    rng = random.Random(density)
    mask = [rng.random() < density for _ in range(m.doc_n)]
    allowed = [d for d in range(m.doc_n) if mask[d]]
    for n in (1, 5, 40):
        scores, indices = m.get_topk(queries, n, allow=mask)
        for q in range(len(queries)):
            best = heapq.nsmallest(n, allowed, key=lambda d, q=q: key(full[q][d], d))
            assert indices[q] == best
            assert canon(scores[q]) == canon([full[q][d] for d in best])


# Forms of a filter that other libraries hand over, each with the same filter as a plain list.
# Two-byte values whose bytes read in the other order are out of range (2999) or another
# document (256 -> 1); one-byte types get values below 128.
WIDE = [2999, 256, 1, 1000]
NARROW = [127, 1, 0, 64]
MASK = [d % 7 == 3 for d in range(3000)]


def values_for(itemsize):
    return NARROW if itemsize == 1 else WIDE


def ctypes_case(ctype):
    values = values_for(ctypes.sizeof(ctype))
    return lambda np: ((ctype * len(values))(*values), values)


def numpy_case(dtype, step=1):
    """An array of `dtype`; with a step, a view of every step-th item of a longer array (a negative
    step walks it backwards)."""
    def make(np):
        values = values_for(np.dtype(dtype).itemsize)
        whole = [v for v in values for _ in range(abs(step))]
        return np.array(whole, dtype)[::step], whole[::step]
    return make


HOSTILE = {
    **{f"ctypes {t.__name__}": ctypes_case(t) for t in (
        ctypes.c_int8, ctypes.c_uint8, ctypes.c_int16, ctypes.c_uint16, ctypes.c_int32, ctypes.c_uint32,
        ctypes.c_int64, ctypes.c_uint64, ctypes.c_long, ctypes.c_ulong, ctypes.c_longlong, ctypes.c_size_t,
        ctypes.c_ssize_t)},
    "ctypes big-endian c_int32": ctypes_case(ctypes.c_int32.__ctype_be__),
    "ctypes big-endian c_uint64": ctypes_case(ctypes.c_uint64.__ctype_be__),
    "ctypes c_bool mask": lambda np: ((ctypes.c_bool * 3000)(*MASK), MASK),
    **{f"numpy {d}": numpy_case(d) for d in (
        "i1", "u1", "<i2", ">i2", "<u2", ">u2", "<i4", ">i4", "<u4", ">u4", "<i8", ">i8", "<u8", ">u8")},
    **{f"numpy {d}[::{step}]": numpy_case(d, step) for d in ("<i8", ">i8", ">u2", "i1") for step in (2, -1, -3)},
    "numpy bool mask[::2]": lambda np: (np.repeat(MASK, 2)[::2], MASK),
    "numpy bool mask[::-1]": lambda np: (np.array(MASK[::-1])[::-1], MASK),
    "numpy int64 scalars": lambda np: ([np.int64(v) for v in WIDE], WIDE),
    "numpy uint8 and int32 scalars": lambda np: ((np.uint8(1), np.int32(2999), 7), [1, 2999, 7]),
    "list(np.flatnonzero(mask))": lambda np: (list(np.flatnonzero(MASK)), [d for d in range(3000) if MASK[d]]),
    "numpy bool scalars": lambda np: ([np.bool_(f) for f in MASK], MASK),
    "numpy scalars per query": lambda np: ([[np.int64(q), np.uint16(q + 1)] for q in range(14)],
                                           [[q, q + 1] for q in range(14)]),
    **{f"array {code}": (lambda np, code=code: (array.array(code, values_for(array.array(code).itemsize)),
                                                values_for(array.array(code).itemsize)))
       for code in "bBhHiIlLqQ"},
    "memoryview[::2]": lambda np: (memoryview(array.array("q", [5, 0, 9, 0, 2999, 0]))[::2], [5, 9, 2999]),
    "memoryview[::-1]": lambda np: (memoryview(array.array("h", WIDE))[::-1], WIDE[::-1]),
    "memoryview.cast('i')": lambda np: (memoryview(array.array("i", WIDE).tobytes()).cast("i"), WIDE),
    "memoryview.cast('Q')": lambda np: (memoryview(array.array("Q", WIDE).tobytes()).cast("Q"), WIDE),
    "memoryview.cast('?')": lambda np: (memoryview(bytes(MASK)).cast("?"), MASK),
    "memoryview of bytes": lambda np: (memoryview(bytes(NARROW)), NARROW),  # unsigned bytes: indices
}


@pytest.fixture(scope="module")
def bm25():
    m, queries = random_model("BM25", WORDS, docs=3000, longest=8, queries=12, longest_query=4)
    return m, queries


@pytest.mark.parametrize("name", HOSTILE)
def test_a_filter_from_any_buffer_or_number_type_means_what_it_holds(bm25, name):
    np = pytest.importorskip("numpy")
    m, queries = bm25
    form, plain = HOSTILE[name](np)
    assert canon(m.get_scores(queries, allow=form)) == canon(m.get_scores(queries, allow=plain))
    assert m.get_topk(queries, 3, allow=form) == m.get_topk(queries, 3, allow=plain)


HOSTILE_REFUSALS = {
    "numpy float64": (lambda np: np.array([1.0, 2.0]), "allow holds items of format 'd', not bools or integers"),
    "ctypes c_char": (lambda np: (ctypes.c_char * 2)(b"a", b"b"), "allow holds items of format '<c'"),
    "2-d array": (lambda np: np.zeros((2, 2), "i8"), "allow must be one-dimensional, got 2 dimensions"),
    "numpy int64 alone": (lambda np: np.int64(3), "allow must be a list of document indices"),
    "numpy bool alone": (lambda np: np.True_, "allow must be a list of document indices"),
    "numpy float64 in a list": (lambda np: [1, np.float64(2.0)], "allow[1] is a numpy.float64, not an int"),
    "numpy bool among indices": (lambda np: [1, np.True_], "allow[1] is a numpy.bool, not an int"),
    "int among numpy bools": (lambda np: [np.True_, 1], "allow[1] is an int, not a bool"),
}


@pytest.mark.parametrize("name", HOSTILE_REFUSALS)
def test_buffers_and_numbers_that_are_no_filter_are_refused(bm25, name):
    np = pytest.importorskip("numpy")
    m, queries = bm25
    make, message = HOSTILE_REFUSALS[name]
    with pytest.raises(TypeError, match=re.escape(message)):
        m.get_topk(queries, 3, allow=make(np))
