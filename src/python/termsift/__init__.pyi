"""Exact lexical ranking (TF-IDF and the BM25 family) over tokenized corpora."""

import collections.abc
import os
from collections.abc import Callable, Iterable
from typing import TypeVar, Union, overload

import numpy
import numpy.typing

T = TypeVar("T")

__version__: str
__all__ = ["Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F", "load_index", "tokenize"]

def load_index(filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes], mmap: bool = False) -> Base:
    """Load an index file into a new object of the class it was saved from"""

@overload
def tokenize(  # type: ignore[overload-overlap]  # a str is an iterable of str too; this one wins
    texts: str,
    *,
    lower: bool = True,
    stopwords: str | Iterable[str] | None = None,
    stemmer: str | Callable[[str], str] | None = None,
) -> list[str]:
    """Split texts into tokens for the ranking models (the full documentation is the function's own)."""

@overload
def tokenize(
    texts: Iterable[str],
    *,
    lower: bool = True,
    stopwords: str | Iterable[str] | None = None,
    stemmer: str | Callable[[str], str] | None = None,
) -> list[list[str]]: ...

class Base:
    def __init__(self) -> None: ...
    def init(self, corpus: list[list[str]]) -> None:
        """Initialize the corpus"""
    def set_idf(self) -> None:
        """Calculate the IDF values"""
    # With as_numpy=True: a float64 array of one row per query (one array per query with a
    # filter), and for get_topk float64 and int64 arrays of n columns.
    def get_scores(
        self, queries: list[list[str]], *, allow: object = None, show_progress: bool = False, as_numpy: bool = False
    ) -> Union[list[list[float]], numpy.typing.NDArray[numpy.float64], list[numpy.typing.NDArray[numpy.float64]]]:
        """Get scores for queries"""
    def get_topk(
        self,
        queries: list[list[str]],
        n: int = 5,
        *,
        allow: object = None,
        show_progress: bool = False,
        as_numpy: bool = False,
    ) -> Union[
        tuple[list[list[float]], list[list[int]]],
        tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64]],
    ]:
        """Get top-k scores and indices"""
    def get_topk_docs(
        self,
        queries: list[list[str]],
        docs: collections.abc.Sequence[T],
        n: int = 5,
        *,
        allow: object = None,
        show_progress: bool = False,
    ) -> list[list[T]]:
        """Get top-k documents"""
    def save_corpus(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes], corpus: list[str]) -> None:
        """Save a corpus"""
    def load_corpus(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> list: ...
    def set_tf(self, k: float, b: float) -> None:
        """Set term frequency values"""
    def set_model(self, corpus: list[list[str]], k: float, b: float) -> None:
        """Set a model"""
    def save_model(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
        """Save a model"""
    def load_model(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
        """Load a model"""
    doc_n: int
    avgdl: float
    dl: list[int]
    df: dict[str, float]
    idf: dict[str, float]
    tf: dict[str, list[float]]
    freq: list[dict[str, int]]
    @property
    def tf_mode(self) -> str:
        """What f is in the weights: "presence" (1.0 where a term occurs) or "count" (its occurrences)."""
    def save_index(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
        """Save the whole index to an index file"""
    def load_index(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes], mmap: bool = False) -> None:
        """Load an index file saved from this class"""
    def __getstate__(self) -> bytes: ...
    def __setstate__(self, state: bytes) -> None: ...

class TFIDF(Base):
    def __init__(self) -> None: ...
    def set_tf(self) -> None:  # type: ignore[override]
        """Set term frequency values"""
    def set_idf(self) -> None:
        """Calculate the IDF values"""
    def set_model(  # type: ignore[override]
        self, corpus: list[list[str]], *, show_progress: bool = False, tf_mode: str = "presence"
    ) -> None:
        """Set a TF-IDF model"""
    def save_model(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
        """Save a TF-IDF model"""
    def load_model(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
        """Load a TF-IDF model"""
    def add_documents(self, corpus: list[list[str]]) -> None:
        """Add documents to the model"""
    def remove_documents(self, indices: list[int]) -> None:
        """Remove documents from the model; later documents move down"""
    def shard_statistics(self) -> dict[str, object]:
        """What this model's documents add to the statistics of a corpus they are a shard of"""
    def weigh_shard(self, statistics: dict[str, object]) -> None:
        """Weigh this model's documents as a shard of the corpus that the statistics describe"""

class BM25(Base):
    def __init__(self) -> None: ...
    def set_tf(self, k: float, b: float) -> None:
        """Set term frequency values"""
    def set_model(
        self,
        corpus: list[list[str]],
        k: float = 1.5,
        b: float = 0.75,
        *,
        show_progress: bool = False,
        tf_mode: str = "presence",
    ) -> None:
        """Set a BM25 model"""
    def save_model(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
        """Save a BM25 model"""
    def load_model(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
        """Load a BM25 model"""
    def add_documents(self, corpus: list[list[str]]) -> None:
        """Add documents to the model"""
    def remove_documents(self, indices: list[int]) -> None:
        """Remove documents from the model; later documents move down"""
    def shard_statistics(self) -> dict[str, object]:
        """What this model's documents add to the statistics of a corpus they are a shard of"""
    def weigh_shard(self, statistics: dict[str, object]) -> None:
        """Weigh this model's documents as a shard of the corpus that the statistics describe"""
    k: float
    b: float

class BM11(Base):
    def __init__(self) -> None: ...
    def set_tf(self, k: float) -> None:  # type: ignore[override]
        """Set term frequency values"""
    def set_model(  # type: ignore[override]
        self, corpus: list[list[str]], k: float = 1.5, *, show_progress: bool = False, tf_mode: str = "presence"
    ) -> None:
        """Set a BM11 model"""
    def save_model(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
        """Save a BM11 model"""
    def load_model(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
        """Load a BM11 model"""
    def add_documents(self, corpus: list[list[str]]) -> None:
        """Add documents to the model"""
    def remove_documents(self, indices: list[int]) -> None:
        """Remove documents from the model; later documents move down"""
    def shard_statistics(self) -> dict[str, object]:
        """What this model's documents add to the statistics of a corpus they are a shard of"""
    def weigh_shard(self, statistics: dict[str, object]) -> None:
        """Weigh this model's documents as a shard of the corpus that the statistics describe"""
    k: float

class BM15(Base):
    def __init__(self) -> None: ...
    def set_tf(self, k: float) -> None:  # type: ignore[override]
        """Set term frequency values"""
    def set_model(  # type: ignore[override]
        self, corpus: list[list[str]], k: float = 1.5, *, show_progress: bool = False, tf_mode: str = "presence"
    ) -> None:
        """Set a BM15 model"""
    def save_model(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
        """Save a BM15 model"""
    def load_model(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
        """Load a BM15 model"""
    def add_documents(self, corpus: list[list[str]]) -> None:
        """Add documents to the model"""
    def remove_documents(self, indices: list[int]) -> None:
        """Remove documents from the model; later documents move down"""
    def shard_statistics(self) -> dict[str, object]:
        """What this model's documents add to the statistics of a corpus they are a shard of"""
    def weigh_shard(self, statistics: dict[str, object]) -> None:
        """Weigh this model's documents as a shard of the corpus that the statistics describe"""
    k: float

class BM25L(Base):
    def __init__(self) -> None: ...
    def set_tf(self, k: float, b: float, delta: float) -> None:  # type: ignore[override]
        """Set term frequency values"""
    def set_model(  # type: ignore[override]
        self,
        corpus: list[list[str]],
        k: float = 1.5,
        b: float = 0.75,
        delta: float = 1.0,
        *,
        show_progress: bool = False,
        tf_mode: str = "presence",
    ) -> None:
        """Set a BM25L model"""
    def save_model(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
        """Save a BM25L model"""
    def load_model(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
        """Load a BM25L model"""
    def add_documents(self, corpus: list[list[str]]) -> None:
        """Add documents to the model"""
    def remove_documents(self, indices: list[int]) -> None:
        """Remove documents from the model; later documents move down"""
    def shard_statistics(self) -> dict[str, object]:
        """What this model's documents add to the statistics of a corpus they are a shard of"""
    def weigh_shard(self, statistics: dict[str, object]) -> None:
        """Weigh this model's documents as a shard of the corpus that the statistics describe"""
    k: float
    b: float
    delta: float

class BM25Plus(Base):
    def __init__(self) -> None: ...
    def set_tf(self, k: float, b: float, delta: float) -> None:  # type: ignore[override]
        """Set term frequency values"""
    def set_model(  # type: ignore[override]
        self,
        corpus: list[list[str]],
        k: float = 1.5,
        b: float = 0.75,
        delta: float = 1.0,
        *,
        show_progress: bool = False,
        tf_mode: str = "presence",
    ) -> None:
        """Set a BM25Plus model"""
    def save_model(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
        """Save a BM25Plus model"""
    def load_model(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
        """Load a BM25Plus model"""
    def add_documents(self, corpus: list[list[str]]) -> None:
        """Add documents to the model"""
    def remove_documents(self, indices: list[int]) -> None:
        """Remove documents from the model; later documents move down"""
    def shard_statistics(self) -> dict[str, object]:
        """What this model's documents add to the statistics of a corpus they are a shard of"""
    def weigh_shard(self, statistics: dict[str, object]) -> None:
        """Weigh this model's documents as a shard of the corpus that the statistics describe"""
    k: float
    b: float
    delta: float

class BM25T(Base):
    def __init__(self) -> None: ...
    def set_tf(self, k: float, b: float, eps: float, max_iter: int) -> None:  # type: ignore[override]
        """Set term frequency values"""
    def compute_optimal_k(self, word: str, k: float, sum_log_c: float, eps: float, max_iter: int) -> float:
        """Compute the optimal k"""
    def set_model(  # type: ignore[override]
        self,
        corpus: list[list[str]],
        k: float = 1.5,
        b: float = 0.75,
        eps: float = 0.05,
        max_iter: int = 100,
        *,
        show_progress: bool = False,
        tf_mode: str = "presence",
    ) -> None:
        """Set a BM25T model"""
    def save_model(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
        """Save a BM25T model"""
    def load_model(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
        """Load a BM25T model"""
    def add_documents(self, corpus: list[list[str]]) -> None:
        """Add documents to the model"""
    def remove_documents(self, indices: list[int]) -> None:
        """Remove documents from the model; later documents move down"""
    def shard_statistics(self) -> dict[str, object]:
        """What this model's documents add to the statistics of a corpus they are a shard of"""
    def fold_sum_log_c(self, statistics: dict[str, object], sums: dict[str, float]) -> dict[str, float]:
        """Carry each term's sum of ln c on over this shard's documents"""
    def weigh_shard(self, statistics: dict[str, object], sum_log_c: dict[str, float]) -> None:
        """Weigh this model's documents as a shard of the corpus that the statistics describe"""
    k: float
    b: float
    eps: float
    max_iter: int
    optk_set: dict[str, float]

class BM25F(Base):
    def __init__(self) -> None: ...
    def set_tf(self, field_n: int, k: float, b: list[float], w: list[float]) -> None:  # type: ignore[override]
        """Set term frequency values"""
    def set_idf(self) -> None:
        """Calculate the IDF values"""
    def set_model(  # type: ignore[override]
        self,
        corpus: list[list[list[str]]],
        k: float = 1.5,
        b: list[float] = [0.75, 0.75],
        w: list[float] = [3.0, 1.0],
        *,
        show_progress: bool = False,
        tf_mode: str = "presence",
    ) -> None:
        """Set a BM25F model"""
    def save_model(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
        """Save a BM25F model"""
    def load_model(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
        """Load a BM25F model"""
    def add_documents(self, corpus: list[list[list[str]]]) -> None:
        """Add documents to the model"""
    def remove_documents(self, indices: list[int]) -> None:
        """Remove documents from the model; later documents move down"""
    def shard_statistics(self) -> dict[str, object]:
        """What this model's documents add to the statistics of a corpus they are a shard of"""
    def weigh_shard(self, statistics: dict[str, object]) -> None:
        """Weigh this model's documents as a shard of the corpus that the statistics describe"""
    def get_topk_docs(  # type: ignore[override]
        self,
        queries: list[list[str]],
        docs: list[dict[str, object]],
        n: int = 5,
        *,
        allow: object = None,
        show_progress: bool = False,
    ) -> list[list[dict[str, object]]]:
        """Get top-k documents"""
    k: float
    b: list[float]
    w: list[float]
    field_avgdl: list[float]
    field_dl: list[list[int]]
    total_df: dict[str, float]
    field_freq: list[list[dict[str, int]]]
