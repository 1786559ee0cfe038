"""Sharded indexes on a local Dask cluster of two worker processes: every class ranks exactly as
one model over the whole corpus (scores, top-k, top-k documents, filters, NumPy results), over
shards of unequal sizes with an empty one; after add_documents; after a save and a load; while
a worker is killed in the middle of a batch."""

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest
from conftest import MODELS, canon_equal, model_corpus

distributed = pytest.importorskip("distributed")
dask = pytest.importorskip("dask")
import dask.bag  # noqa: E402, F811 - the submodule, beside the package
import termsift  # noqa: E402
from termsift.dask import ShardedIndex  # noqa: E402

MSG = "Parameter 'n' exceeds the document length."
WORDS = [f"w{i}" for i in range(30)] + ["é", ""]
# Unequal shards, one of them empty.
BOUNDS = [0, 9, 9, 40, 47, 70]


def corpus(docs, seed=0):
    rng = random.Random(seed)
    return [[rng.choice(WORDS) for _ in range(rng.randint(0, 7))] for _ in range(docs)]


def documents(model, docs):
    """What a bag holds: each document a token list, or for BM25F a list of fields."""
    if model != "BM25F":
        return docs
    return [[d, d[:2]] for d in docs]


def bag(model, docs, bounds):
    parts = [dask.delayed(list)(documents(model, docs[a:b])) for a, b in zip(bounds, bounds[1:], strict=False)]
    return dask.bag.from_delayed(parts)


QUERIES = [[random.Random(q).choice(WORDS + ["zz"]) for _ in range(q % 4)] for q in range(25)]


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0")
    with distributed.Client(cluster, set_as_default=False) as c:
        yield c
    cluster.close()


def one_model(model, docs):
    m = getattr(termsift, model)()
    m.set_model(model_corpus(model, docs))
    return m


def assert_ranks_as(index, one, model):
    doc_n = one.doc_n
    assert index.doc_n == doc_n
    assert canon_equal(index.get_scores(QUERIES), one.get_scores(QUERIES))
    for n in (0, 5, doc_n):
        assert canon_equal(index.get_topk(QUERIES, n), one.get_topk(QUERIES, n))
    mask = [i % 3 == 0 for i in range(doc_n)]
    for allow in ([doc_n - 1, 3, 20, 0], mask, bytes(mask), [[1, 2], [], [doc_n - 1]] * 8 + [[5]]):
        assert canon_equal(index.get_scores(QUERIES, allow=allow), one.get_scores(QUERIES, allow=allow))
        assert canon_equal(index.get_topk(QUERIES, 4, allow=allow), one.get_topk(QUERIES, 4, allow=allow))
    records = [{"id": str(i)} for i in range(doc_n)] if model == "BM25F" else [f"text {i}" for i in range(doc_n)]
    assert index.get_topk_docs(QUERIES, records, 3) == one.get_topk_docs(QUERIES, records, 3)


@pytest.mark.parametrize("model", MODELS)
def test_sharded_index_ranks_as_one_model(client, model):
    docs = corpus(BOUNDS[-1])
    index = ShardedIndex(getattr(termsift, model))
    index.build(bag(model, docs, BOUNDS), client=client)
    assert index.shard_sizes == [b - a for a, b in zip(BOUNDS, BOUNDS[1:], strict=False)]
    one = one_model(model, docs)
    assert_ranks_as(index, one, model)

    more = corpus(13, seed=1)
    index.add_documents(documents(model, more))
    one.add_documents(model_corpus(model, more))
    assert index.shard_sizes[-1] == 13
    assert_ranks_as(index, one, model)


def test_numpy_results_and_shards_given_as_lists(client):
    numpy = pytest.importorskip("numpy")
    docs = corpus(30)
    params = {"k": 1.2, "b": 0.5, "delta": 0.25, "tf_mode": "count"}
    index = ShardedIndex(termsift.BM25Plus, **params)
    index.build([docs[:10], [], docs[10:]], client=client)
    one = termsift.BM25Plus()
    one.set_model(docs, **params)
    assert index.get_scores([], as_numpy=True).shape == one.get_scores([], as_numpy=True).shape == (0, 30)
    for allow in (None, [4, 29, 11], [[1], [2, 3]] * 12 + [[]]):
        got = index.get_topk(QUERIES, 3, allow=allow, as_numpy=True)
        want = one.get_topk(QUERIES, 3, allow=allow, as_numpy=True)
        for g, w in zip(got, want, strict=False):
            assert g.dtype == w.dtype and g.shape == w.shape
            numpy.testing.assert_array_equal(g, w)
        scores = index.get_scores(QUERIES, allow=allow, as_numpy=True)
        want = one.get_scores(QUERIES, allow=allow, as_numpy=True)
        assert type(scores) is type(want) and len(scores) == len(want)
        for g, w in zip(scores, want, strict=False):
            assert g.dtype == w.dtype
            numpy.testing.assert_array_equal(g, w)


def test_refusals(client):
    index = ShardedIndex(termsift.BM25)
    with pytest.raises(RuntimeError, match="no shards yet"):
        index.get_topk(QUERIES)
    with pytest.raises(ValueError, match="no Dask client"):
        index.build([[["a"]]])
    with pytest.raises(TypeError, match="one of termsift's models"):
        ShardedIndex(termsift.Base)
    with pytest.raises(TypeError):
        ShardedIndex(termsift.BM25, delta=1.0)
    docs = corpus(20)
    index.build([docs[:5], docs[5:]], client=client)
    one = termsift.BM25()
    one.set_model(docs)
    for call in (lambda m: m.get_topk(QUERIES, 21), lambda m: m.get_topk_docs(QUERIES, ["x"] * 20, 21)):
        for m in (index, one):
            with pytest.raises(IndexError, match=MSG):
                call(m)
    for allow, error in (([20], IndexError), ([-1], IndexError), ([3, 3], ValueError), ([True] * 19, ValueError),
                         ([[1]] * 2, ValueError), ("x", TypeError)):
        for m in (index, one):
            with pytest.raises(error):
                m.get_topk(QUERIES, 2, allow=allow)
    with pytest.raises(IndexError, match="holds 3 texts"):
        index.get_topk_docs(QUERIES, ["a", "b", "c"], 20)
    for queries in ("a b", ["a b"]):
        with pytest.raises(TypeError, match="not a"):
            index.get_topk(queries)
    with pytest.raises(TypeError, match="non-negative integer"):
        index.get_topk(QUERIES, -1)
    fielded = ShardedIndex(termsift.BM25F)
    with pytest.raises(ValueError, match="same number of fields"):
        fielded.build(dask.bag.from_sequence([[["a"], ["b"]], [["a"]]], npartitions=1), client=client)


def test_save_and_load(client, tmp_path, monkeypatch):
    docs = corpus(40)
    index = ShardedIndex(termsift.BM25T, k=1.7)
    index.build(bag("BM25T", docs, [0, 15, 15, 40]), client=client)
    one = termsift.BM25T()
    one.set_model(docs, k=1.7)
    directory = str(tmp_path / "index")
    index.save(directory)
    first = sorted(os.listdir(directory))
    index.save(directory)
    second = sorted(os.listdir(directory))
    assert len(first) == len(second) == 4 and "manifest.json" in second
    assert not set(first) & set(second) - {"manifest.json"}  # the first save's shards are gone
    for mmap in (False, True):
        loaded = ShardedIndex.load(directory, client=client, mmap=mmap)
        assert loaded.model_class is termsift.BM25T and loaded.params == {"k": 1.7}
        assert_ranks_as(loaded, one, "BM25T")
    more = corpus(5, seed=3)
    loaded.add_documents(more)
    one.add_documents(more)
    assert_ranks_as(loaded, one, "BM25T")

    # A save that fails (a shard's file cannot be written) leaves the previous index whole.
    import termsift._shard_files as files

    monkeypatch.setattr(files.secrets, "token_hex", lambda n: "0badf00d")
    os.mkdir(os.path.join(directory, "shard-000003-0badf00d-00001.idx"))
    with pytest.raises(Exception):  # noqa: B017 - whatever the worker's save raised
        index.save(directory)
    assert sorted(os.listdir(directory)) == sorted(second + ["shard-000003-0badf00d-00001.idx"])
    fresh = termsift.BM25T()
    fresh.set_model(docs, k=1.7)
    assert_ranks_as(ShardedIndex.load(directory, client=client), fresh, "BM25T")


def test_save_and_load_through_fsspec_urls(client, tmp_path):
    pytest.importorskip("fsspec")
    docs = corpus(30)
    index = ShardedIndex(termsift.BM25F)
    index.build(bag("BM25F", docs, [0, 10, 30]), client=client)
    url = "file://" + str(tmp_path / "remote")
    index.save(url)
    index.save(url)  # the first save's shards go once the second's manifest is written
    assert len(os.listdir(tmp_path / "remote")) == 3
    assert_ranks_as(ShardedIndex.load(url, client=client), one_model("BM25F", docs), "BM25F")


def test_manifest_names_only_its_own_files(client, tmp_path):
    index = ShardedIndex(termsift.BM25)
    index.build([corpus(5)], client=client)
    directory = str(tmp_path)
    index.save(directory)
    path = os.path.join(directory, "manifest.json")
    text = open(path).read()
    name = next(n for n in os.listdir(directory) if n.startswith("shard-"))
    with open(path, "w") as out:
        out.write(text.replace(name, "../elsewhere.idx"))
    with pytest.raises(ValueError, match="not a shard of this directory"):
        ShardedIndex.load(directory, client=client)
    with pytest.raises(FileNotFoundError, match="no sharded index"):
        ShardedIndex.load(str(tmp_path / "none"), client=client)
    for generation in ("2", 0, True, 1.5, None):
        with open(path, "w") as out:
            out.write(text.replace('"generation": 1', f'"generation": {json.dumps(generation)}'))
        for call in (lambda: ShardedIndex.load(directory, client=client), lambda: index.save(directory)):
            with pytest.raises(ValueError, match="generation"):
                call()


@pytest.fixture(scope="module")
def two_saves(client, tmp_path_factory):
    """Two saved indexes of different corpora in shards of the same sizes: the first's corpus,
    and each one's directory."""
    directories = []
    for seed in (0, 7):
        docs = corpus(40, seed)
        index = ShardedIndex(termsift.BM25)
        index.build([docs[:12], [], docs[12:]], client=client)
        directories.append(tmp_path_factory.mktemp("saved"))
        index.save(str(directories[-1]))
    return corpus(40, 0), directories


def file_of_another_save(manifest, other, directory, elsewhere):
    shutil.copy(elsewhere / other["shards"][2]["file"], directory / manifest["shards"][2]["file"])


def entry_of_another_save(manifest, other, directory, elsewhere):
    manifest["shards"][2] = other["shards"][2]
    shutil.copy(elsewhere / other["shards"][2]["file"], directory)


MANIFEST_EDITS = {
    "listed-twice": (lambda m, *_: m["shards"].insert(2, m["shards"][2]), "lists shard-.* twice"),
    "last-left-out": (lambda m, *_: m["shards"].pop(), "hold 12 documents, but were weighed with a corpus of 40"),
    "first-left-out": (lambda m, *_: m["shards"].pop(0), "not the shards of one save"),
    "empty-left-out": (lambda m, *_: m["shards"].pop(1), "not the shards of one save"),
    "reordered": (lambda m, *_: m["shards"].reverse(), "not the shards of one save"),
    "file-of-another-save": (file_of_another_save, r"shard 2 \(shard-.*\) was weighed with mean lengths"),
    "entry-of-another-save": (entry_of_another_save, "shard 2 .* mixes shards of different saves"),
    "damaged-totals": (lambda m, *_: m["shards"][1]["corpus"].update(doc_n=-1), "damaged: the corpus totals"),
    # Saved before the totals were recorded: loads as it did.
    "no-totals": (lambda m, *_: [shard.pop("corpus") for shard in m["shards"]], None),
}


@pytest.mark.parametrize("edit, error", MANIFEST_EDITS.values(), ids=MANIFEST_EDITS)
def test_load_refuses_shards_not_weighed_together(client, two_saves, tmp_path, edit, error):
    docs, (saved, elsewhere) = two_saves
    directory = tmp_path / "index"
    shutil.copytree(saved, directory)
    manifest, other = (json.load(open(d / "manifest.json")) for d in (saved, elsewhere))
    edit(manifest, other, directory, elsewhere)
    with open(directory / "manifest.json", "w") as out:
        json.dump(manifest, out)
    if error is None:
        assert_ranks_as(ShardedIndex.load(directory, client=client), one_model("BM25", docs), "BM25")
        return
    with pytest.raises(ValueError, match=error):
        ShardedIndex.load(directory, client=client)


class Killed(BaseException):
    """The process dying in the middle of a write."""


def killed_save_index(model, path, monkeypatch):
    """The name of what save_index leaves when its process dies before moving the file into place:
    its temporary, kept, as a killed worker keeps it."""
    left = []

    def die(temporary, target):
        left.append(temporary)
        raise Killed

    with monkeypatch.context() as m:
        m.setattr(os, "replace", die)
        m.setattr(os, "unlink", lambda path: None)
        with pytest.raises(Killed):
            model.save_index(path)
    assert os.path.dirname(left[0]) == os.path.dirname(path)
    return os.path.basename(left[0])


def test_saves_and_loads_remove_what_killed_writes_left(client, tmp_path, monkeypatch):
    """The temporaries of killed writes of saves up to the manifest's go on the next load, those of
    a later save (which may still be written) on the next save; nothing else in the directory."""
    docs = corpus(30)
    index = ShardedIndex(termsift.BM25)
    index.build([docs[:8], docs[8:]], client=client)
    directory = str(tmp_path)
    index.save(directory)
    named = [shard["file"] for shard in json.load(open(tmp_path / "manifest.json"))["shards"]]
    shard = termsift.BM25()
    shard.set_model(docs[:8])
    this_save = [killed_save_index(shard, os.path.join(directory, named[1]), monkeypatch),
                 ".manifest-000001-0123456789abcdef"]
    next_save = [killed_save_index(shard, os.path.join(directory, "shard-000002-0badf00d-00000.idx"), monkeypatch),
                 ".manifest-000002-0123456789abcdef"]
    undated = [".manifest-fedcba9876543210"]  # as earlier versions named the manifest's temporary
    others = ["notes.txt", ".shard-000001-0badf00d-00000.idx.tmp", "." + named[0] + ".tmp",
              "shard-000001.idx.0123456789abcdef.tmp", ".manifest-backup", "." + named[0] + ".0123456789abcdef.tmp.1"]
    for name in this_save[1:] + next_save[1:] + undated + others:
        (tmp_path / name).write_bytes(b"kept?")
    loaded = ShardedIndex.load(directory, client=client)
    assert sorted(os.listdir(directory)) == sorted(["manifest.json", *named, *next_save, *undated, *others])
    assert_ranks_as(loaded, one_model("BM25", docs), "BM25")
    index.save(directory)
    assert sorted(n for n in os.listdir(directory) if not n.startswith("shard-000002-")) == sorted(
        ["manifest.json", *others])


def test_save_into_a_relative_directory(client, tmp_path, monkeypatch):
    """The workers resolve a path from their own working directory: a relative one is made
    absolute first. The manifest is as readable as the shards' files."""
    monkeypatch.chdir(tmp_path)
    umask = os.umask(0o022)
    os.umask(umask)
    docs = corpus(30)
    index = ShardedIndex(termsift.BM25)
    index.build([docs[:4], docs[4:]], client=client)
    index.save("relative")
    manifest = tmp_path / "relative" / "manifest.json"
    assert os.stat(manifest).st_mode & 0o777 == 0o666 & ~umask
    assert_ranks_as(ShardedIndex.load(tmp_path / "relative", client=client), one_model("BM25", docs), "BM25")


def test_no_shards(client):
    index = ShardedIndex(termsift.BM25)
    index.build([], client=client)
    assert index.get_topk(QUERIES[:3], 0) == ([[], [], []], [[], [], []])
    assert index.get_scores(QUERIES[:3]) == [[], [], []]


def test_worker_killed_mid_batch():
    """The batch returns the exact result (the lost shards made again on the other worker) or
    raises: never a result merged from fewer shards."""
    docs = corpus(4000, seed=5)
    queries = [[random.Random(q).choice(WORDS) for _ in range(3)] for q in range(3000)]
    one = termsift.BM25()
    one.set_model(docs)
    want = one.get_topk(queries, 400)
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0")
    with distributed.Client(cluster, set_as_default=False) as client:
        index = ShardedIndex(termsift.BM25)
        index.build(bag("BM25", docs, [0, 1000, 2000, 3000, 4000]), client=client)
        pids = client.run(os.getpid)
        outcome = {}

        def batch():
            try:
                outcome["result"] = index.get_topk(queries, 400)
            except Exception as error:  # a clear error is an allowed outcome
                outcome["error"] = error
            outcome["ended"] = time.monotonic()

        worker = threading.Thread(target=batch)
        worker.start()
        deadline = time.monotonic() + 30
        while not any(client.processing().values()) and time.monotonic() < deadline:
            time.sleep(0.001)
        busy = next(address for address, tasks in client.processing().items() if tasks)
        os.kill(pids[busy], signal.SIGKILL)
        killed = time.monotonic()
        worker.join(timeout=120)
        assert not worker.is_alive()
        assert killed < outcome["ended"]  # the worker died while the batch ran
        if "result" in outcome:
            assert outcome["result"] == want
        else:
            assert str(outcome["error"])
        # Later batches are exact again.
        assert index.get_topk(queries[:50], 10) == one.get_topk(queries[:50], 10)

        # Shards weighed again by add_documents are made again from their partitions and the
        # current statistics alone when a worker is lost between batches.
        more = corpus(300, seed=6)
        index.add_documents(more)
        one.add_documents(more)
        pids = client.run(os.getpid)
        holders = [address for held in client.who_has(index._shards).values() for address in held]
        os.kill(pids[max(set(holders), key=holders.count)], signal.SIGKILL)
        assert index.get_topk(queries[:50], 10) == one.get_topk(queries[:50], 10)
    cluster.close()


def test_import_without_dask_names_the_extra():
    code = ("import sys; sys.modules['distributed'] = None\n"
            "try:\n import termsift.dask\nexcept ImportError as e:\n print(e)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert "pip install 'termsift[dask]'" in out


def test_readme_example_runs_as_a_script(tmp_path):
    """The README's Dask example, pasted into a script, runs (its workers import the script) and
    saves where any user may write."""
    readme = open(os.path.join(os.path.dirname(__file__), "..", "README.md"), encoding="utf-8").read()
    section = readme[readme.index("## Sharded indexes on Dask"):]
    example = section[section.index("```python\n") + len("```python\n"):]
    example = example[:example.index("```")]
    script = tmp_path / "example.py"
    script.write_text(example)
    (tmp_path / "tmp").mkdir()
    env = dict(os.environ, TMPDIR=str(tmp_path / "tmp"))
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300, cwd=tmp_path,
                         env=env)
    assert run.returncode == 0, run.stderr[-3000:]
    built, loaded = run.stdout.splitlines()
    assert built == loaded and built.startswith("([[")


def test_example_runs():
    example = os.path.join(os.path.dirname(__file__), "..", "examples", "sharded.py")
    out = subprocess.run([sys.executable, example], capture_output=True, text=True, timeout=300, check=True).stdout
    assert "exactly as one model" in out and "loaded again, ranking as before" in out
