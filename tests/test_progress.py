"""Progress bars (show_progress=True): drawn with tqdm from the count the native work advances,
the results unchanged; without tqdm, ImportError naming the extra before any work."""

import subprocess
import sys
import textwrap

import pytest
from conftest import FIELDED, MODELS

termsift = pytest.importorskip("termsift")

CORPUS = [[f"w{(d * 7 + i) % 50}" for i in range(1 + d % 6)] for d in range(3000)]
QUERIES = [[f"w{q % 50}", f"w{(q * 3) % 50}"] for q in range(500)]


def corpus_of(name):
    return [CORPUS, [d[:2] for d in CORPUS]] if name == "BM25F" else CORPUS


@pytest.mark.parametrize("name", MODELS)
def test_a_bar_counts_every_document_and_query_and_changes_no_result(name, capsys):
    pytest.importorskip("tqdm")
    quiet, shown = getattr(termsift, name)(), getattr(termsift, name)()
    quiet.set_model(corpus_of(name))
    shown.set_model(corpus_of(name), show_progress=True)
    fields = 2 if name == "BM25F" else 1
    assert f"{3000 * fields}/{3000 * fields}" in capsys.readouterr().err
    docs = [{"i": i} for i in range(3000)]
    for call in (lambda m, **kw: m.get_topk(QUERIES, 7, **kw), lambda m, **kw: m.get_scores(QUERIES[:20], **kw),
                 lambda m, **kw: m.get_topk_docs(QUERIES, docs, 3, **kw)):
        assert call(shown, show_progress=True) == call(quiet)
        err = capsys.readouterr().err
        assert "500/500" in err or "20/20" in err
    assert shown.idf == quiet.idf and shown.dl == quiet.dl


def test_without_tqdm_a_bar_is_refused_before_any_work(monkeypatch):
    m = termsift.BM25()
    m.set_model([["a"], ["b"]])
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    for call in (lambda: m.set_model(CORPUS, show_progress=True), lambda: m.get_topk(QUERIES, 1, show_progress=True)):
        with pytest.raises(ImportError, match=r"pip install 'termsift\[progress\]'"):
            call()
    assert m.doc_n == 2
    assert m.get_topk([["a"]], 1, show_progress=False) == ([[m.get_scores([["a"]])[0][0]]], [[0]])


def test_show_progress_is_keyword_only():
    m = termsift.BM25()
    m.set_model([["a"], ["b"]])
    with pytest.raises(TypeError, match=r"get_topk\(\) got 3 positional arguments; .*\*, allow, show_progress"):
        m.get_topk([["a"]], 1, True)
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'progress'"):
        m.set_model([["a"]], progress=True)
    assert FIELDED  # the fielded corpus of the other tests builds with a bar too
    f = termsift.BM25F()
    f.set_model(FIELDED, show_progress=False)
    assert f.doc_n == len(FIELDED[0])


# A call long enough that the bar draws again after the parent has read its first drawing and
# closed the pipe (python app.py 2>&1 | head -c 200).
BROKEN_PIPE_APP = textwrap.dedent("""
    import random, termsift
    rng = random.Random(3)
    words = [f"w{i}" for i in range(2000)]
    m = termsift.BM25()
    m.set_model([rng.choices(words, k=20) for _ in range(20_000)])
    queries = [rng.choices(words, k=2) for _ in range(40_000)]
    scores, indices = m.get_topk(queries, 10, show_progress=True)
    same = (scores[:100], indices[:100]) == m.get_topk(queries[:100], 10)
    print("same" if same and len(scores) == len(queries) else "changed", flush=True)
""")


def test_a_bar_whose_stderr_reader_goes_away_ends_its_drawing_not_the_call():
    pytest.importorskip("tqdm")
    app = subprocess.Popen([sys.executable, "-c", BROKEN_PIPE_APP], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
    try:
        app.stderr.read(1)  # the bar's first drawing: the call has begun
        app.stderr.close()
        out, _ = app.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        app.kill()
        app.communicate()
        pytest.fail("the call hung once the bar could not be drawn")
    assert out.decode().split() == ["same"]
