"""Index files: a model's whole state in one file of checksummed sections, and pickling through
the same bytes.

A loaded or unpickled object reads, answers and goes on (set_tf, writes, rebuilds) exactly as
the saved one; the state machine in test_stateful.py checks that for every state it reaches.
Here: the class recorded in the file, a load in another process, and the refusals.  A file that
is damaged, truncated, crafted or foreign is refused with ValueError, leaving the object as it
was, even when its checksums have been made to match (the fuzz test re-seals what it mutates).
"""

import json
import os
import pickle
import random
import re
import struct
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import pytest
from conftest import CORPUS, COUNTED, FIELDED, MODELS, canon, examples, read_state

termsift = pytest.importorskip("termsift")
xxhash = pytest.importorskip("xxhash")

QUERIES = [["a"], ["b", "é", "zz"], [], ["a", "a", "c", "x", "y"]]
HEADER, ENTRY, FOOTER = 64, 64, 32


def built(name):
    """A model in a state no build alone reaches: re-weighted, with written tables."""
    m = getattr(termsift, name)()
    if name == "Base":
        m.init(CORPUS)
        m.set_idf()
        m.tf = {"a": [0.5, -0.0, float("nan"), 2.0], "x": [1.0] * 4}
    elif name == "BM25F":
        m.set_model(FIELDED)
        m.set_tf(2, 1.2, [0.5, 0.25], [2.0, 1.0])
    else:
        m.set_model(CORPUS)
        m.idf = {**m.idf, "x": 1.5}
    return m


def answers(m):
    return canon((m.get_scores(QUERIES), m.get_topk(QUERIES, n=m.doc_n)))


def snapshot(m, name):
    """Answers first: scoring adds an IDF entry of 0.0 for a weighted term that has none."""
    scores = answers(m)
    return read_state(m, name), scores


def saved(m, tmp_path, filename="model.idx"):
    path = str(tmp_path / filename)
    m.save_index(path)
    return path


# ------------------------------------------------------------------ the file's layout
def sections(data):
    """The section table: (name, offset, size, where its entry lies)."""
    table, count = struct.unpack_from("<QQ", data, len(data) - FOOTER)
    out = []
    for i in range(count):
        at = table + i * ENTRY
        name = data[at:at + 32].rstrip(b"\0").decode()
        offset, size = struct.unpack_from("<QQ", data, at + 32)
        out.append((name, offset, size, at))
    return out


def resealed(data):
    """`data` with every checksum made to match its bytes again."""
    data = bytearray(data)
    struct.pack_into("<Q", data, HEADER - 8, xxhash.xxh3_64_intdigest(bytes(data[:HEADER - 8])))
    for _, offset, size, at in sections(data):
        struct.pack_into("<Q", data, at + 48, xxhash.xxh3_64_intdigest(bytes(data[offset:offset + size])))
    table = struct.unpack_from("<Q", data, len(data) - FOOTER)[0]
    struct.pack_into("<Q", data, len(data) - FOOTER + 16,
                     xxhash.xxh3_64_intdigest(bytes(data[table:len(data) - FOOTER])))
    return bytes(data)


def section(data, name):
    return next(s for s in sections(data) if s[0] == name)


# ------------------------------------------------------------------ round trips
@pytest.mark.parametrize("name", ["Base"] + MODELS)
def test_every_class_loads_into_its_own_class_and_pickles(name, tmp_path):
    m = built(name)
    path = saved(m, tmp_path)
    buffers = []
    out_of_band = pickle.dumps(m, protocol=5, buffer_callback=buffers.append)
    assert len(buffers) == 1 and len(out_of_band) < 200  # the state is not copied into the stream
    for twin in (termsift.load_index(path), pickle.loads(pickle.dumps(m, protocol=5)),
                 pickle.loads(out_of_band, buffers=buffers), pickle.loads(pickle.dumps(m, protocol=2))):
        assert type(twin) is type(m)
        assert snapshot(twin, name) == snapshot(m, name)
    assert resealed(open(path, "rb").read()) == open(path, "rb").read()
    empty = getattr(termsift, name)()
    assert snapshot(pickle.loads(pickle.dumps(empty)), name) == snapshot(empty, name)


@pytest.mark.parametrize("step", [-1, 2, -3])
def test_a_protocol_5_pickle_loads_from_an_out_of_band_buffer_of_any_stride(step):
    """The buffer handed to pickle.loads may be a view that is not C-contiguous: its items are the
    state, in their order, wherever they lie."""
    np = pytest.importorskip("numpy")
    m = built("BM25")
    buffers = []
    data = pickle.dumps(m, protocol=5, buffer_callback=buffers.append)
    state = np.frombuffer(buffers[0].raw(), np.uint8)
    view = np.zeros(len(state) * abs(step), np.uint8)[::step]
    view[:] = state
    assert not view.flags.c_contiguous
    assert snapshot(pickle.loads(data, buffers=[view]), "BM25") == snapshot(m, "BM25")


@pytest.mark.parametrize("name", ["Base"] + MODELS)
def test_setstate_on_a_built_object_replaces_its_state(name):
    """As unpickling builds an object from the state, a call on a built one loads it (as
    load_index loads a file), refusing another class's state and leaving the object as it was."""
    src, m = built(name), getattr(termsift, name)()
    m.__setstate__(src.__getstate__())
    assert snapshot(m, name) == snapshot(src, name)
    other = "BM25T" if name != "BM25T" else "BM25"
    with pytest.raises(ValueError, match=f"pickled state holds a {other} index, not a {name} one"):
        m.__setstate__(built(other).__getstate__())
    with pytest.raises(ValueError, match="pickled state: not a termsift index file"):
        m.__setstate__(b"not a state")
    assert snapshot(m, name) == snapshot(src, name)
    with pytest.raises(TypeError, match=f"{name}.__setstate__ called on an object of class object"):
        getattr(termsift, name).__setstate__(object(), src.__getstate__())


@pytest.mark.parametrize("name", MODELS)
def test_weights_read_from_a_model_file_round_trip(name, tmp_path):
    """A model file's dense weights are kept as stored columns, a kind no build makes."""
    loaded = through_a_model_file(name, tmp_path)
    if name == "BM25F":
        loaded.set_tf(2, 1.2, [0.5, 0.25], [2.0, 1.0])  # fielded columns on top of stored ones
    twin = termsift.load_index(saved(loaded, tmp_path))
    assert snapshot(twin, name) == snapshot(loaded, name)


def test_a_file_loads_in_another_process(tmp_path):
    m = built("BM25T")
    path = saved(m, tmp_path)
    script = ("import sys, termsift; sys.path.insert(0, sys.argv[2]); from conftest import canon; "
              "m = termsift.load_index(sys.argv[1]); q = [['a'], ['b', 'é', 'zz'], [], ['a', 'a', 'c', 'x', 'y']]; "
              "print(repr(canon((m.optk_set, m.tf, m.get_scores(q), m.get_topk(q, n=m.doc_n)))))")
    out = subprocess.run([sys.executable, "-c", script, path, os.path.dirname(__file__)],
                         capture_output=True, text=True, check=True).stdout
    assert out.strip() == repr(canon((m.optk_set, m.tf, m.get_scores(QUERIES), m.get_topk(QUERIES, n=m.doc_n))))


def test_a_save_replaces_the_file_whole_and_names_the_callers_path(tmp_path, monkeypatch):
    path = saved(built("BM25"), tmp_path)
    before = open(path, "rb").read()
    with pytest.raises(FileNotFoundError, match="missing"):
        built("BM25").save_index(str(tmp_path / "missing" / "model.idx"))

    class Failing:
        def __init__(self, file):
            self.file = file

        def write(self, data):
            self.file.write(bytes(data)[:10])
            raise OSError(28, "No space left on device")

        def __getattr__(self, name):
            return getattr(self.file, name)

    real_open = open
    monkeypatch.setattr("builtins.open", lambda *a, **k: Failing(real_open(*a, **k)))
    m = built("BM11")
    with pytest.raises(OSError, match="No space"):
        m.save_index(path)
    monkeypatch.undo()
    assert open(path, "rb").read() == before
    assert os.listdir(tmp_path) == ["model.idx"]


# ------------------------------------------------------------------ refusals
def flipped(data, at):
    return data[:at] + bytes([data[at] ^ 0x10]) + data[at + 1:]


def layout_word(data, index, value):
    """The layout's word `index` set to `value`, resealed: a crafted file whose checksums hold."""
    _, offset, _, _ = section(data, "layout")
    data = bytearray(data)
    struct.pack_into("<Q", data, offset + 8 * index, value)
    return resealed(data)


def refused_files(data):
    """(what, file bytes, a part of the message)."""
    version = struct.unpack_from("<I", data, 8)[0]
    cases = [
        ("empty", b"", "not a termsift index file"),
        ("a model file", pickle.dumps({"k": 1.0}), "not a termsift index file"),
        ("wrong magic", b"X" + data[1:], "not a termsift index file"),
        ("newer version", resealed(data[:8] + struct.pack("<I", version + 1) + data[12:]),
         f"format version {version + 1} is newer than this library reads ({version})"),
        ("flipped header bit", flipped(data, 20), "checksum mismatch in the header"),
        ("flipped table bit", flipped(data, len(data) - FOOTER - 8), "checksum mismatch in the section table"),
        ("no footer", data[:-1], "truncated"),
    ]
    for name, offset, size, at in sections(data):
        cases.append((f"cut at {name}", data[:offset], "truncated"))
        if size:
            cases.append((f"flipped bit in {name}", flipped(data, offset + size // 2),
                          f"checksum mismatch in section {name}"))
        moved = bytearray(data)
        struct.pack_into("<Q", moved, at + 32, len(data) + 64)
        cases.append((f"{name} past the end", resealed(moved), "out of place"))
    cases += [
        ("vocabulary longer than its section", layout_word(data, 1, 1 << 40), "past the end of section vocabulary"),
        ("misaligned term offsets", layout_word(data, 2, 1), "misaligned"),
        ("layout cut short", layout_cut(data), "the layout ends early"),
    ]
    return cases


def layout_cut(data):
    """The layout without its last word (the table says so too)."""
    name, offset, size, at = section(data, "layout")
    data = bytearray(data)
    struct.pack_into("<Q", data, at + 40, size - 8)
    data[offset + size - 8:offset + size] = bytes(8)
    return resealed(data)


@pytest.mark.parametrize("name", ["BM25", "BM25F"])
def test_refused_files_leave_the_object_as_it_was(name, tmp_path):
    data = open(saved(built(name), tmp_path), "rb").read()
    m = built(name)
    m.set_model(FIELDED[:1] if name == "BM25F" else CORPUS[:2])
    before = snapshot(m, name)
    for what, bad, message in refused_files(data):
        path = tmp_path / "bad.idx"
        path.write_bytes(bad)
        for mmap in (False, True):
            if mmap and what in CHECKED_ON_FIRST_USE:
                continue  # test_a_mapped_model_checks_its_largest_sections_on_first_use
            with pytest.raises(ValueError, match=re.escape(message)) as caught:
                m.load_index(str(path), mmap=mmap)
            assert snapshot(m, name) == before, what
        with pytest.raises(ValueError, match=re.escape(message)):  # what unpickling does with a state
            type(m).__new__(type(m)).__setstate__(bad)
        assert caught.value.args[0].startswith(f"index file {path}"), what


CHECKED_ON_FIRST_USE = {"flipped bit in documents", "flipped bit in postings"}
# What reads each of those sections: (section, call) pairs.
USES = [
    ("documents", lambda m: m.dl),
    ("documents", lambda m: m.freq),
    ("documents", lambda m: m.set_tf(1.2, 0.5)),
    ("documents", lambda m: m.save_model(os.devnull)),
    ("documents", lambda m: pickle.dumps(m)),
    ("postings", lambda m: m.get_scores(QUERIES)),
    ("postings", lambda m: m.get_topk(QUERIES, n=1)),
    ("postings", lambda m: m.tf),
    ("postings", lambda m: m.save_index(os.devnull)),
]


@pytest.mark.parametrize("damaged", ["documents", "postings"])
def test_a_mapped_model_checks_its_largest_sections_on_first_use(damaged, tmp_path):
    """A mapped load checks the header, the table and the small sections; the documents and the
    postings are checked when something first reads them, and a damaged one is refused then and
    at every later call, while what does not read it goes on working."""
    m = built("BM25")
    data = open(saved(m, tmp_path), "rb").read()
    (_, offset, size, _), = [s for s in sections(data) if s[0] == damaged]
    path = tmp_path / "bad.idx"
    path.write_bytes(flipped(data, offset + size - 1))  # an entry, not the offsets a load checks
    mapped = termsift.load_index(str(path), mmap=True)
    assert (mapped.doc_n, mapped.avgdl, mapped.df, mapped.idf) == (m.doc_n, m.avgdl, m.df, m.idf)
    for section, use in USES:
        if section == damaged:
            for _ in range(2):
                with pytest.raises(ValueError, match=re.escape(f"index file {path}: checksum mismatch in section "
                                                               f"{damaged}")):
                    use(mapped)
    if damaged == "documents":
        assert canon(mapped.get_topk(QUERIES, n=2)) == canon(m.get_topk(QUERIES, n=2))
    else:
        assert mapped.dl == m.dl
    mapped.set_model(CORPUS)  # a new index has nothing left to check
    m2 = termsift.BM25()
    m2.set_model(CORPUS)
    assert snapshot(mapped, "BM25") == snapshot(m2, "BM25")


def test_a_file_of_another_class_is_refused_naming_both(tmp_path):
    path = saved(built("BM25T"), tmp_path)
    m = built("BM25")
    before = snapshot(m, "BM25")
    with pytest.raises(ValueError, match="holds a BM25T index, not a BM25 one"):
        m.load_index(path)
    assert snapshot(m, "BM25") == before
    assert type(termsift.load_index(path)) is termsift.BM25T


def test_an_index_file_given_as_a_model_or_corpus_file_is_named(tmp_path):
    path = saved(built("BM25"), tmp_path)
    m = built("BM25")
    for load in (m.load_model, m.load_corpus):
        with pytest.raises(ValueError, match="is a termsift index file, not a model or corpus file: load it with "
                                             "load_index"):
            load(path)


def test_a_file_naming_a_class_the_library_lacks_is_refused(tmp_path):
    data = open(saved(built("BM25"), tmp_path), "rb").read()
    kind = b"os.system".ljust(40, b"\0")
    (tmp_path / "odd.idx").write_bytes(resealed(data[:12] + struct.pack("<I", 9) + kind + data[56:]))
    with pytest.raises(ValueError, match="class os.system, which this library does not have"):
        termsift.load_index(str(tmp_path / "odd.idx"))


def relabelled(data, kind):
    """The file with another class named in its header (str or bytes), resealed."""
    kind = kind.encode() if isinstance(kind, str) else kind
    return resealed(data[:12] + struct.pack("<I", len(kind)) + kind.ljust(40, b"\0") + data[56:])


# Classes whose own state takes as many words: a file of one relabelled as the other is read
# through, and only the formula recorded with its weights tells it apart.
RELABELLED = [("BM25L", "BM25Plus"), ("BM25Plus", "BM25L"), ("BM11", "BM15"), ("BM15", "BM11"),
              ("TFIDF", "Base")]


@pytest.mark.parametrize("tf_mode", ["presence", "count"])
@pytest.mark.parametrize("src, dst", RELABELLED)
def test_a_file_relabelled_as_another_class_is_refused(src, dst, tf_mode, tmp_path):
    m = getattr(termsift, src)()
    m.set_model(CORPUS, tf_mode=tf_mode)
    path = tmp_path / "relabelled.idx"
    path.write_bytes(relabelled(open(saved(m, tmp_path), "rb").read(), dst))
    message = f"its weights were made by {src}'s formula, not by one of {dst}'s"
    target = built(dst)
    before = snapshot(target, dst)
    for mmap in (False, True):
        with pytest.raises(ValueError, match=re.escape(f"index file {path}: inconsistent index file: {message}")):
            target.load_index(str(path), mmap=mmap)
        with pytest.raises(ValueError, match=re.escape(message)):
            termsift.load_index(str(path), mmap=mmap)
    with pytest.raises(ValueError, match=re.escape(message)):
        getattr(termsift, dst).__new__(getattr(termsift, dst)).__setstate__(path.read_bytes())
    assert snapshot(target, dst) == before


@pytest.mark.parametrize("kind", [b"BM\xff25", b"BM25\0BM25T", b"\n\x7f"], ids=["not-utf-8", "nul", "control"])
@pytest.mark.parametrize("load", ["method", "function"])
def test_a_class_name_of_other_bytes_is_shown_escaped(kind, load, tmp_path):
    """Never decoded (UnicodeDecodeError) nor cut at a NUL (which would name a class the library
    has): ValueError, the name shown as repr shows it."""
    data = open(saved(built("BM25"), tmp_path), "rb").read()
    path = tmp_path / "odd.idx"
    path.write_bytes(relabelled(data, kind))
    shown = repr(kind)[1:]
    with pytest.raises(ValueError) as raised:
        if load == "method":
            termsift.BM25().load_index(str(path))
        else:
            termsift.load_index(str(path))
    assert str(raised.value) == f"index file {path} holds an index of class {shown}, which this library does not have"


# Every load, and what it expects to find at the path.
LOADS = {
    "load_model": ("a termsift model file", lambda path: termsift.BM25().load_model(path)),
    "load_index": ("a termsift index file", lambda path: termsift.BM25().load_index(path)),
    "load_index mapped": ("a termsift index file", lambda path: termsift.BM25().load_index(path, mmap=True)),
    "termsift.load_index": ("a termsift index file", lambda path: termsift.load_index(path)),
    "termsift.load_index mapped": ("a termsift index file", lambda path: termsift.load_index(path, mmap=True)),
}
NOT_FILES = {  # what stands at the path, and the error for a model load / for an index load
    "directory": ((IsADirectoryError, "Is a directory"),) * 2,
    "/dev/null": ((ValueError, "{path} is a character device, not a termsift model file"),
                  (ValueError, "index file {path} is a character device, not a termsift index file")),
    "fifo": ((ValueError, "{path} is a FIFO, not a termsift model file"),
             (ValueError, "index file {path} is a FIFO, not a termsift index file")),
    "empty": ((ValueError, "{path} is not a termsift model file of class BM25: it holds no pickled dict"),
              (ValueError, "index file {path}: an empty file, not a termsift index file")),
    "text": ((ValueError, "{path} is not a termsift model file of class BM25: it holds no pickled dict"),
             (ValueError, "index file {path}: not a termsift index file")),
    "foreign pickle": ((ValueError, "{path} is not a termsift model file of class BM25: it holds none of the keys "
                                    "of one"),
                       (ValueError, "index file {path}: not a termsift index file")),
    # The path of a file that loads, with more after a NUL: never cut short to that file.
    "nul in str": ((ValueError, "embedded null"),) * 2,
    "nul in bytes": ((ValueError, "embedded null"),) * 2,
}


def not_a_file(what, load, tmp_path):
    path = str(tmp_path / "x")
    if what == "directory":
        os.mkdir(path)
    elif what == "/dev/null":
        return os.devnull
    elif what == "fifo":
        os.mkfifo(path)
    elif what in ("empty", "text", "foreign pickle"):
        contents = {"empty": b"", "text": b"some words\n" * 50, "foreign pickle": pickle.dumps({"x": 1})}
        Path(path).write_bytes(contents[what])
    else:
        real = built("BM25")
        real.save_model(path) if load == "load_model" else real.save_index(path)
        return path + "\0-suffix" if what == "nul in str" else os.fsencode(path) + b"\0-suffix"
    return path


@pytest.mark.parametrize("what", NOT_FILES)
@pytest.mark.parametrize("load", LOADS)
def test_a_path_of_no_such_file_is_refused_by_every_load(what, load, tmp_path):
    """Refused with the path and what was expected, never read as something else nor cut at a
    NUL; a FIFO is refused at once (a regression would wait for a writer: the load runs in a
    thread, which a writer releases after a while to fail the test instead of hanging it)."""
    path = not_a_file(what, load, tmp_path)
    error, message = NOT_FILES[what][load != "load_model"]
    outcome = []

    def run():
        try:
            LOADS[load][1](path)
            outcome.append(None)
        except BaseException as e:  # handed to the test's thread
            outcome.append(e)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(timeout=20)
    if thread.is_alive():  # waiting on the FIFO: a writer lets it go
        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        thread.join()
        pytest.fail(f"{load} waited on {what}")
    assert type(outcome[0]) is error, outcome
    assert str(outcome[0]).startswith(message.format(path=path)) or message in str(outcome[0]), str(outcome[0])


@pytest.mark.parametrize("save", ["save_index", "save_model"])
def test_a_save_to_a_path_with_a_nul_byte_is_refused(save, tmp_path):
    for path in (str(tmp_path / "x") + "\0-suffix", os.fsencode(tmp_path / "x") + b"\0-suffix"):
        with pytest.raises(ValueError, match="embedded null (byte|character)"):
            getattr(built("BM25"), save)(path)
    assert os.listdir(tmp_path) == []


def test_a_protocol_5_pickle_rebuilds_only_termsifts_classes():
    from termsift._pickling import restore_index

    state = pickle.dumps(built("BM25"), protocol=4)
    with pytest.raises(TypeError, match="not termsift's"):
        restore_index(dict, state)


@pytest.mark.parametrize("name", ["BM25", "BM25T", "BM25F"])
def test_a_mapped_model_outlives_its_file_being_replaced(name, tmp_path):
    """Mapped, the model views the file's pages; a save over the path (a rename) or removing it
    leaves the mapped pages, and writes and re-weighting make copies of their own."""
    m = built(name)
    path = saved(m, tmp_path)
    mapped = getattr(termsift, name)()
    mapped.load_index(path, mmap=True)
    by_function = termsift.load_index(path, mmap=True)
    want = snapshot(m, name)
    other = built(name)
    other.set_model(FIELDED[::-1] if name == "BM25F" else CORPUS[::-1])
    other.save_index(path)
    assert snapshot(mapped, name) == want
    os.unlink(path)
    assert snapshot(by_function, name) == want
    args = {"BM25": (1.2, 0.5), "BM25T": (1.2, 0.5, 0.05, 10), "BM25F": (2, 1.2, [0.5, 0.25], [2.0, 1.0])}[name]
    for obj in (m, mapped):
        obj.set_tf(*args)
        obj.freq = obj.freq[:1] + obj.freq[1:]
    assert snapshot(mapped, name) == snapshot(m, name)


# ------------------------------------------------------------------ fuzzing
def mutated(data, rng):
    """A few bytes of one section changed (mostly the layout, which says where everything lies),
    every checksum made to match again."""
    names = [s for s in sections(data) if s[2]]
    name, offset, size, _ = rng.choice([s for s in names if s[0] == "layout"] * 3 + names)
    data = bytearray(data)
    for _ in range(rng.choice([1, 1, 2, 4])):
        at = offset + rng.randrange(size)
        data[at] = rng.choice([0, 1, 0xFF, data[at] ^ (1 << rng.randrange(8)), rng.randrange(256)])
    return resealed(data)


def through_a_model_file(name, tmp_path):
    """`built(name)` with its weights read back from a model file (stored columns)."""
    built(name).save_model(str(tmp_path / "model.pkl"))
    m = getattr(termsift, name)()
    m.load_model(str(tmp_path / "model.pkl"))
    return m


def counted(name):
    """A model of counted term frequency (its files hold counts, flags and the mode)."""
    m = getattr(termsift, name)()
    m.set_model(FIELDED if name == "BM25F" else CORPUS, tf_mode="count")
    return m


@pytest.mark.parametrize("name, source", [(name, "built") for name in ["Base"] + MODELS]
                         + [("BM25T", "model file"), ("BM25F", "model file")]
                         + [(name, "counted") for name in ("BM25", "BM25T", "BM25F")])
def test_mutated_files_are_refused_or_load_whole(name, source, tmp_path):
    """Only ValueError, with the object unchanged; a file that still loads is a state whose
    queries answer or are refused as any state's are."""
    saving = {"built": built, "counted": counted}.get(source, lambda name: through_a_model_file(name, tmp_path))(name)
    data = open(saved(saving, tmp_path), "rb").read()
    rng = random.Random(f"{name} {source}")
    m = built(name)
    before = snapshot(m, name)
    loaded = 0
    for _ in range(examples(400)):
        bad = mutated(data, rng)
        (tmp_path / "bad.idx").write_bytes(bad)
        try:
            m.load_index(str(tmp_path / "bad.idx"), mmap=rng.random() < 0.5)
        except ValueError:
            assert snapshot(m, name) == before
            continue
        loaded += 1
        for call in (lambda: m.get_scores(QUERIES), lambda: m.get_topk(QUERIES, n=min(m.doc_n, 3)),
                     lambda: read_state(m, name)):
            try:
                call()
            except (ValueError, IndexError, MemoryError):
                pass
        m = built(name)
    assert loaded < examples(400)


# ------------------------------------------------------------------ earlier format versions
# Files of every format version this library has written, saved from the states below; each
# .json beside a file holds what the state answered and read when it was saved. Run this module
# as a script to add the files of the current version.
FIXTURES = Path(__file__).parent / "fixtures" / "index_files"


def fixture_states(tmp_path):
    states = {name: built(name) for name in ["Base"] + MODELS}
    for name in ["BM25T", "BM25F"]:
        states[f"{name}-from-model-file"] = through_a_model_file(name, tmp_path)
    for name in COUNTED:
        m = getattr(termsift, name)()
        m.set_model(FIELDED if name == "BM25F" else CORPUS, tf_mode="count")
        states[f"{name}-count"] = m
    return states


def plain(m):
    """snapshot(m), as JSON holds it."""
    return json.loads(json.dumps(snapshot(m, type(m).__name__)))


@pytest.mark.parametrize("path", sorted(FIXTURES.glob("v*/*.idx")), ids=lambda p: f"{p.parent.name}/{p.stem}")
def test_every_format_version_written_still_loads(path):
    want = json.loads(path.with_suffix(".json").read_text())
    want[0].setdefault("tf_mode", "presence")  # files of version 1 predate it: presence
    for mmap in (False, True):
        assert plain(termsift.load_index(path, mmap=mmap)) == want


def write_fixtures():
    scratch = Path(tempfile.mkdtemp())
    with open(saved(built("BM25"), scratch), "rb") as f:
        version = struct.unpack_from("<I", f.read(HEADER), 8)[0]
    folder = FIXTURES / f"v{version}"
    folder.mkdir(parents=True, exist_ok=True)
    for name, m in fixture_states(scratch).items():
        m.save_index(folder / f"{name}.idx")
        (folder / f"{name}.json").write_text(json.dumps(plain(m)) + "\n")
        print(folder / f"{name}.idx")


if __name__ == "__main__":
    write_fixtures()
