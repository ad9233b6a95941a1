"""What people write without a module: semop through ctypes."""

from __future__ import annotations

import ctypes
from typing import Callable

from ..timing import timed


class sembuf(ctypes.Structure):
    _fields_ = [("sem_num", ctypes.c_ushort), ("sem_op", ctypes.c_short),
                ("sem_flg", ctypes.c_short)]


def semop_pair(sem_id: int) -> Callable[[int], float]:
    """An acquire/release pair: argtypes declared, the structs built once, and (in its favour)
    no check of the result."""
    semop = ctypes.CDLL(None, use_errno=True).semop
    semop.argtypes = (ctypes.c_int, ctypes.POINTER(sembuf), ctypes.c_size_t)
    semop.restype = ctypes.c_int
    down, up = ctypes.byref(sembuf(0, -1, 0)), ctypes.byref(sembuf(0, 1, 0))
    return timed("semop(i, down, 1); semop(i, up, 1)", semop=semop, i=sem_id, down=down, up=up)
