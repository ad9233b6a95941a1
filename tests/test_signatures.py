"""help() and inspect: every public function, constructor and method has a signature, and it is
the one that the type stubs declare."""

from __future__ import annotations

import ast
import builtins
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


Function = ast.FunctionDef | ast.AsyncFunctionDef


def stub_functions() -> dict[str, Function]:
    """The stub's functions and methods by name ("ftok", "Semaphore.acquire"), `async def` ones
    included; properties are attributes, not callables, and are left out."""
    tree = ast.parse(stub_path().read_text())
    found: dict[str, Function] = {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            found[node.name] = node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                is_function = isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef))
                if is_function and not item.decorator_list:
                    found[f"{node.name}.{item.name}"] = item
    return found


def stub_parameters(node: Function) -> list[tuple[str, object, object]]:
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


# The protocol methods that the types define as methods, beside their public ones.
PROTOCOL_METHODS = ("__enter__", "__exit__", "__reduce__")


def python_methods(cls: type) -> list[tuple[str, object]]:
    """The public and protocol methods of a class written in Python, with those it inherits
    from the package's own bases."""
    found: dict[str, object] = {}
    for base in reversed(cls.__mro__):
        if not base.__module__.startswith("varnel"):
            continue
        for m, f in vars(base).items():
            if inspect.isfunction(f) and (not m.startswith("_") or m in PROTOCOL_METHODS):
                found[m] = f
    return list(found.items())


def public_callables() -> list[tuple[str, object]]:
    """Module functions, the constructors and every method of the types, those defined in C and
    those written in Python."""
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
            found += [(f"{name}.{m}", f) for m, f in python_methods(obj)]
    return found


CALLABLES = public_callables()


def test_every_kind_of_callable_is_found():
    names = {name for name, _ in CALLABLES}
    assert {"ftok", "remove_semaphore", "Semaphore", "Semaphore.__enter__", "Semaphore.__exit__",
            "SharedMemory.read", "MessageQueue.__reduce__", "Lock", "Lock.acquire",
            "Lock.__exit__", "BoundedSemaphore.__reduce__"} <= names


@pytest.mark.parametrize("name, obj", CALLABLES, ids=[name for name, _ in CALLABLES])
def test_signature_agrees_with_the_stub(name, obj):
    runtime = [(p.name, p.kind, p.default) for p in inspect.signature(obj).parameters.values()]
    stub = stub_functions()
    if isinstance(obj, type):
        declared = stub_parameters(stub[f"{name}.__init__"])[1:]  # without self
    else:
        declared = stub_parameters(stub[name])
        if isinstance(obj, types.MethodDescriptorType):
            # A method written in C takes self positionally only; the stub cannot say so.
            assert runtime[0][:2] == ("self", P.POSITIONAL_ONLY)
            runtime, declared = runtime[1:], declared[1:]
    # Defaults compare by type too: True is not 1 here.
    assert [(n, k, type(d), d) for n, k, d in runtime] == [
        (n, k, type(d), d) for n, k, d in declared]
    # The signature line is the interpreter's, not part of the text.
    doc = obj.__doc__ or ""
    assert "\n--\n" not in doc and not doc.startswith(name.rsplit(".", 1)[-1] + "(")


# The sections of a docstring, in this order; each heading stands alone on its line.
SECTIONS = ("Parameters", "Returns", "Raises", "Example")


def docstring_sections(doc: str) -> tuple[list[str], dict[str, list[str]]]:
    """The summary paragraph, and each section's lines (without the heading)."""
    lines = inspect.cleandoc(doc).splitlines()
    blank = lines.index("") if "" in lines else len(lines)
    summary, rest = lines[:blank], lines[blank:]
    sections: dict[str, list[str]] = {}
    current = None
    for line in rest:
        heading = line.endswith(":") and line[:-1] in SECTIONS
        if heading:
            assert line[:-1] not in sections, f"{line} appears twice"
            current = sections[line[:-1]] = []
        elif current is not None and (line.startswith(" ") or not line):
            current.append(line)
        else:
            current = None  # text between the sections
    return summary, sections


def documented_terms(section: list[str]) -> list[str]:
    """The terms of a section: the lines indented once that a more indented text follows."""
    terms = []
    for line, following in zip(section, section[1:] + [""]):
        indent = len(line) - len(line.lstrip())
        if line.strip() and indent == 4 and following.startswith(" " * 8):
            terms.append(line.strip())
    return terms


# What needs no text: pickling's hook is the protocol's, called by pickle, not by programs.
DOCUMENTED = [(name, obj) for name, obj in CALLABLES if not name.endswith(".__reduce__")]


@pytest.mark.parametrize("name, obj", DOCUMENTED, ids=[name for name, _ in DOCUMENTED])
def test_docstring_documents_the_signature(name, obj):
    summary, sections = docstring_sections(obj.__doc__ or "")
    # The summary comes first, before any section.
    assert summary and summary[0].strip(), "the docstring has no summary first"
    assert not any(line.rstrip(":") in SECTIONS for line in summary)
    assert list(sections) == [s for s in SECTIONS if s in sections], "sections out of order"
    # Every parameter of the signature, in its order, and no other.
    parameters = [p.name for p in inspect.signature(obj).parameters.values()]
    if parameters and parameters[0] == "self":
        parameters = parameters[1:]
    assert documented_terms(sections.get("Parameters", [])) == parameters
    if not parameters:
        assert "Parameters" not in sections
    if not isinstance(obj, type):
        assert any(line.strip() for line in sections.get("Returns", [])), "no Returns section"
    # An example to run, as the documentation's doctests run it.
    assert any(line.lstrip().startswith(">>> ") for line in sections.get("Example", []))
    # Each exception that Raises names is one that exists.
    for term in documented_terms(sections.get("Raises", [])):
        assert isinstance(getattr(varnel, term, None) or getattr(builtins, term, None), type), term
