"""Every attribute setter of every kind checks in one order: the argument first, then the object.
A bad value is reported as such on a live object, on a removed one and on one whose constructor
never ran; a good value reaches the kernel only for a live object."""

import pytest

import varnel

# kind -> (factory fixture, settable attributes that reach the kernel)
KINDS = {
    "Semaphore": ("make_sem", ["uid", "gid", "mode", "value"]),
    "SemaphoreSet": ("make_set", ["uid", "gid", "mode"]),
    "SharedMemory": ("make_shm", ["uid", "gid", "mode"]),
    "MessageQueue": ("make_mq", ["uid", "gid", "mode", "max_size"]),
}

ROWS = [(kind, attr) for kind, (_, attrs) in KINDS.items() for attr in attrs]

BAD_VALUES = [("not an int", TypeError), (2**64, OverflowError)]


def removed(obj):
    if isinstance(obj, varnel.SharedMemory):
        obj.detach()  # an attached segment outlives its removal
    obj.remove()
    return obj


def never_initialised(obj):
    cls = type(obj)
    return cls.__new__(cls)


STATES = {"live": lambda obj: obj, "removed": removed, "never initialised": never_initialised}


@pytest.mark.parametrize("state", list(STATES))
@pytest.mark.parametrize("kind, attr", ROWS)
def test_argument_is_checked_before_the_object(request, kind, attr, state):
    obj = request.getfixturevalue(KINDS[kind][0])()
    good = 1 if attr == "value" else getattr(obj, attr)
    target = STATES[state](obj)
    for bad, error in BAD_VALUES:
        with pytest.raises(error):
            setattr(target, attr, bad)
    if state == "live":
        setattr(target, attr, good)
        assert getattr(target, attr) == good
    else:
        with pytest.raises(varnel.ExistentialError):
            setattr(target, attr, good)
