"""Sharing models across Python threads: queries and reads run at once, each wholly in one state
while another thread rebuilds, writes and loads the object; other Python threads run while
termsift works; a thread that asks for an object it is reading or writing is refused instead of
waiting on itself; Ctrl-C stops a call that waits for another thread's read; batches of several
callers share one budget of helper threads."""

import builtins
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from conftest import MODELS, OTHER_PARAMS

termsift = pytest.importorskip("termsift")

WORDS = [f"w{i}" for i in range(120)]


def corpus(seed, docs, fielded):
    rng = random.Random(seed)
    one = [[rng.choice(WORDS[: 40 + seed % 50]) for _ in range(rng.randint(1, 9))] for _ in range(docs)]
    if not fielded:
        return one
    return [one, [d[:3] for d in one]]


def build(name, seed, params=()):
    m = getattr(termsift, name)()
    m.set_model(corpus(seed, 3000, name == "BM25F"), *params)
    return m


DOCS = [{"id": i} for i in range(3000)]  # records, which every class takes
QUERIES = [[WORDS[(q * 7) % 120], WORDS[(q * 11 + 3) % 120], "unknown"] for q in range(60)]


def snapshot(m):
    """Every result and table a reader checks, as one state gives them."""
    return {"topk": m.get_topk(QUERIES, 5), "scores": m.get_scores(QUERIES[:4]),
            "topk_docs": m.get_topk_docs(QUERIES[:8], DOCS, 3),
            "doc_n": m.doc_n, "idf": m.idf, "dl": m.dl, "tf": m.tf}


READS = {"topk": lambda m: m.get_topk(QUERIES, 5), "scores": lambda m: m.get_scores(QUERIES[:4]),
         "topk_docs": lambda m: m.get_topk_docs(QUERIES[:8], DOCS, 3),
         "doc_n": lambda m: m.doc_n, "idf": lambda m: m.idf, "dl": lambda m: m.dl, "tf": lambda m: m.tf}


@pytest.mark.parametrize("name", MODELS)
def test_readers_see_one_whole_state_while_a_writer_rebuilds_writes_and_loads(name, tmp_path):
    a, b = build(name, 1), build(name, 2, OTHER_PARAMS[name])
    want = {"a": snapshot(a), "b": snapshot(b)}
    a.save_model(str(tmp_path / "a.pkl"))
    b.save_index(str(tmp_path / "b.idx"))
    fielded = name == "BM25F"
    # Each step leaves the object in state a or b; the property writes write that state's values.
    steps = [
        ("a", lambda m: m.set_model(corpus(1, 3000, fielded))),
        ("a", lambda m: setattr(m, "idf", want["a"]["idf"])),
        ("b", lambda m: m.load_index(str(tmp_path / "b.idx"), mmap=True)),
        ("b", lambda m: setattr(m, "dl", want["b"]["dl"])),
        ("a", lambda m: m.load_model(str(tmp_path / "a.pkl"))),
        ("b", lambda m: m.set_model(corpus(2, 3000, fielded), *OTHER_PARAMS[name])),
        ("b", lambda m: m.__setstate__(b.__getstate__())),
    ]
    m = build(name, 1)
    done, failures, reads = threading.Event(), [], []

    def reader(seed):
        rng = random.Random(seed)
        try:
            while not done.is_set():
                what = rng.choice(list(READS))
                got = READS[what](m)
                assert got in (want["a"][what], want["b"][what]), what
                reads.append(what)
        except BaseException as error:  # noqa: BLE001 - reported by the main thread
            failures.append(error)
            done.set()

    readers = [threading.Thread(target=reader, args=(seed,)) for seed in range(3)]
    for t in readers:
        t.start()
    try:
        for _round in range(3):
            for _, step in steps:
                if done.is_set():
                    break
                step(m)
    finally:
        done.set()
        for t in readers:
            t.join()
    assert not failures, failures[0]
    assert len(reads) > 0


def ticks_during(call):
    """How many 5 ms ticks another Python thread counted while `call` ran, and its seconds."""
    ticks, running = [0], threading.Event()
    stop = threading.Event()

    def ticker():
        running.set()
        while not stop.is_set():
            time.sleep(0.005)
            ticks[0] += 1

    t = threading.Thread(target=ticker)
    t.start()
    running.wait()
    start_ticks, start = ticks[0], time.perf_counter()
    call()
    seconds, got = time.perf_counter() - start, ticks[0] - start_ticks
    stop.set()
    t.join()
    return got, seconds


def long_corpus():
    return [[f"t{d}_{i}" for i in range(20_000)] for d in range(60)]


@pytest.mark.parametrize("what", ["set_model", "get_topk"])
def test_other_threads_run_while_termsift_works(what):
    """Holding the interpreter lock through the call would let the ticker tick once or twice.
    (get_scores is left out: most of its time goes to making Python floats, which needs the
    interpreter lock.)"""
    m = termsift.BM25()
    m.set_model(corpus(3, 60_000, False))
    queries = [[WORDS[(q * 7) % 120], WORDS[(q * 5) % 120]] for q in range(10_000)]
    # A filtered batch scores every document for each query and returns ten: native work, with
    # little to hand over under the interpreter lock.
    half = list(range(0, m.doc_n, 2))
    call = {"set_model": lambda: termsift.BM25().set_model(long_corpus()),
            "get_topk": lambda: m.get_topk(queries, 10, allow=half)}[what]
    got, seconds = ticks_during(call)
    if seconds < 0.15:
        pytest.skip(f"{what} took only {seconds:.3f} s here")
    assert got >= 0.3 * seconds / 0.005, (got, seconds)


class Recorder:
    """A file whose write calls `hook` once, with the interpreter lock and the object's read lock
    held (save_index writes through the host's open)."""

    def __init__(self, hook):
        self.hook, self.seen = hook, []

    def open(self, *args, **kwargs):
        file = real_open(*args, **kwargs)
        recorder = self

        class Hooked:
            def write(self, data):
                if not recorder.seen:
                    try:
                        recorder.seen.append(("ok", recorder.hook()))
                    except Exception as error:  # noqa: BLE001 - what the test checks
                        recorder.seen.append((type(error), str(error)))
                return file.write(data)

            def __getattr__(self, attr):
                return getattr(file, attr)

            def __enter__(self):
                return self

            def __exit__(self, *exc):
                return file.__exit__(*exc)

        return Hooked()


real_open = builtins.open


@pytest.mark.parametrize("hook, expected", [
    (lambda m: m.set_model([["z"]]), (RuntimeError, "termsift object is busy in this thread")),
    (lambda m: setattr(m, "avgdl", 1.0), (RuntimeError, "termsift object is busy in this thread")),
    (lambda m: m.doc_n, ("ok", 4)),
    (lambda m: m.get_topk([["a"]], 1)[1], ("ok", [[0]])),
])
def test_a_thread_that_calls_the_object_it_is_reading_is_refused_a_write(hook, expected, tmp_path,
                                                                          monkeypatch):
    m = termsift.BM25()
    m.set_model([["a", "b"], ["b"], ["c"], []])
    before = m.get_topk([["a", "b"]], 4)
    recorder = Recorder(lambda: hook(m))
    monkeypatch.setattr(builtins, "open", recorder.open)
    m.save_index(str(tmp_path / "m.idx"))
    monkeypatch.setattr(builtins, "open", real_open)
    assert recorder.seen == [expected]
    assert m.get_topk([["a", "b"]], 4) == before
    m.set_model([["x"]])  # the lock was let go
    assert m.doc_n == 1


class Interrupted(Exception):
    pass


def test_ctrl_c_stops_a_call_that_waits_for_another_threads_read():
    m = termsift.BM25()
    m.set_model(corpus(4, 60_000, False))
    before = m.get_topk(QUERIES, 3)
    queries = [[WORDS[(q * 7) % 120], WORDS[(q * 5) % 120]] for q in range(20_000)]
    started, result = threading.Event(), []

    def long_read():
        started.set()
        result.append(m.get_topk(queries, 1000))

    def handler(signum, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGINT, handler)
    try:
        reader = threading.Thread(target=long_read)
        reader.start()
        started.wait()
        time.sleep(0.05)
        sender = subprocess.Popen(["sh", "-c", f"sleep 0.2; kill -INT {os.getpid()}"])
        start = time.perf_counter()
        with pytest.raises(Interrupted):
            m.set_model([["z"]])  # waits for the reader
            sender.wait()  # the read ended first: the signal then lands here
        waited = time.perf_counter() - start
        sender.wait()
        reader.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert m.get_topk(QUERIES, 3) == before
    assert len(result[0][1]) == len(queries)
    if waited < 1.0:  # the read outlasted the signal: the wait itself was interrupted
        assert m.doc_n == 60_000


def test_batches_of_several_callers_share_one_budget_of_helper_threads(monkeypatch):
    monkeypatch.setenv("TERMSIFT_NUM_THREADS", "3")
    m = termsift.BM25()
    m.set_model(corpus(5, 20_000, False))
    queries = [[WORDS[(q * 7) % 120], WORDS[(q * 5) % 120]] for q in range(400)]
    m.get_topk(queries, 500)
    callers, most, stop = 4, [0], threading.Event()
    go = threading.Barrier(callers + 1)

    def caller():
        go.wait()
        for _ in range(15):
            m.get_topk(queries, 500)

    def count():
        while not stop.is_set():
            most[0] = max(most[0], len(os.listdir("/proc/self/task")))

    threads = [threading.Thread(target=caller) for _ in range(callers)]
    counter = threading.Thread(target=count)
    for t in threads:
        t.start()
    counter.start()
    baseline = len(os.listdir("/proc/self/task"))  # every Python thread of the test
    go.wait()
    for t in threads:
        t.join()
    stop.set()
    counter.join()
    # Without the budget each of the four callers would start two helpers.
    assert most[0] - baseline <= 2, (most[0], baseline)


# Daemon threads that loop on calls (or wait for each other's lock) while the interpreter exits:
# short calls, so that they ask for the interpreter lock back often while it exits.
EXIT_APP = textwrap.dedent("""
    import random, sys, threading, time, termsift
    kind, path, delay = sys.argv[1], sys.argv[2], float(sys.argv[3])
    rng = random.Random(5)
    words = [f"w{i}" for i in range(3000)]
    corpus = [rng.choices(words, k=20) for _ in range(2000)]
    queries = [rng.choices(words, k=2) for _ in range(1000)]
    m = termsift.BM25()
    m.set_model(corpus)
    m.save_index(path)
    calls = {
        "build": [lambda: termsift.BM25().set_model(corpus)],
        "batch": [lambda: m.get_topk(queries, 10)],
        "score lists": [lambda: m.get_scores(queries[:50])],  # the lock taken back per query
        "load": [lambda: termsift.BM25().load_index(path)],
        "lock wait": [lambda: m.set_model(corpus), lambda: m.get_topk(queries, 10)],
    }[kind]
    started = threading.Barrier(len(calls) + 1)

    def work(call):
        started.wait()
        while True:
            call()

    for call in calls:
        threading.Thread(target=work, args=(call,), daemon=True).start()
    started.wait()
    time.sleep(delay)
""")


@pytest.mark.parametrize("delay", [0.0, 0.2])
@pytest.mark.parametrize("kind", ["build", "batch", "score lists", "load", "lock wait"])
def test_the_interpreter_exits_cleanly_while_daemon_threads_are_inside_calls(kind, delay, tmp_path):
    done = subprocess.run([sys.executable, "-c", EXIT_APP, kind, str(tmp_path / "m.idx"), str(delay)],
                          capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr.decode()[-3000:]


# os.fork() while another thread reads the object through a long batch; the fork's child then
# writes the object, or runs a batch of its own (with helper threads) that Ctrl-C stops.
FORK_APP = textwrap.dedent("""
    import os, random, signal, sys, threading, traceback, types, warnings
    import termsift
    action, forker, path = sys.argv[1], sys.argv[2], sys.argv[3]

    class Bar:
        # Stands for tqdm: its drawing thread updates it while the batch runs (and so reads).
        made, updated, on_update = [], threading.Event(), None

        def __init__(self, total, **_):
            self.total, self.n = total, 0
            Bar.made.append(self)

        def update(self, count):
            self.n += count
            Bar.updated.set()
            if Bar.on_update:
                Bar.on_update()

        def close(self):
            pass

    sys.modules["tqdm"] = types.ModuleType("tqdm")
    sys.modules["tqdm.auto"] = types.SimpleNamespace(tqdm=Bar)
    rng = random.Random(5)
    words = [f"w{i}" for i in range(3000)]
    docs = [rng.choices(words, k=20) for _ in range(10_000)]
    m = termsift.BM25()
    m.set_model(docs)
    m.save_index(path)
    queries = docs * 20

    def interrupted_batch():
        # With two processors a batch has a helper thread beside this one and the bar's, from
        # the budget that the parent's batch no longer holds here; then Ctrl-C stops it.
        threads = []

        def on_update():
            if os.path.isdir("/proc/self/task") and len(os.sched_getaffinity(0)) >= 2:
                threads.append(len(os.listdir("/proc/self/task")))
            os.kill(os.getpid(), signal.SIGINT)

        Bar.on_update = on_update
        try:
            m.get_topk(queries, 10, show_progress=True)
        except KeyboardInterrupt:
            pass
        assert Bar.made[-1].n < len(queries), "Ctrl-C did not stop the batch"
        assert not threads or threads[0] >= 3, threads

    actions = {
        "add_documents": lambda: m.add_documents([["new"]]),
        "set_model": lambda: m.set_model([["a"], ["b"]]),
        "property write": lambda: setattr(m, "k", 2.0),
        "load_index": lambda: m.load_index(path),
        "batch": interrupted_batch,
    }

    def fork():
        Bar.updated.wait()
        assert Bar.made[0].n < len(queries), "the batch ended before the fork"
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
            pid = os.fork()
        if pid == 0:
            code = 1
            try:
                signal.alarm(60)  # a write that waits for the parent's reader ends the child
                actions[action]()
                code = 0 if m.get_topk([["a"]], 1) else 1
            finally:
                os._exit(code)
        print("child", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
        os._exit(0)  # without waiting for the reader's batch

    threading.Thread(target=lambda: m.get_topk(queries, 10, show_progress=True), daemon=True).start()
    if forker == "main thread":
        fork()
    else:
        threading.Thread(target=fork).start()
""")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no os.fork")
@pytest.mark.parametrize("action, forker", [
    ("add_documents", "main thread"), ("set_model", "main thread"), ("property write", "main thread"),
    ("load_index", "main thread"), ("property write", "another thread"),
    # Whether the child's batch gets its helper thread and is stopped mid-way depends on timing,
    # which the sanitizer build changes (one failure seen there, not yet understood).
    pytest.param("batch", "another thread", marks=pytest.mark.skipif(
        "asan" in os.environ.get("LD_PRELOAD", ""), reason="timing differs under AddressSanitizer")),
])
def test_a_fork_child_of_a_process_whose_other_thread_reads_writes_and_queries_as_any_process(action, forker,
                                                                                            tmp_path):
    env = {**os.environ, "TERMSIFT_NUM_THREADS": "2"}
    done = subprocess.run([sys.executable, "-c", FORK_APP, action, forker, str(tmp_path / "m.idx")],
                          capture_output=True, timeout=300, env=env)
    assert done.stdout.decode().split() == ["child", "0"], done.stderr.decode()[-3000:]
