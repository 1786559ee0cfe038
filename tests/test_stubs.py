"""The installed type stubs describe the module as it is: the same classes, methods,
argument names, types, defaults and return types, and the same properties."""

import ast
import importlib.metadata
import re

import pytest
import termsift


def stub_tree():
    stubs = [f for f in importlib.metadata.files("termsift") or [] if f.name == "__init__.pyi"]
    if not stubs:
        pytest.skip("the stub package is not installed")
    return ast.parse(stubs[0].locate().read_text())


def stub_signature(fn: ast.FunctionDef) -> str:
    args = fn.args.args[1:]
    defaults = [None] * (len(args) - len(fn.args.defaults)) + fn.args.defaults
    parts = ["self"]
    for arg, default in zip(args, defaults, strict=False):
        text = f"{arg.arg}: {ast.unparse(arg.annotation)}"
        parts.append(text if default is None else f"{text} = {ast.unparse(default)}")
    if fn.args.kwonlyargs:
        parts.append("*")
    for arg, default in zip(fn.args.kwonlyargs, fn.args.kw_defaults, strict=True):
        text = f"{arg.arg}: {ast.unparse(arg.annotation)}"
        parts.append(text if default is None else f"{text} = {ast.unparse(default)}")
    return f"({', '.join(parts)}) -> {ast.unparse(fn.returns)}"


def runtime_signature(method) -> str:
    first_line = method.__doc__.splitlines()[0]
    return re.sub(r"^\w+\(self: termsift\.\w+", "(self", first_line)


def test_stubs_match_the_module():
    classes = [node for node in stub_tree().body if isinstance(node, ast.ClassDef)]
    assert [c.name for c in classes] == [name for name in vars(termsift) if isinstance(getattr(termsift, name), type)]
    for cls in classes:
        runtime = getattr(termsift, cls.name)
        functions = [n for n in cls.body if isinstance(n, ast.FunctionDef) and not n.name.startswith("_")]
        read_only = {n.name for n in functions if any(getattr(d, "id", None) == "property" for d in n.decorator_list)}
        methods = {n.name: n for n in functions if n.name not in read_only}
        properties = {n.target.id for n in cls.body if isinstance(n, ast.AnnAssign)} | read_only
        assert set(methods) | properties == {
            name for name, value in vars(runtime).items() if not name.startswith("_")
        }, cls.name
        for name, fn in methods.items():
            assert stub_signature(fn) == runtime_signature(getattr(runtime, name)), f"{cls.name}.{name}"
            doc = getattr(runtime, name).__doc__.split("\n\n", 1)
            assert ast.get_docstring(fn) == (doc[1].strip() if len(doc) > 1 else None), f"{cls.name}.{name}"
