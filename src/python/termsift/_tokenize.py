"""Text to tokens, for the corpora and queries that the ranking classes take."""

from __future__ import annotations

import gc
import importlib
import re
from collections.abc import Callable, Iterable

from termsift._stopwords import ENGLISH_STOP_WORDS

# scikit-learn's default token pattern, so that tokens match its vectorizers and bm25s.
TOKEN_PATTERN = r"(?u)\b\w\w+\b"
# The same matches, about 1.7x faster: a scan that finds no run of two word characters at a
# position skips at most one lone word character, so every match starts where a run starts and
# greedily takes the whole run, which is what the boundaries asked for (str patterns are
# Unicode-aware without (?u)). tests/test_tokenize.py checks the two agree.
_findall = re.compile(r"\w\w+").findall

STOPWORDS = {"en": ENGLISH_STOP_WORDS}
STEMMERS = ("english",)

# Error messages quote the offending value's type name only, cut short, so that a huge or
# strangely named object cannot produce a huge message.
_NAME_LIMIT = 60
_USAGE = "tokenize takes a str or an iterable of str"


def _a(value: object) -> str:
    name = type(value).__name__
    if len(name) > _NAME_LIMIT:
        name = name[: _NAME_LIMIT - 3] + "..."
    return f"{'an' if name[:1].lower() in 'aeiou' else 'a'} {name}"


class _StemCache(dict[str, str]):
    """Stems by token: a miss calls the stemmer once, every later lookup is a dict hit."""

    def __init__(self, stem: Callable[[str], str]) -> None:
        super().__init__()
        self.stem = stem

    def __missing__(self, token: str) -> str:
        stemmed = self.stem(token)
        if not isinstance(stemmed, str):
            raise TypeError(f"the stemmer returned {_a(stemmed)} for {token[:_NAME_LIMIT]!r}; it must return a str")
        self[token] = stemmed
        return stemmed


def _stop_set(stopwords: str | Iterable[str] | None, lower: bool) -> frozenset[str] | None:
    if stopwords is None:
        return None
    if isinstance(stopwords, str):
        if stopwords in STOPWORDS:
            return STOPWORDS[stopwords]
        raise ValueError(
            f"unknown stop list {stopwords[:_NAME_LIMIT]!r}; stopwords takes None, 'en' or an iterable of str"
        )
    if not isinstance(stopwords, Iterable):
        raise TypeError(f"stopwords is {_a(stopwords)}; it takes None, 'en' or an iterable of str")
    # bytes iterate as ints, which would give a confusing "stopwords[0] is an int".
    if isinstance(stopwords, (bytes, bytearray, memoryview)):
        raise TypeError(
            f"stopwords is {_a(stopwords)}, not a list of words; it takes None, 'en' or an iterable of str, "
            "such as ['the', 'a'] (decode bytes first)"
        )
    words = list(stopwords)
    for i, word in enumerate(words):
        if not isinstance(word, str):
            raise TypeError(f"stopwords[{i}] is {_a(word)}; stopwords takes None, 'en' or an iterable of str")
    # Tokens are lowercased before the comparison, so the list has to be as well.
    return frozenset(w.lower() for w in words) if lower else frozenset(words)


def _english_stemmer() -> Callable[[str], str]:
    try:
        stemmer = importlib.import_module("Stemmer")
    except ImportError as exc:
        raise ImportError(
            "stemmer='english' needs PyStemmer, which is not installed: pip install PyStemmer "
            '(the extra termsift[stem]; from a clone, pip install ".[stem]")'
        ) from exc
    stem: Callable[[str], str] = stemmer.Stemmer("english").stemWord
    return stem


def _stem_cache(stemmer: str | Callable[[str], str] | None) -> _StemCache | None:
    if stemmer is None:
        return None
    if isinstance(stemmer, str):
        if stemmer in STEMMERS:
            return _StemCache(_english_stemmer())
        raise ValueError(f"unknown stemmer {stemmer[:_NAME_LIMIT]!r}; stemmer takes None, 'english' or a callable")
    if not callable(stemmer):
        raise TypeError(f"stemmer is {_a(stemmer)}; it takes None, 'english' or a callable str -> str")
    return _StemCache(stemmer)


def _texts_list(texts: object) -> list[str]:
    # bytes and bytearray iterate as ints, which would give a confusing "texts[0] is an int".
    if isinstance(texts, (bytes, bytearray)) or not isinstance(texts, Iterable):
        raise TypeError(f"texts is {_a(texts)}; {_USAGE}")
    items = texts if isinstance(texts, list) else list(texts)
    # One pass in C over the types; the slower search for the culprit runs only on a mismatch.
    if not set(map(type, items)) <= {str}:
        for i, text in enumerate(items):
            if not isinstance(text, str):
                raise TypeError(f"texts[{i}] is {_a(text)}; {_USAGE}")
    return items


def tokenize(
    texts: str | Iterable[str],
    *,
    lower: bool = True,
    stopwords: str | Iterable[str] | None = None,
    stemmer: str | Callable[[str], str] | None = None,
) -> list[str] | list[list[str]]:
    r"""Split texts into tokens for the ranking models.

    A token is a run of two or more word characters (Unicode letters and digits, and the
    underscore): the regular expression (?u)\b\w\w+\b, scikit-learn's default token pattern.
    One-letter words and punctuation are dropped, and an apostrophe splits a word ("don't"
    gives "don").

    texts: a str, which gives one list of tokens, or an iterable of str, which gives a list of
    token lists, one per text. Anything else raises TypeError.
    lower: lowercase each text before it is split (default True).
    stopwords: None keeps every token. "en" removes the 318 words of the Glasgow Information
    Retrieval Group's English stop list as scikit-learn ships it
    (sklearn.feature_extraction.text.ENGLISH_STOP_WORDS, BSD-3-Clause licence). An iterable
    of str removes those words, lowercased first when lower is True. Another string raises
    ValueError.
    stemmer: None; "english" for PyStemmer's English Snowball stemmer, an optional extra
    (pip install PyStemmer, or the extra termsift[stem]); or a callable from str to str. It
    is applied after stop-word removal, once per distinct token.
    """
    if isinstance(texts, str):
        return _tokenize([texts], lower, stopwords, stemmer)[0]
    return _tokenize(_texts_list(texts), lower, stopwords, stemmer)


def _tokenize(
    items: list[str],
    lower: bool,
    stopwords: str | Iterable[str] | None,
    stemmer: str | Callable[[str], str] | None,
) -> list[list[str]]:
    stop = _stop_set(stopwords, lower)
    cache = _stem_cache(stemmer)
    # Lazily, so that no second copy of the corpus is held.
    texts: Iterable[str] = map(str.lower, items) if lower else items
    # The call allocates a list per text, which triggers the cyclic collector again and again
    # over the whole heap, yet lists of str cannot form cycles; pausing it saves about a fifth
    # of the time on large corpora. A caller who disabled it keeps it disabled.
    collecting = gc.isenabled()
    gc.disable()
    try:
        return _split(texts, stop, cache)
    finally:
        if collecting:
            gc.enable()


def _split(texts: Iterable[str], stop: frozenset[str] | None, cache: _StemCache | None) -> list[list[str]]:
    findall = _findall
    # One comprehension per combination of options keeps the per-token work to what is asked.
    if cache is None:
        if stop is None:
            return [findall(text) for text in texts]
        return [[w for w in findall(text) if w not in stop] for text in texts]
    if stop is None:
        return [[cache[w] for w in findall(text)] for text in texts]
    return [[cache[w] for w in findall(text) if w not in stop] for text in texts]
