"""varnel is a package over its extension module: every public name is the package's own, and
objects pickle as they did when varnel was a single module, so pickles travel both ways between
versions."""

from __future__ import annotations

import pickle
import pickletools
import types

import pytest

import varnel
import varnel._varnel

# What pickle.dumps(obj, 0) wrote when varnel was a single extension module, for each kind.
OLD_PICKLES = {
    "Semaphore": "cvarnel\n_rebuild\np0\n(cvarnel\nSemaphore\np1\nI{id}\nI{key}\nI01\nI00\ntp2\nRp3\n.",
    "SemaphoreSet": "cvarnel\n_rebuild\np0\n(cvarnel\nSemaphoreSet\np1\nI{id}\nI{key}\nI01\nI00\n"
                    "tp2\nRp3\n.",
    "member": "cvarnel\n_rebuild\np0\n(cvarnel\nSemaphore\np1\nI{id}\nI{key}\nI01\nI00\nI1\n"
              "tp2\nRp3\n.",
    "SharedMemory": "cvarnel\n_rebuild\np0\n(cvarnel\nSharedMemory\np1\nI{id}\nI{key}\nI01\nI00\n"
                    "tp2\nRp3\n.",
    "MessageQueue": "cvarnel\n_rebuild\np0\n(cvarnel\nMessageQueue\np1\nI{id}\nI{key}\nI2048\n"
                    "tp2\nRp3\n.",
}


# The package's own types, written in Python over the extension.
PYTHON_TYPES = {"Lock", "BoundedSemaphore"}


def public_objects() -> list[tuple[str, object]]:
    return [(name, value) for name, value in vars(varnel).items()
            if not name.startswith("__") and callable(value)]


def test_every_type_function_and_exception_belongs_to_varnel():
    found = public_objects()
    kinds = {type(value) for _, value in found}
    assert types.BuiltinFunctionType in kinds and type in kinds
    assert {name for name, _ in found} >= {"Semaphore", "SemaphoreSet", "attach", "_rebuild",
                                           "Error", "BusyError", "IpcLimits", "ipc_limits"}
    for name, value in found:
        assert getattr(value, "__module__") == "varnel", name
        assert getattr(value, "__qualname__") == name
        # The extension's own, or a type written in Python over it.
        assert getattr(varnel._varnel, name, None) is value or name in PYTHON_TYPES, name
    assert repr(varnel.ftok) == "<built-in function ftok>"
    assert repr(varnel.SemaphoreSet) == "<class 'varnel.SemaphoreSet'>"


def test_the_package_shows_everything_the_extension_holds():
    ext = {n for n in vars(varnel._varnel) if not n.startswith("__")}
    ext |= {"__version__", "__copyright__", "__author__"}
    assert ext <= set(vars(varnel))
    assert varnel._varnel.__name__ == "varnel._varnel"
    assert varnel.__version__ == varnel._varnel.__version__


def globals_of(data: bytes) -> list[str]:
    """The module and name of every class or function that a pickle refers to."""
    names: list[str] = []
    strings: list[str] = []
    for op, arg, _ in pickletools.genops(data):
        if op.name in ("SHORT_BINUNICODE", "BINUNICODE", "UNICODE"):
            strings.append(arg)
        elif op.name == "STACK_GLOBAL":
            names.append(".".join(strings[-2:]))
        elif op.name == "GLOBAL":
            names.append(arg.replace(" ", "."))
    return names


@pytest.fixture
def one_of_each(make_sem, make_set, make_shm, make_mq):
    made_set = make_set()
    return {"Semaphore": make_sem(), "SemaphoreSet": made_set, "member": made_set[1],
            "SharedMemory": make_shm(), "MessageQueue": make_mq()}


def test_pickles_refer_to_varnel_and_match_the_single_module_ones(one_of_each, detach_later):
    for kind, obj in one_of_each.items():
        cls = "Semaphore" if kind == "member" else kind
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            assert globals_of(pickle.dumps(obj, protocol)) == ["varnel._rebuild",
                                                               f"varnel.{cls}"], (kind, protocol)
        old = OLD_PICKLES[kind].format(id=obj.id, key=obj.key).encode()
        assert pickle.dumps(obj, 0) == old, kind
        back = pickle.loads(old)
        if kind == "SharedMemory":
            detach_later(back)
        assert type(back) is type(obj) and back.id == obj.id, kind
        assert repr(back) == repr(obj)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_functions_records_and_exceptions_pickle_by_their_varnel_names(protocol):
    for obj in (varnel.ftok, varnel._rebuild, varnel.BusyError, varnel.IpcLimits):
        assert globals_of(pickle.dumps(obj, protocol)) == [f"varnel.{obj.__name__}"]
        assert pickle.loads(pickle.dumps(obj, protocol)) is obj
    limits = varnel.ipc_limits()
    assert pickle.loads(pickle.dumps(limits, protocol)) == limits
    err = pickle.loads(pickle.dumps(varnel.BusyError("busy"), protocol))
    assert type(err) is varnel.BusyError and err.args == ("busy",)
