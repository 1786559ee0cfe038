"""A state machine that drives the extension and the dense reference side by side.

Every class is built, re-weighted, has its tables and statistics overwritten (with NaN,
infinities, -0.0, keys the corpus never had and containers one entry short or long) and is
queried, in any order; after every step both objects must read back the same, bit for bit,
and every call must return the same result or be refused with the same exception.
"""

import copy
import math
import os
import pickle
import tempfile

import pytest
from conftest import (
    PARAMS,
    VOCAB,
    Pair,
    bm25f_params_st,
    build,
    column,
    docs_st,
    examples,
    field_values,
    fielded_st,
    floats,
    iterations,
    lib_class,
    param_st,
    params_st,
    records,
    safe_doc_n,
    termsift,
    uint32,
)
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import (
    RuleBasedStateMachine,
    initialize,
    invariant,
    rule,
    run_state_machine_as_test,
)

INF, NAN = math.inf, math.nan
# "x" is a key only writes introduce; "zz" is never stored anywhere.
KEYS = VOCAB + ["x"]
key = st.sampled_from(KEYS)
queries = st.lists(st.lists(st.sampled_from(KEYS + ["zz"]), max_size=4), max_size=3)
# Mostly a handful of documents; one corpus in eight a few hundred, across the first scoring
# block of 256.
wide = st.tuples(docs_st.filter(bool), st.integers(250, 280)).map(lambda c: (c[0] * c[1])[:c[1]])
corpora = st.integers(0, 7).flatmap(lambda i: wide if i == 7 else docs_st)


def near(n):
    """A container length: n, or one entry short or long."""
    return st.sampled_from(sorted({n, max(n - 1, 0), n + 1}))


def edited(data, current, n, element, label):
    """A list near n long: current, cut or padded, with a few entries changed."""
    size = data.draw(near(n), label=f"{label} length")
    value = (list(current) + [data.draw(element, label=f"{label} padding")] * size)[:size]
    if size:
        changes = st.dictionaries(st.integers(0, size - 1), element, max_size=3)
        for i, v in data.draw(changes, label=f"{label} changes").items():
            value[i] = v
    return value


class ModelMachine(RuleBasedStateMachine):
    def __init__(self, model):
        super().__init__()
        self.model = model
        self.pair = Pair(model)

    def args(self, data, base):
        """Arguments of set_model/set_tf: Base's (k, b) or the class's own parameters."""
        if base or self.model == "Base":
            return data.draw(st.tuples(floats, floats), label="k, b")
        return data.draw(params_st(self.model), label="params")

    @initialize(corpus=corpora, data=st.data())
    def start(self, corpus, data):
        """Start from a model built with the class's own parameters (Base: init, set_idf)."""
        model, params = self.model, data.draw(params_st(self.model), label="params")
        self.pair.do(f"build {params}", lambda mod, obj: build(mod, obj, model, corpus, params))

    @rule(corpus=corpora, how=st.sampled_from(["set_model", "defaults", "init", "Base.set_model"]),
          data=st.data())
    def rebuild(self, corpus, how, data):
        model = self.model
        if how == "set_model":
            args = self.args(data, base=False)
            self.pair.do(f"set_model {args}", lambda mod, obj: obj.set_model(corpus, *args))
        elif how == "defaults":  # Base: init, then set_idf
            self.pair.do(how, lambda mod, obj: build(mod, obj, model, corpus, None))
        elif how == "init":
            self.pair.do(how, lambda mod, obj: obj.init(corpus))
        else:
            k, b = self.args(data, base=True)
            self.pair.do(f"{how} {k, b}", lambda mod, obj: mod.Base.set_model(obj, corpus, k, b))

    @rule(how=st.sampled_from(["set_tf", "Base.set_tf", "set_idf", "Base.set_idf"]),
          data=st.data())
    def reweight(self, how, data):
        if how == "set_idf":
            self.pair.do(how, lambda mod, obj: obj.set_idf())
        elif how == "Base.set_idf":
            self.pair.do(how, lambda mod, obj: mod.Base.set_idf(obj))
        elif how == "set_tf":
            args = self.args(data, base=False)
            self.pair.do(f"{how} {args}", lambda mod, obj: obj.set_tf(*args))
        else:
            k, b = self.args(data, base=True)
            self.pair.do(f"{how} {k, b}", lambda mod, obj: mod.Base.set_tf(obj, k, b))

    @rule(name=st.sampled_from(["doc_n", "avgdl", "dl", "freq", "param"]), data=st.data())
    def write_statistic(self, name, data):
        ref = self.pair.ref
        n = ref.doc_n
        if name == "doc_n":
            value = data.draw(st.integers(0, safe_doc_n(ref) + 1), label="doc_n")
        elif name == "avgdl":
            value = data.draw(floats, label="avgdl")
        elif name == "dl":
            value = edited(data, ref.dl, n, uint32, "dl")
        elif name == "freq":
            value = edited(data, ref.freq, n, st.dictionaries(key, uint32, max_size=3), "freq")
        elif PARAMS[self.model]:
            name = data.draw(st.sampled_from(PARAMS[self.model]), label="parameter")
            value = data.draw(param_st(name), label=name)
        else:
            return
        self.pair.write(name, value)

    @rule(name=st.sampled_from(["df", "idf", "tf"]),
          merge=st.sampled_from([True, True, True, False]), data=st.data())
    def write_table(self, name, merge, data):
        """Replace a table, or write it back with a few entries changed or added."""
        n = self.pair.ref.doc_n
        if name == "tf":
            keys = data.draw(st.lists(key, unique=True, max_size=3), label="tf keys")
            table = {k: data.draw(near(n).flatmap(column), label=f"tf[{k!r}]") for k in keys}
        else:
            # Counts, and values that turn IDF (df -0.5 or -1) or a whole score infinite or NaN.
            common = [1.0, 2.0, 3.0, -0.5, -1.0] if name == "df" else [INF, -INF, NAN]
            value = st.one_of(st.sampled_from(common), floats)
            table = data.draw(st.dictionaries(key, value, max_size=4), label=name)
        if merge:
            table = {**getattr(self.pair.ref, name), **table}
        self.pair.write(name, table)

    @rule(queries=queries, how=st.sampled_from(["get_scores", "get_topk", "get_topk_docs"]),
          data=st.data())
    def score(self, queries, how, data):
        n = self.pair.ref.doc_n
        if how == "get_scores":
            self.pair.do(how, lambda mod, obj: obj.get_scores(queries))
            return
        k = data.draw(st.integers(0, n + 1), label="n")
        if how == "get_topk":
            self.pair.do(f"{how} n={k}", lambda mod, obj: obj.get_topk(queries, k))
        else:
            docs = [f"text {i}" for i in range(data.draw(st.integers(0, n + 1), label="docs"))]
            self.pair.do(f"{how} n={k} docs={len(docs)}",
                         lambda mod, obj: obj.get_topk_docs(queries, docs, k))

    @rule(how=st.sampled_from(["pickle", "pickle 2", "pickle 5 out of band", "deepcopy", "index file",
                               "load_index", "mapped"]))
    def round_trip(self, how):
        """From here on the object is a copy through its index bytes: every later step (reads,
        queries, re-weighting, writes, rebuilds) must go on exactly as with the original."""
        lib = self.pair.lib
        if how == "pickle 5 out of band":
            buffers = []
            twin = pickle.loads(pickle.dumps(lib, protocol=5, buffer_callback=buffers.append), buffers=buffers)
            assert len(buffers) == 1
        elif how.startswith("pickle"):
            twin = pickle.loads(pickle.dumps(lib, protocol=2 if how == "pickle 2" else None))
        elif how == "deepcopy":
            twin = copy.deepcopy(lib)
        else:
            with tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "model.idx")
                lib.save_index(path)
                if how == "load_index":
                    twin = type(lib)()
                    twin.load_index(path)
                else:  # mapped, the model keeps the file's pages when the file is removed
                    twin = termsift.load_index(path, mmap=how == "mapped")
        assert type(twin) is type(lib)
        self.pair.lib = twin
        self.pair.do(how, lambda mod, obj: None)

    @invariant()
    def every_term_scores_as_reference(self):
        """Each term of the weight table, alone and all together, scores as the reference.

        Scoring gives a weighted term without an IDF entry one of 0.0; that entry is taken
        back afterwards so that the next step still sees the table the last one left."""
        ref = self.pair.ref
        idf = dict(ref.idf)
        terms = list(ref.tf)
        scorable = [t for t in terms if len(ref.tf[t]) >= ref.doc_n]
        alone = [[t] for t in scorable] + [scorable * 2]
        self.pair.do("score every term", lambda mod, obj: obj.get_scores(alone))
        if len(scorable) < len(terms):  # a column shorter than doc_n: refused
            self.pair.do("score every term", lambda mod, obj: obj.get_scores([terms]))
        if ref.idf.keys() != idf.keys():
            self.pair.write("idf", idf)


class BM25TMachine(ModelMachine):
    """BM25T also keeps optk_set, and its search can be called on its own, adding the
    searched term to df."""

    @rule(merge=st.booleans(), data=st.data())
    def write_optk_set(self, merge, data):
        table = data.draw(st.dictionaries(key, floats, max_size=3), label="optk_set")
        if merge:
            table = {**self.pair.ref.optk_set, **table}
        self.pair.write("optk_set", table)

    @rule(word=st.sampled_from(KEYS + ["new"]), k=floats, sum_log_c=floats, eps=floats,
          max_iter=iterations)
    def compute_optimal_k(self, word, k, sum_log_c, eps, max_iter):
        args = (word, k, sum_log_c, eps, max_iter)
        self.pair.do(f"compute_optimal_k{args}", lambda mod, obj: obj.compute_optimal_k(*args))


class BM25FMachine(ModelMachine):
    """BM25F builds from fielded corpora, re-weights with set_tf(field_n, k, b, w) on top of
    the weights it holds, keeps per-field statistics that can be overwritten (one field or
    one document short or long), and returns records from get_topk_docs.  Base's set_tf,
    set_model, init and set_idf stay callable through Base."""

    def __init__(self):
        super().__init__("BM25F")

    def fields(self):
        return len(self.pair.ref.field_df)

    @initialize(corpus=fielded_st(), params=bm25f_params_st)
    def start(self, corpus, params):
        self.pair.do(f"build {params}", lambda mod, obj: build(mod, obj, "BM25F", corpus, params))

    @rule(corpus=fielded_st(), params=bm25f_params_st,
          how=st.sampled_from(["set_model", "set_model", "unequal", "init", "Base.set_model"]),
          data=st.data())
    def rebuild(self, corpus, params, how, data):
        if how == "unequal":  # refused: a last field one document longer
            corpus = corpus + [[[]] * (len(corpus[0]) + 1)] if corpus else [[["a"]], []]
            how = "set_model"
        if how == "set_model":
            self.pair.do(f"set_model {params}",
                         lambda mod, obj: build(mod, obj, "BM25F", corpus, params))
        elif how == "init":
            docs = data.draw(docs_st, label="corpus")
            self.pair.do(how, lambda mod, obj: obj.init(docs))
        else:
            docs, k, b = data.draw(st.tuples(docs_st, floats, floats), label="corpus, k, b")
            self.pair.do(how, lambda mod, obj: mod.Base.set_model(obj, docs, k, b))

    @rule(how=st.sampled_from(["set_tf", "set_tf", "Base.set_tf", "set_idf", "Base.set_idf"]),
          data=st.data())
    def reweight(self, how, data):
        if how == "set_tf":
            field_n = data.draw(near(self.fields()), label="field_n")
            k = data.draw(floats, label="k")
            b, w = (data.draw(near(field_n).flatmap(
                lambda n: st.lists(floats, min_size=n, max_size=n)), label=name) for name in "bw")
            self.pair.do(f"set_tf{field_n, k, b, w}", lambda mod, obj: obj.set_tf(field_n, k, b, w))
        elif how == "Base.set_tf":
            k, b = data.draw(st.tuples(floats, floats), label="k, b")
            self.pair.do(how, lambda mod, obj: mod.Base.set_tf(obj, k, b))
        elif how == "set_idf":
            self.pair.do(how, lambda mod, obj: obj.set_idf())
        else:
            self.pair.do(how, lambda mod, obj: mod.Base.set_idf(obj))

    @rule(name=st.sampled_from(["doc_n", "k", "b", "w", "field_avgdl", "field_dl", "field_freq",
                                "total_df", "dl", "avgdl"]), data=st.data())
    def write_statistic(self, name, data):
        ref = self.pair.ref
        n = ref.doc_n
        if name == "doc_n":
            longest = max([len(v) for v in ref.field_dl + ref.field_freq] + [n], default=n)
            value = data.draw(st.integers(0, longest + 1), label="doc_n")
        elif name in ("k", "avgdl"):
            value = data.draw(floats, label=name)
        elif name in ("b", "w"):
            value = data.draw(field_values, label=name)
        elif name == "field_avgdl":
            value = edited(data, ref.field_avgdl, self.fields(), floats, name)
        elif name == "field_dl":
            per_field = [edited(data, dl, n, uint32, f"field_dl[{f}]")
                         for f, dl in enumerate(ref.field_dl)]
            value = edited(data, per_field, self.fields(), st.just([0] * n), name)
        elif name == "field_freq":
            doc = st.dictionaries(key, uint32, max_size=3)
            per_field = [edited(data, freq, n, doc, f"field_freq[{f}]")
                         for f, freq in enumerate(ref.field_freq)]
            value = edited(data, per_field, self.fields(), st.lists(doc, min_size=n, max_size=n),
                           name)
        elif name == "total_df":
            table = data.draw(st.dictionaries(key, st.one_of(st.sampled_from([1.0, 2.0, 3.0]),
                                                             floats), max_size=3), label=name)
            value = {**ref.total_df, **table}
        else:
            value = edited(data, ref.dl, n, uint32, "dl")
        self.pair.write(name, value)

    @rule(queries=queries, how=st.sampled_from(["get_scores", "get_topk", "get_topk_docs",
                                                "Base.get_topk_docs"]), data=st.data())
    def score(self, queries, how, data):
        n = self.pair.ref.doc_n
        k = data.draw(st.integers(0, n + 1), label="n")
        count = data.draw(st.integers(0, n + 1), label="docs")
        calls = {
            "get_scores": lambda mod, obj: obj.get_scores(queries),
            "get_topk": lambda mod, obj: obj.get_topk(queries, k),
            "get_topk_docs": lambda mod, obj: obj.get_topk_docs(queries, records(count), k),
            "Base.get_topk_docs": lambda mod, obj: mod.Base.get_topk_docs(
                obj, queries, [f"text {i}" for i in range(count)], k),
        }
        self.pair.do(f"{how} n={k} docs={count}", calls[how])


MACHINES = {"BM25T": BM25TMachine}


@pytest.mark.parametrize("model", list(PARAMS))
def test_model_state_machine(model):
    lib_class(model)
    machine = MACHINES.get(model, ModelMachine)
    run_state_machine_as_test(
        lambda: machine(model),
        settings=settings(max_examples=examples(50), stateful_step_count=30, deadline=None,
                          suppress_health_check=[HealthCheck.too_slow,
                                                 HealthCheck.filter_too_much]))


def test_bm25f_state_machine():
    lib_class("BM25F")
    run_state_machine_as_test(
        BM25FMachine,
        settings=settings(max_examples=examples(100), stateful_step_count=30, deadline=None,
                          suppress_health_check=[HealthCheck.too_slow,
                                                 HealthCheck.filter_too_much]))
