"""One lifecycle for every kind: an object is usable only once its constructor has succeeded, a
failed constructor leaves it as it was, a constructor run again changes the object in one step,
and unpickling never reuses a live object. The calls that used to crash run in a child."""

import os
import pickle
import signal
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import varnel
from conftest import in_private_ipc, remove_by_key, run_in_child

IPC_CREX = varnel.IPC_CREX
NOT_INITIALISED = "is not initialised: its constructor has not succeeded"


def sysctl(name, value):
    with open("/proc/sys/kernel/" + name, "w") as f:
        f.write(value)


# --------------------------------------------------------------------------------------------
# An object whose constructor never ran

# Every call of each kind that reaches the kernel. In a fresh namespace the first object of each
# kind has id 0, the id an object without a constructor used to act on.
CALLS = {
    varnel.Semaphore: [
        lambda o: o.acquire(timeout=0), lambda o: o.release(), lambda o: o.Z(timeout=0),
        lambda o: o.__enter__(), lambda o: o.value, lambda o: setattr(o, "value", 1),
        lambda o: o.mode, lambda o: setattr(o, "uid", 0), lambda o: o.last_pid,
        lambda o: o.remove(), lambda o: pickle.dumps(o),
    ],
    varnel.SemaphoreSet: [
        lambda o: o.operate([(0, 1)]), lambda o: o.values, lambda o: setattr(o, "values", ()),
        lambda o: len(o), lambda o: o[0], lambda o: o.mode, lambda o: o.remove(),
        lambda o: pickle.dumps(o),
    ],
    varnel.SharedMemory: [
        lambda o: o.attach(), lambda o: o.size, lambda o: o.mode,
        lambda o: setattr(o, "mode", 0o600), lambda o: o.remove(), lambda o: pickle.dumps(o),
    ],
    varnel.MessageQueue: [
        lambda o: o.send(b"x", block=False), lambda o: o.receive(block=False),
        lambda o: o.current_messages, lambda o: setattr(o, "max_size", 1),
        lambda o: setattr(o, "uid", 0), lambda o: o.remove(), lambda o: pickle.dumps(o),
    ],
}


class ForgetfulSemaphore(varnel.Semaphore):
    def __init__(self, *args):  # never calls the base constructor
        pass


def test_calls_before_the_constructor_touch_nothing():
    def body():
        sem = varnel.Semaphore(None, IPC_CREX, initial_value=5)
        sems = varnel.SemaphoreSet(None, IPC_CREX, count=2, initial_values=[3, 4])
        shm = varnel.SharedMemory(None, IPC_CREX, size=4096)
        mq = varnel.MessageQueue(None, IPC_CREX)
        mq.send(b"theirs")
        firsts = {"sem": sem.id, "shm": shm.id, "mq": mq.id}
        errors = []
        objects = [cls.__new__(cls) for cls in CALLS] + [ForgetfulSemaphore(sem.key)]
        for obj in objects:
            calls = CALLS[varnel.Semaphore if isinstance(obj, ForgetfulSemaphore) else type(obj)]
            for i, call in enumerate(calls):
                try:
                    call(obj)
                    errors.append((type(obj).__name__, i, "no error"))
                except varnel.ExistentialError as e:
                    if NOT_INITIALISED not in str(e):
                        errors.append((type(obj).__name__, i, str(e)))
        state = (sem.value, sems.values, shm.read(6), mq.current_messages, shm.mode, sem.mode)
        return firsts, errors, state

    firsts, errors, state = in_private_ipc(body, timeout=120)
    assert firsts == {"sem": 0, "shm": 0, "mq": 0}
    assert errors == []
    assert state == (5, (3, 4), b" " * 6, 1, 0o600, 0o600)


def test_repr_and_plain_attributes_work_before_the_constructor():
    for cls in CALLS:
        obj = cls.__new__(cls)
        assert obj.id == -1
        assert repr(obj).startswith(f"varnel.{cls.__name__}(")
        assert str(obj).endswith("id=-1")


# --------------------------------------------------------------------------------------------
# A failed constructor leaves the object as it was


def test_failed_count_check_keeps_the_set(make_set):
    # The big set's GETALL used to write its values into an array sized for the small set.
    small = make_set(count=5, initial_values=[1, 2, 3, 4, 5])
    big = make_set(count=4000)

    def body():
        with pytest.raises(ValueError, match="^The set has 4000 semaphores, not 5$"):
            small.__init__(big.key, count=5)
        return (small.id, small.count, small.values)

    assert run_in_child(body) == (small.id, 5, (1, 2, 3, 4, 5))


def test_values_whose_iterator_reinitialises_the_set(make_set):
    # The sequence's __iter__ points the object at a bigger set before the SETALL.
    small = make_set(count=2)
    big = make_set(count=4000)

    class Sneaky:
        def __iter__(self):
            small.__init__(big.key)
            return iter([7, 7])

    def body():
        with pytest.raises(ValueError, match="must hold 4000 values"):
            small.values = Sneaky()
        return small.id, small.count, set(big.values)

    assert run_in_child(body) == (big.id, 4000, {0})


@pytest.mark.parametrize(
    "cls, make, retry",
    [
        (varnel.Semaphore, "make_sem", lambda o, k: o.__init__(k)),
        (varnel.SemaphoreSet, "make_set", lambda o, k: o.__init__(k, count=3)),
        (varnel.SharedMemory, "make_shm", lambda o, k: o.__init__(k)),
        (varnel.MessageQueue, "make_mq", lambda o, k: o.__init__(k, max_message_size=9)),
    ],
)
def test_failed_reinit_changes_nothing(request, free_key, cls, make, retry):
    obj = request.getfixturevalue(make)()
    before = (obj.key, obj.id, repr(obj))
    with pytest.raises(varnel.ExistentialError):
        retry(obj, free_key())
    assert (obj.key, obj.id, repr(obj)) == before
    assert obj.mode == 0o600  # still names its own object


def test_out_of_range_initial_value_creates_nothing(free_key):
    key = free_key()
    try:
        with pytest.raises(ValueError):
            varnel.Semaphore(key, varnel.IPC_CREAT, initial_value=40000)
        with pytest.raises(varnel.ExistentialError):
            varnel.Semaphore(key)
    finally:
        remove_by_key(key)


# --------------------------------------------------------------------------------------------
# Unpickling never reuses a live object


def cached(cls):
    class Cached(cls):
        instance = None

        def __new__(klass, *args, **kwargs):
            if klass.instance is None:
                klass.instance = super().__new__(klass)
            return klass.instance

    Cached.__qualname__ = Cached.__name__ = "Cached" + cls.__name__
    return Cached


@pytest.mark.parametrize(
    "cls, kwargs",
    [
        (varnel.Semaphore, {}),
        (varnel.SemaphoreSet, {"count": 2}),
        (varnel.SharedMemory, {"size": 4096}),
        (varnel.MessageQueue, {}),
    ],
)
def test_rebuild_refuses_an_initialised_object(cleanup, cls, kwargs):
    # A pickle of the big object loaded into the live small one used to pair the big segment's
    # size with the small mapping.
    big_kwargs = dict(kwargs, size=64 << 20) if cls is varnel.SharedMemory else kwargs
    Cached = cached(cls)
    globals()[Cached.__name__] = Cached  # pickle finds the class by name
    try:
        obj = Cached(None, IPC_CREX, **big_kwargs)
        getattr(cleanup, {varnel.Semaphore: "sem", varnel.SemaphoreSet: "set",
                          varnel.SharedMemory: "shm", varnel.MessageQueue: "mq"}[cls])(obj)
        big_id = obj.id
        data = pickle.dumps(obj)
        if cls is varnel.SharedMemory:
            obj.detach()
        varnel_obj = cls(None, IPC_CREX, **kwargs)
        cleanup.add({varnel.SharedMemory: varnel.remove_shared_memory,
                     varnel.MessageQueue: varnel.remove_message_queue}.get(
                         cls, varnel.remove_semaphore), varnel_obj.id)
        obj.__init__(varnel_obj.key)

        def body():
            with pytest.raises(TypeError, match="already initialised"):
                pickle.loads(data)
            if cls is varnel.SharedMemory:
                assert len(obj.read()) == 4096
                obj.detach()
            return obj.id

        assert run_in_child(body) == varnel_obj.id != big_id
        if cls is varnel.SharedMemory:
            obj.detach()
            varnel_obj.detach()
    finally:
        del globals()[Cached.__name__]


# --------------------------------------------------------------------------------------------
# Constructors


def test_creator_always_marks_the_set_initialised(make_set):
    # Openers that bring initial values wait for the mark; without it they gave up after 10 s.
    s = make_set(count=2)
    opened = varnel.SemaphoreSet(s.key, varnel.IPC_CREAT, count=2, initial_values=[1, 1])
    assert (opened.id, opened.created, opened.values) == (s.id, False, (0, 0))


RANDOM_KEY_SCRIPT = textwrap.dedent(
    """
    import signal, varnel

    # Every key a random draw can give is taken (1 to 32766), by objects of each kind.
    with open("/proc/sys/kernel/msgmni", "w") as f:
        f.write("32768")
    with open("/proc/sys/kernel/sem", "w") as f:
        f.write("1 32768 32 32768")
    make = {"msg": lambda k, f: varnel.MessageQueue(k, f),
            "sem": lambda k, f: varnel.Semaphore(k, f)}
    report = {}
    for kind, new in make.items():
        for key in range(1, 32767):
            new(key, varnel.IPC_CREX)
        try:
            new(None, varnel.IPC_CREX)
            report[kind] = "made"
        except varnel.ExistentialError as e:
            report[kind] = str(e)
    # Ctrl-C reaches a constructor that is still drawing.
    def interrupt(signum, frame):
        signal.setitimer(signal.ITIMER_REAL, 0)
        raise KeyboardInterrupt
    signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        varnel.MessageQueue(None, varnel.IPC_CREX)
        report["interrupted"] = "made"
    except KeyboardInterrupt:
        report["interrupted"] = "KeyboardInterrupt"
    except varnel.ExistentialError:
        report["interrupted"] = "draws ran out first"
    print(report)
    """
)


def test_random_key_draws_end_when_every_key_is_taken():
    if os.geteuid() != 0:
        pytest.skip("needs root for a private IPC namespace")
    probe = subprocess.run(["unshare", "--ipc", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no private IPC namespace here")
    proc = subprocess.run(["unshare", "--ipc", sys.executable, "-c", RANDOM_KEY_SCRIPT],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    report = eval(proc.stdout)
    assert report["msg"] == "A queue with the specified key already exists"
    assert report["sem"] == "A semaphore with the specified key already exists"
    assert report["interrupted"] == "KeyboardInterrupt"


# --------------------------------------------------------------------------------------------
# Free-threaded: a constructor run again while other threads use the object

REINIT_SCRIPT = textwrap.dedent(
    """
    import sys, threading, varnel

    small_key, big_key = int(sys.argv[1]), int(sys.argv[2])
    small = varnel.SharedMemory(small_key, varnel.IPC_CREX, size=4096)
    big = varnel.SharedMemory(big_key, varnel.IPC_CREX, size=64 << 20)
    try:
        shm = varnel.SharedMemory(small_key)
        stop = threading.Event()
        failures = []

        def use(step):
            try:
                while not stop.is_set():
                    step()
            except BaseException as e:
                failures.append(repr(e))

        def view():
            with memoryview(shm) as m:
                m[len(m) - 1]

        steps = [shm.read, lambda: shm.write(b"abc", 4093), view, shm.read]
        threads = [threading.Thread(target=use, args=(s,)) for s in steps]
        for t in threads:
            t.start()
        for i in range(400):
            shm.__init__(big_key if i % 2 == 0 else small_key)
        stop.set()
        for t in threads:
            t.join()
        print("failures", failures)
    finally:
        small.remove()
        big.remove()
    """
)


def test_reinit_while_threads_read_and_write(free_key):
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        pytest.skip("needs a free-threaded interpreter")
    small_key, big_key = free_key(), free_key()
    env = dict(os.environ, PYTHON_GIL="0")
    try:
        proc = subprocess.run([sys.executable, "-c", REINIT_SCRIPT, str(small_key), str(big_key)],
                              capture_output=True, text=True, timeout=300, env=env)
    finally:
        remove_by_key(small_key)
        remove_by_key(big_key)
    assert proc.returncode == 0, f"status {proc.returncode}: {proc.stderr[-2000:]}"
    assert proc.stdout.strip() == "failures []"
