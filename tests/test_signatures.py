"""help() and inspect: every public function, constructor and method has a signature, and it is
the one that the type stubs declare."""

from __future__ import annotations

import ast
import inspect
import types
from pathlib import Path

import pytest

import varnel

P = inspect.Parameter


def stub_path() -> Path:
    # The source tree's stub, or the one installed in the package.
    for path in (Path(__file__).resolve().parent.parent / "stubs" / "varnel.pyi",
                 Path(varnel.__file__).with_name("__init__.pyi")):
        if path.is_file():
            return path
    pytest.fail("the stub is neither in the source tree nor in the installed package")


def stub_functions() -> dict[str, ast.FunctionDef]:
    """The stub's functions and methods by name ("ftok", "Semaphore.acquire"); properties are
    attributes, not callables, and are left out."""
    tree = ast.parse(stub_path().read_text())
    found: dict[str, ast.FunctionDef] = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not item.decorator_list:
                    found[f"{node.name}.{item.name}"] = item
    return found


def stub_parameters(node: ast.FunctionDef) -> list[tuple[str, object, object]]:
    """(name, kind, default) of each parameter, as inspect describes it."""
    a = node.args
    positional = [(arg, P.POSITIONAL_ONLY) for arg in a.posonlyargs]
    positional += [(arg, P.POSITIONAL_OR_KEYWORD) for arg in a.args]
    defaults = [P.empty] * (len(positional) - len(a.defaults))
    defaults += [ast.literal_eval(d) for d in a.defaults]
    params = [(arg.arg, kind, d) for (arg, kind), d in zip(positional, defaults)]
    if a.vararg:
        params.append((a.vararg.arg, P.VAR_POSITIONAL, P.empty))
    for arg, d in zip(a.kwonlyargs, a.kw_defaults):
        params.append((arg.arg, P.KEYWORD_ONLY, P.empty if d is None else ast.literal_eval(d)))
    if a.kwarg:
        params.append((a.kwarg.arg, P.VAR_KEYWORD, P.empty))
    return params


def public_callables() -> list[tuple[str, object]]:
    """Module functions, the constructors and every method the types define in C."""
    found = []
    for name, obj in vars(varnel).items():
        if name.startswith("_"):
            continue
        if isinstance(obj, types.BuiltinFunctionType):
            found.append((name, obj))
        elif isinstance(obj, type) and hasattr(obj, "n_fields"):
            continue  # a record type: the interpreter's struct sequence, like os.stat_result
        elif isinstance(obj, type) and not issubclass(obj, BaseException):
            found.append((name, obj))
            found += [(f"{name}.{m}", f) for m, f in vars(obj).items()
                      if isinstance(f, types.MethodDescriptorType)]
    return found


CALLABLES = public_callables()


def test_every_kind_of_callable_is_found():
    names = {name for name, _ in CALLABLES}
    assert {"ftok", "remove_semaphore", "Semaphore", "Semaphore.__enter__", "Semaphore.__exit__",
            "SharedMemory.read", "MessageQueue.__reduce__"} <= names


@pytest.mark.parametrize("name, obj", CALLABLES, ids=[name for name, _ in CALLABLES])
def test_signature_agrees_with_the_stub(name, obj):
    runtime = [(p.name, p.kind, p.default) for p in inspect.signature(obj).parameters.values()]
    stub = stub_functions()
    if isinstance(obj, type):
        declared = stub_parameters(stub[f"{name}.__init__"])[1:]  # without self
    else:
        declared = stub_parameters(stub[name])
        if "." in name:
            assert runtime[0][:2] == ("self", P.POSITIONAL_ONLY)
            runtime, declared = runtime[1:], declared[1:]
    # Defaults compare by type too: True is not 1 here.
    assert [(n, k, type(d), d) for n, k, d in runtime] == [
        (n, k, type(d), d) for n, k, d in declared]
    # The signature line is the interpreter's, not part of the text.
    doc = obj.__doc__ or ""
    assert "\n--\n" not in doc and not doc.startswith(name.rsplit(".", 1)[-1] + "(")
