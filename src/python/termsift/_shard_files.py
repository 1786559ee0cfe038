"""A sharded index's files: one index file per shard, written by the worker that holds it, under
names unique to one save, and a manifest naming them, written last and replaced atomically, so
that a save that fails leaves the previous index whole. Local paths, or any fsspec URL where
fsspec is installed."""

from __future__ import annotations

import importlib
import json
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
_SHARD_NAME = re.compile(r"shard-[0-9]{6,}-[0-9a-f]{8}-[0-9]{5,}\.idx")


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
    temporary_name = f".manifest-{secrets.token_hex(8)}"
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
    return manifest


def _generation_of(name: str) -> int:
    return int(name.split("-")[1])


def _names_these(directory: str, names: list[str]) -> bool:
    """Whether the manifest in `directory` now names exactly `names`."""
    try:
        return [shard["file"] for shard in read_manifest(directory)["shards"]] == names
    except (OSError, ValueError, ImportError):
        return False


def save(directory: str, class_name: str, params: dict[str, Any], sizes: list[int],
         save_shards: Callable[[list[str]], None]) -> None:
    """Saves the shards through save_shards (which writes shard s to the s-th path given, on the
    workers, and returns once every write has ended), then the manifest; removes the files of
    older saves only once the manifest names the new ones."""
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
                    "shards": [{"file": name, "doc_n": size} for name, size in zip(names, sizes, strict=True)]}
        _write_manifest(directory, manifest)
    except BaseException:
        # Unless the manifest was replaced after all (an interruption just after the rename).
        if not _names_these(directory, names):
            _remove(directory, names)
        raise
    try:
        older = [name for name in _listing(directory)
                 if _SHARD_NAME.fullmatch(name) and _generation_of(name) < generation]
    except (OSError, ImportError):
        return  # the save stands; a later one removes what stays
    _remove(directory, older)


def shard_paths(directory: str, manifest: dict[str, Any]) -> list[str]:
    return [_join(directory, shard["file"]) for shard in manifest["shards"]]
