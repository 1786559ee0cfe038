"""termsift.tokenize: what a token is, the options, the shapes of input and output, the errors,
and that its tokens go straight into a model."""

import gc
import re
import sys

import pytest
import termsift
from conftest import examples
from hypothesis import given, settings
from hypothesis import strategies as st
from termsift._stopwords import ENGLISH_STOP_WORDS

SKLEARN_PATTERN = re.compile(r"(?u)\b\w\w+\b")
USAGE = "tokenize takes a str or an iterable of str"

# (text, options, tokens)
CASES = {
    "unicode-words": ("Über naïve CAFÉ,東京タワー; ΣΟΦΙΑ", {}, ["über", "naïve", "café", "東京タワー", "σοφια"]),
    "digits": ("In 2024, v2 had 3 bugs and 10x fixes", {}, ["in", "2024", "v2", "had", "bugs", "and", "10x", "fixes"]),
    "underscores": ("snake_case __init__ _ a_ _b", {}, ["snake_case", "__init__", "a_", "_b"]),
    "one-letter-words-dropped": ("a b C I x yz", {}, ["yz"]),
    "apostrophes-split": ("don't it's O'Neil's", {}, ["don", "it", "neil"]),
    "punctuation-splits": ("state-of-the-art e-mail, C++ & C# (v1.2)", {},
                           ["state", "of", "the", "art", "mail", "v1"]),
    "nothing-to-find": ("!!! ... - a", {}, []),
    "empty-text": ("", {}, []),
    "lower-false-keeps-case": ("The Quick BROWN fox", {"lower": False}, ["The", "Quick", "BROWN", "fox"]),
    "stopwords-en": ("The cat and the hat are on the mat", {"stopwords": "en"}, ["cat", "hat", "mat"]),
    # The list is lowercase: with lower=False a capitalised stop word is a different token.
    "stopwords-en-lower-false": ("The cat the", {"stopwords": "en", "lower": False}, ["The", "cat"]),
    "stopwords-none": ("The cat", {"stopwords": None}, ["the", "cat"]),
    "stopwords-custom-lowercased": ("The cat in the Hat", {"stopwords": ["CAT", "Hat"]}, ["the", "in", "the"]),
    "stopwords-custom-exact-without-lower": ("Cat cat CAT", {"stopwords": {"cat"}, "lower": False}, ["Cat", "CAT"]),
    "stopwords-empty": ("the cat", {"stopwords": []}, ["the", "cat"]),
    "stopwords-generator": ("the cat sat", {"stopwords": (w for w in ["cat"])}, ["the", "sat"]),
    "stemmer-callable": ("running runner runs", {"stemmer": lambda w: w[:3]}, ["run", "run", "run"]),
    # Stop words are removed before stemming: "running" stems to "run" but is not a stop word.
    "stop-then-stem": ("running run", {"stopwords": ["run"], "stemmer": lambda w: w[:3]}, ["run"]),
    "stemmer-sees-lowercase": ("ABC Def", {"stemmer": str.upper}, ["ABC", "DEF"]),
    "stemmer-without-lower": ("ABC Def", {"stemmer": str.swapcase, "lower": False}, ["abc", "dEF"]),
}


@pytest.mark.parametrize(("text", "options", "expected"), CASES.values(), ids=CASES)
def test_tokens(text, options, expected):
    assert termsift.tokenize(text, **options) == expected


class TextSubclass(str):
    pass


# Input shapes: a str gives one list, any other iterable a list of lists in its order.
SHAPES = {
    "str": ("a Cat, a dog", ["cat", "dog"]),
    "list": (["a Cat", "", "dog dog"], [["cat"], [], ["dog", "dog"]]),
    "tuple": (("a Cat", "dog"), [["cat"], ["dog"]]),
    "generator": ((t for t in ["a Cat", "dog"]), [["cat"], ["dog"]]),
    "dict-keys": ({"a Cat": 1, "dog": 2}.keys(), [["cat"], ["dog"]]),
    "str-subclass-items": ([TextSubclass("a Cat")], [["cat"]]),
    "empty-list": ([], []),
    "empty-iterator": (iter(()), []),
}


@pytest.mark.parametrize(("texts", "expected"), SHAPES.values(), ids=SHAPES)
def test_input_shapes(texts, expected):
    assert termsift.tokenize(texts) == expected


@settings(max_examples=examples(300), deadline=None)
@given(text=st.text() | st.text(alphabet="ab_1 é'-\u0301\u200d\u00b2東ΣςİK\u212a\n"), lower=st.booleans())
def test_tokens_are_sklearn_pattern_matches(text, lower):
    expected = SKLEARN_PATTERN.findall(text.lower() if lower else text)
    assert termsift.tokenize(text, lower=lower) == expected
    assert termsift.tokenize([text, text], lower=lower) == [expected, expected]


def test_english_stop_list():
    # The docstring names the list's size; every word is lowercase (tokens are compared after
    # lowercasing) and is removed whatever its case in the text.
    assert isinstance(ENGLISH_STOP_WORDS, frozenset)
    assert f"the {len(ENGLISH_STOP_WORDS)} words" in " ".join(termsift.tokenize.__doc__.split())
    assert all(w == w.lower() for w in ENGLISH_STOP_WORDS)
    text = " ".join(w.upper() for w in sorted(ENGLISH_STOP_WORDS))
    assert termsift.tokenize(text, stopwords="en") == []


def test_stemmer_called_once_per_distinct_token():
    calls = []

    def stem(word):
        calls.append(word)
        return word.rstrip("s")

    tokens = termsift.tokenize(["runs run runs", "run runs the"], stopwords="en", stemmer=stem)
    assert tokens == [["run", "run", "run"], ["run", "run"]]
    assert sorted(calls) == ["run", "runs"]


def test_english_stemmer():
    pytest.importorskip("Stemmer")
    assert termsift.tokenize("The runners were running", stopwords="en", stemmer="english") == ["runner", "run"]


def test_english_stemmer_without_pystemmer(monkeypatch):
    monkeypatch.setitem(sys.modules, "Stemmer", None)  # makes `import Stemmer` fail
    with pytest.raises(ImportError, match=re.escape("pip install PyStemmer (the extra termsift[stem]")):
        termsift.tokenize("running", stemmer="english")
    # Without a stemmer nothing needs PyStemmer.
    assert termsift.tokenize("running", stopwords="en") == ["running"]


class NotText:
    pass


LONG_NAMED = type("Q" * 5000, (), {})()

# (texts, options, exception, message)
ERRORS = {
    "int": (42, {}, TypeError, f"texts is an int; {USAGE}"),
    "none": (None, {}, TypeError, f"texts is a NoneType; {USAGE}"),
    "bytes": (b"two words", {}, TypeError, f"texts is a bytes; {USAGE}"),
    "object": (NotText(), {}, TypeError, f"texts is a NotText; {USAGE}"),
    "int-item": (["a b", "c d", 3], {}, TypeError, f"texts[2] is an int; {USAGE}"),
    "bytes-item": (("ok", b"x"), {}, TypeError, f"texts[1] is a bytes; {USAGE}"),
    "none-item-from-generator": ((t for t in ["ok", None]), {}, TypeError, f"texts[1] is a NoneType; {USAGE}"),
    "list-item": ([["already", "tokens"]], {}, TypeError, f"texts[0] is a list; {USAGE}"),
    "long-type-name": ([LONG_NAMED], {}, TypeError, f"texts[0] is a {'Q' * 57}...; {USAGE}"),
    "unknown-stop-list": ("x", {"stopwords": "english"}, ValueError,
                          "unknown stop list 'english'; stopwords takes None, 'en' or an iterable of str"),
    "stopwords-not-iterable": ("x", {"stopwords": 5}, TypeError,
                               "stopwords is an int; it takes None, 'en' or an iterable of str"),
    "stopwords-non-str-item": ("x", {"stopwords": ["a", 1]}, TypeError,
                               "stopwords[1] is an int; stopwords takes None, 'en' or an iterable of str"),
    "stopwords-bytes": ("x", {"stopwords": b"the"}, TypeError,
                        "stopwords is a bytes, not a list of words; it takes None, 'en' or an iterable of str, "
                        "such as ['the', 'a'] (decode bytes first)"),
    "unknown-stemmer": ("x", {"stemmer": "porter"}, ValueError,
                        "unknown stemmer 'porter'; stemmer takes None, 'english' or a callable"),
    "stemmer-not-callable": ("x", {"stemmer": 3}, TypeError,
                             "stemmer is an int; it takes None, 'english' or a callable str -> str"),
    "stemmer-returns-non-str": ("some word", {"stemmer": lambda w: None}, TypeError,
                                "the stemmer returned a NoneType for 'some'; it must return a str"),
}


@pytest.mark.parametrize(("texts", "options", "exception", "message"), ERRORS.values(), ids=ERRORS)
def test_errors(texts, options, exception, message):
    with pytest.raises(exception) as info:
        termsift.tokenize(texts, **options)
    assert str(info.value) == message
    assert len(str(info.value)) < 300


@pytest.mark.parametrize("enabled", [True, False])
def test_collector_left_as_found(enabled):
    # tokenize pauses the cyclic garbage collector; it must come back as it was, also when the
    # caller's stemmer raises.
    def failing(word):
        raise RuntimeError("stemmer failed")

    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        termsift.tokenize(["a cat", "a dog"], stopwords="en")
        assert gc.isenabled() is enabled
        with pytest.raises(RuntimeError, match="stemmer failed"):
            termsift.tokenize(["a cat"], stemmer=failing)
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()


def test_a_stemmers_lone_surrogate_is_named_where_a_model_refuses_it():
    tokens = termsift.tokenize(["the cat"], stemmer=lambda w: w + "\udc80" if w == "cat" else w)
    with pytest.raises(TypeError, match=re.escape("corpus[0][1] is a str that UTF-8 cannot encode: it holds a lone "
                                                  "surrogate (U+DC80 at index 3)")):
        termsift.BM25().set_model(tokens)


def test_tokens_feed_a_model():
    docs = ["The quick brown fox.", "A lazy dog sleeps all day.", "Quick dogs learn quick tricks!"]
    model = termsift.BM25()
    model.set_model(termsift.tokenize(docs, stopwords="en"))
    assert model.freq == [{"quick": 1, "brown": 1, "fox": 1}, {"lazy": 1, "dog": 1, "sleeps": 1, "day": 1},
                          {"quick": 2, "dogs": 1, "learn": 1, "tricks": 1}]
    queries = termsift.tokenize(["the quick tricks", "Is it a brown fox?"], stopwords="en")
    assert queries == [["quick", "tricks"], ["brown", "fox"]]
    _, indices = model.get_topk(queries, n=1)
    assert indices == [[2], [0]]
    assert model.get_topk_docs([termsift.tokenize("LAZY", stopwords="en")], docs, n=1) == [[docs[1]]]
