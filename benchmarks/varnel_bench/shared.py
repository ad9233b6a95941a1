"""The kernel objects that the rows of several groups share, and the varnel objects over them
(bench.ids and bench.v). A rows module that needs objects of its own makes them itself, with
bench.res and bench.objects()."""

from __future__ import annotations

import argparse
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .harness import Bench

MAX_MESSAGE_SIZE = 8192


def make(bench: "Bench") -> None:
    res = bench.res
    ids = argparse.Namespace()
    ids.sem_key, ids.sem_id = res.semaphore(1)
    ids.set_key, ids.set_id = res.semaphore(1, count=2)
    ids.rt_a_key, ids.rt_a = res.semaphore(0)
    ids.rt_b_key, ids.rt_b = res.semaphore(0)
    ids.mq_key, ids.mq_id = res.queue()
    ids.rtq_key, ids.rtq_id = res.queue()
    ids.shm_key, ids.shm_id = res.segment(bench.copy_bytes)
    bench.ids = ids

    def make_sem(m, ns: argparse.Namespace) -> None:
        ns.sem = m.Semaphore(ids.sem_key)
        ns.nowait = m.Semaphore(ids.sem_key)
        ns.nowait.block = False
        ns.undo = m.Semaphore(ids.sem_key)
        ns.undo.undo = True
        ns.rt_a = m.Semaphore(ids.rt_a_key)
        ns.rt_b = m.Semaphore(ids.rt_b_key)

    def make_mq(m, ns: argparse.Namespace) -> None:
        ns.mq = m.MessageQueue(ids.mq_key, max_message_size=MAX_MESSAGE_SIZE)
        ns.rtq = m.MessageQueue(ids.rtq_key, max_message_size=MAX_MESSAGE_SIZE)

    def make_shm(m, ns: argparse.Namespace) -> None:
        ns.shm = m.SharedMemory(ids.shm_key)
        if not ns.shm.attached:
            ns.shm.attach()

    def make_set(m, ns: argparse.Namespace) -> None:
        ns.sems = m.SemaphoreSet(ids.set_key)

    def make_lists(m, ns: argparse.Namespace) -> None:
        ns.lists = (m.list_semaphores, m.list_shared_memory, m.list_message_queues)

    bench.v = bench.objects([(("sem", "nowait", "undo", "rt_a", "rt_b"), make_sem),
                             (("mq", "rtq"), make_mq), (("shm",), make_shm),
                             (("lists",), make_lists), (("sems",), make_set)])
