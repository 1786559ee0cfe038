"""What a pickle of a model made with protocol 5 calls to rebuild it (a function pickle can name;
the compiled module's own functions cannot be pickled by reference)."""

from termsift._core import _restore_index  # type: ignore[import-not-found]  # compiled, without stubs of its own


def restore_index(cls, state):
    """A new object of `cls`, one of termsift's classes, loaded from an index file's bytes."""
    return _restore_index(cls, state)
