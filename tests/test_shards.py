"""Models as shards of a larger corpus, without any engine: shards weighed with the statistics
that their own add up to score their documents exactly as one model over the whole corpus does,
for every class and any parameters, however the corpus is split (empty shards included); their
best documents merge into the whole corpus' best."""

import pytest
from conftest import (
    COUNTED,
    MODELS,
    SETTINGS,
    bm25f_params_st,
    canon,
    canon_equal,
    docs_st,
    fielded_st,
    lib_class,
    params_st,
    queries_st,
)
from hypothesis import given
from hypothesis import strategies as st

termsift = pytest.importorskip("termsift")
from termsift import _sharding  # noqa: E402


def split(model, corpus, cuts):
    """The shards of `corpus` between the cut points: documents a to b, of every field for BM25F."""
    doc_n = len(corpus[0]) if model == "BM25F" and corpus else len(corpus)
    bounds = list(zip([0, *cuts], [*cuts, doc_n], strict=True))
    if model == "BM25F":
        return [[field[a:b] for field in corpus] for a, b in bounds]
    return [corpus[a:b] for a, b in bounds]


def weighed(model, shards, params, options):
    """Each shard built on its own documents (set_model's keyword `options` included), then
    weighed with the whole corpus' statistics."""
    cls = lib_class(model)
    models = []
    for shard in shards:
        m = cls()
        m.set_model(shard, *params, **options)
        models.append(m)
    parts = [m.shard_statistics() for m in models]
    whole = _sharding.add_statistics(parts, _sharding.field_count(parts))
    if model == "BM25T":
        sums = {}
        for m in models:
            sums = m.fold_sum_log_c(whole, sums)
        for m in models:
            m.weigh_shard(whole, sums)
    else:
        if model == "BM25F":
            for m in models:
                if not m.doc_n and len(m.field_dl) != len(whole["length"]):
                    m.set_model([[] for _ in whole["length"]], *params, **options)
        for m in models:
            m.weigh_shard(whole)
    return models, whole


@pytest.mark.parametrize("model", MODELS)
@SETTINGS
@given(data=st.data())
def test_shards_rank_as_one_model(model, data):
    if model == "BM25F":
        corpus = data.draw(fielded_st(max_docs=8), label="corpus")
        doc_n = len(corpus[0]) if corpus else 0
        params = data.draw(bm25f_params_st, label="params") or ()
    else:
        corpus = data.draw(docs_st, label="corpus")
        doc_n = len(corpus)
        params = data.draw(st.one_of(st.just(()), params_st(model)), label="params")
    cuts = sorted(data.draw(st.lists(st.integers(0, doc_n), max_size=4), label="cuts"))
    queries = data.draw(queries_st, label="queries")
    options = {}
    if model in COUNTED:
        options["tf_mode"] = data.draw(st.sampled_from(["presence", "count"]), label="tf_mode")
    one = lib_class(model)()
    one.set_model(corpus, *params, **options)
    shards, whole = weighed(model, split(model, corpus, cuts), params, options)

    # The shards' statistics add up to the whole corpus'.
    assert canon(whole) == canon(one.shard_statistics()) or not one.doc_n

    layout = _sharding.Layout([m.doc_n for m in shards])
    scores = [[s for m in shards for s in m.get_scores([q])[0]] for q in queries]
    assert canon_equal(scores, one.get_scores(queries))
    for n in {0, min(3, doc_n), doc_n}:
        tops = [m.get_topk(queries, min(n, m.doc_n)) for m in shards]
        assert canon_equal(_sharding.merge_top(tops, layout, n, len(queries)), one.get_topk(queries, n))
    if doc_n:
        allowed = sorted(data.draw(st.sets(st.integers(0, doc_n - 1)), label="allowed"))
        filters = _sharding.split_filters(_sharding.allowed_lists(allowed, len(queries), doc_n, True), layout)
        tops = [m.get_topk(queries, min(2, m.doc_n), allow=f) for m, f in zip(shards, filters, strict=True)]
        want = one.get_topk(queries, min(2, doc_n), allow=allowed)
        assert canon_equal(_sharding.merge_top(tops, layout, 2, len(queries)), want)


def test_shards_keep_only_terms_that_weigh():
    """A shard keeps the terms of its own documents, and every term of the corpus only where a
    document without it still weighs (BM25L's floor): nothing else of the whole vocabulary."""
    corpus = [["a", "b"], ["c"], ["d", "a"]]
    kept = {}
    for name in ("BM25", "BM25L"):
        shards, _ = weighed(name, split(name, corpus, [1]), (), {})
        kept[name] = [sorted(m.tf) for m in shards]
    assert kept["BM25"] == [["a", "b"], ["a", "c", "d"]]
    assert kept["BM25L"] == [["a", "b", "c", "d"]] * 2


@pytest.mark.parametrize(
    "statistics, error, words",
    [
        ([], TypeError, "statistics: dict"),
        ({"length": [1], "df": [{}]}, ValueError, '"doc_n"'),
        ({"doc_n": -1, "length": [1], "df": [{}]}, TypeError, '"doc_n"'),
        ({"doc_n": 1, "length": [1, 2], "df": [{}]}, ValueError, "field"),
        ({"doc_n": 1, "length": ["x"], "df": [{}]}, TypeError, '"length"'),
        ({"doc_n": 1, "length": [1], "df": [{"a": "x"}]}, TypeError, '"df"'),
        ({"doc_n": 1, "length": [1, 1], "df": [{}, {}]}, ValueError, "2 field(s) and the shard holds 1"),
    ],
)
def test_weigh_shard_refuses_what_are_no_statistics(statistics, error, words):
    m = termsift.BM25()
    m.set_model([["a"]])
    before = m.get_scores([["a"]])
    with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)")):
        m.weigh_shard(statistics)
    assert m.get_scores([["a"]]) == before
