"""Exact lexical ranking (TF-IDF and the BM25 family) over tokenized corpora."""

from importlib.metadata import version as _version

# The compiled classes, in the order the module registers them (which is the order of vars()).
# isort: off
from termsift._core import Base, TFIDF, BM25, BM11, BM15, BM25L, BM25Plus, BM25T, BM25F
# isort: on
from termsift._core import load_index
from termsift._messages import shorten_argument_errors as _shorten_argument_errors
from termsift._tokenize import tokenize

__all__ = ["Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F", "load_index", "tokenize"]

_shorten_argument_errors([Base, TFIDF, BM25, BM11, BM15, BM25L, BM25Plus, BM25T, BM25F])

# One source of truth: the version the package was installed as (pyproject.toml).
__version__ = _version("termsift")

del _version, _shorten_argument_errors
