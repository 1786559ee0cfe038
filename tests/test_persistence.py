"""Model files and corpus files: pickled dicts written and read through the host's `open`
and `pickle.dump`, readable by plain Python.

A load reads and converts every key before any field changes, checks that the lengths fit
doc_n, and only then replaces the stored fields as a whole; on any failure the object is
unchanged.  A save builds the whole dict first and moves a complete new file over the path,
so a failed save leaves an earlier file as it was.  Comparisons are exact (`canon`): -0.0
differs from 0.0, NaN equals NaN, an int differs from a float.
"""

import builtins
import copy
import math
import os
import pickle
import re
import subprocess
import sys

import pytest
from conftest import (
    CORPUS,
    COUNTED,
    FIELDED,
    FIELDED_OTHER,
    KEYS,
    MODELS,
    SET_TF_ARGS,
    canon,
    examples,
    read_state,
    source,
)
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

termsift = pytest.importorskip("termsift")

INF, NAN = math.inf, math.nan
# Base fields a class does not store: a load leaves them as they were.
NOT_STORED = {"TFIDF": ("avgdl",), "BM25F": ("dl", "avgdl", "freq", "df")}
QUERIES = [["a"], ["b", "é", "zz"], [], ["a", "a", "c", "x", "y"]]


def target(name):
    """The model a file is loaded over: built from CORPUS with the defaults."""
    m = getattr(termsift, name)()
    m.set_model(FIELDED if name == "BM25F" else CORPUS)
    return m


def saved(m, tmp_path, filename="model.pkl"):
    path = str(tmp_path / filename)
    m.save_model(path)
    return path


def plain_load(path):
    with open(path, "rb") as f:
        return pickle.load(f)


def answers(m):
    return canon((m.get_scores(QUERIES), m.get_topk(QUERIES, n=m.doc_n)))


# ------------------------------------------------------------------ file layout
@pytest.mark.parametrize("name", MODELS)
def test_file_is_a_plain_dict_of_the_fields_in_order(name, tmp_path):
    m = source(name)
    data = plain_load(saved(m, tmp_path))
    assert type(data) is dict and list(data) == KEYS[name]
    for key, value in data.items():
        if key == "field_df":  # no property: each field's document frequencies
            per_field = []
            for field in FIELDED_OTHER:
                base = termsift.Base()
                base.init(field)
                per_field.append(base.df)
            assert canon(value) == canon(per_field)
        else:
            assert canon(value) == canon(getattr(m, key)), key


@pytest.mark.parametrize("name", COUNTED)
def test_a_counted_models_file_adds_tf_mode_last(name, tmp_path):
    corpus = FIELDED if name == "BM25F" else CORPUS
    m = getattr(termsift, name)()
    m.set_model(corpus, tf_mode="count")
    data = plain_load(saved(m, tmp_path))
    assert list(data) == KEYS[name] + ["tf_mode"] and data["tf_mode"] == "count"
    loaded = getattr(termsift, name)()
    loaded.load_model(saved(m, tmp_path))
    assert loaded.tf_mode == "count" and canon(loaded.tf) == canon(m.tf) and answers(loaded) == answers(m)
    # A file without the key is presence, whatever the object was.
    del data["tf_mode"]
    path = tmp_path / "presence.pkl"
    path.write_bytes(pickle.dumps(data))
    loaded.load_model(str(path))
    assert loaded.tf_mode == "presence" and canon(loaded.tf) == canon(m.tf)
    if name != "BM25F":  # whose set_tf adds to the weights there
        loaded.set_tf(*SET_TF_ARGS[name])
        want = getattr(termsift, name)()
        want.set_model(corpus)
        assert canon(loaded.tf) == canon(want.tf)


def test_base_leaves_files_alone_and_dispatches_to_the_model(tmp_path):
    path = str(tmp_path / "model.pkl")
    termsift.Base().save_model(path)
    termsift.Base().load_model(path)  # opens nothing, so the missing file is no error
    assert os.listdir(tmp_path) == []
    m = source("BM25")
    termsift.Base.save_model(m, path)
    assert list(plain_load(path)) == KEYS["BM25"]
    loaded = termsift.BM25()
    termsift.Base.load_model(loaded, path)
    assert read_state(loaded, "BM25") == read_state(m, "BM25")


# ------------------------------------------------------------------ round trips
def odd(m, name):
    """Property values no build gives: special floats, an arbitrary weight column."""
    m.idf = {**m.idf, "a": NAN, "b": INF, "é": -INF, "zz": -0.0}
    m.tf = {**m.tf, "a": [-0.0, 5e-324, NAN, -INF, 1e308][:m.doc_n]}
    if name != "TFIDF":
        m.k = -0.0
    if name not in ("TFIDF", "BM25F"):
        m.dl = [2**32 - 1] + m.dl[1:]
    if name == "BM25T":
        m.max_iter = 2**32 - 1
        m.optk_set = {**m.optk_set, "a": NAN}
    return m


VARIANTS = {
    "built": target,
    "odd-values": lambda name: odd(target(name), name),
    "never-built": lambda name: getattr(termsift, name)(),
}


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("name", MODELS)
def test_round_trip_restores_every_stored_field(name, variant, tmp_path):
    m = VARIANTS[variant](name)
    if name in ("BM25L", "BM25Plus") and variant == "built":
        assert m.tf["c"][0] != 0.0  # a document without the term has a floor weight
    path = saved(m, tmp_path)
    want = read_state(m, name)
    for into in (getattr(termsift, name)(), source(name)):
        kept = {field: canon(getattr(into, field)) for field in NOT_STORED.get(name, ())}
        into.load_model(path)
        got = read_state(into, name)
        assert {f: v for f, v in got.items() if f not in kept} == {
            f: v for f, v in want.items() if f not in kept}
        assert {f: got[f] for f in kept} == kept
        assert answers(into) == answers(m)


def test_a_file_loads_in_another_process(tmp_path):
    m = odd(target("BM25T"), "BM25T")
    path = saved(m, tmp_path)
    out = str(tmp_path / "answers.pkl")
    script = (
        "import pickle, sys, termsift\n"
        "m = termsift.BM25T()\n"
        "m.load_model(sys.argv[1])\n"
        "state = {n: getattr(m, n) for n in sys.argv[3].split()}\n"
        "state['answers'] = (m.get_scores(eval(sys.argv[4])), m.get_topk(eval(sys.argv[4]), n=m.doc_n))\n"
        "pickle.dump(state, open(sys.argv[2], 'wb'))\n"
    )
    names = list(read_state(m, "BM25T"))
    subprocess.run([sys.executable, "-c", script, path, out, " ".join(names), repr(QUERIES)],
                   check=True, cwd=tmp_path)
    state = plain_load(out)
    assert canon(state.pop("answers")) == answers(m)
    assert {n: canon(v) for n, v in state.items()} == read_state(m, "BM25T")


# ------------------------------------------------------------------ what a load takes
def test_a_load_recomputes_nothing(tmp_path):
    data = plain_load(saved(source("BM25"), tmp_path))
    data["idf"] = {"x": -0.5, "a": NAN, "y": 7.5, "unused": -0.0}  # nothing like the df's IDF
    data["tf"] = {"y": [0.25, 3.0], "x": [1.0, -2.0]}
    path = tmp_path / "edited.pkl"
    path.write_bytes(pickle.dumps(data))
    m = target("BM25")
    m.load_model(str(path))
    assert canon((m.idf, m.tf)) == canon((data["idf"], data["tf"]))
    assert m.df == data["df"]
    assert canon(m.get_scores([["y"], ["x"]])) == canon([[1.875, 22.5], [-0.5, 1.0]])


def edited(fn):
    def make(data):
        data = copy.deepcopy(data)
        fn(data)
        return pickle.dumps(data)
    return make


def replaced(**values):
    return lambda data: pickle.dumps({**data, **values})


def without(*keys):
    return lambda data: pickle.dumps({k: v for k, v in data.items() if k not in keys})


# edit of a BM25 source file, fields that then differ from the source model
ACCEPTED = {
    "extra-keys-ignored": (replaced(extra=[1, 2], corpus=["x"]), {}),
    "list-of-pairs": (lambda data: pickle.dumps(list(data.items())), {}),
    "ints-and-tuples": (lambda data: pickle.dumps(
        {**data, "k": int(data["k"]), "avgdl": int(data["avgdl"]), "dl": tuple(data["dl"])}), {}),
    "lists-longer-than-doc_n": (replaced(doc_n=1), {"doc_n": ("int", 1)}),
}


@pytest.mark.parametrize("make, differ", ACCEPTED.values(), ids=ACCEPTED)
def test_accepted_files(make, differ, tmp_path):
    src = source("BM25")
    path = tmp_path / "edited.pkl"
    path.write_bytes(make(plain_load(saved(src, tmp_path))))
    m = target("BM25")
    m.load_model(str(path))
    assert read_state(m, "BM25") == {**read_state(src, "BM25"), **differ}
    assert [len(s) for s in m.get_scores(QUERIES)] == [m.doc_n] * len(QUERIES)


def short_tf(data):
    data["tf"]["x"] = data["tf"]["x"][:1]


LOAD_FAILURES = {
    # missing keys: the first missing one in the order the class reads
    "missing-last-key": ("BM25", without("idf"), KeyError, "idf"),
    "first-missing-in-read-order": ("BM25", without("idf", "tf", "dl", "b"), KeyError, "b"),
    "bm25f-doc_n-read-after-field_avgdl": ("BM25F", without("field_freq", "doc_n", "field_avgdl"),
                                           KeyError, "field_avgdl"),
    "bm25f-total_df-read-before-field_df": ("BM25F", without("field_df", "total_df"),
                                            KeyError, "total_df"),
    # values of the wrong type or range
    "doc_n-float": ("BM25", replaced(doc_n=2.0), RuntimeError, None),
    "dl-negative": ("BM25", replaced(dl=[1, -1]), RuntimeError, None),
    "dl-over-32-bits": ("BM25", replaced(dl=[1, 2**32]), RuntimeError, None),
    "freq-negative": ("BM25", replaced(freq=[{"x": -1}, {}]), RuntimeError, None),
    "freq-over-32-bits": ("BM25", replaced(freq=[{"x": 2**32}, {}]), RuntimeError, None),
    "k-str": ("BM25", replaced(k="2.0"), RuntimeError, None),
    "b-list": ("BM25", replaced(b=[0.5]), RuntimeError, None),
    "dl-float": ("BM25", replaced(dl=2.0), RuntimeError, None),
    "tf-vector-float": ("BM25", edited(lambda d: d["tf"].update(x=1.0)), RuntimeError, None),
    "idf-list": ("BM25", replaced(idf=[1.0]), RuntimeError, None),
    "tf_mode-unknown": ("BM25", replaced(tf_mode="counts"), ValueError, "tf_mode"),
    "tf_mode-not-a-str": ("BM25", replaced(tf_mode=1), RuntimeError, "tf_mode"),
    "max_iter-negative": ("BM25T", replaced(max_iter=-1), RuntimeError, None),
    "max_iter-over-32-bits": ("BM25T", replaced(max_iter=2**32), RuntimeError, None),
    "max_iter-float": ("BM25T", replaced(max_iter=7.0), RuntimeError, None),
    "bm25f-b-float": ("BM25F", replaced(b=0.5), RuntimeError, None),
    "bm25f-field_dl-count-negative": ("BM25F", replaced(field_dl=[[1, 1], [-2, 0]]),
                                      RuntimeError, None),
    # lengths that do not reach doc_n
    "dl-short": ("BM25", replaced(dl=[3]), ValueError, "dl"),
    "freq-short": ("BM25", replaced(freq=[{"x": 2}]), ValueError, "freq"),
    "tf-vector-short": ("BM25", edited(short_tf), ValueError, "tf"),
    "tfidf-dl-short": ("TFIDF", replaced(dl=[3]), ValueError, "dl"),
    "bm25t-tf-vector-short": ("BM25T", edited(short_tf), ValueError, "tf"),
    "bm25f-field_dl-short": ("BM25F", edited(lambda d: d["field_dl"][1].pop()), ValueError,
                             "field_dl"),
    "bm25f-field_freq-short": ("BM25F", edited(lambda d: d["field_freq"][0].pop()), ValueError,
                               "field_freq"),
    "bm25f-field_avgdl-fewer-fields": ("BM25F", edited(lambda d: d["field_avgdl"].pop()),
                                       ValueError, "field_avgdl"),
    "bm25f-field_freq-fewer-fields": ("BM25F", edited(lambda d: d["field_freq"].pop()),
                                      ValueError, "field_freq"),
    "bm25f-field_df-fewer-fields": ("BM25F", edited(lambda d: d["field_df"].pop()), ValueError,
                                    "field_df"),
    "bm25f-tf-vector-short": ("BM25F", edited(short_tf), ValueError, "tf"),
    # files that hold no dict, or no pickle: ValueError, the unpickler's error as its cause
    "pickled-int": ("BM25", lambda data: pickle.dumps(5), (ValueError, TypeError), "BM25"),
    "empty-file": ("BM25", lambda data: b"", (ValueError, EOFError), "BM25"),
    "garbage": ("BM25", lambda data: b"not a pickle", (ValueError, pickle.UnpicklingError), "BM25"),
    "text": ("BM25", lambda data: b"some words\n" * 50, (ValueError, pickle.UnpicklingError), "BM25"),
    "pickled-function": ("BM25", lambda data: pickle.dumps(os.system),
                         (ValueError, pickle.UnpicklingError), "BM25"),
    "missing-file": ("BM25", None, FileNotFoundError, None),
}


@pytest.mark.parametrize("name, make, error, detail", LOAD_FAILURES.values(), ids=LOAD_FAILURES)
def test_a_failed_load_changes_nothing(name, make, error, detail, tmp_path):
    path = tmp_path / "edited.pkl"
    if make is not None:
        path.write_bytes(make(plain_load(saved(source(name), tmp_path))))
    m = target(name)
    before = read_state(m, name)
    error, cause = error if isinstance(error, tuple) else (error, None)
    with pytest.raises(error) as raised:
        m.load_model(str(path))
    if cause is not None:
        assert type(raised.value.__cause__) is cause
        assert str(raised.value) == f"{path} is not a termsift model file of class {name}: it holds no pickled dict"
    if error is KeyError:
        assert raised.value.args == (detail,)
    elif detail is not None:
        assert re.search(rf"\b{detail}\b", str(raised.value)), str(raised.value)
    assert read_state(m, name) == before


def test_a_file_naming_a_global_runs_no_code(tmp_path):
    marker = tmp_path / "marker"

    class Trap:
        def __reduce__(self):
            return (open, (str(marker), "w"))

    data = plain_load(saved(source("BM25"), tmp_path))
    path = tmp_path / "trap.pkl"
    path.write_bytes(pickle.dumps({**data, "k": Trap()}))
    m = target("BM25")
    before = read_state(m, "BM25")
    with pytest.raises(ValueError, match="not a termsift model file") as raised:
        m.load_model(str(path))
    assert isinstance(raised.value.__cause__, pickle.UnpicklingError)
    assert not marker.exists()
    assert read_state(m, "BM25") == before


# Classes whose files hold the same keys: their files cannot be told apart, and load into each
# other (the weights and parameters as the file holds them).
SAME_KEYS = [{"BM11", "BM15"}, {"BM25L", "BM25Plus"}]
CROSS_LOADS = [(src, dst) for src in MODELS for dst in MODELS if src != dst and {src, dst} in SAME_KEYS]
CROSS_REFUSALS = [(src, dst) for src in MODELS for dst in MODELS if src != dst and {src, dst} not in SAME_KEYS]


@pytest.mark.parametrize("src, dst", CROSS_LOADS)
def test_a_file_of_a_class_whose_files_hold_the_same_keys_loads(src, dst, tmp_path):
    file_model = source(src)
    m = target(dst)
    before = read_state(m, dst)
    m.load_model(saved(file_model, tmp_path))
    after = read_state(m, dst)
    for field in after:
        expected = canon(getattr(file_model, field)) if field in KEYS[dst] else before[field]
        assert after[field] == expected, field
    assert answers(m) == answers(file_model)


@pytest.mark.parametrize("src, dst", CROSS_REFUSALS)
def test_a_file_of_another_class_is_refused_naming_it(src, dst, tmp_path):
    """Told by its keys, before any is read: also where this class's keys are a subset of the
    file's (a BM25L or BM25T file into BM25, any file into TFIDF) or the file's a subset of this
    class's (a TFIDF file into any other)."""
    path = saved(source(src), tmp_path)
    m = target(dst)
    before = read_state(m, dst)
    holders = sorted(next((s for s in SAME_KEYS if src in s), {src}))
    with pytest.raises(ValueError) as raised:
        m.load_model(path)
    assert str(raised.value) == (f"{path} is not a termsift model file of class {dst}: its keys are those of a "
                                 f"{' or '.join(holders)} model file; load it with "
                                 f"{' or '.join(f'{c}().load_model' for c in holders)}")
    assert read_state(m, dst) == before


@pytest.mark.parametrize("contents", [{"corpus": ["some text"]}, {"k": 1}, {"x": 1.0, "eps": 0.5}])
@pytest.mark.parametrize("dst", MODELS)
def test_a_file_of_no_class_is_refused(contents, dst, tmp_path):
    """A pickled dict of none of this class's keys (a corpus file, a foreign pickle): ValueError,
    with the KeyError of the first key the class reads as its cause; one holding keys of other
    classes' files (not all of one): ValueError naming them."""
    path = tmp_path / "file.pkl"
    path.write_bytes(pickle.dumps(contents))
    m = target(dst)
    before = read_state(m, dst)
    with pytest.raises((ValueError, KeyError)) as raised:
        m.load_model(str(path))
    error = raised.value
    theirs = sorted(k for k in contents if any(k in keys for keys in KEYS.values()) and k not in KEYS[dst])
    if theirs:
        assert type(error) is ValueError
        assert str(error) == (f"{path} is not a termsift model file of class {dst}: it holds "
                              f"{', '.join(repr(k) for k in theirs)}, which such files do not hold")
    elif any(k in KEYS[dst] for k in contents):  # a damaged file of this class: its first missing key
        assert type(error) is KeyError and error.args == (next(k for k in KEYS[dst] if k not in contents),)
    else:
        assert type(error) is ValueError
        assert str(error) == f"{path} is not a termsift model file of class {dst}: it holds none of the keys of one"
        assert type(error.__cause__) is KeyError and error.__cause__.args == (KEYS[dst][0],)
    assert read_state(m, dst) == before


# ------------------------------------------------------------------ how a save writes
def test_save_and_load_call_the_hosts_open_and_dump(tmp_path, monkeypatch):
    calls = []
    real_open, real_dump = builtins.open, pickle.dump

    def spy_open(*args, **kwargs):
        calls.append(("open", args, kwargs))
        return real_open(*args, **kwargs)

    def spy_dump(*args, **kwargs):
        calls.append(("dump", args, kwargs))
        return real_dump(*args, **kwargs)

    m = source("BM25")
    path = str(tmp_path / "model.pkl")
    with monkeypatch.context() as patch:
        patch.setattr(builtins, "open", spy_open)
        patch.setattr(pickle, "dump", spy_dump)
        m.save_model(path)
    dumps = [c for c in calls if c[0] == "dump"]
    assert len(dumps) == 1
    _, args, kwargs = dumps[0]
    assert len(args) == 2 and kwargs == {} and list(args[0]) == KEYS["BM25"]
    assert any(c[0] == "open" for c in calls)
    assert os.listdir(tmp_path) == ["model.pkl"]

    calls.clear()
    loaded = termsift.BM25()
    with monkeypatch.context() as patch:
        patch.setattr(builtins, "open", spy_open)
        loaded.load_model(path)
    assert calls == [("open", (path, "rb"), {})]
    assert read_state(loaded, "BM25") == read_state(m, "BM25")


def dump_partly_then_fail(data, file):
    file.write(b"\x80\x04partial")
    raise OSError("disk full")


def refuse_open(*args, **kwargs):
    raise PermissionError("no opening today")


@pytest.mark.parametrize("module, name, replacement, error", [
    (pickle, "dump", dump_partly_then_fail, OSError),
    (builtins, "open", refuse_open, PermissionError),
], ids=["dump-fails", "open-fails"])
def test_a_failed_save_keeps_the_earlier_file(module, name, replacement, error, tmp_path,
                                              monkeypatch):
    path = saved(source("BM25"), tmp_path)
    earlier, listing = (tmp_path / "model.pkl").read_bytes(), sorted(os.listdir(tmp_path))
    m = target("BM25")
    with monkeypatch.context() as patch:
        patch.setattr(module, name, replacement)
        with pytest.raises(error):
            m.save_model(path)
    assert (tmp_path / "model.pkl").read_bytes() == earlier
    assert sorted(os.listdir(tmp_path)) == listing


def test_a_save_through_a_link_replaces_the_file_it_names_and_keeps_its_mode(tmp_path):
    (tmp_path / "real").mkdir()
    real = tmp_path / "real" / "model.pkl"
    real.write_bytes(b"old")
    os.chmod(real, 0o640)
    link = tmp_path / "link.pkl"
    link.symlink_to(real)
    m = source("BM25")
    m.save_model(str(link))
    assert link.is_symlink() and os.readlink(link) == str(real)
    assert os.stat(real).st_mode & 0o7777 == 0o640
    assert plain_load(real)["doc_n"] == m.doc_n
    assert sorted(os.listdir(tmp_path / "real")) == ["model.pkl"]
    m.save_corpus(str(link), ["x"])
    assert link.is_symlink() and plain_load(real) == {"corpus": ["x"]}


def not_regular(kind, tmp_path):
    path = tmp_path / kind
    if kind == "directory":
        path.mkdir()
    elif kind == "fifo":
        os.mkfifo(path)
    else:
        return "/dev/null"
    return str(path)


@pytest.mark.parametrize("kind", ["directory", "fifo", "device"])
def test_a_save_over_what_is_not_a_regular_file_is_refused(kind, tmp_path):
    path = not_regular(kind, tmp_path)
    before = os.stat(path)
    for save in (lambda: source("BM25").save_model(path), lambda: termsift.Base().save_corpus(path, ["x"])):
        with pytest.raises(OSError) as raised:
            save()
        assert raised.value.filename == path
    after = os.stat(path)
    assert (after.st_mode, after.st_ino, after.st_rdev) == (before.st_mode, before.st_ino, before.st_rdev)
    assert sorted(os.listdir(tmp_path)) == ([kind] if kind != "device" else [])


SHORT_SAVES = {
    "dl": ("BM25", lambda m: setattr(m, "dl", [1])),
    "freq": ("TFIDF", lambda m: setattr(m, "freq", m.freq[:1])),
    "tf": ("BM25T", lambda m: setattr(m, "tf", {**m.tf, "x": [1.0]})),
    "field_dl": ("BM25F", lambda m: setattr(m, "field_dl", [m.field_dl[0][:1], m.field_dl[1]])),
    "field_avgdl": ("BM25F", lambda m: setattr(m, "field_avgdl", [1.0])),
}


@pytest.mark.parametrize("name, shorten", SHORT_SAVES.values(), ids=SHORT_SAVES)
def test_a_save_refuses_what_a_load_would_refuse(name, shorten, tmp_path):
    m = target(name)
    path = saved(source(name), tmp_path)
    earlier = (tmp_path / "model.pkl").read_bytes()
    shorten(m)
    with pytest.raises(ValueError) as saving:
        m.save_model(path)
    assert (tmp_path / "model.pkl").read_bytes() == earlier and os.listdir(tmp_path) == ["model.pkl"]
    # The same refusal as a load of such a file (BM25F's field_df, which no property shows,
    # taken from the earlier file).
    data = plain_load(path)
    data.update({key: getattr(m, key) for key in KEYS[name] if key != "field_df"})
    with open(path, "wb") as f:
        pickle.dump(data, f)
    with pytest.raises(ValueError) as loading:
        getattr(termsift, name)().load_model(path)
    assert str(saving.value) == str(loading.value)


def test_save_into_a_missing_directory_names_the_callers_path(tmp_path):
    for what, save in [("model.pkl", lambda path: target("BM25").save_model(path)),
                       ("corpus.pkl", lambda path: termsift.Base().save_corpus(path, ["x"]))]:
        path = str(tmp_path / "absent" / what)
        with pytest.raises(FileNotFoundError) as saving:
            save(path)
        assert saving.value.filename == path and ".tmp" not in str(saving.value), str(saving.value)
    assert os.listdir(tmp_path) == []


def test_a_model_too_large_to_save_is_refused_before_writing(tmp_path):
    m = termsift.BM25()
    m.set_model([[str(i)] for i in range(100_000)])  # 10**10 weights once written densely
    with pytest.raises(MemoryError) as raised:
        m.save_model(str(tmp_path / "model.pkl"))
    assert re.search(r"\d", str(raised.value)), str(raised.value)
    assert os.listdir(tmp_path) == []


# A pickle names an object once and refers to it again with a few bytes: a small file can stand
# for a table of 10**11 entries.  Such files are refused up front (their tables would not fit in
# any memory), and a repeated object that does fit is converted once.
def huge_dict():
    return {f"t{i}": 1 for i in range(100_000)}


REPEATS = {
    "freq": ("BM25", lambda: {"freq": [huge_dict()] * 1_000_000}),
    "field_freq": ("BM25F", lambda: {"field_freq": [[huge_dict()] * 1000] * 1000}),
    "field_dl": ("BM25F", lambda: {"field_dl": [[1] * 1_000_000] * 1_000_000}),
    "field_df": ("BM25F", lambda: {"field_df": [{f"t{i}": 1.0 for i in range(100_000)}] * 1_000_000}),
}


@pytest.mark.parametrize("name, tables", REPEATS.values(), ids=REPEATS)
def test_a_small_file_standing_for_a_huge_table_is_refused(name, tables, tmp_path):
    path = saved(source(name), tmp_path)
    data = plain_load(path)
    data.update(tables())
    with open(path, "wb") as f:
        pickle.dump(data, f)
    assert os.path.getsize(path) < 10 << 20
    m = target(name)
    before = read_state(m, name)
    with pytest.raises(MemoryError) as raised:
        m.load_model(path)
    assert "memory available" in str(raised.value)
    assert read_state(m, name) == before


def test_a_list_named_under_many_terms_is_read_once(tmp_path):
    doc_n, terms = 20_000, 20_000
    shared = [0.5] * doc_n
    shared[7] = 2.0
    data = {"k": 1.5, "b": 0.75, "dl": [1] * doc_n, "avgdl": 1.0, "doc_n": doc_n, "freq": [{}] * doc_n,
            "df": {}, "tf": {f"t{i}": shared for i in range(terms)}, "idf": {"t0": 1.0, "t1": 2.0}}
    path = str(tmp_path / "model.pkl")
    with open(path, "wb") as f:
        pickle.dump(data, f)
    m = termsift.BM25()
    m.load_model(path)
    assert len(m.freq) == doc_n
    scores = m.get_scores([["t0", "t1", "t19999"]])[0]
    assert (scores[0], scores[7]) == (0.5 * 1.0 + 0.5 * 2.0, 2.0 * 1.0 + 2.0 * 2.0)


# ------------------------------------------------------------------ corpus files
@pytest.mark.parametrize("texts", [[], ["héllo wörld", "", "two\nlines", "日本語", "", "a"]],
                         ids=["empty", "texts"])
def test_corpus_round_trip(texts, tmp_path):
    path = str(tmp_path / "corpus.pkl")
    termsift.BM25().save_corpus(path, texts)
    data = plain_load(path)
    assert list(data) == ["corpus"] and data["corpus"] == texts
    loaded = termsift.Base().load_corpus(path)
    assert type(loaded) is list and loaded == texts


@pytest.mark.parametrize("value, expected", [
    (("x", "y"), ["x", "y"]),
    ([1, 2, 3], [1, 2, 3]),
    (5, TypeError),
])
def test_corpus_files_written_by_python(value, expected, tmp_path):
    path = tmp_path / "corpus.pkl"
    path.write_bytes(pickle.dumps({"corpus": value, "other": 1}))
    if expected is TypeError:
        with pytest.raises(TypeError):
            termsift.Base().load_corpus(str(path))
    else:
        loaded = termsift.Base().load_corpus(str(path))
        assert type(loaded) is list and loaded == expected


def test_corpus_refusals(tmp_path):
    model_path = saved(source("BM25"), tmp_path)
    with pytest.raises(KeyError) as raised:
        termsift.Base().load_corpus(model_path)
    assert raised.value.args == ("corpus",)
    path = tmp_path / "corpus.pkl"
    with pytest.raises(UnicodeDecodeError):
        termsift.Base().save_corpus(str(path), ["fine", b"\xff"])
    assert not path.exists()


@pytest.mark.parametrize("name", ["Base", "BM25"])
def test_corpus_files_leave_the_object_alone(name, tmp_path):
    if name == "Base":
        m = termsift.Base()
        m.init(CORPUS)
        m.set_idf()
    else:
        m = target(name)
    before = read_state(m, name)
    path = str(tmp_path / "corpus.pkl")
    m.save_corpus(path, ["one", "two"])
    assert m.load_corpus(path) == ["one", "two"]
    assert read_state(m, name) == before


# ------------------------------------------------------------------ dense weights, compacted
WEIGHTS = st.sampled_from([0.0, -0.0, 1.0, 0.5, 2.5, NAN, INF, -INF, 5e-324, -3.0])


@st.composite
def dense_tables(draw):
    """Weight tables of the shapes a load must keep exactly: per-document shared values, a
    second common value, columns mixing both with others, and columns longer than doc_n."""
    doc_n = draw(st.integers(0, 6))
    background = draw(st.lists(WEIGHTS, min_size=doc_n, max_size=doc_n))
    foreground = draw(st.lists(WEIGHTS, min_size=doc_n, max_size=doc_n))
    tf = {}
    for t in range(draw(st.integers(0, 8))):
        kind = draw(st.sampled_from(["presence", "mixed", "longer"]))
        picks = draw(st.lists(st.integers(0, 2), min_size=doc_n, max_size=doc_n))
        column = [(background, foreground)[p][d] if p < 2 else draw(WEIGHTS) if kind != "presence"
                  else foreground[d] for d, p in enumerate(picks)]
        if kind == "longer":
            column += draw(st.lists(WEIGHTS, min_size=1, max_size=3))
        tf[f"t{t}"] = column
    return doc_n, tf


@settings(max_examples=examples(150), deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(table=dense_tables(), idf=st.sampled_from([1.0, -2.0, 0.0, NAN, INF]))
def test_loaded_weights_are_the_saved_ones_bit_for_bit(table, idf, tmp_path):
    doc_n, tf = table
    m = termsift.BM25()
    m.doc_n, m.dl, m.freq, m.tf = doc_n, [1] * doc_n, [{}] * doc_n, tf
    m.idf = {term: idf for term in tf}
    path = saved(m, tmp_path)
    loaded = termsift.BM25()
    loaded.load_model(path)
    assert canon(loaded.tf) == canon(tf)
    queries = [[term] for term in tf] + [list(tf), list(tf)[::-1]]
    assert canon(loaded.get_scores(queries)) == canon(m.get_scores(queries))


# ------------------------------------------------------------------ paths
def test_every_file_operation_takes_a_path_object(tmp_path):
    """str, os.PathLike (pathlib, or any object with __fspath__) and bytes name the same file."""

    class Custom:
        def __init__(self, path):
            self.path = path

        def __fspath__(self):
            return self.path

    m = target("BM25")
    for path in (tmp_path / "a", Custom(str(tmp_path / "b")), os.fsencode(tmp_path / "c")):
        fresh = termsift.BM25()
        m.save_model(path)
        fresh.load_model(path)
        assert answers(fresh) == answers(m)
        m.save_corpus(path, ["x", "y"])
        assert fresh.load_corpus(path) == ["x", "y"]
        m.save_index(path)
        assert answers(termsift.load_index(path)) == answers(m)
        fresh.load_index(path, mmap=True)
        assert answers(fresh) == answers(m)
    with pytest.raises(TypeError):
        m.save_model(Custom(os.fsencode(tmp_path / "d")))  # a path of bytes from __fspath__
    assert not (tmp_path / "d").exists()
