"""What a sharded index does beside its shards, with no engine involved: the corpus' statistics
added up from the shards', filters split by shard, and the shards' best documents merged into
the corpus' best."""

from __future__ import annotations

import bisect
import heapq
import itertools
import math
from collections.abc import Iterable, Sequence
from typing import Any

from termsift._core import _allowed_documents  # type: ignore[import-not-found]

Statistics = dict[str, Any]


def field_count(parts: Sequence[Statistics]) -> int:
    """The number of fields of the shards that hold documents, which must agree; when none
    does, the most any shard has."""
    counts = {len(part["length"]) for part in parts if part["doc_n"]}
    if len(counts) > 1:
        raise ValueError(f"the shards' documents have different numbers of fields: {sorted(counts)}")
    return counts.pop() if counts else max((len(part["length"]) for part in parts), default=0)


def add_statistics(parts: Iterable[Statistics], fields: int) -> Statistics:
    """The statistics of a corpus of `fields` fields from those of its shards; a shard without
    documents adds nothing, whatever fields it has."""
    whole: Statistics = {"doc_n": 0, "length": [0] * fields, "df": [{} for _ in range(fields)]}
    for part in parts:
        if not part["doc_n"]:
            continue
        whole["doc_n"] += part["doc_n"]
        for f in range(fields):
            whole["length"][f] += part["length"][f]
            df = whole["df"][f]
            for term, count in part["df"][f].items():
                df[term] = df.get(term, 0.0) + count
    return whole


def totals(whole: Statistics) -> dict[str, Any]:
    """What a save records of the corpus its shards were weighed with: the document count and
    each field's total length."""
    return {"doc_n": whole["doc_n"], "length": list(whole["length"])}


class Layout:
    """Where each shard's documents lie among the corpus' documents, numbered in shard order."""

    def __init__(self, sizes: Sequence[int]) -> None:
        self.sizes = list(sizes)
        self.starts = [0, *itertools.accumulate(self.sizes)]

    @property
    def doc_n(self) -> int:
        return self.starts[-1]

    def shard_of(self, document: int) -> int:
        return bisect.bisect_right(self.starts, document) - 1

    def split(self, documents: Iterable[int]) -> list[list[int]]:
        """Each shard's share of `documents`, numbered within the shard, in the order given."""
        out: list[list[int]] = [[] for _ in self.sizes]
        for document in documents:
            s = self.shard_of(document)
            out[s].append(document - self.starts[s])
        return out


def allowed_lists(allow: object, queries: int, doc_n: int, ascending: bool) -> list[list[int]] | None:
    """A batch's filter checked as a model checks it (the same errors), as one list of allowed
    documents per query (in the order given, or ascending), or None without a filter."""
    checked = _allowed_documents(allow, queries, doc_n, ascending)
    if checked is None:
        return None
    per_query, lists = checked
    return lists if per_query else lists * queries


def split_filters(allowed: list[list[int]] | None, layout: Layout) -> list[Any]:
    """Each shard's `allow` for the batch: None, or one list of its own documents per query."""
    if allowed is None:
        return [None] * len(layout.sizes)
    per_shard: list[list[list[int]]] = [[] for _ in layout.sizes]
    for documents in allowed:
        for s, share in enumerate(layout.split(documents)):
            per_shard[s].append(share)
    return per_shard


def _rank_key(entry: tuple[float, int]) -> tuple[bool, float, int]:
    # Descending score, NaN after every number, equal scores by ascending document.
    score, document = entry
    nan = math.isnan(score)
    return (nan, 0.0 if nan else -score, document)


def merge_top(shard_tops: Sequence[tuple[list[list[float]], list[list[int]]]], layout: Layout, n: int,
              queries: int):
    """The corpus' n best of each of `queries` queries from each shard's n best (or fewer): scores
    and indices (empty lists for every query where there are no shards)."""
    scores: list[list[float]] = []
    indices: list[list[int]] = []
    for q in range(queries):
        runs = []
        for s, (shard_scores, shard_indices) in enumerate(shard_tops):
            start = layout.starts[s]
            runs.append(zip(shard_scores[q], [start + i for i in shard_indices[q]], strict=True))
        best = list(itertools.islice(heapq.merge(*runs, key=_rank_key), n))
        scores.append([score for score, _ in best])
        indices.append([document for _, document in best])
    return scores, indices


def interleave(shard_scores: Sequence[list[list[float]]], allowed: list[list[int]], layout: Layout):
    """Each query's scores of its allowed documents in the order given, from each shard's scores
    of its share of them (in the same order)."""
    out = []
    for q, documents in enumerate(allowed):
        taken = [iter(scores[q]) for scores in shard_scores]
        out.append([next(taken[layout.shard_of(d)]) for d in documents])
    return out
