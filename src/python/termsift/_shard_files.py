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
import tempfile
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


def _save_shard(model: termsift.Base, path: str) -> None:
    if _is_url(path):
        with _fsspec().open(path, "wb") as out:
            out.write(model.__getstate__())
    else:
        model.save_index(path)


def _load_shard(model_class: type, path: str, mmap: bool) -> termsift.Base:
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


def _write_manifest(directory: str, manifest: dict[str, Any]) -> None:
    data = json.dumps(manifest, indent=1).encode()
    if _is_url(directory):
        fs, root = _fsspec().core.url_to_fs(directory)
        fs.pipe_file(posixpath.join(root, MANIFEST), data)
        return
    fd, temporary = tempfile.mkstemp(prefix=".manifest-", dir=directory)
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, os.path.join(directory, MANIFEST))
    except BaseException:
        os.unlink(temporary)
        raise


def _remove(directory: str, names: list[str]) -> None:
    for name in names:
        path = _join(directory, name)
        try:
            if _is_url(directory):
                fs, root = _fsspec().core.url_to_fs(path)
                fs.rm(root)
            else:
                os.unlink(path)
        except OSError:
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
    for shard in shards:
        # Only names this library writes: a manifest never points outside its directory.
        if not (isinstance(shard, dict) and isinstance(shard.get("file"), str) and _SHARD_NAME.fullmatch(shard["file"])
                and isinstance(shard.get("doc_n"), int)):
            raise ValueError(f"{path} is damaged: {shard!r} is not a shard of this directory")
    return manifest


def save(client: Any, directory: str, class_name: str, params: dict[str, Any], shards: list[Any],
         sizes: list[int]) -> None:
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
    names = [f"shard-{generation:06d}-{token}-{s:05d}.idx" for s in range(len(shards))]
    futures = [client.submit(_save_shard, shard, _join(directory, name), pure=False)
               for shard, name in zip(shards, names, strict=True)]
    try:
        client.gather(futures)
        manifest = {"format": FORMAT, "version": VERSION, "generation": generation, "class": class_name,
                    "params": params,
                    "shards": [{"file": name, "doc_n": size} for name, size in zip(names, sizes, strict=True)]}
        _write_manifest(directory, manifest)
    except BaseException:
        _remove(directory, names)
        raise
    _remove(directory, [name for name in _listing(directory) if _SHARD_NAME.fullmatch(name) and name not in names])


def load(client: Any, directory: str, manifest: dict[str, Any], model_class: type, mmap: bool) -> list[Any]:
    return [client.submit(_load_shard, model_class, _join(directory, shard["file"]), mmap, pure=False)
            for shard in manifest["shards"]]
