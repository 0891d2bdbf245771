"""The type stub installed with the module describes what the module really has."""

import ast
import inspect
import pathlib

import pytest

import quillaret

SITE = pathlib.Path(quillaret.__file__).parent
STUBS = [SITE / "quillaret.pyi", SITE / "quillaret-stubs" / "__init__.pyi"]


@pytest.fixture(scope="module")
def stub():
    missing = [str(path) for path in STUBS if not path.is_file()]
    assert not missing, f"stub not installed beside the module: {missing}"
    texts = {path.read_text(encoding="utf-8") for path in STUBS}
    assert len(texts) == 1, "the two installed stubs differ"
    return ast.parse(texts.pop())


def parameters(function):
    args = function.args
    defaults = [None] * (len(args.args) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
    return [(a.arg, d) for a, d in zip(args.args, defaults)]


def runtime_parameters(obj):
    return [
        (p.name, None if p.default is inspect.Parameter.empty else p.default)
        for p in inspect.signature(obj).parameters.values()
    ]


def test_stub_names_match_the_module(stub):
    assigned = next(node for node in stub.body if isinstance(node, ast.Assign))
    assert [t.id for t in assigned.targets] == ["__all__"]
    assert ast.literal_eval(assigned.value) == quillaret.__all__
    defined = [node.name for node in stub.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))]
    assert defined == quillaret.__all__


def test_stub_signatures_match_the_module(stub):
    nodes = {node.name: node for node in stub.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    for name in ("compress_signal", "decompress_signal"):
        assert parameters(nodes[name]) == runtime_parameters(getattr(quillaret, name))
    new = next(node for node in nodes["QuillaretCompressionOptions"].body if isinstance(node, ast.FunctionDef))
    assert new.name == "__new__"
    assert parameters(new)[1:] == runtime_parameters(quillaret.QuillaretCompressionOptions)


def test_stub_docstrings_are_the_module_docstrings(stub):
    # The class and the module describe themselves by signature alone.
    documented = [(stub, quillaret)] + [
        (node, getattr(quillaret, node.name))
        for node in stub.body
        if isinstance(node, (ast.FunctionDef, ast.ClassDef))
    ]
    for node, obj in documented:
        assert (ast.get_docstring(node) or None) == (obj.__doc__ or None), getattr(node, "name", "module")


def test_stub_lists_the_methods_the_module_accepts(stub):
    options = next(node for node in stub.body if isinstance(node, ast.ClassDef))
    new = next(node for node in options.body if isinstance(node, ast.FunctionDef))
    method = next(a for a in new.args.args if a.arg == "method").annotation
    assert ast.unparse(method.value) == "Literal"
    stubbed = ast.literal_eval(method.slice)
    with pytest.raises(ValueError) as refused:
        quillaret.QuillaretCompressionOptions(method="none of them")
    listed = str(refused.value).split(", expected ")[1].split(" or ")
    assert sorted(stubbed) == sorted(name.strip("'") for name in listed)
    for name in stubbed:
        quillaret.QuillaretCompressionOptions(method=name)
