"""Loading damaged and hostile files: load_model and load_corpus of every class over truncated
and mutated files, values of the wrong shape, claims of huge sizes, memo references that make a
small file mean a huge model, bytes that are no pickle and paths that are no file.

A load either refuses the file, leaving the object exactly as it was, or takes a file that is
valid and then holds what the file holds (a second object loading it ends the same).  A refusal
raises one of REFUSED, or what CPython's own unpickler (refusing every global, as the module's
does) raises on the same bytes.  Base's load_model reads nothing and so refuses nothing.

Files that could make the unpickler or the model set aside much memory are loaded in a child
process with a memory limit: a lowered address space, or under AddressSanitizer (which reserves
terabytes up front) its own RSS limit.  The files of MEMO_TRICKS are small but name one object
so often that they stand for huge tables: each must be refused, or (where the repeated object
can be shared) loaded, within seconds, allocating little.

TERMSIFT_FUZZ_CASES sets the number of mutated files per class and file kind (default 150; 15
with TERMSIFT_QUICK=1).
"""

import io
import math
import os
import pickle
import pickletools
import random
import re
import struct
import subprocess
import sys
import warnings

import pytest
from conftest import CLASS_ORDER, CORPUS, FIELDED, KEYS, MODELS, canon, examples, source, state_fields

termsift = pytest.importorskip("termsift")

METHODS = ["load_model", "load_corpus"]
CASES = int(os.environ.get("TERMSIFT_FUZZ_CASES", examples(150)))
TEXTS = ["héllo wörld", "", "two\nlines", "日本語"]


def under_address_sanitizer():
    with open("/proc/self/maps") as f:
        return "libasan" in f.read() or "asan" in os.environ.get("LD_PRELOAD", "")


ASAN = under_address_sanitizer()
SLOW = 10 if ASAN else 1  # AddressSanitizer's slowdown, on time bounds
MiB = 2**20
HEADROOM = 2 * 1024 * MiB  # address space a child may add to what it has at start
RISKY = 64 * MiB  # files claiming more than this are loaded in a child

# ------------------------------------------------------------------ one load, here or in a child
# The same code loads a file in this process and in a child process (run as `python -c LOADER`).
LOADER = r'''
import pickle
import resource
import sys
import time

import termsift

REFUSED = (pickle.UnpicklingError, EOFError, KeyError, TypeError, ValueError, RuntimeError,
           MemoryError)
QUERIES = [["a"], ["x", "é", "zz"], [], ["y", "a", "a"]]


def attempt(call):
    try:
        return ("ok", call())
    except Exception as exc:
        return ("raised", type(exc), str(exc)[:300])


def state(obj, fields):
    """Every readable field; a term of bytes that are no UTF-8 makes its tables unreadable."""
    out = {}
    for name in fields:
        got = attempt(lambda: getattr(obj, name))
        out[name] = ("value", got[1]) if got[0] == "ok" else ("raises", got[1].__name__)
    return out


class Refusing(pickle.Unpickler):
    def find_class(self, module, name):
        raise pickle.UnpicklingError(f"global {module}.{name}")


def reference(path):
    """What CPython's own unpickler makes of the file."""
    def load():
        with open(path, "rb") as f:
            return Refusing(f).load()
    return attempt(load)


def made(job):
    obj = getattr(termsift, job["cls"])()
    for method, args in job["build"]:
        getattr(obj, method)(*args)
    return obj


def peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def run_job(job):
    obj = made(job)
    before = state(obj, job["fields"])
    rss, start = peak_rss(), time.perf_counter()
    got = attempt(lambda: getattr(obj, job["method"])(job["path"]))
    record = {"got": got, "elapsed": time.perf_counter() - start, "rss": peak_rss() - rss,
              "before": before, "after": state(obj, job["fields"])}
    if job["cls"] == "Base" and job["method"] == "load_model":
        return record  # reads no file
    if got[0] == "ok" or not issubclass(got[1], REFUSED):
        record["reference"] = reference(job["path"])
    if got[0] == "ok" and job["method"] == "load_model":
        record["answers"] = attempt(
            lambda: (obj.get_scores(QUERIES), obj.get_topk(QUERIES, n=obj.doc_n)))
        fresh = getattr(termsift, job["cls"])()
        loaded = attempt(lambda: fresh.load_model(job["path"]))
        record["fresh"] = state(fresh, job["fields"]) if loaded[0] == "ok" else loaded
    return record


def child(jobs_path, records_path, headroom):
    if headroom:
        with open("/proc/self/status") as f:
            size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + headroom, size + headroom))
    with open(jobs_path, "rb") as f:
        jobs = pickle.load(f)
    records = []
    for i, job in enumerate(jobs):
        print(i, flush=True)  # the last index printed names the job that hung
        records.append(run_job(job))
    with open(records_path, "wb") as f:
        pickle.dump(records, f)


if __name__ == "__main__":
    child(sys.argv[1], sys.argv[2], int(sys.argv[3]))
'''
loader = {"__name__": "loader"}
exec(compile(LOADER, "LOADER", "exec"), loader)
REFUSED = loader["REFUSED"]

BUILD = {name: [("set_model", (FIELDED if name == "BM25F" else CORPUS,))] for name in MODELS}
BUILD["Base"] = [("init", (CORPUS,)), ("set_idf", ())]


def job(name, method, path):
    return {"cls": name, "method": method, "path": str(path), "build": BUILD[name],
            "fields": list(state_fields(name))}


def run_in_child(jobs, tmp_path, timeout):
    jobs_path, records_path = tmp_path / "jobs.pkl", tmp_path / "records.pkl"
    jobs_path.write_bytes(pickle.dumps(jobs))
    env = dict(os.environ)
    if ASAN:  # huge requests fail as MemoryError; a process past 4 GiB is stopped
        env["ASAN_OPTIONS"] = ":".join(filter(None, [
            env.get("ASAN_OPTIONS"), "allocator_may_return_null=1", "hard_rss_limit_mb=4096"]))
    command = [sys.executable, "-c", LOADER, str(jobs_path), str(records_path),
               str(0 if ASAN else HEADROOM)]
    try:
        done = subprocess.run(command, capture_output=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired as exc:
        done = exc
    printed = (done.stdout or b"").split()
    last = jobs[int(printed[-1])] if printed else jobs
    if isinstance(done, subprocess.TimeoutExpired):
        pytest.fail(f"no answer within {timeout} s from {last}")
    if done.returncode != 0:
        pytest.fail(f"the child died (status {done.returncode}) on {last}:\n"
                    f"{done.stderr.decode(errors='replace')[-3000:]}")
    return pickle.loads(records_path.read_bytes())


# ------------------------------------------------------------------ what a load must have done
def loose(x, key=False):
    """Comparable form of a value as a load takes it: ints and floats alike (bit-exact: -0.0 is
    no 0, NaN equals NaN), tuples as lists, dict keys of bytes as the str they decode to (kept as
    bytes when they are no UTF-8), the first of duplicate keys kept."""
    if isinstance(x, (bool, int)):
        try:
            return ("num", int(float(x)))
        except OverflowError:
            return ("big", x)
    if isinstance(x, float):
        if math.isnan(x) or math.isinf(x) or (x == 0 and math.copysign(1, x) < 0):
            return ("num", repr(x))
        return ("num", int(x)) if x == int(x) else ("num", repr(x))
    if isinstance(x, (bytes, bytearray)):
        if not key:
            return ("bytes", bytes(x))
        try:
            return x.decode()
        except UnicodeDecodeError:
            return bytes(x)
    if isinstance(x, (list, tuple)):
        return [loose(v) for v in x]
    if isinstance(x, dict):
        out = {}
        for k, v in x.items():
            out.setdefault(loose(k, key=True), loose(v))
        return out
    return x if isinstance(x, str) else ("other", repr(x))


def loosened(state):
    return {f: (kind, loose(v) if kind == "value" else v) for f, (kind, v) in state.items()}


def held(name, data, before):
    """The state after loading `data`: its fields that the class reads, the others unchanged."""
    want = loosened(before)
    for field in want:
        if field in KEYS[name]:
            want[field] = ("value", loose(data[field]))
    return want


def judge(record, name, method, what):
    """A refusal of an allowed type with the object unchanged, or a valid file taken whole."""
    got, before, after = record["got"], record["before"], record["after"]
    if got[0] == "raised":
        allowed = REFUSED
        ref = record.get("reference")
        if ref and ref[0] == "raised":
            allowed += (ref[1],)
        assert not (name == "Base" and method == "load_model"), f"{what}: Base read a file"
        assert issubclass(got[1], allowed), f"{what}: {got[1].__name__}: {got[2]}"
        assert canon(after) == canon(before), f"{what}: refused ({got[1].__name__}) after a change"
        return
    if name == "Base" and method == "load_model":
        assert canon(after) == canon(before), f"{what}: Base changed on load_model"
        return
    ref = record["reference"]
    assert ref[0] == "ok", f"{what}: loaded what pickle refuses ({ref[1].__name__}: {ref[2]})"
    try:
        data = dict(ref[1])  # as the module takes a file holding pairs
    except Exception as exc:
        pytest.fail(f"{what}: loaded a file of no dict ({exc!r})")
    if method == "load_corpus":
        corpus = data["corpus"]  # a list as it is, anything else through list()
        corpus = corpus if type(corpus) is list else list(corpus)
        assert pickle.dumps(got[1]) == pickle.dumps(corpus), what
        assert canon(after) == canon(before), f"{what}: load_corpus changed the object"
        return
    assert record["answers"][0] == "ok", f"{what}: queries fail after the load: {record['answers']}"
    assert loosened(after) == held(name, data, before), f"{what}: the state is not the file's"
    fresh = record["fresh"]
    assert isinstance(fresh, dict), f"{what}: a second object refuses the file: {fresh}"
    stored = [f for f in after if f in KEYS[name]]
    assert canon({f: fresh[f] for f in stored}) == canon({f: after[f] for f in stored}), what


# ------------------------------------------------------------------ files claiming much memory
OPCODES = {op.code.encode("latin-1"): op for op in pickletools.opcodes}
TEXT_ARGS = {"decimalnl_short", "decimalnl_long", "floatnl", "stringnl", "stringnl_noescape",
             "stringnl_noescape_pair", "unicodestringnl"}


def claims(data):
    """Memory that the bytes can make the unpickler set aside before reading what is behind a
    claim: (bytes allocated for announced lengths, bytes written to grow the memo to twice the
    largest LONG_BINPUT index).  Read as pickletools reads the opcodes, which the unpickler
    follows up to its first error; None where the two may read a line of text differently."""
    f, allocated, memo = io.BytesIO(data), 0, 0
    while (op := OPCODES.get(f.read(1))) is not None and op.name != "STOP":
        try:
            with warnings.catch_warnings():  # on escapes in a STRING's text
                warnings.simplefilter("ignore", DeprecationWarning)
                arg = op.arg.reader(f) if op.arg else None
        except ValueError as exc:  # UnicodeDecodeError included
            if op.arg.name in TEXT_ARGS:
                return None
            announced = re.search(r"expected (\d+) bytes", str(exc))
            return max(allocated, int(announced[1]) if announced else 0), memo
        if op.name == "FRAME":
            allocated = max(allocated, arg)
        elif op.name == "LONG_BINPUT":
            memo = max(memo, 16 * arg)
    return allocated, memo


def check_files(name, method, files, tmp_path):
    """Loads each of `files` (description: bytes) into a new object and judges the outcome;
    files claiming much memory in one child process."""
    deferred = []
    for i, (what, data) in enumerate(files.items()):
        claimed = claims(data)
        if claimed is None or max(claimed) > RISKY:
            # Without an address-space limit (ASan), files that may make CPython itself write
            # a large memo are left out.
            if not (ASAN and (claimed is None or claimed[1] > 512 * MiB)):
                deferred.append((what, data))
            continue
        path = tmp_path / f"{i}.pkl"  # a new file: truncating one costs a flush
        path.write_bytes(data)
        judge(loader["run_job"](job(name, method, path)), name, method, described(what, data))
        path.unlink()
    jobs = []
    for i, (_what, data) in enumerate(deferred):
        (tmp_path / f"deferred{i}.pkl").write_bytes(data)
        jobs.append(job(name, method, tmp_path / f"deferred{i}.pkl"))
    if jobs:
        records = run_in_child(jobs, tmp_path, timeout=(30 + len(jobs)) * SLOW)
        for (what, data), record in zip(deferred, records, strict=False):
            judge(record, name, method, described(what, data))


def described(what, data):
    return f"{what} {data!r}" if len(data) <= 600 else f"{what} ({len(data)} bytes)"


def original(name, method, tmp_path):
    """The file a class loads: a saved model of other content than the object's own (Base: a
    BM25 file), or a saved corpus."""
    path = str(tmp_path / "original.pkl")
    if method == "load_corpus":
        termsift.Base().save_corpus(path, TEXTS)
    else:
        source("BM25" if name == "Base" else name).save_model(path)
    with open(path, "rb") as f:
        return f.read()


# ------------------------------------------------------------------ damaged files
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("name", CLASS_ORDER)
def test_truncated_files(name, method, tmp_path):
    whole = original(name, method, tmp_path)
    check_files(name, method, {f"first {n} bytes": whole[:n] for n in range(len(whole))},
                tmp_path)


OPCODE_BYTES = list(OPCODES)
BYTE_EDITS = {
    "flip": lambda rng, old: old ^ (1 << rng.randrange(8)),
    "byte": lambda rng, old: rng.randrange(256),
    "edge": lambda rng, old: rng.choice([0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF]),
    "opcode": lambda rng, old: rng.choice(OPCODE_BYTES)[0],
}


def mutated(whole, rng, count):
    """`count` copies of `whole`, each with one to four bytes flipped or overwritten."""
    out = {}
    for _ in range(count):
        data, edits = bytearray(whole), []
        for _ in range(rng.choice([1, 1, 1, 2, 3, 4])):
            at, kind = rng.randrange(len(data)), rng.choice(list(BYTE_EDITS))
            data[at] = BYTE_EDITS[kind](rng, data[at])
            edits.append(f"{kind}@{at}={data[at]:#04x}")
        out[" ".join(edits)] = bytes(data)
    return out


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("name", CLASS_ORDER)
def test_mutated_files(name, method, tmp_path):
    rng = random.Random(f"{name} {method}")
    check_files(name, method, mutated(original(name, method, tmp_path), rng, CASES), tmp_path)


# ------------------------------------------------------------------ valid pickles, wrong shapes
SAME = object()  # a shape that does not apply to the value


def rebuilt(value, leaf=lambda x: x, key=lambda k: k, seq=list):
    if isinstance(value, dict):
        return {key(k): rebuilt(v, leaf, key, seq) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return seq(rebuilt(v, leaf, key, seq) for v in value)
    return leaf(value)


def numbers(fn):
    return lambda v: rebuilt(v, leaf=lambda x: fn(x) if type(x) in (int, float) else x)


def keys(fn):
    return lambda v: rebuilt(v, key=lambda k: fn(k) if isinstance(k, str) else k)


def shared(v):
    """Every list's items one object (the first), every dict's values one object: memo
    references in the file."""
    if isinstance(v, list) and v:
        return [shared(v[0])] * len(v)
    if isinstance(v, dict) and v:
        first = shared(next(iter(v.values())))
        return {k: first for k in v}
    return v


def doubling(depth):
    tree = 1.0
    for _ in range(depth):
        tree = [tree, tree]
    return tree


def containing_itself():
    loop = []
    loop.append(loop)
    return loop


def first(v):
    if isinstance(v, (list, tuple)) and v:
        return v[0]
    if isinstance(v, dict) and v:
        return next(iter(v.values()))
    return SAME


def containers(fn):
    return lambda v: fn(v) if isinstance(v, (list, tuple, dict)) else SAME


SHAPES = {
    "None": lambda v: None,
    "bytes": lambda v: b"\x00\x01",
    "str": lambda v: "1",
    "huge int": lambda v: 2**100,
    "negative int": lambda v: -1,
    "float": lambda v: 0.5,
    "nan": lambda v: math.nan,
    "True": lambda v: True,
    "empty list": lambda v: [],
    "empty dict": lambda v: {},
    "one level deeper": lambda v: [v],
    "one level shallower": first,
    "dict for list": lambda v: dict(enumerate(v)) if isinstance(v, list) else SAME,
    "str-keyed dict for list": lambda v: {str(i): x for i, x in enumerate(v)}
    if isinstance(v, list) else SAME,
    "list for dict": lambda v: list(v.values()) if isinstance(v, dict) else SAME,
    "pairs for dict": lambda v: list(v.items()) if isinstance(v, dict) else SAME,
    "tuples for lists": containers(lambda v: rebuilt(v, seq=tuple)),
    "numbers as str": numbers(str),
    "ints as floats": numbers(float),
    "floats as ints": numbers(lambda x: int(x) if math.isfinite(x) else x),
    "numbers negated": numbers(lambda x: -x),
    "numbers past 32 bits": numbers(lambda x: x + 2**32),
    "numbers past 64 bits": numbers(lambda x: x + 2**64),
    "leaves None": containers(lambda v: rebuilt(v, leaf=lambda x: None)),
    "keys as bytes": keys(str.encode),
    "keys not UTF-8": keys(lambda k: b"\xff" + k.encode()),
    "keys as ints": keys(len),
    "one object in every item": containers(shared),
    "one more item": containers(lambda v: v + v[-1:] if isinstance(v, list)
                                else {**v, "zz-extra": first(v)} if isinstance(v, dict) else v),
    "one item fewer": containers(lambda v: v[:-1] if isinstance(v, list)
                                 else dict(list(v.items())[:-1]) if isinstance(v, dict) else v),
    "2**20 leaves of shared lists": lambda v: doubling(20),
    "a list containing itself": lambda v: containing_itself(),
}


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("name", CLASS_ORDER)
def test_values_of_the_wrong_shape(name, method, tmp_path):
    data = pickle.loads(original(name, method, tmp_path))
    files = {}
    for key in [*data, None]:  # None: the whole file
        for shape, change in SHAPES.items():
            value = change(data if key is None else data[key])
            if value is not SAME:
                files[f"{key or 'file'}: {shape}"] = pickle.dumps(
                    value if key is None else {**data, key: value})
    check_files(name, method, files, tmp_path)


# ------------------------------------------------------------------ no pickle, no file
NOT_PICKLES = {
    "empty": b"",
    "text": b"not a pickle",
    "json": b'{"k": 1.5, "corpus": ["a"]}',
    "zeros": bytes(64),
    "gzip header": b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03",
    "protocol only": b"\x80\x04",
    "frame without data": b"\x80\x04\x95",
    "stop on an empty stack": b".",
    "random": bytes(random.Random(7).randrange(256) for _ in range(300)),
}


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("name", CLASS_ORDER)
def test_bytes_that_are_no_pickle(name, method, tmp_path):
    check_files(name, method, NOT_PICKLES, tmp_path)


PATHS = {
    "missing": (lambda d: d / "absent.pkl", FileNotFoundError),
    "directory": (lambda d: d, IsADirectoryError),
    "below a file": (lambda d: d / "original.pkl" / "x", NotADirectoryError),
    "NUL in the name": (lambda d: f"{d}/a\0b", ValueError),
}


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("name", CLASS_ORDER)
def test_paths_that_are_no_file(name, method, path, tmp_path):
    original(name, method, tmp_path)
    make, error = PATHS[path]
    record = loader["run_job"](job(name, method, make(tmp_path)))
    if name == "Base" and method == "load_model":
        assert record["got"][0] == "ok"
    else:
        assert record["got"][0] == "raised" and issubclass(record["got"][1], error), record["got"]
    assert canon(record["after"]) == canon(record["before"])


# ------------------------------------------------------------------ huge claimed sizes
def claim(opcode, size, fmt="<Q", proto=4):
    """A dict whose value under "k" announces `size` bytes and has two behind it."""
    return bytes([0x80, proto]) + b"}\x8c\x01k" + opcode + struct.pack(fmt, size) + b"abs."


def frame(size, body=b"}."):
    return b"\x80\x04\x95" + struct.pack("<Q", size) + body


CLAIMS = {
    "FRAME of 2**64-1": frame(2**64 - 1),
    "FRAME of 2**63-1": frame(2**63 - 1),
    "FRAME of 2**40": frame(2**40),
    "FRAME of 2**32": frame(2**32),
    "model file with a FRAME of 2**40": lambda whole: frame(2**40, whole[11:]),
    "BINUNICODE8 of 2**64-1": claim(b"\x8d", 2**64 - 1),
    "BINUNICODE8 of 2**62": claim(b"\x8d", 2**62),
    "BINUNICODE of 2**32-1": claim(b"X", 2**32 - 1, "<I"),
    "BINBYTES8 of 2**62": claim(b"\x8e", 2**62),
    "BINBYTES8 of 2**40": claim(b"\x8e", 2**40),
    "BINBYTES of 2**32-1": claim(b"B", 2**32 - 1, "<I"),
    "BYTEARRAY8 of 2**62": claim(b"\x96", 2**62, proto=5),
    "LONG4 of 2**31-1 bytes": claim(b"\x8b", 2**31 - 1, "<i"),
    "BINSTRING of 2**31-1": claim(b"T", 2**31 - 1, "<i", proto=2),
    "SHORT_BINUNICODE of 255": claim(b"\x8c", 255, "<B"),
    "LONG_BINGET of 2**32-1": b"\x80\x04}j" + struct.pack("<I", 2**32 - 1) + b".",
}


def test_huge_claimed_sizes(tmp_path):
    """Each claim loaded by one model class and as a corpus, the classes taken in turn."""
    whole = original("BM25", "load_model", tmp_path)
    jobs, cases = [], []
    for i, (what, data) in enumerate(CLAIMS.items()):
        data = data(whole) if callable(data) else data
        path = tmp_path / f"{i}.pkl"
        path.write_bytes(data)
        for name, method in [(MODELS[i % len(MODELS)], "load_model"),
                             (CLASS_ORDER[i % len(CLASS_ORDER)], "load_corpus")]:
            jobs.append(job(name, method, path))
            cases.append((name, method, described(what, data)))
    for (name, method, what), record in zip(cases, run_in_child(jobs, tmp_path, 60 * SLOW), strict=False):
        assert record["got"][0] == "raised", what
        judge(record, name, method, what)


# ------------------------------------------------------------------ memo references
# Small files whose memo references make a model far too large for memory: one object stands
# for thousands to millions of documents, terms or fields.  A load refuses each with MemoryError
# or ValueError within seconds, allocating little, the object unchanged.
def single_field(docs, **tables):
    """The keys of every single-field class's model file, of `docs` documents (see of_class)."""
    return {"k": 1.5, "b": 0.75, "delta": 0.5, "eps": 0.05, "max_iter": 10, "optk_set": {},
            "dl": [1] * docs, "avgdl": 1.0, "doc_n": docs, "freq": [{}] * docs, "df": {},
            "tf": {}, "idf": {}, **tables}


def fielded(fields, docs, **tables):
    """A BM25F file of `fields` fields of `docs` documents; each field's lists one object."""
    return {"k": 1.5, "b": [1] * fields, "w": [1] * fields, "doc_n": docs,
            "field_dl": [[1] * docs] * fields, "field_avgdl": [1] * fields,
            "field_freq": [[{}] * docs] * fields, "total_df": {}, "field_df": [{}] * fields,
            "tf": {}, "idf": {}, **tables}


def of_class(name, data):
    """The model file of class `name` in `data`: its keys alone (a file holding another class's
    is refused, whatever it holds)."""
    return {key: value for key, value in data.items() if key in KEYS[name]}


def terms(n):
    return [f"t{i}" for i in range(n)]


def counts(n):
    return dict.fromkeys(terms(n), 1)


def dl_as_tf_columns(docs, n):
    dl = [1] * docs
    return single_field(docs, dl=dl, tf=dict.fromkeys(terms(n), dl))


def columns(n, docs):
    return dict.fromkeys(terms(n), [1] * docs)


# what the file holds: the classes that load it, the model file's dict
MEMO_TRICKS = {
    "freq: one dict of 10**4 terms for each of 10**6 documents": (
        ("TFIDF", "BM25"), lambda: single_field(10**6, freq=[counts(10**4)] * 10**6), "refused"),
    "tf: one column of 10**5 weights for each of 10**5 terms": (
        ("BM11", "BM25L"), lambda: single_field(10**5, tf=columns(10**5, 10**5)), "loaded"),
    "tf: the same, the column one longer than doc_n": (
        ("BM15", "BM25Plus"), lambda: single_field(10**5 - 1, tf=columns(10**5, 10**5)), "loaded"),
    "dl: the one list of 10**5 lengths as the tf column of each of 10**5 terms": (
        ("BM25T", "TFIDF"), lambda: dl_as_tf_columns(10**5, 10**5), "loaded"),
    "field_freq: one dict of 10**4 terms for 10**4 documents of each of 100 fields": (
        ("BM25F",), lambda: fielded(100, 10**4, field_freq=[[counts(10**4)] * 10**4] * 100), "refused"),
    "field_dl: one list of 10**6 lengths for each of 10**5 fields": (
        ("BM25F",), lambda: fielded(10**5, 10**6), "refused"),
    "field_df: one dict of 10**5 terms for each of 10**5 fields": (
        ("BM25F",), lambda: fielded(10**5, 1, field_df=[counts(10**5)] * 10**5), "refused"),
}
# The same tricks at a modest size: files like any other, loaded whole.
SHARED = {
    "freq: one dict of 100 terms for each of 1000 documents": (
        ("TFIDF", "BM25"), lambda: single_field(1000, freq=[counts(100)] * 1000)),
    "tf: one column of 1000 weights for each of 100 terms": (
        ("BM11", "BM25L", "BM25Plus"), lambda: single_field(1000, tf=columns(100, 1000))),
    "dl: the one list of 1000 lengths as the tf column of each of 100 terms": (
        ("BM15", "BM25T"), lambda: dl_as_tf_columns(1000, 100)),
    "field_freq: one dict of 100 terms for 500 documents of each of 2 fields": (
        ("BM25F",), lambda: fielded(2, 500, field_freq=[[counts(100)] * 500] * 2)),
}


@pytest.mark.parametrize("what, name", [(what, name) for what, (names, _) in SHARED.items()
                                        for name in names])
def test_memo_references_of_modest_size_load(what, name, tmp_path):
    path = tmp_path / "shared.pkl"
    path.write_bytes(pickle.dumps(of_class(name, SHARED[what][1]())))
    record = loader["run_job"](job(name, "load_model", path))
    assert record["got"][0] == "ok", record["got"]
    judge(record, name, "load_model", what)


LOAD_SECONDS = 3 * SLOW
LOAD_BYTES = 1024 * MiB


@pytest.mark.parametrize("what, name", [(what, name) for what, (names, *_) in MEMO_TRICKS.items()
                                        for name in names])
def test_memo_tricks_are_refused_or_loaded_quickly(what, name, tmp_path):
    """A table that would not fit is refused; one list named under every term is one column,
    read once, and the model answers queries."""
    data = pickle.dumps(of_class(name, MEMO_TRICKS[what][1]()), protocol=4)
    assert len(data) < 8 * MiB
    path = tmp_path / "memo.pkl"
    path.write_bytes(data)
    [record] = run_in_child([job(name, "load_model", path)], tmp_path,
                            timeout=2 * LOAD_SECONDS + 5)
    got = record["got"]
    if MEMO_TRICKS[what][2] == "refused":
        assert got[0] == "raised" and issubclass(got[1], (MemoryError, ValueError)), got
        assert canon(record["after"]) == canon(record["before"])
    else:
        assert got[0] == "ok" and record["answers"][0] == "ok", (got, record["answers"])
    assert record["elapsed"] < LOAD_SECONDS, f"{record['elapsed']:.1f} s"
    assert record["rss"] < LOAD_BYTES, f"{record['rss'] / MiB:.0f} MiB"
