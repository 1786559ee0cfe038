"""Python code that runs in the middle of a call (a conversion's __float__ or __index__, a
sequence's __getitem__, a finaliser, another thread, a signal handler) can neither crash the
module nor leave a model mixing two states, and its exceptions reach the caller unchanged."""

import gc
import pickle
import random
import signal
import subprocess
import sys
import threading
import time

import pytest
import termsift
from conftest import PRESENCE, SET_TF_ARGS

CORPUS = [["a", "b", "a"], ["b"], ["c", "a"]]
BASE_AND_PRESENCE = [getattr(termsift, name) for name in ["Base", *PRESENCE]]


def built(cls=termsift.BM25, corpus=CORPUS):
    m = cls()
    if cls is termsift.Base:
        m.init(corpus)
        m.set_idf()
    else:
        m.set_model(corpus)
    return m


def state(m):
    return (m.doc_n, m.avgdl, m.dl, m.df, m.idf, m.tf, m.freq)


# ----------------------------------------------------------- hostile conversions
class Mutating:
    """A number whose conversion runs `action` first."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __float__(self):
        self.action()
        return float(self.value)

    def __index__(self):
        self.action()
        return int(self.value)


def test_a_dict_emptied_while_its_values_convert_is_refused():
    m = built()
    before = state(m)
    d = {}
    junk = []

    def spoil():
        d.clear()
        junk.extend("x" * 100_000 for _ in range(8))  # reuses the memory of the dropped key

    d["k" * 100_000] = Mutating(1.0, spoil)
    for name in ("idf", "df"):
        d["k" * 100_000] = Mutating(1.0, spoil)
        with pytest.raises(RuntimeError, match="changed size"):
            setattr(m, name, d)
    assert state(m) == before


@pytest.mark.parametrize("name", ["idf", "df", "tf", "freq", "dl"])
def test_a_setter_stores_what_the_object_held_when_the_call_began(name):
    """The conversion of one value replaces the others (keeping the size): the snapshot taken
    when the call began is what gets stored."""
    m = built()
    holder = {}

    def swap():
        container = holder["container"]
        if isinstance(container, dict):
            keys = list(container)
            container.clear()
            container.update({f"new{i}": container_value(name) for i in range(len(keys))})
        else:
            container[:] = [container_value(name)] * len(container)

    spoiler = Mutating(5, swap)
    values = {
        "idf": lambda: {"x": spoiler, "y": 2.0},
        "df": lambda: {"x": spoiler, "y": 2.0},
        "tf": lambda: {"x": [spoiler, 1.0, 2.0], "y": [0.0, 0.0, 0.0]},
        "freq": lambda: [{"x": spoiler}, {"y": 2}, {}],
        "dl": lambda: [spoiler, 7, 8],
    }
    value = values[name]()
    holder["container"] = value if name != "tf" else value["x"]
    if name == "freq":
        holder["container"] = value[0]
    setattr(m, name, value)
    expected = {
        "idf": {"x": 5.0, "y": 2.0},
        "df": {"x": 5.0, "y": 2.0},
        "tf": {"x": [5.0, 1.0, 2.0], "y": [0.0, 0.0, 0.0]},
        "freq": [{"x": 5}, {"y": 2}, {}],
        "dl": [5, 7, 8],
    }
    assert getattr(m, name) == expected[name]


def test_an_allow_list_changed_by_an_items_index_filters_what_it_held():
    m = built()
    allow = [2]
    allow.insert(0, Mutating(0, lambda: allow.__setitem__(slice(None), [1] * 1000)))
    assert m.get_scores([["a"]], allow=allow) == m.get_scores([["a"]], allow=[0, 2])


def container_value(name):
    return [0.0, 0.0, 0.0] if name == "tf" else 9


class Boom(Exception):
    pass


class Raising:
    """A number or sequence whose conversion raises `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc

    def __index__(self):
        raise self.exc

    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise self.exc


EXCEPTIONS = [KeyboardInterrupt(), MemoryError("mine"), Boom("mine"), TypeError("mine")]
CALLS = {
    "corpus": lambda m, r: m.set_model(r),
    "document": lambda m, r: m.set_model([["a"], r]),
    "query": lambda m, r: m.get_scores([["a"], r]),
    "texts": lambda m, r: m.get_topk_docs([["a"]], r, 1),
    "k": lambda m, r: m.set_model(CORPUS, r),
    "n": lambda m, r: m.get_topk([["a"]], r),
    "allow index": lambda m, r: m.get_topk([["a"]], 1, allow=[0, r]),
    "doc_n": lambda m, r: setattr(m, "doc_n", r),
    "avgdl": lambda m, r: setattr(m, "avgdl", r),
    "b": lambda m, r: setattr(m, "b", r),
    "idf value": lambda m, r: setattr(m, "idf", {"a": 1.0, "b": r}),
    "tf column": lambda m, r: setattr(m, "tf", {"a": r}),
    "tf value": lambda m, r: setattr(m, "tf", {"a": [1.0, r, 1.0]}),
    "dl value": lambda m, r: setattr(m, "dl", [1, r, 1]),
    "freq count": lambda m, r: setattr(m, "freq", [{}, {"a": r}, {}]),
}


@pytest.mark.parametrize("exc", EXCEPTIONS, ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("where", CALLS)
def test_the_callers_exception_reaches_the_caller_unchanged(where, exc):
    m = built()
    before = state(m)
    with pytest.raises(type(exc)) as raised:
        CALLS[where](m, Raising(exc))
    assert raised.value is exc
    assert state(m) == before


FIELDED = [[["a", "b"], ["a"]], [["c", "a", "c"], ["b", "c"]]]
BM25F_CALLS = {
    "fielded corpus": lambda m, r: m.set_model(r),
    "field": lambda m, r: m.set_model([[["a"], ["b"]], r]),
    "b": lambda m, r: m.set_model(FIELDED, 1.5, r),
    "w entry": lambda m, r: m.set_model(FIELDED, 1.5, [0.5], [1.0, r]),
    "field_n": lambda m, r: m.set_tf(r, 1.5, [0.75, 0.75], [1.0, 1.0]),
    "records": lambda m, r: m.get_topk_docs([["a"]], r, 1),
    "field_dl value": lambda m, r: setattr(m, "field_dl", [[1, r], [3, 2]]),
    "field_avgdl value": lambda m, r: setattr(m, "field_avgdl", [1.0, r]),
    "total_df value": lambda m, r: setattr(m, "total_df", {"a": 1.0, "b": r}),
}


def bm25f_state(m):
    return state(m) + (m.k, m.b, m.w, m.field_avgdl, m.field_dl, m.total_df, m.field_freq)


@pytest.mark.parametrize("exc", EXCEPTIONS, ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("where", BM25F_CALLS)
def test_the_callers_exception_reaches_the_caller_unchanged_from_bm25f(where, exc):
    if not hasattr(termsift, "BM25F"):
        pytest.skip("termsift has no BM25F yet")
    m = termsift.BM25F()
    m.set_model(FIELDED)
    before = bm25f_state(m)
    with pytest.raises(type(exc)) as raised:
        BM25F_CALLS[where](m, Raising(exc))
    assert raised.value is exc
    assert bm25f_state(m) == before


# ------------------------------------------------------ finalisers during reads
class Finalised:
    """Cyclic garbage whose finaliser runs `action` when a collection reaches it."""

    def __init__(self, action):
        self.cycle = self
        self.action = action

    def __del__(self):
        self.action()


@pytest.fixture
def collect_at_every_allocation():
    threshold = gc.get_threshold()
    gc.collect()
    gc.disable()
    try:
        yield lambda: (gc.set_threshold(1), gc.enable())
    finally:
        gc.set_threshold(*threshold)
        gc.enable()
        gc.collect()


REPLACEMENTS = {
    "dl": list(range(100_000)),
    "freq": [{f"t{i}": i} for i in range(20_000)],
    "tf": {f"t{i}": [float(i)] * 3 for i in range(5_000)},
    "df": {f"t{i}": float(i) for i in range(20_000)},
    "idf": {f"t{i}": float(i) for i in range(20_000)},
}


BM25F_REPLACEMENTS = {
    "b": [0.5] * 100_000,
    "w": [2.0] * 100_000,
    "field_avgdl": [7.0] * 100_000,
    "field_dl": [list(range(1000))] * 100,
    "total_df": {f"t{i}": 1.0 for i in range(20_000)},
    "field_freq": [[{f"t{i}": 1} for i in range(1000)]] * 20,
}
READS = [(termsift.BM25, name, value) for name, value in REPLACEMENTS.items()]
READS += [(getattr(termsift, "BM25F", None), name, value) for name, value in BM25F_REPLACEMENTS.items()]


@pytest.mark.parametrize(("cls", "name", "replacement"), READS, ids=[f"{c and c.__name__}-{n}" for c, n, _ in READS])
def test_a_read_returns_the_table_as_it_was_when_a_finaliser_replaces_it(cls, name, replacement,
                                                                         collect_at_every_allocation):
    if cls is None:
        pytest.skip("termsift has no BM25F yet")
    m = cls()
    m.set_model([[["a", "b"], ["b"]], [["c"], []]] if cls.__name__ == "BM25F" else CORPUS)
    old = getattr(m, name)
    Finalised(lambda: setattr(m, name, replacement))
    collect_at_every_allocation()
    assert getattr(m, name) == old
    gc.collect()
    assert getattr(m, name) == replacement


def test_threads_sharing_a_model_with_finalisers_see_whole_states():
    """Threads read, write and score one model while finalisers rebuild it: every read and
    every score list is wholly one of the two states, never a mix."""
    corpora = [[["a", "b", "a"], ["b"], ["c", "a"]], [[f"w{i % 50}", "a"] for i in range(400)]]
    models = [built(termsift.BM25L, c) for c in corpora]
    tables = ("dl", "df", "idf", "tf", "freq")
    valid = {name: [getattr(s, name) for s in models] for name in tables}
    valid_scores = [s.get_scores([["a", "w3"]]) for s in models]
    m = built(termsift.BM25L, corpora[0])
    errors = []

    def worker(seed):
        try:
            for i in range(150):
                Finalised(lambda: m.set_model(corpora[(i + seed) % 2]))
                Finalised(lambda: setattr(m, "tf", m.tf))
                for name in tables:
                    assert getattr(m, name) in valid[name], name
                assert m.get_scores([["a", "w3"]]) in valid_scores
        except Exception as exc:  # reported from the main thread
            errors.append(exc)

    interval = sys.getswitchinterval()
    threshold = gc.get_threshold()
    sys.setswitchinterval(1e-5)
    gc.set_threshold(50)
    try:
        threads = [threading.Thread(target=worker, args=(s,)) for s in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
        gc.set_threshold(*threshold)
        gc.collect()
    assert not errors, errors[0]


# ----------------------------------------------------------------- Ctrl-C
class Interrupted(Exception):
    """Raised by the test's SIGINT handler, so that a late signal cannot stop the test run."""


@pytest.fixture
def sigint():
    """Sends SIGINT to this process `delay` seconds after `send(delay)` is called, from another
    process (a thread of ours could not run while a call holds the interpreter lock)."""
    calls = []

    def handler(signum, frame):
        calls.append(signum)
        raise Interrupted()

    previous = signal.signal(signal.SIGINT, handler)
    senders = []

    def send(delay, handler_override=None):
        if handler_override is not None:
            signal.signal(signal.SIGINT, handler_override)
        senders.append(subprocess.Popen(["sh", "-c", f"sleep {delay}; kill -INT {os_getpid()}"]))
        return senders[-1]

    try:
        yield send, calls
        for s in senders:
            try:
                s.wait()
            except Interrupted:  # the signal came after the call had returned
                s.wait()
    finally:
        signal.signal(signal.SIGINT, previous)


def os_getpid():
    import os

    return os.getpid()


def long_build_corpus():
    # Few documents of many distinct tokens: taking the corpus in is quick and the native build
    # takes a second or more, so the signal lands in the native loop.
    return [[f"t{d}_{i}" for i in range(40_000)] for d in range(100)]


@pytest.mark.parametrize("cls", [termsift.Base, termsift.BM25, termsift.BM25Plus, termsift.BM25T])
def test_ctrl_c_stops_a_build_and_leaves_the_model_as_it_was(cls, sigint):
    send, calls = sigint
    corpus = long_build_corpus()
    m = built(cls)
    before = state(m)
    send(0.2)
    with pytest.raises(Interrupted):
        if cls is termsift.Base:
            m.init(corpus)
        else:
            m.set_model(corpus)
    assert calls == [signal.SIGINT]
    assert state(m) == before


@pytest.mark.parametrize("cls", [termsift.BM25, termsift.TFIDF, termsift.BM25T])
def test_ctrl_c_stops_add_documents_and_leaves_the_model_as_it_was(cls, sigint):
    """An interrupted addition (which grows a built model's tables in place) takes everything
    back: the model is as it was and grows afterwards as a build over its documents would."""
    send, calls = sigint
    corpus = long_build_corpus()
    # The signal should come halfway through the native work, after the corpus is taken in; where
    # the call ends first (timings vary, under a sanitizer most), again with the signal sooner.
    start = time.perf_counter()
    termsift.BM25().get_scores(corpus)  # takes the corpus in, and nothing more
    taking_in = time.perf_counter() - start
    start = time.perf_counter()
    built(cls).add_documents(corpus)
    delay = (taking_in + time.perf_counter() - start) / 2
    for _ in range(6):
        m = built(cls)
        before = state(m)
        sender = send(delay)
        try:
            m.add_documents(corpus)
        except Interrupted:
            if m.doc_n == len(CORPUS):  # stopped within the call
                break
            # Else it came just after the call had returned (it raises at the caller's next step).
        else:
            try:
                sender.wait()
            except Interrupted:  # the signal came after the call had returned
                sender.wait()
        calls.clear()
        delay = taking_in + (delay - taking_in) / 2
    else:
        pytest.fail("the signal never came before add_documents returned")
    assert calls == [signal.SIGINT]
    assert state(m) == before
    m.add_documents([["t1_1", "a"], ["b"]])
    assert state(m) == state(built(cls, CORPUS + [["t1_1", "a"], ["b"]]))


def test_ctrl_c_stops_a_bm25f_build_and_leaves_the_model_as_it_was(sigint):
    if not hasattr(termsift, "BM25F"):
        pytest.skip("termsift has no BM25F yet")
    send, calls = sigint
    corpus = long_build_corpus()
    m = termsift.BM25F()
    m.set_model(FIELDED, 1.2, [0.5, 1.0], [2.0, 1.0])
    before = bm25f_state(m)
    send(0.2)
    with pytest.raises(Interrupted):
        m.set_model([corpus, corpus[::-1]])
    assert calls == [signal.SIGINT]
    assert bm25f_state(m) == before


def long_batch_model():
    words = [f"w{i}" for i in range(200)]
    corpus = [[words[(d * 7 + j * 13) % 200] for j in range(d % 9)] for d in range(60_000)]
    m = termsift.BM25L()
    m.set_model(corpus)
    # A column without an idf entry: scoring adds one, which an interrupted batch must take back.
    m.tf = {**m.tf, "orphan": [0.5] * m.doc_n}
    queries = [[words[q % 200], words[(q * 3) % 200], "orphan"] for q in range(20_000)]
    return m, queries


@pytest.mark.parametrize("call", ["get_scores", "get_topk", "get_topk_docs"])
def test_ctrl_c_stops_a_query_batch_and_leaves_the_model_as_it_was(call, sigint):
    send, calls = sigint
    m, queries = long_batch_model()
    before = (m.idf, m.doc_n)
    texts = [str(i) for i in range(m.doc_n)]
    # get_scores of the whole batch would not fit in memory (and is refused up front): a part.
    run = {"get_scores": lambda: m.get_scores(queries[:1000]), "get_topk": lambda: m.get_topk(queries, 3),
           "get_topk_docs": lambda: m.get_topk_docs(queries, texts, 3)}[call]
    send(0.2)
    with pytest.raises(Interrupted):
        run()
    assert calls == [signal.SIGINT]
    assert (m.idf, m.doc_n) == before and "orphan" not in m.idf


@pytest.fixture(scope="module")
def long_load(tmp_path_factory):
    """A model file that takes a while to read and convert, and how long a load of it takes. Its
    weight table is empty, so that the load's time goes to reading the file and converting the
    tables, not to rebuilding columns."""
    rng = random.Random(5)
    words = [f"w{i}" for i in range(30)]
    m = termsift.BM25()
    m.set_model([rng.sample(words, 4) for _ in range(150_000)])
    path = str(tmp_path_factory.mktemp("load") / "model.pkl")
    m.save_model(path)
    with open(path, "rb") as f:
        data = pickle.load(f)
    data["tf"] = {}
    with open(path, "wb") as f:
        pickle.dump(data, f)
    start = time.perf_counter()
    termsift.BM25().load_model(path)
    return path, time.perf_counter() - start


@pytest.mark.parametrize("part", [0.1, 0.35, 0.6])
def test_ctrl_c_stops_a_load_at_any_point_and_leaves_the_model_as_it_was(part, long_load, sigint):
    """Reading the file and converting each table stop on Ctrl-C. (A signal that comes in the
    last moments of a load, after it has installed the model, is handled once it returns.)"""
    send, calls = sigint
    path, seconds = long_load
    m = built()
    before = state(m)
    sender = send(part * seconds)
    try:
        m.load_model(path)
    except Interrupted:
        assert calls == [signal.SIGINT]
        assert state(m) == before
    else:
        # On a loaded machine the signal can come after the load has returned: wait for it here,
        # where it is caught, instead of letting it land between this test and the next step.
        try:
            sender.wait()
        except Interrupted:
            sender.wait()


def test_a_handler_that_returns_lets_the_operation_finish(sigint):
    send, _ = sigint
    seen = []
    corpus = long_build_corpus()
    send(0.2, handler_override=lambda signum, frame: seen.append(signum))
    m = termsift.BM25()
    m.set_model(corpus)
    assert seen == [signal.SIGINT]
    assert m.doc_n == 100 and len(m.df) == 4_000_000
    assert m.get_topk([["t3_5"]], 1)[1] == [[3]]


# ----------------------------------------------------------- vocabulary size
def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def under_address_sanitizer():
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_keys_written_through_properties_do_not_accumulate():
    if under_address_sanitizer():
        pytest.skip("AddressSanitizer keeps freed memory resident for a while")
    m = built()
    writes = [{f"{w}-{i}-" + "k" * 200: 1.0 for i in range(1000)} for w in range(2)]
    for i in range(20):  # warm up allocator pools
        m.idf = writes[i % 2]
    start = rss_bytes()
    for w in range(600):
        m.idf = {f"{w}-{i}-" + "k" * 200: 1.0 for i in range(1000)}  # 600,000 new keys, ~130 MB
        m.freq = [{f"f{w}-{i}": 1} for i in range(3)]
    growth = rss_bytes() - start
    assert growth < 40 * 2**20, f"RSS grew by {growth / 2**20:.0f} MiB"
    assert len(m.idf) == 1000 and m.freq[0] == {"f599-0": 1}
    fresh = built()
    m.idf = fresh.idf
    assert (m.tf, m.df, m.get_scores([["a", "c"]])) == (fresh.tf, fresh.df, fresh.get_scores([["a", "c"]]))


@pytest.mark.parametrize("cls", BASE_AND_PRESENCE)
def test_dropping_unused_terms_keeps_every_table(cls):
    """Many writes of new keys make the vocabulary drop its unused terms: every table, the
    scores and re-weighting stay exactly as they were."""
    def ordered_state():  # dicts compared with their order
        return [list(t.items()) if isinstance(t, dict) else t for t in state(m)]

    m = built(cls)
    m.idf = {**m.idf, "kept": 2.5}
    df = m.df
    before = ordered_state(), m.get_scores([["a", "kept", "b"]])
    for w in range(12):
        m.df = {**{f"{w}-{i}": 1.0 for i in range(1000)}, **df}
        m.df = df
    assert (ordered_state(), m.get_scores([["a", "kept", "b"]])) == before
    if cls not in (termsift.Base,):
        fresh = built(cls)
        args = SET_TF_ARGS[cls.__name__]
        m.set_tf(*args)
        fresh.set_tf(*args)
        assert m.tf == fresh.tf
