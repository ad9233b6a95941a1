"""The varnel command, run as a user runs it: `python -m varnel ...` and the installed console
script. Listings are checked exactly inside IPC namespaces of their own (`unshare --ipc`), where
no other program's objects appear, and where everything made there vanishes with the namespace;
so does whatever --remove could reach."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path
from typing import Any

import pytest

import varnel

TIMEOUT = 120
HOW = ["module", "script"]


def command(how: str) -> list[str]:
    if how == "module":
        return [sys.executable, "-m", "varnel"]
    script = Path(sysconfig.get_path("scripts")) / "varnel"
    assert script.is_file(), f"the console script is not installed at {script}"
    return [str(script)]


def run(how: str, *args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([*command(how), *args], capture_output=True, text=True,
                          timeout=TIMEOUT, stdin=subprocess.DEVNULL)


# --------------------------------------------------------------------------------------------
# Usage


@pytest.mark.parametrize("how", HOW)
@pytest.mark.parametrize("args, mentions", [
    ((), ["list", "limits", "leftovers"]),
    (("list",), ["--json"]),
    (("limits",), ["--json"]),
    (("leftovers",), ["--json", "--idle", "--remove"]),
])
def test_help_exits_0(how, args, mentions):
    done = run(how, *args, "--help")
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    assert done.stdout.startswith("usage:")
    for word in mentions:
        assert word in done.stdout


@pytest.mark.parametrize("how", HOW)
@pytest.mark.parametrize("args, bad", [
    (("bogus",), "bogus"),
    (("list", "--bogus"), "--bogus"),
    (("--json", "list"), "--json"),
    (("limits", "extra"), "extra"),
    (("leftovers", "--idle", "soon"), "soon"),
    (("leftovers", "--idle", "-5"), "-5"),
    (("leftovers", "--idle", "nan"), "nan"),
    (("leftovers", "--idle"), "--idle"),
    ((), "COMMAND"),
])
def test_bad_usage_exits_2_with_usage_on_stderr(how, args, bad):
    done = run(how, *args)
    assert done.returncode == 2
    assert done.stdout == ""
    assert "usage:" in done.stderr and bad in done.stderr, done.stderr
    assert "Traceback" not in done.stderr


def test_version():
    done = run("module", "--version")
    assert (done.returncode, done.stdout.split()) == (0, ["python", "-m", "varnel",
                                                          varnel.__version__])


# --------------------------------------------------------------------------------------------
# In an IPC namespace of its own

# Runs under `unshare --ipc`: makes the objects of the scene named by argv[1], runs the command
# (argv[2:]) in that namespace, and prints one JSON object with what it saw.
DRIVER = textwrap.dedent(
    """
    import json, os, subprocess, sys, time
    import varnel

    scene, cli = sys.argv[1], sys.argv[2:]

    def cli_run(*args, prefix=()):
        done = subprocess.run([*prefix, *cli, *args], capture_output=True, text=True, timeout=120,
                              stdin=subprocess.DEVNULL)
        return {"rc": done.returncode, "out": done.stdout, "err": done.stderr}

    def listed():
        return {"semaphore": [list(r) for r in varnel.list_semaphores()],
                "segment": [list(r) for r in varnel.list_shared_memory()],
                "queue": [list(r) for r in varnel.list_message_queues()]}

    def made_by_a_process_that_ended():
        code = "import varnel; print(varnel.SharedMemory(None, varnel.IPC_CREX, size=64).id)"
        return int(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                  check=True).stdout)

    seen = {"pid": os.getpid()}
    if scene == "list":
        sems = varnel.SemaphoreSet(-2, varnel.IPC_CREX, mode=0o640, count=3)
        shm = varnel.SharedMemory(0x1234, varnel.IPC_CREX, size=5000)  # attached here
        foreign = varnel.SharedMemory(0x7F00, varnel.IPC_CREX, size=64)
        foreign.detach()
        foreign.uid = 54321  # no user of that number in the password database
        mq = varnel.MessageQueue(varnel.IPC_PRIVATE, varnel.IPC_CREX, mode=0o644)
        mq.send(b"abc")
        mq.send(b"defgh")
        seen["ids"] = {"set": sems.id, "shm": shm.id, "foreign": foreign.id, "mq": mq.id}
        seen["before"] = listed()
        seen["json"] = cli_run("list", "--json")
        seen["text"] = cli_run("list")
        seen["after"] = listed()
    elif scene == "limits":
        for name, value in {"msgmni": "89", "shmmni": "567", "sem": "101 20200 33 404"}.items():
            with open(f"/proc/sys/kernel/{name}", "w") as f:
                f.write(value)
        seen["limits"] = list(varnel.ipc_limits())
        seen["json"] = cli_run("limits", "--json")
        seen["text"] = cli_run("limits")
    elif scene == "leftovers":
        abandoned = made_by_a_process_that_ended()
        kept_attached = varnel.attach(made_by_a_process_that_ended())
        live = varnel.SharedMemory(None, varnel.IPC_CREX, size=64)  # its creator is this process
        live.detach()
        sems = varnel.SemaphoreSet(None, varnel.IPC_CREX, count=2)
        mq = varnel.MessageQueue(-7, varnel.IPC_CREX)
        seen["ids"] = {"abandoned": abandoned, "attached": kept_attached.id, "live": live.id,
                       "set": sems.id, "mq": mq.id}
        seen["before"] = listed()
        seen["day"] = cli_run("leftovers", "--json")
        seen["idle0"] = cli_run("leftovers", "--json", "--idle", "0")
        seen["text"] = cli_run("leftovers", "--idle", "0")
        seen["unchanged"] = listed()
        seen["remove"] = cli_run("leftovers", "--idle", "0", "--remove",
                                 *(["--json"] if os.environ.get("REMOVE_JSON") else []))
        seen["after"] = listed()
        seen["again"] = cli_run("leftovers", "--json", "--idle", "0", "--remove")
    elif scene == "refused":
        pid = os.fork()
        if pid == 0:  # a queue that only its owner, nobody, or a privileged process may remove
            try:
                os.setgid(65534)
                os.setuid(65534)
                varnel.MessageQueue(None, varnel.IPC_CREX, mode=0o666)
            finally:
                os._exit(0)
        os.waitpid(pid, 0)
        sems = varnel.SemaphoreSet(None, varnel.IPC_CREX, count=1)
        seen["ids"] = {"set": sems.id, "mq": varnel.list_message_queues()[0].id}
        # This process's user without the privilege to remove other users' objects.
        seen["remove"] = cli_run("leftovers", "--idle", "0", "--remove", "--json",
                                 prefix=["setpriv", "--bounding-set=-all", "--inh-caps=-all"])
        seen["after"] = listed()
    print(json.dumps(seen))
    """
)


def in_own_namespace(scene: str, how: str, **env: str) -> dict[str, Any]:
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("needs unshare from util-linux")
    if os.geteuid() != 0:
        pytest.skip("needs root for an IPC namespace of its own")
    done = subprocess.run([unshare, "--ipc", sys.executable, "-c", DRIVER, scene, *command(how)],
                          capture_output=True, text=True, timeout=4 * TIMEOUT,
                          env={**os.environ, **env}, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stdout + done.stderr
    seen: dict[str, Any] = json.loads(done.stdout)
    return seen


def rows(text: str) -> list[list[str]]:
    return [line.split() for line in text.splitlines() if line.strip()]


SEM_FIELDS = varnel.SemaphoreInfo.__match_args__
SHM_FIELDS = varnel.SharedMemoryInfo.__match_args__
MQ_FIELDS = varnel.MessageQueueInfo.__match_args__


def as_records(listed: dict[str, list[list[Any]]]) -> list[dict[str, Any]]:
    """What `list --json` must print, from the listing functions' fields."""
    out: list[dict[str, Any]] = []
    for values in listed["semaphore"]:
        r = dict(zip(SEM_FIELDS, values))
        out.append({"kind": "semaphore", "id": r["id"], "key": r["key"], "uid": r["uid"],
                    "mode": r["mode"], "nsems": r["count"]})
    for values in listed["segment"]:
        r = dict(zip(SHM_FIELDS, values))
        out.append({"kind": "segment", "id": r["id"], "key": r["key"], "uid": r["uid"],
                    "mode": r["mode"], "size": r["size"], "nattch": r["number_attached"]})
    for values in listed["queue"]:
        r = dict(zip(MQ_FIELDS, values))
        out.append({"kind": "queue", "id": r["id"], "key": r["key"], "uid": r["uid"],
                    "mode": r["mode"], "qnum": r["current_messages"],
                    "cbytes": r["current_bytes"]})
    return out


@pytest.mark.parametrize("how", HOW)
def test_list_shows_every_object_and_attaches_nothing(how):
    seen = in_own_namespace("list", how)
    ids = seen["ids"]
    for result in (seen["json"], seen["text"]):
        assert (result["rc"], result["err"]) == (0, "")
    records = json.loads(seen["json"]["out"])
    assert records == as_records(seen["before"])
    by_id = {(r["kind"], r["id"]): r for r in records}
    assert by_id["semaphore", ids["set"]] == {"kind": "semaphore", "id": ids["set"], "key": -2,
                                              "uid": 0, "mode": 0o640, "nsems": 3}
    assert by_id["segment", ids["shm"]] == {"kind": "segment", "id": ids["shm"], "key": 0x1234,
                                            "uid": 0, "mode": 0o600, "size": 5000, "nattch": 1}
    assert by_id["queue", ids["mq"]] == {"kind": "queue", "id": ids["mq"], "key": 0, "uid": 0,
                                         "mode": 0o644, "qnum": 2, "cbytes": 8}
    assert len(records) == 4

    table = rows(seen["text"]["out"])
    assert table[0] == ["kind", "id", "key", "owner", "mode", "size", "nattch", "nsems", "qnum",
                        "cbytes"]
    assert sorted(table[1:]) == sorted([
        ["semaphore", str(ids["set"]), "0xfffffffe", "root", "0o640", "-", "-", "3", "-", "-"],
        ["segment", str(ids["shm"]), "0x00001234", "root", "0o600", "5000", "1", "-", "-", "-"],
        ["segment", str(ids["foreign"]), "0x00007f00", "54321", "0o600", "64", "0", "-", "-",
         "-"],
        ["queue", str(ids["mq"]), "0x00000000", "root", "0o644", "-", "-", "-", "2", "8"],
    ])
    # Listing attached nothing: the segment's attach count, last attaching process and times
    # are what the driver left.
    assert seen["after"] == seen["before"]


@pytest.mark.parametrize("how", HOW)
def test_limits_are_read_live_and_complete(how):
    seen = in_own_namespace("limits", how)
    expected = dict(zip(varnel.IpcLimits.__match_args__, seen["limits"]))
    assert (expected["max_queues"], expected["max_segments"],
            expected["max_semaphores_per_set"]) == (89, 567, 101)
    assert json.loads(seen["json"]["out"]) == expected
    assert rows(seen["text"]["out"]) == [[name, str(value)] for name, value in expected.items()]
    assert seen["json"]["err"] == seen["text"]["err"] == ""


def ids_of(listed: dict[str, list[list[Any]]]) -> dict[str, list[int]]:
    return {kind: [values[1] for values in records] for kind, records in listed.items()}


@pytest.mark.parametrize("how, remove_json", [("module", False), ("script", True)])
def test_leftovers_lists_by_the_rules_and_removes_exactly_that(how, remove_json):
    seen = in_own_namespace("leftovers", how, **({"REMOVE_JSON": "1"} if remove_json else {}))
    ids = seen["ids"]

    def flagged(result: dict[str, Any]) -> dict[tuple[str, int], dict[str, Any]]:
        assert (result["rc"], result["err"]) == (0, "")
        return {(r["kind"], r["id"]): r for r in json.loads(result["out"])}

    # A day's idle time: only the segment whose creator is gone and that nothing has attached.
    day = flagged(seen["day"])
    assert list(day) == [("segment", ids["abandoned"])]
    record = day["segment", ids["abandoned"]]
    assert set(record) == {"kind", "id", "key", "uid", "why"}
    assert record["uid"] == 0 and "gone" in record["why"]

    expected = {("segment", ids["abandoned"]), ("semaphore", ids["set"]), ("queue", ids["mq"])}
    idle0 = flagged(seen["idle0"])
    assert set(idle0) == expected
    assert idle0["queue", ids["mq"]]["key"] == -7
    text = rows(seen["text"]["out"])
    assert text[0] == ["kind", "id", "key", "owner", "holds", "why"]
    assert {(r[0], int(r[1])) for r in text[1:] if r[0] in ("segment", "semaphore", "queue")} \
        == expected
    assert ["queue", str(ids["mq"]), "0xfffffff9", "root", "0", "messages", "unused", "for"] \
        in [r[:8] for r in text]
    assert "run with --remove" in seen["text"]["out"]
    assert seen["unchanged"] == seen["before"]  # listing changes nothing

    assert (seen["remove"]["rc"], seen["remove"]["err"]) == (0, "")
    if remove_json:
        results = {(r["kind"], r["id"]): r for r in json.loads(seen["remove"]["out"])}
        assert set(results) == expected
        assert all(r["removed"] is True and "error" not in r for r in results.values())
    else:
        removed = {(r[1], int(r[2])) for r in rows(seen["remove"]["out"]) if r[0] == "removed"}
        assert removed == expected
    assert ids_of(seen["after"]) == {"semaphore": [], "queue": [],
                                     "segment": sorted([ids["attached"], ids["live"]])}
    assert flagged(seen["again"]) == {}


def test_leftovers_reports_what_it_could_not_remove():
    if shutil.which("setpriv") is None:
        pytest.skip("needs setpriv from util-linux")
    seen = in_own_namespace("refused", "module")
    ids = seen["ids"]
    result = seen["remove"]
    assert result["rc"] == 1
    assert f"could not remove queue {ids['mq']}" in result["err"]
    records = {(r["kind"], r["id"]): r for r in json.loads(result["out"])}
    assert records["semaphore", ids["set"]]["removed"] is True
    refused = records["queue", ids["mq"]]
    assert refused["removed"] is False and refused["uid"] == 65534
    assert refused["error"] == "Permission denied"
    assert ids_of(seen["after"]) == {"semaphore": [], "segment": [], "queue": [ids["mq"]]}
