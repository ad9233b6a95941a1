"""Loading the module: in subinterpreters of every kind the running interpreter offers, each with
its own classes and working on the same kernel objects as the main interpreter; and cleanly with
warnings turned into errors."""

from __future__ import annotations

import importlib.util
import json
import os
import subprocess
import sys
import textwrap

import pytest

TIMEOUT = 60

# Every subinterpreter kind; the ones this interpreter lacks are skipped with the reason.
KINDS = {
    "legacy": None,  # shares the main interpreter's GIL
    "isolated": "own GIL, from 3.12" if sys.version_info < (3, 12) else None,
    "concurrent.interpreters": (None if importlib.util.find_spec("concurrent.interpreters")
                                else "concurrent.interpreters, from 3.14"),
}

# Runs in a child process: its main interpreter imports varnel, runs SUB in a new subinterpreter
# of the given kind, then opens what the subinterpreter made and reports what it sees.
CHILD = textwrap.dedent(
    """
    import json, sys
    import varnel

    kind = sys.argv[1]
    sem_key, shm_key, mq_key, missing_key = map(int, sys.argv[2:6])
    SUB = '''
    import json
    import varnel
    sem = varnel.Semaphore(%(sem)d, varnel.IPC_CREX, initial_value=2)
    sem.acquire()
    sem.release(delta=2)
    shm = varnel.SharedMemory(%(shm)d, varnel.IPC_CREX, size=4096)
    shm.write(b"written in the subinterpreter")
    assert shm.read(29) == b"written in the subinterpreter"
    mq = varnel.MessageQueue(%(mq)d, varnel.IPC_CREX)
    mq.send(b"round trip", type=2)
    assert mq.receive() == (b"round trip", 2)
    mq.send(b"for the main interpreter", type=7)
    try:
        varnel.Semaphore(%(missing)d)
    except varnel.Error as exc:
        caught = [type(exc).__name__, isinstance(exc, varnel.ExistentialError)]
    found = {"caught": caught, "ids": {name: id(getattr(varnel, name)) for name in
             ("Error", "ExistentialError", "Semaphore", "SharedMemory", "MessageQueue")}}
    found["ids"]["module"] = id(varnel)
    data = json.dumps(found).encode()
    shm.write(len(data).to_bytes(4, "little") + data, 1024)
    shm.detach()
    ''' % {"sem": sem_key, "shm": shm_key, "mq": mq_key, "missing": missing_key}

    if kind == "concurrent.interpreters":
        from concurrent import interpreters
        interp = interpreters.create()
        close = interp.close
        run = interp.exec
    elif sys.version_info >= (3, 13):
        import _interpreters
        iid = _interpreters.create(kind)
        close = lambda: _interpreters.destroy(iid)

        def run(code):
            failure = _interpreters.exec(iid, code)
            if failure is not None:
                raise RuntimeError(failure.formatted)
    else:
        import _xxsubinterpreters
        iid = (_xxsubinterpreters.create(isolated=kind == "isolated")
               if sys.version_info >= (3, 12) else _xxsubinterpreters.create())
        close = lambda: _xxsubinterpreters.destroy(iid)
        run = lambda code: _xxsubinterpreters.run_string(iid, code)
    try:
        run(SUB)
    except BaseException:
        close()
        raise

    # The subinterpreter is still alive, and its objects too: distinct objects have distinct ids.
    shm = varnel.SharedMemory(shm_key)
    length = int.from_bytes(shm.read(4, 1024), "little")
    sub = json.loads(shm.read(length, 1028))
    main_ids = {name: id(getattr(varnel, name)) for name in sub["ids"] if name != "module"}
    main_ids["module"] = id(varnel)
    report = {
        "sem_value": varnel.Semaphore(sem_key).value,
        "shm_text": shm.read(29).decode(),
        "message": [part.decode() if isinstance(part, bytes) else part
                    for part in varnel.MessageQueue(mq_key).receive(block=False)],
        "caught": sub["caught"],
        "shared": sorted(name for name in main_ids if main_ids[name] == sub["ids"][name]),
    }
    shm.detach()
    close()
    # The main interpreter's module works on after the subinterpreter's is gone.
    sem = varnel.Semaphore(sem_key)
    sem.acquire(delta=3)
    try:
        varnel.MessageQueue(missing_key)
    except varnel.ExistentialError as exc:
        report["after"] = [sem.value, type(exc).__name__]
    print(json.dumps(report))
    """
)


@pytest.mark.parametrize("kind", KINDS)
def test_subinterpreter_uses_the_objects_the_main_interpreter_sees(kind, reserved_keys):
    if KINDS[kind]:
        pytest.skip(f"this interpreter has no {kind} subinterpreters ({KINDS[kind]})")
    if kind != "concurrent.interpreters" and not (
            importlib.util.find_spec("_interpreters")
            or importlib.util.find_spec("_xxsubinterpreters")):
        pytest.skip("this interpreter has no module that makes subinterpreters")
    keys = reserved_keys(4)
    proc = subprocess.run([sys.executable, "-c", CHILD, kind, *map(str, keys)],
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout.splitlines()[-1])
    assert report == {
        "sem_value": 3,
        "shm_text": "written in the subinterpreter",
        "message": ["for the main interpreter", 7],
        "caught": ["ExistentialError", True],
        "shared": [],  # the module, its types and its exception classes belong to one interpreter
        "after": [0, "ExistentialError"],
    }


def test_import_with_warnings_as_errors():
    # Without PYTHON_GIL, a free-threaded interpreter warns when a module does not declare that
    # it runs without the GIL: this child sees what the module itself declares.
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    proc = subprocess.run([sys.executable, "-W", "error", "-c", "import varnel"], env=env,
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
