"""Sharded indexes on Dask: a corpus spread over the workers of a Dask cluster, one model per
shard, ranked exactly as one model over the whole corpus ranks it.

Each shard's weights are made with the whole corpus' statistics (document count, average
lengths, document frequencies, and BM25T's sums of logarithms carried from shard to shard in
document order), so every score, top-k list and top-k document list equals, bit for bit, that of
one model built over the shards' documents in shard order. Needs ``pip install termsift[dask]``.
"""

from __future__ import annotations

import concurrent.futures
import copy
import operator
import threading
from collections.abc import Callable, Sequence
from typing import Any

try:
    import dask
    import dask.bag
    import distributed
except ImportError as _missing:
    raise ImportError(
        "termsift.dask needs Dask with its distributed scheduler: pip install 'termsift[dask]'"
    ) from _missing

import termsift
from termsift import _shard_files, _sharding
from termsift._sharding import Layout

__all__ = ["ShardedIndex"]

_MODEL_CLASSES = {
    cls.__name__: cls
    for cls in (
        termsift.TFIDF,
        termsift.BM25,
        termsift.BM11,
        termsift.BM15,
        termsift.BM25L,
        termsift.BM25Plus,
        termsift.BM25T,
        termsift.BM25F,
    )
}

# What runs on the workers: module functions, so that tasks name them instead of pickling code.


def _fields_of(documents: Sequence[Sequence[Sequence[str]]]) -> list[list[Sequence[str]]]:
    """Documents given as lists of fields, as the fielded model takes them: field by field."""
    if not documents:
        return []
    field_n = len(documents[0])
    for d, fields in enumerate(documents):
        if len(fields) != field_n:
            raise ValueError(f"every document must have the same number of fields: the first has {field_n}, "
                             f"one of the shard's (at {d}) has {len(fields)}")
    return [[fields[f] for fields in documents] for f in range(field_n)]


def _build(model_class: type, params: dict[str, Any], corpus: Any, by_document: bool) -> termsift.Base:
    corpus = list(corpus)
    if by_document and model_class is termsift.BM25F:
        corpus = _fields_of(corpus)
    model = model_class()
    model.set_model(corpus, **params)
    return model


def _given(value: Any) -> Any:
    return value


def _statistics(model: Any) -> dict[str, Any]:
    return model.shard_statistics()


def _fold(model: Any, whole: dict[str, Any], sums: dict[str, float]) -> dict[str, float]:
    return model.fold_sum_log_c(whole, sums)


def _weigh(model: Any, whole: dict[str, Any], sums: dict[str, float] | None, params: dict[str, Any]):
    # Re-weighing depends only on the shard's documents and the corpus' statistics, so a task run
    # again (after a lost worker) gives the same shard. A shard without documents takes the
    # corpus' fields first.
    if isinstance(model, termsift.BM25F) and not model.doc_n and len(model.field_dl) != len(whole["length"]):
        model.set_model([[] for _ in whole["length"]], **params)
    if sums is None:
        model.weigh_shard(whole)
    else:
        model.weigh_shard(whole, sums)
    return model


def _doc_n(model: termsift.Base) -> int:
    return model.doc_n


def _scores(model: termsift.Base, queries: list[list[str]], allow: Any) -> Any:
    return model.get_scores(queries, allow=allow)


def _topk(model: termsift.Base, queries: list[list[str]], n: int, allow: Any) -> Any:
    return model.get_topk(queries, min(n, model.doc_n), allow=allow)


def _client_of(client: distributed.Client | None) -> distributed.Client:
    if client is not None:
        return client
    try:
        return distributed.get_client()
    except ValueError as error:
        raise ValueError(
            "no Dask client: pass client=, or start one first (for a cluster on this machine: "
            "distributed.Client(distributed.LocalCluster()))"
        ) from error


def _wait(client: distributed.Client, futures: list[distributed.Future]) -> None:
    """Until every task has ended (done, failed or lost); with this client, also where it is not
    the default one."""
    with client.as_current():
        distributed.wait(futures)


def _gathered(client: distributed.Client, futures: list[distributed.Future], what: str) -> list[Any]:
    """Every future's result, or an error that says which step failed: never some of them. Waits
    for every task to end first, so that none still runs on a shard when this returns or raises."""
    try:
        _wait(client, futures)
        return client.gather(futures)
    except distributed.KilledWorker as error:
        raise RuntimeError(
            f"{what} failed: the workers running a shard kept dying ({error}); no partial result is returned"
        ) from error
    except concurrent.futures.CancelledError as error:
        raise RuntimeError(
            f"{what} failed: a shard was lost and could not be made again, or its task was cancelled ({error}); "
            "no partial result is returned"
        ) from error


class ShardedIndex:
    """A model spread over a Dask cluster, one shard per partition of the corpus, that ranks
    exactly as one model over the whole corpus (documents numbered in shard order)."""

    def __init__(self, model_class: type, **params: Any) -> None:
        if model_class not in _MODEL_CLASSES.values():
            raise TypeError(f"model_class must be one of termsift's models ({', '.join(_MODEL_CLASSES)}), "
                            f"not {model_class!r}")
        model_class().set_model([], **params)  # refuses parameters set_model does not take
        self.model_class = model_class
        self.params = copy.deepcopy(params)  # a caller's later edit of a list must not reach new shards
        self._client: distributed.Client | None = None
        # Each shard as built or loaded: the root of its lineage, which every weighing starts
        # from (in place, on the worker), so that a shard lost with its worker is made again from
        # its partition or file and the statistics of the current weighing alone.
        self._sources: list[distributed.Future] = []
        self._shards: list[distributed.Future] = []  # the sources weighed with the current statistics
        self._layout = Layout([])
        self._whole: dict[str, Any] | None = None  # the corpus' statistics, once known
        self._corpus: dict[str, Any] | None = None  # their totals, which saves record, once known
        self._kept: tuple[Any, Any] | None = None  # the statistics' and BM25T's sums' futures weighed with
        self._unsettled: list[distributed.Future] = []  # the tasks of a weighing that failed
        self._broken: str | None = None  # why the shards are no longer one index's, after a failed repair
        self._lock = threading.Lock()

    # Building.

    def build(self, corpus: Any, client: distributed.Client | None = None) -> None:
        """Build from a dask.bag.Bag of documents (a token list each; for BM25F a list of fields,
        each a token list), one shard per partition, or from a list of shards, each what the
        model's set_model takes."""
        client = _client_of(client)
        built = self._built(client, corpus, by_document=isinstance(corpus, dask.bag.Bag))
        statistics = _gathered(client, [client.submit(_statistics, b, pure=False) for b in built], "build")
        fields = _sharding.field_count(statistics)
        whole = _sharding.add_statistics(statistics, fields)
        with self._lock:
            self._weigh_all(client, built, whole)

    def add_documents(self, corpus: Any) -> None:
        """Add documents as new shards (a dask.bag.Bag: one per partition; a list of documents,
        each as a bag holds them: one shard), and weigh every shard again, exactly as one model's
        add_documents over the whole corpus would."""
        client = self._require_built()
        by_document = True
        if not isinstance(corpus, dask.bag.Bag):
            corpus = [list(corpus)]
            if not corpus[0]:
                return  # as one model's add_documents([]), which changes nothing
        built = self._built(client, corpus, by_document)
        with self._lock:
            self._require_built()
            parts = [self._statistics(client)]
            parts += _gathered(client, [client.submit(_statistics, b, pure=False) for b in built], "add_documents")
            fields = _sharding.field_count(parts)
            whole = _sharding.add_statistics(parts, fields)
            old_sources, old_whole, old_kept = list(self._sources), parts[0], self._kept
            try:
                self._weigh_all(client, old_sources + built, whole)
            except BaseException:
                self._weigh_back(client, old_sources, old_whole, old_kept)
                raise

    def _weigh_back(self, client: distributed.Client, sources: list[distributed.Future], whole: dict[str, Any],
                    kept: tuple[Any, Any] | None) -> None:
        """After a failed weighing: the shards it weighed in place, weighed back with the statistics
        they had, once none of its tasks runs any more. If that fails too, the index refuses
        every later call instead of answering from shards of two different corpora."""
        try:
            _wait(client, self._unsettled)
            self._weigh_all(client, sources, whole, kept)
        except BaseException as error:
            self._broken = (f"add_documents failed and the shards could not be weighed back ({error!r}); "
                            "build the index again or load it from its last save")
            raise

    def _built(self, client: distributed.Client, corpus: Any, by_document: bool) -> list[distributed.Future]:
        if by_document and isinstance(corpus, dask.bag.Bag):
            # Impure: two indexes built from one bag must not share shards, which are weighed in place.
            build = dask.delayed(_build, pure=False)
            tasks = [build(self.model_class, self.params, part, True) for part in corpus.to_delayed()]
            return client.compute(tasks)
        return [client.submit(_build, self.model_class, self.params, shard, by_document, pure=False)
                for shard in corpus]

    def _weigh_all(self, client: distributed.Client, sources: list[distributed.Future], whole: dict[str, Any],
                   kept: tuple[Any, Any] | None = None) -> None:
        """Weighs every shard of `sources` with the corpus' statistics `whole` (or, given `kept`,
        with the statistics and sums of an earlier weighing, as futures) and makes them the index."""
        if kept is None:
            # A task's result, not scattered data: the scheduler keeps the task, so statistics lost
            # with every worker that held them are made again, as the shards are (scattered data
            # lost so is gone, and every shard weighed with it with it).
            whole_future = client.submit(_given, whole, pure=False)
            sums: Any = None
            if self.model_class is termsift.BM25T:
                # Each term's sum runs over the documents in order: shard after shard, a chain.
                sums = {}
                for source in sources:
                    sums = client.submit(_fold, source, whole_future, sums, pure=False)
            kept = (whole_future, sums)
        whole_future, sums = kept
        weighed = [client.submit(_weigh, source, whole_future, sums, self.params, pure=False) for source in sources]
        counted = [client.submit(_doc_n, w, pure=False) for w in weighed]
        try:
            sizes = _gathered(client, counted, "weighing the shards")
        except BaseException:
            self._unsettled = weighed + counted
            raise
        self._client = client
        self._sources = list(sources)
        self._shards = weighed
        self._layout = Layout(sizes)
        self._whole = whole
        self._corpus = _sharding.totals(whole)
        self._kept = kept
        self._unsettled = []

    def _statistics(self, client: distributed.Client) -> dict[str, Any]:
        if self._whole is None:
            parts = _gathered(client, [client.submit(_statistics, s, pure=False) for s in self._shards], "statistics")
            self._whole = _sharding.add_statistics(parts, _sharding.field_count(parts))
        return self._whole

    def _require_built(self) -> distributed.Client:
        if self._broken is not None:
            raise RuntimeError(self._broken)
        if self._client is None:
            raise RuntimeError("the index has no shards yet: build it with build(corpus) or load it with "
                               "ShardedIndex.load(directory)")
        return self._client

    # Querying.

    @property
    def doc_n(self) -> int:
        """The number of documents, over every shard."""
        return self._layout.doc_n

    @property
    def shard_sizes(self) -> list[int]:
        """The number of documents of each shard, in document order."""
        return list(self._layout.sizes)

    def _fan_out(self, task: Callable[..., Any], queries: list[list[str]], args: Callable[[int], tuple]) -> list[Any]:
        client = self._require_built()
        futures = [client.submit(task, shard, queries, *args(s), pure=False) for s, shard in enumerate(self._shards)]
        return _gathered(client, futures, "the query batch")

    def get_scores(self, queries: list[list[str]], *, allow: object = None, as_numpy: bool = False) -> Any:
        """Get scores for queries"""
        queries = _queries(queries)
        with self._lock:
            self._require_built()
            layout = self._layout
            allowed = _sharding.allowed_lists(allow, len(queries), layout.doc_n, ascending=False)
            filters = _sharding.split_filters(allowed, layout)
            parts = self._fan_out(_scores, queries, lambda s: (filters[s],))
        if allowed is None:
            scores = [[score for part in parts for score in part[q]] for q in range(len(queries))]
        else:
            scores = _sharding.interleave(parts, allowed, layout)
        return _as_numpy_scores(scores, layout.doc_n, allowed is not None) if as_numpy else scores

    def get_topk(self, queries: list[list[str]], n: int = 5, *, allow: object = None, as_numpy: bool = False) -> Any:
        """Get top-k scores and indices"""
        queries = _queries(queries)
        with self._lock:
            scores, indices = self._top(queries, n, allow)
        if as_numpy:
            return _as_numpy_top(scores, indices, n)
        return scores, indices

    def get_topk_docs(self, queries: list[list[str]], docs: Sequence[Any], n: int = 5, *, allow: object = None):
        """Get top-k documents"""
        queries = _queries(queries)
        with self._lock:
            _, indices = self._top(queries, n, allow)
        what = "records" if self.model_class is termsift.BM25F else "texts"
        for row in indices:
            for i in row:
                if i >= len(docs):
                    raise IndexError(f"Parameter 'docs' holds {len(docs)} {what}, too few for document {i}.")
        if self.model_class is termsift.BM25F:
            return [[dict(docs[i]) for i in row] for row in indices]
        return [[docs[i] for i in row] for row in indices]

    def _top(self, queries: list[list[str]], n: int, allow: object):
        if isinstance(n, bool) or not hasattr(n, "__index__") or operator.index(n) < 0:
            raise TypeError(f"n must be a non-negative integer, got {n!r}")
        n = operator.index(n)
        self._require_built()
        layout = self._layout
        if n > layout.doc_n:
            raise IndexError("Parameter 'n' exceeds the document length.")
        allowed = _sharding.allowed_lists(allow, len(queries), layout.doc_n, ascending=True)
        filters = _sharding.split_filters(allowed, layout)
        tops = self._fan_out(_topk, queries, lambda s: (n, filters[s]))
        return _sharding.merge_top(tops, layout, n, len(queries))

    # Files.

    def save(self, directory: str) -> None:
        """Save every shard to an index file under `directory` (reachable from every worker),
        then a manifest naming them; the files of earlier saves there go once it is written."""
        directory = _shard_files.normalized(directory)
        with self._lock:
            client = self._require_built()
            shards, sizes = list(self._shards), list(self._layout.sizes)
            corpus = self._corpus if self._corpus is not None else _sharding.totals(self._statistics(client))

            def save_shards(paths: list[str]) -> None:
                futures = [client.submit(_shard_files.save_shard, shard, path, pure=False)
                           for shard, path in zip(shards, paths, strict=True)]
                _gathered(client, futures, "save")

            _shard_files.save(directory, self.model_class.__name__, self.params, sizes, corpus, save_shards)

    @classmethod
    def load(cls, directory: str, client: distributed.Client | None = None, mmap: bool = False) -> ShardedIndex:
        """Load a sharded index that save wrote, each shard on a worker (the directory must be
        reachable from every worker). A shard lost with its worker is loaded again from its file,
        so the files must stay: a later save into the same directory removes them."""
        client = _client_of(client)
        directory = _shard_files.normalized(directory)
        manifest = _shard_files.read_manifest(directory)
        model_class = _MODEL_CLASSES.get(manifest["class"])
        if model_class is None:
            raise ValueError(f"{directory}: the manifest names {manifest['class']!r}, not one of termsift's models")
        _shard_files.check_shard_list(directory, manifest)
        index = cls(model_class, **manifest["params"])
        shards = [client.submit(_shard_files.load_shard, model_class, path, mmap, pure=False)
                  for path in _shard_files.shard_paths(directory, manifest)]
        loaded = _gathered(client, [client.submit(_shard_files.weighed_with, s, pure=False) for s in shards], "load")
        _shard_files.check_loaded(directory, manifest, loaded)
        _shard_files.remove_strays(directory, manifest)
        index._client = client
        index._sources = shards
        index._shards = list(shards)
        index._layout = Layout([doc_n for doc_n, _ in loaded])
        index._corpus = manifest["shards"][0].get("corpus") if manifest["shards"] else None
        return index


def _queries(queries: Any) -> list[list[str]]:
    """The batch as lists, read once; the shards' models check the tokens."""
    if isinstance(queries, (str, bytes)):
        raise TypeError("queries must be a list of queries, each a list of str tokens, not a text")
    batch = []
    for q, query in enumerate(queries):
        if isinstance(query, (str, bytes)):
            raise TypeError(f"queries[{q}] is a {type(query).__name__}, not a list of str tokens "
                            "(tokenize it first, e.g. with termsift.tokenize)")
        batch.append(list(query))
    return batch


def _numpy():
    try:
        import numpy
    except ImportError as error:
        raise ImportError("as_numpy=True needs NumPy: pip install 'termsift[numpy]'") from error
    return numpy


def _as_numpy_scores(scores: list[list[float]], doc_n: int, filtered: bool) -> Any:
    numpy = _numpy()
    if filtered:
        return [numpy.array(row, dtype=numpy.float64) for row in scores]
    return numpy.array(scores, dtype=numpy.float64).reshape(len(scores), doc_n)


def _as_numpy_top(scores: list[list[float]], indices: list[list[int]], n: int) -> Any:
    numpy = _numpy()
    out_scores = numpy.full((len(scores), n), numpy.nan, dtype=numpy.float64)
    out_indices = numpy.full((len(indices), n), -1, dtype=numpy.int64)
    for q, (row, kept) in enumerate(zip(scores, indices, strict=True)):
        out_scores[q, : len(row)] = row
        out_indices[q, : len(kept)] = kept
    return out_scores, out_indices
