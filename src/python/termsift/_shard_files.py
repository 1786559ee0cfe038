"""A sharded index's files: one index file per shard, written by the worker that holds it, under
names unique to one save, and a manifest naming them with the corpus totals they were weighed
with, written last and replaced atomically, so that a save that fails leaves the previous index
whole. Local paths, or any fsspec URL where fsspec is installed."""

from __future__ import annotations

import importlib
import json
import math
import os
import posixpath
import re
import secrets
from collections.abc import Callable
from typing import Any

import termsift
from termsift._pickling import restore_index

MANIFEST = "manifest.json"
FORMAT = "termsift sharded index"
VERSION = 1
# A shard's file: its save's generation and token, and its place among the save's shards.
_SHARD_NAME = re.compile(r"shard-([0-9]{6,})-([0-9a-f]{8})-([0-9]{5,})\.idx")
# What a write killed midway leaves: the temporary that save_index writes beside a shard's file
# (hidden, the file's name and a random suffix) and the manifest's own, which names its save.
# Manifests' temporaries named without the save, as earlier versions named them, too.
_SHARD_TEMPORARY = re.compile(rf"\.({_SHARD_NAME.pattern})\.[0-9a-f]{{16}}\.tmp")
_MANIFEST_TEMPORARY = re.compile(r"\.manifest-([0-9]{6,})-[0-9a-f]{16}")
_UNDATED_MANIFEST_TEMPORARY = re.compile(r"\.manifest-[0-9a-f]{16}")


def _is_url(directory: str) -> bool:
    return "://" in directory


def _fsspec() -> Any:
    try:
        return importlib.import_module("fsspec")
    except ImportError as error:
        raise ImportError("directories given as URLs need fsspec: pip install fsspec") from error


def _join(directory: str, name: str) -> str:
    return posixpath.join(directory, name) if _is_url(directory) else os.path.join(directory, name)


# On the workers.


def save_shard(model: termsift.Base, path: str) -> None:
    if _is_url(path):
        with _fsspec().open(path, "wb") as out:
            out.write(model.__getstate__())
    else:
        model.save_index(path)


def load_shard(model_class: type, path: str, mmap: bool) -> termsift.Base:
    model: termsift.Base
    if _is_url(path):
        with _fsspec().open(path, "rb") as source:
            model = restore_index(model_class, source.read())
    else:
        model = termsift.load_index(path, mmap=mmap)
    if type(model) is not model_class:
        raise ValueError(f"{path} holds a {type(model).__name__}, not the {model_class.__name__} its manifest names")
    return model


def weighed_with(model: termsift.Base) -> tuple[int, list[float]]:
    """A loaded shard's document count and the mean length of each field of the corpus it was
    weighed with, which its file keeps: read without checking the file's largest sections, so
    that a mapped load still leaves them to the first call that reads them."""
    means = list(model.field_avgdl) if isinstance(model, termsift.BM25F) else [model.avgdl]
    return model.doc_n, means


# On the client.


def _listing(directory: str) -> list[str]:
    if _is_url(directory):
        fs, root = _fsspec().core.url_to_fs(directory)
        return [posixpath.basename(p) for p in fs.ls(root, detail=False)] if fs.exists(root) else []
    return os.listdir(directory) if os.path.isdir(directory) else []


def normalized(directory: Any) -> str:
    """A directory as every worker must see it: a URL as given, a local path made absolute (a
    relative one would be resolved against each worker's own working directory)."""
    directory = os.fspath(directory)
    if not isinstance(directory, str):
        raise TypeError(f"directory must be a str or path, not {type(directory).__name__}")
    return directory if _is_url(directory) else os.path.abspath(directory)


def _write_manifest(directory: str, manifest: dict[str, Any]) -> None:
    """Written under a temporary name, then renamed over the manifest: a reader sees the old one
    or the new one, never part of one."""
    data = json.dumps(manifest, indent=1).encode()
    temporary_name = f".manifest-{manifest['generation']:06d}-{secrets.token_hex(8)}"
    if _is_url(directory):
        fs, root = _fsspec().core.url_to_fs(directory)
        temporary = posixpath.join(root, temporary_name)
        try:
            fs.pipe_file(temporary, data)
            fs.mv(temporary, posixpath.join(root, MANIFEST))
        except BaseException:
            _remove(directory, [temporary_name])
            raise
        return
    temporary = os.path.join(directory, temporary_name)
    # Created as open() creates files (the process' umask applies), so that whoever may read the
    # shards' files may read the manifest too.
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, os.path.join(directory, MANIFEST))
    except BaseException:
        _remove(directory, [temporary_name])
        raise
    _sync_directory(directory)


def _sync_directory(directory: str) -> None:
    # The rename reaches the disk before older files are removed (where the system can say so).
    try:
        fd = os.open(directory, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _remove(directory: str, names: list[str]) -> None:
    for name in names:
        path = _join(directory, name)
        try:
            if _is_url(directory):
                fs, root = _fsspec().core.url_to_fs(path)
                fs.rm(root)
            else:
                os.unlink(path)
        except (OSError, ImportError):
            pass  # best effort: what cannot be removed now is removed by a later save


def read_manifest(directory: str) -> dict[str, Any]:
    path = _join(directory, MANIFEST)
    try:
        if _is_url(directory):
            with _fsspec().open(path, "rb") as source:
                manifest = json.loads(source.read())
        else:
            with open(path, "rb") as source:
                manifest = json.loads(source.read())
    except FileNotFoundError as error:
        raise FileNotFoundError(f"{directory} holds no sharded index (no {MANIFEST})") from error
    if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
        raise ValueError(f"{path} is not the manifest of a termsift sharded index")
    if manifest.get("version") != VERSION:
        raise ValueError(f"{path} is of version {manifest.get('version')!r}; this termsift reads version {VERSION}")
    shards = manifest.get("shards")
    if not isinstance(manifest.get("params"), dict) or not isinstance(shards, list):
        raise ValueError(f"{path} is damaged: it lacks the parameters or the shards")
    generation = manifest.get("generation")
    if type(generation) is not int or generation < 1:
        raise ValueError(f"{path} is damaged: its generation is {generation!r}, not a positive integer")
    for shard in shards:
        # Only names this library writes: a manifest never points outside its directory.
        if not (isinstance(shard, dict) and isinstance(shard.get("file"), str) and _SHARD_NAME.fullmatch(shard["file"])
                and isinstance(shard.get("doc_n"), int)):
            raise ValueError(f"{path} is damaged: {shard!r} is not a shard of this directory")
        # Manifests written before the corpus totals were recorded have none.
        if "corpus" in shard and not _are_totals(shard["corpus"]):
            raise ValueError(f"{path} is damaged: the corpus totals of {shard['file']} are {shard['corpus']!r}")
    return manifest


def _is_count(value: Any) -> bool:
    return type(value) is int and value >= 0


def _are_totals(corpus: Any) -> bool:
    return (isinstance(corpus, dict) and corpus.keys() == {"doc_n", "length"} and _is_count(corpus["doc_n"])
            and isinstance(corpus["length"], list) and all(map(_is_count, corpus["length"])))


def _generation_of(name: str) -> int:
    return int(name.split("-")[1])


def check_shard_list(directory: str, manifest: dict[str, Any]) -> None:
    """Refuses a manifest that lists other shards than one save's, each once and in order (edited
    by hand, or pieced together from several saves): its shards were weighed for different
    corpora, and would rank as no single model over what they hold."""
    path = _join(directory, MANIFEST)
    shards = manifest["shards"]
    seen: set[str] = set()
    for shard in shards:
        if shard["file"] in seen:
            raise ValueError(f"{path} lists {shard['file']} twice; a save lists each shard once")
        seen.add(shard["file"])
    for s, shard in enumerate(shards):
        if shard.get("corpus") != shards[0].get("corpus"):
            raise ValueError(f"{path}: shard {s} ({shard['file']}) was weighed with a corpus of "
                             f"{_totals_text(shard.get('corpus'))}, shard 0 ({shards[0]['file']}) with one of "
                             f"{_totals_text(shards[0].get('corpus'))}: the manifest mixes shards of different saves")
    names = [_SHARD_NAME.fullmatch(shard["file"]) for shard in shards]
    for s, name in enumerate(names):
        if not (name and names[0] and name[1] == names[0][1] and name[2] == names[0][2] and int(name[3]) == s):
            raise ValueError(f"{path} lists {shards[s]['file']} as shard {s}, beside {shards[0]['file']} as shard 0: "
                             "not the shards of one save in their order (a shard left out, moved or taken from "
                             "another save)")


def _totals_text(corpus: dict[str, Any] | None) -> str:
    if corpus is None:
        return "totals the manifest does not record"
    return f"{corpus['doc_n']} documents of {corpus['length']} tokens (per field)"


def _mean_lengths(corpus: dict[str, Any]) -> list[float]:
    # As the models compute a corpus' mean lengths: each in double precision, then divided.
    doc_n = corpus["doc_n"]
    if not doc_n:
        return [math.nan if not total else math.inf for total in corpus["length"]]
    return [float(total) / float(doc_n) for total in corpus["length"]]


def _same(x: list[float], y: list[float]) -> bool:
    return len(x) == len(y) and all(a == b or (math.isnan(a) and math.isnan(b)) for a, b in zip(x, y, strict=True))


def check_loaded(directory: str, manifest: dict[str, Any], loaded: list[tuple[int, list[float]]]) -> None:
    """Refuses loaded shards (each one's weighed_with) that are not those the manifest lists, or
    that were not weighed with the corpus they now make up together."""
    path = _join(directory, MANIFEST)
    shards = manifest["shards"]
    for s, (shard, (doc_n, _)) in enumerate(zip(shards, loaded, strict=True)):
        if doc_n != shard["doc_n"]:
            raise ValueError(f"{path}: shard {s} ({shard['file']}) holds {doc_n} documents, not the "
                             f"{shard['doc_n']} the manifest says")
    corpus = shards[0].get("corpus") if shards else None
    if corpus is None:
        return  # saved before the totals were recorded
    held = sum(doc_n for doc_n, _ in loaded)
    if held != corpus["doc_n"]:
        raise ValueError(f"{path}: the shards it lists hold {held} documents, but were weighed with a corpus of "
                         f"{corpus['doc_n']}: a shard is left out")
    means = _mean_lengths(corpus)
    for s, (shard, (_, weighed)) in enumerate(zip(shards, loaded, strict=True)):
        if not _same(weighed, means):
            raise ValueError(f"{path}: shard {s} ({shard['file']}) was weighed with mean lengths {weighed}, not the "
                             f"{means} of the corpus the manifest records ({_totals_text(corpus)}): the file is "
                             "from another save")


def _names_these(directory: str, names: list[str]) -> bool:
    """Whether the manifest in `directory` now names exactly `names`."""
    try:
        return [shard["file"] for shard in read_manifest(directory)["shards"]] == names
    except (OSError, ValueError, ImportError):
        return False


def save(directory: str, class_name: str, params: dict[str, Any], sizes: list[int], corpus: dict[str, Any],
         save_shards: Callable[[list[str]], None]) -> None:
    """Saves the shards through save_shards (which writes shard s to the s-th path given, on the
    workers, and returns once every write has ended), then the manifest, which records beside
    each shard the totals of the corpus it was weighed with (`corpus`: its document count and
    each field's total length); removes the files of older saves, and what killed writes left,
    only once the manifest names the new ones."""
    if _is_url(directory):
        fs, root = _fsspec().core.url_to_fs(directory)
        fs.makedirs(root, exist_ok=True)
    else:
        os.makedirs(directory, exist_ok=True)
    try:
        generation = read_manifest(directory)["generation"] + 1
    except FileNotFoundError:
        generation = 1
    token = secrets.token_hex(4)
    names = [f"shard-{generation:06d}-{token}-{s:05d}.idx" for s in range(len(sizes))]
    try:
        save_shards([_join(directory, name) for name in names])
        manifest = {"format": FORMAT, "version": VERSION, "generation": generation, "class": class_name,
                    "params": params,
                    "shards": [{"file": name, "doc_n": size, "corpus": corpus}
                               for name, size in zip(names, sizes, strict=True)]}
        _write_manifest(directory, manifest)
    except BaseException:
        # Unless the manifest was replaced after all (an interruption just after the rename).
        if not _names_these(directory, names):
            _remove(directory, names)
        raise
    try:
        listing = _listing(directory)
    except (OSError, ImportError, NotImplementedError):
        return  # the save stands; a later one removes what stays
    older = [name for name in listing if _SHARD_NAME.fullmatch(name) and _generation_of(name) < generation]
    _remove(directory, older + _strays(listing, generation, undated=True))


def _strays(listing: list[str], generation: int, undated: bool) -> list[str]:
    """The temporaries in `listing` that writes killed midway left (a worker or the client killed
    during a save) up to the save `generation`, whose own writes have all ended: a later save's
    may still be written. Manifests' temporaries that name no save, only where `undated`."""
    out = []
    for name in listing:
        shard = _SHARD_TEMPORARY.fullmatch(name)
        manifest = _MANIFEST_TEMPORARY.fullmatch(name)
        if ((shard and _generation_of(shard[1]) <= generation) or (manifest and int(manifest[1]) <= generation)
                or (undated and _UNDATED_MANIFEST_TEMPORARY.fullmatch(name))):
            out.append(name)
    return out


def remove_strays(directory: str, manifest: dict[str, Any]) -> None:
    """Removes what writes killed midway left in `directory`, up to its manifest's save (best
    effort: a directory that cannot be listed or written is left as it is)."""
    try:
        listing = _listing(directory)
    except (OSError, ImportError, NotImplementedError):
        return
    _remove(directory, _strays(listing, manifest["generation"], undated=False))


def shard_paths(directory: str, manifest: dict[str, Any]) -> list[str]:
    return [_join(directory, shard["file"]) for shard in manifest["shards"]]
