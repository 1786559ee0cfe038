"""Exact lexical ranking (TF-IDF and the BM25 family) over tokenized corpora."""

import collections.abc
import os
import typing
from collections.abc import Callable, Iterable
from typing import Literal, TypeAlias, TypeVar, Union, overload

import numpy
import numpy.typing
import typing_extensions

# What get_topk_docs hands back is what it was given: the documents (T), or copies of BM25F's
# records (dicts of K to V).
T = TypeVar("T")
K = TypeVar("K")
V = TypeVar("V")

# The arguments' types, as the module's own signatures spell them out (tests/test_stubs.py
# expands these aliases to compare the two).
# A corpus or a query batch: any iterable of token sequences, read once; a token is a str, or
# bytes compared byte for byte.
_Corpus: TypeAlias = collections.abc.Iterable[collections.abc.Sequence[str | bytes | bytearray]]
# BM25F's corpus, field by field.
_FieldedCorpus: TypeAlias = collections.abc.Iterable[_Corpus]
_Texts: TypeAlias = collections.abc.Sequence[str | bytes | bytearray]
_DocumentNumbers: TypeAlias = collections.abc.Sequence[typing.SupportsIndex]
# allow=: a filter (document indices, or a mask of bools: a list, bytes, a NumPy array) for the
# whole batch, or one per query. NumPy's stubs make an array a Buffer from Python 3.12 only.
_Filter: TypeAlias = (
    collections.abc.Sequence[typing.SupportsIndex]
    | typing_extensions.Buffer
    | numpy.typing.NDArray[numpy.bool_ | numpy.integer]
)
_Filters: TypeAlias = _Filter | collections.abc.Sequence[_Filter]
_Allow: TypeAlias = _Filters | None
_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]
_TfMode: TypeAlias = typing.Literal["presence", "count"]
# as_numpy=True: float64 scores, int64 document indices.
_ScoreArray: TypeAlias = numpy.typing.NDArray[numpy.float64]
_IndexArray: TypeAlias = numpy.typing.NDArray[numpy.int64]

__version__: str
__all__ = ["Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F", "load_index", "tokenize"]

# The file names its class, which no type checker can know: narrow the result with isinstance,
# or load into an object of the class (BM25().load_index(path)), which keeps its type.
def load_index(filepath: _Path, mmap: bool = False) -> Base:
    """Load an index file into a new object of the class it was saved from"""

@overload
def tokenize(  # type: ignore[overload-overlap]  # a str is an iterable of str too; this one wins
    texts: str,
    *,
    lower: bool = True,
    stopwords: Literal["en"] | Iterable[str] | None = None,
    stemmer: Literal["english"] | Callable[[str], str] | None = None,
) -> list[str]:
    """Split texts into tokens for the ranking models (the full documentation is the function's own)."""

@overload
def tokenize(
    texts: Iterable[str],
    *,
    lower: bool = True,
    stopwords: Literal["en"] | Iterable[str] | None = None,
    stemmer: Literal["english"] | Callable[[str], str] | None = None,
) -> list[list[str]]: ...

class Base:
    def __init__(self) -> None: ...
    def init(self, corpus: _Corpus) -> None:
        """Initialize the corpus"""
    def set_idf(self) -> None:
        """Calculate the IDF values"""
    # With as_numpy=True: one array of a row per query, or with a filter one array per query
    # (of its allowed documents' scores). The last form, for an as_numpy that is a bool
    # variable, is the module's own signature.
    @overload
    def get_scores(
        self, queries: _Corpus, *, allow: None = None, show_progress: bool = False, as_numpy: Literal[True]
    ) -> _ScoreArray: ...
    @overload
    def get_scores(
        self, queries: _Corpus, *, allow: _Filters, show_progress: bool = False, as_numpy: Literal[True]
    ) -> list[_ScoreArray]: ...
    @overload
    def get_scores(
        self, queries: _Corpus, *, allow: _Allow = None, show_progress: bool = False, as_numpy: Literal[False] = False
    ) -> list[list[float]]: ...
    @overload
    def get_scores(
        self, queries: _Corpus, *, allow: _Allow = None, show_progress: bool = False, as_numpy: bool = False
    ) -> Union[list[list[float]], _ScoreArray, list[_ScoreArray]]:
        """Get scores for queries"""
    # With as_numpy=True: arrays of n columns, one row per query.
    @overload
    def get_topk(
        self,
        queries: _Corpus,
        n: int = 5,
        *,
        allow: _Allow = None,
        show_progress: bool = False,
        as_numpy: Literal[True],
    ) -> tuple[_ScoreArray, _IndexArray]: ...
    @overload
    def get_topk(
        self,
        queries: _Corpus,
        n: int = 5,
        *,
        allow: _Allow = None,
        show_progress: bool = False,
        as_numpy: Literal[False] = False,
    ) -> tuple[list[list[float]], list[list[int]]]: ...
    @overload
    def get_topk(
        self,
        queries: _Corpus,
        n: int = 5,
        *,
        allow: _Allow = None,
        show_progress: bool = False,
        as_numpy: bool = False,
    ) -> Union[tuple[list[list[float]], list[list[int]]], tuple[_ScoreArray, _IndexArray]]:
        """Get top-k scores and indices"""
    def get_topk_docs(
        self,
        queries: _Corpus,
        docs: collections.abc.Iterable[T],
        n: int = 5,
        *,
        allow: _Allow = None,
        show_progress: bool = False,
    ) -> list[list[T]]:
        """Get top-k documents"""
    def save_corpus(self, filepath: _Path, corpus: _Texts) -> None:
        """Save a corpus"""
    def load_corpus(self, filepath: _Path) -> list:
        """Load a corpus"""
    def set_tf(self, k: float, b: float) -> None:
        """Set term frequency values"""
    def set_model(self, corpus: _Corpus, k: float, b: float) -> None:
        """Set a model"""
    def save_model(self, filepath: _Path) -> None:
        """Save a model"""
    def load_model(self, filepath: _Path) -> None:
        """Load a model"""
    doc_n: int
    avgdl: float
    dl: list[int]
    df: dict[str, float]
    idf: dict[str, float]
    tf: dict[str, list[float]]
    freq: list[dict[str, int]]
    @property
    def tf_mode(self) -> _TfMode:
        """What f is in the weights: "presence" (1.0 where a term occurs) or "count" (its occurrences)."""
    def save_index(self, filepath: _Path) -> None:
        """Save the whole index to an index file"""
    def load_index(self, filepath: _Path, mmap: bool = False) -> None:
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
        self,
        corpus: _Corpus,
        *,
        show_progress: bool = False,
        tf_mode: _TfMode = "presence",
    ) -> None:
        """Set a TF-IDF model"""
    def save_model(self, filepath: _Path) -> None:
        """Save a TF-IDF model"""
    def load_model(self, filepath: _Path) -> None:
        """Load a TF-IDF model"""
    def add_documents(self, corpus: _Corpus) -> None:
        """Add documents to the model"""
    def remove_documents(self, indices: _DocumentNumbers) -> None:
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
        corpus: _Corpus,
        k: float = 1.5,
        b: float = 0.75,
        *,
        show_progress: bool = False,
        tf_mode: _TfMode = "presence",
    ) -> None:
        """Set a BM25 model"""
    def save_model(self, filepath: _Path) -> None:
        """Save a BM25 model"""
    def load_model(self, filepath: _Path) -> None:
        """Load a BM25 model"""
    def add_documents(self, corpus: _Corpus) -> None:
        """Add documents to the model"""
    def remove_documents(self, indices: _DocumentNumbers) -> None:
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
        self,
        corpus: _Corpus,
        k: float = 1.5,
        *,
        show_progress: bool = False,
        tf_mode: _TfMode = "presence",
    ) -> None:
        """Set a BM11 model"""
    def save_model(self, filepath: _Path) -> None:
        """Save a BM11 model"""
    def load_model(self, filepath: _Path) -> None:
        """Load a BM11 model"""
    def add_documents(self, corpus: _Corpus) -> None:
        """Add documents to the model"""
    def remove_documents(self, indices: _DocumentNumbers) -> None:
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
        self,
        corpus: _Corpus,
        k: float = 1.5,
        *,
        show_progress: bool = False,
        tf_mode: _TfMode = "presence",
    ) -> None:
        """Set a BM15 model"""
    def save_model(self, filepath: _Path) -> None:
        """Save a BM15 model"""
    def load_model(self, filepath: _Path) -> None:
        """Load a BM15 model"""
    def add_documents(self, corpus: _Corpus) -> None:
        """Add documents to the model"""
    def remove_documents(self, indices: _DocumentNumbers) -> None:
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
    def set_model(
        self,
        corpus: _Corpus,
        k: float = 1.5,
        b: float = 0.75,
        delta: float = 1.0,
        *,
        show_progress: bool = False,
        tf_mode: _TfMode = "presence",
    ) -> None:
        """Set a BM25L model"""
    def save_model(self, filepath: _Path) -> None:
        """Save a BM25L model"""
    def load_model(self, filepath: _Path) -> None:
        """Load a BM25L model"""
    def add_documents(self, corpus: _Corpus) -> None:
        """Add documents to the model"""
    def remove_documents(self, indices: _DocumentNumbers) -> None:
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
    def set_model(
        self,
        corpus: _Corpus,
        k: float = 1.5,
        b: float = 0.75,
        delta: float = 1.0,
        *,
        show_progress: bool = False,
        tf_mode: _TfMode = "presence",
    ) -> None:
        """Set a BM25Plus model"""
    def save_model(self, filepath: _Path) -> None:
        """Save a BM25Plus model"""
    def load_model(self, filepath: _Path) -> None:
        """Load a BM25Plus model"""
    def add_documents(self, corpus: _Corpus) -> None:
        """Add documents to the model"""
    def remove_documents(self, indices: _DocumentNumbers) -> None:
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
    def set_model(
        self,
        corpus: _Corpus,
        k: float = 1.5,
        b: float = 0.75,
        eps: float = 0.05,
        max_iter: int = 100,
        *,
        show_progress: bool = False,
        tf_mode: _TfMode = "presence",
    ) -> None:
        """Set a BM25T model"""
    def save_model(self, filepath: _Path) -> None:
        """Save a BM25T model"""
    def load_model(self, filepath: _Path) -> None:
        """Load a BM25T model"""
    def add_documents(self, corpus: _Corpus) -> None:
        """Add documents to the model"""
    def remove_documents(self, indices: _DocumentNumbers) -> None:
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
    def set_tf(  # type: ignore[override]
        self, field_n: int, k: float, b: collections.abc.Sequence[float], w: collections.abc.Sequence[float]
    ) -> None:
        """Set term frequency values"""
    def set_idf(self) -> None:
        """Calculate the IDF values"""
    def set_model(  # type: ignore[override]
        self,
        corpus: _FieldedCorpus,
        k: float = 1.5,
        b: collections.abc.Sequence[float] = [0.75, 0.75],
        w: collections.abc.Sequence[float] = [3.0, 1.0],
        *,
        show_progress: bool = False,
        tf_mode: _TfMode = "presence",
    ) -> None:
        """Set a BM25F model"""
    def save_model(self, filepath: _Path) -> None:
        """Save a BM25F model"""
    def load_model(self, filepath: _Path) -> None:
        """Load a BM25F model"""
    def add_documents(self, corpus: _FieldedCorpus) -> None:
        """Add documents to the model"""
    def remove_documents(self, indices: _DocumentNumbers) -> None:
        """Remove documents from the model; later documents move down"""
    def shard_statistics(self) -> dict[str, object]:
        """What this model's documents add to the statistics of a corpus they are a shard of"""
    def weigh_shard(self, statistics: dict[str, object]) -> None:
        """Weigh this model's documents as a shard of the corpus that the statistics describe"""
    def get_topk_docs(  # type: ignore[override]
        self,
        queries: _Corpus,
        docs: collections.abc.Iterable[dict[K, V]],
        n: int = 5,
        *,
        allow: _Allow = None,
        show_progress: bool = False,
    ) -> list[list[dict[K, V]]]:
        """Get top-k documents"""
    k: float
    b: list[float]
    w: list[float]
    field_avgdl: list[float]
    field_dl: list[list[int]]
    total_df: dict[str, float]
    field_freq: list[list[dict[str, int]]]
