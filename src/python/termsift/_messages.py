"""Short messages for calls whose arguments match no signature at all (an unknown keyword such as
bm25s's `k1` or `k`, too many arguments): pybind11's own message prints every argument whole,
megabytes for a corpus. The main methods are wrapped to say instead which argument is unknown
and what the method takes."""

import functools
import re

# The methods that take a corpus or a batch, whose arguments can be large.
WRAPPED = ("init", "get_scores", "get_topk", "get_topk_docs", "set_model", "set_tf", "save_corpus", "add_documents",
           "remove_documents")


def _parameters(method):
    """The parameters of the method's signature line (its docstring's first line): names, and the
    names of those that have a default."""
    first = (method.__doc__ or "").splitlines()[0] if method.__doc__ else ""
    inside = first[first.find("(") + 1:first.rfind(")")]
    parts = [part.strip() for part in re.split(r",\s*(?![^\[]*\])", inside)]
    names = [re.split(r"[:=]", part, maxsplit=1)[0].strip() for part in parts]
    defaulted = {name for name, part in zip(names, parts, strict=True) if "=" in part}
    return [name for name in names if name and name != "self"], defaulted


def _explained(name, parameters, defaulted, args, kwargs):
    # Parameters after "*" are keyword-only.
    positional = parameters[:parameters.index("*")] if "*" in parameters else parameters
    named = [p for p in parameters if p != "*"]
    unknown = [key for key in kwargs if key not in named]
    takes = f"{name}() takes {', '.join(parameters) or 'no arguments'}"
    if unknown:
        return f"{name}() got an unexpected keyword argument {unknown[0]!r}; {takes}"
    if len(args) > len(positional):
        return f"{name}() got {len(args)} positional arguments; {takes}"
    twice = [p for p in positional[:len(args)] if p in kwargs]
    if twice:
        return f"{name}() got {twice[0]} twice, by position and by keyword; {takes}"
    missing = [p for p in named[len(args):] if p not in kwargs and p not in defaulted]
    if missing:
        return f"{name}() is missing {', '.join(missing)}; {takes}"
    # Every argument is there: one is of a type that the method does not take.
    return f"{name}() got an argument of a type it does not take; {takes}"


def _wrap(method):
    parameters, defaulted = _parameters(method)

    @functools.wraps(method)
    def call(self, *args, **kwargs):
        try:
            return method(self, *args, **kwargs)
        except TypeError as error:
            if "incompatible function arguments" not in str(error):
                raise
            raise TypeError(_explained(method.__name__, parameters, defaulted, args, kwargs)) from None

    return call


def shorten_argument_errors(classes):
    for cls in classes:
        for name in WRAPPED:
            if name in vars(cls):
                setattr(cls, name, _wrap(vars(cls)[name]))
