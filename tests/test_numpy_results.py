"""Results as NumPy arrays (as_numpy=True): the same values, bit for bit, as the lists, in
float64 and int64 arrays of one row per query; a filter allowing fewer than n documents pads its
rows with NaN and -1; get_scores with a filter gives one array per query; without NumPy, an
ImportError that names it."""

import sys

import pytest
from conftest import MODELS, random_model

termsift = pytest.importorskip("termsift")
np = pytest.importorskip("numpy")

WORDS = [f"w{i}" for i in range(30)]


def same_bits(array, values, dtype):
    """The array holds exactly `values` (NaN payloads and the sign of zero included)."""
    want = np.array(values, dtype=dtype).reshape(array.shape)
    return array.dtype == dtype and array.flags["C_CONTIGUOUS"] and array.tobytes() == want.tobytes()


@pytest.fixture(scope="module", params=MODELS)
def built(request):
    return random_model(request.param, WORDS, docs=2500, longest=6, queries=9, longest_query=3)


def test_scores_and_top_k_as_arrays_equal_the_lists(built):
    m, queries = built
    scores = m.get_scores(queries, as_numpy=True)
    assert scores.shape == (len(queries), m.doc_n)
    assert same_bits(scores, m.get_scores(queries), np.float64)
    for n in (0, 1, 10, m.doc_n):
        top_scores, top_indices = m.get_topk(queries, n, as_numpy=True)
        want_scores, want_indices = m.get_topk(queries, n)
        assert top_scores.shape == top_indices.shape == (len(queries), n)
        assert same_bits(top_scores, want_scores, np.float64)
        assert same_bits(top_indices, want_indices, np.int64)


@pytest.mark.parametrize("allow", [[5, 2499, 17], [True] * 100 + [False] * 2400, list(range(0, 2500, 3))])
def test_filtered_rows_are_padded_and_filtered_scores_are_an_array_per_query(built, allow):
    m, queries = built
    n = 10
    top_scores, top_indices = m.get_topk(queries, n, allow=allow, as_numpy=True)
    want_scores, want_indices = m.get_topk(queries, n, allow=allow)
    for q in range(len(queries)):
        kept = len(want_indices[q])
        pad = n - kept
        assert same_bits(top_scores[q], want_scores[q] + [float("nan")] * pad, np.float64)
        assert same_bits(top_indices[q], want_indices[q] + [-1] * pad, np.int64)
    rows = m.get_scores(queries, allow=allow, as_numpy=True)
    assert isinstance(rows, list) and len(rows) == len(queries)
    for row, want in zip(rows, m.get_scores(queries, allow=allow), strict=True):
        assert same_bits(row, want, np.float64)


def test_empty_batches_and_models_keep_their_shapes():
    m = termsift.BM25()
    assert m.get_scores([["a"]], as_numpy=True).shape == (1, 0)
    m.set_model([["a"], ["b"]])
    assert m.get_scores([], as_numpy=True).shape == (0, 2)
    assert [a.shape for a in m.get_topk([], 2, as_numpy=True)] == [(0, 2), (0, 2)]
    with pytest.raises(IndexError):
        m.get_topk([["a"]], 3, as_numpy=True)


def test_without_numpy_the_error_names_it(monkeypatch):
    m = termsift.BM25()
    m.set_model([["a"], ["b"]])
    monkeypatch.setitem(sys.modules, "numpy", None)
    for call in (lambda: m.get_scores([["a"]], as_numpy=True), lambda: m.get_topk([["a"]], 1, as_numpy=True)):
        with pytest.raises(ImportError, match=r"as_numpy=True needs NumPy.*pip install numpy"):
            call()
    assert m.get_topk([["a"]], 1) == ([[m.get_scores([["a"]])[0][0]]], [[0]])
