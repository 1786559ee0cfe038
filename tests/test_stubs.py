"""The installed type stubs describe the module as it is: the same classes, methods,
argument names, types, defaults and return types, and the same properties."""

import ast
import copy
import importlib.metadata
import re

import pytest
import termsift


def stub_tree():
    stubs = [f for f in importlib.metadata.files("termsift") or [] if f.name == "__init__.pyi"]
    if not stubs:
        pytest.skip("the stub package is not installed")
    return ast.parse(stubs[0].locate().read_text())


class ExpandAliases(ast.NodeTransformer):
    """The stub names its longer argument types once (`_Corpus: TypeAlias = ...`); the module's
    signatures spell them out."""

    def __init__(self, tree):
        self.aliases = {
            node.target.id: node.value
            for node in tree.body
            if isinstance(node, ast.AnnAssign) and ast.unparse(node.annotation) == "TypeAlias"
        }

    def visit_Name(self, node):
        if node.id not in self.aliases:
            return node
        return self.visit(copy.deepcopy(self.aliases[node.id]))


def stub_signature(fn: ast.FunctionDef, expand, method=True) -> str:
    def annotation(node):
        return ast.unparse(expand.visit(copy.deepcopy(node)))

    args = fn.args.args[1:] if method else fn.args.args
    defaults = [None] * (len(args) - len(fn.args.defaults)) + fn.args.defaults
    parts = ["self"] if method else []
    for arg, default in zip(args, defaults, strict=False):
        text = f"{arg.arg}: {annotation(arg.annotation)}"
        parts.append(text if default is None else f"{text} = {ast.unparse(default)}")
    if fn.args.kwonlyargs:
        parts.append("*")
    for arg, default in zip(fn.args.kwonlyargs, fn.args.kw_defaults, strict=True):
        text = f"{arg.arg}: {annotation(arg.annotation)}"
        parts.append(text if default is None else f"{text} = {ast.unparse(default)}")
    return f"({', '.join(parts)}) -> {annotation(fn.returns)}"


def runtime_signature(method) -> str:
    first_line = method.__doc__.splitlines()[0]
    return re.sub(r"^\w+\(self: termsift\.\w+", "(self", first_line)


def parameter_names(fn: ast.FunctionDef) -> list[str]:
    return [a.arg for a in fn.args.args] + ["*"] * bool(fn.args.kwonlyargs) + [a.arg for a in fn.args.kwonlyargs]


def is_overload(fn: ast.FunctionDef) -> bool:
    return any(getattr(d, "id", None) == "overload" for d in fn.decorator_list)


def test_stubs_match_the_module():
    tree = stub_tree()
    expand = ExpandAliases(tree)
    classes = [node for node in tree.body if isinstance(node, ast.ClassDef)]
    assert [c.name for c in classes] == [name for name in vars(termsift) if isinstance(getattr(termsift, name), type)]
    for cls in classes:
        runtime = getattr(termsift, cls.name)
        functions = [n for n in cls.body if isinstance(n, ast.FunctionDef) and not n.name.startswith("_")]
        read_only = {n.name for n in functions if any(getattr(d, "id", None) == "property" for d in n.decorator_list)}
        # An overloaded method's last form is the module's own signature; the others narrow its
        # types (as_numpy=True and its arrays) and take the same parameters.
        overloads: dict[str, list[ast.FunctionDef]] = {}
        for fn in functions:
            if fn.name not in read_only:
                overloads.setdefault(fn.name, []).append(fn)
        properties = {n.target.id for n in cls.body if isinstance(n, ast.AnnAssign)} | read_only
        assert set(overloads) | properties == {
            name for name, value in vars(runtime).items() if not name.startswith("_")
        }, cls.name
        for name, forms in overloads.items():
            *narrower, fn = forms
            assert all(map(is_overload, forms)) if narrower else not is_overload(fn), f"{cls.name}.{name}"
            assert stub_signature(fn, expand) == runtime_signature(getattr(runtime, name)), f"{cls.name}.{name}"
            assert all(parameter_names(form) == parameter_names(fn) for form in narrower), f"{cls.name}.{name}"
            assert not any(ast.get_docstring(form) for form in narrower), f"{cls.name}.{name}"
            # The stub carries the docstring's summary; help() shows the whole of it.
            doc = getattr(runtime, name).__doc__.split("\n\n")
            assert ast.get_docstring(fn) == (doc[1].strip() if len(doc) > 1 else None), f"{cls.name}.{name}"


def test_the_module_function_matches_its_stub():
    tree = stub_tree()
    (fn,) = [node for node in tree.body if isinstance(node, ast.FunctionDef) and node.name == "load_index"]
    doc = termsift.load_index.__doc__.split("\n\n")
    assert "load_index" + stub_signature(fn, ExpandAliases(tree), method=False) == doc[0].replace("termsift.", "")
    assert ast.get_docstring(fn) == doc[1].strip()


# What a user writes, as the README shows it: it runs, and every line must type-check.
TYPICAL_USE = '''
import array
import pathlib

import numpy as np
import termsift

texts = ["the quick brown fox", "a lazy dog", "quick dogs learn quick tricks"]
model = termsift.BM25()
model.set_model((text.split() for text in texts), k=1.2, tf_mode="count")
model.set_model(tuple(tuple(text.split()) for text in texts))
model.set_model(map(str.split, texts))
model.add_documents([["quick", "brown", "dog"]])
model.remove_documents((0, np.int64(1)))
queries = termsift.tokenize(["quick dog"], stopwords="en", stemmer="english")

scores = model.get_scores(queries, as_numpy=True)
best: np.intp = scores.argmax()
rows: list[np.ndarray] = model.get_scores(queries, allow=np.array([True, False]), as_numpy=True)
top, indices = model.get_topk(queries, n=1, as_numpy=True)
shape: tuple[int, ...] = top.shape + indices[0, :].shape
listed, numbers = model.get_topk(iter(queries), n=1, allow=[[0]])
first: float = listed[0][0] + numbers[0][0]
model.get_topk(queries, n=1, allow=b"\\x01\\x00")
model.get_topk(queries, n=1, allow=array.array("q", [1]))
texts_back: list[list[str]] = model.get_topk_docs(queries, (t for t in texts), n=1)

fielded = termsift.BM25F()
fielded.set_model([[["quick", "fox"]], [["the", "quick", "brown", "fox"]]], b=(0.75, 0.5))
records = [{"id": 0, "title": "fox"}]
found: list[list[dict[str, object]]] = fielded.get_topk_docs([["fox"]], records, n=1)

model.save_index(pathlib.Path("bm25.idx"))
same = termsift.load_index("bm25.idx")
if isinstance(same, termsift.BM25):
    same.k = same.k + 0.1
shifted = termsift.BM25L()
shifted.set_model([["a"]])
shifted.save_index("bm25l.idx")
loaded = termsift.BM25L()
loaded.load_index("bm25l.idx", mmap=True)
shift: float = loaded.delta
mode: str = model.tf_mode
'''

# What the stubs must refuse: each line marked "# error".
MISUSE = '''
import termsift

model = termsift.BM25()
model.set_model([["a"]], tf_mode="counts")  # error
model.set_model([["a"]], tf_mode="Count")  # error
termsift.tokenize("a b", stemmer="porter")  # error
scores = model.get_scores([["a"]], as_numpy=True)
scores.append([1.0])  # error
model.get_topk([["a"]], allow="0, 1")  # error
'''


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """One mypy run over both scripts (a cold run reads NumPy's stubs: several seconds)."""
    api = pytest.importorskip("mypy.api")
    stub_tree()
    folder = tmp_path_factory.mktemp("typed")
    (folder / "typical.py").write_text(TYPICAL_USE)
    (folder / "misuse.py").write_text(MISUSE)
    out, err, _ = api.run(["--strict", "--no-error-summary", "--cache-dir", str(folder / "cache"),
                           "--show-error-codes", str(folder / "typical.py"), str(folder / "misuse.py")])
    assert not err, err
    errors = re.findall(r"^.*?(\w+)\.py:(\d+): error: (.*)$", out, re.MULTILINE)
    return out, errors


def test_what_runs_type_checks(mypy_report):
    out, errors = mypy_report
    assert [e for e in errors if e[0] == "typical"] == [], out


def test_the_typed_script_runs(tmp_path, monkeypatch):
    pytest.importorskip("Stemmer")  # for stemmer="english"
    monkeypatch.chdir(tmp_path)
    exec(compile(TYPICAL_USE, "typical.py", "exec"), {})


def test_what_fails_does_not_type_check(mypy_report):
    out, errors = mypy_report
    marked = [i for i, line in enumerate(MISUSE.splitlines(), 1) if line.endswith("# error")]
    assert sorted({int(line) for name, line, _ in errors if name == "misuse"}) == marked, out
