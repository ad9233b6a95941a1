// Awaitable waits. The loop's thread tries each call without waiting; a call that must wait is
// handed to a small pool of C threads (no Python thread state, at most max_threads per process),
// which wait in the kernel with a probe that takes nothing: a semop of the operations followed by
// their inverses, or a msgrcv of size 0, which fails with E2BIG while leaving the message queued.
// When the probe returns, the waiter wakes the loop through the eventfd of a hub, and the loop's
// thread tries the real call again. A send has no probe: its waiter performs the msgsnd itself.
//
// A cancelled await did not happen: the canceller sends the private signal to the waiter, again
// with a short backoff until the waiter has left the kernel, and returns only then. If the kernel
// did the work before the signal landed (a message sent, a zero-length message taken by a probe),
// the canceller is told so and the await completes normally.
#include "async_wait.hpp"

#include "glibc_symbols.hpp"
#include "interrupt.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/msg.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace {

constexpr int max_threads = 32;
// An idle waiter ends after this long without work.
constexpr long idle_ns = 1'000'000'000L;
// While more waits are pending than the pool has threads, each waiter gives up its place after
// this long and queues its probe again, so that every pending wait gets its turn in the kernel.
constexpr long slice_ns = 20'000'000L;
// A waiter without work looks for some for this long before it sleeps: a loop that waits again
// soon after a wake (a round trip) then finds its waiter awake.
constexpr long spin_ns = 100'000L;
// How long a waiter looks without waiting before its probe waits in the kernel.
constexpr long look_ns = 50'000L;

enum class ProbeKind : unsigned char { Semaphore, Receive, Send };

struct HubCore;
struct Probe;

// One await's wait in the pool: made by the loop's thread, completed by a waiter.
struct Job {
    std::atomic<long> refs;
    ProbeKind kind;
    HubCore* hub;          // notified on completion; one reference
    std::uint64_t token;   // what the hub reports
    Probe* probe;          // while the job waits
    Job* next_subscriber;  // in probe->subscribers
    Job* next_done;        // in hub->done, which holds a reference
    // The outcome, under the pool's mutex.
    bool done;
    bool took;        // a receive probe took a zero-length message for this job
    long taken_type;  // its type
    int rc;
    int err;
};

// What one waiter waits with in the kernel; several jobs with the same probe share it.
struct Probe {
    ProbeKind kind;
    unsigned generation;  // the pool's, so that a child process knows its parent's probes
    int id;
    sembuf* ops;  // nops operations, then the same with IPC_NOWAIT: a waiter allocates nothing
    std::size_t nops;
    long type;
    int flags;
    unsigned char* record;  // a send's type word and text
    std::size_t length;
    Job* subscribers;
    Probe* prev;  // in the queue or the running list
    Probe* next;
    bool running;
    bool cancel;  // its last job is being cancelled: no requeue
    bool sliced;  // waits for one slice only
    pthread_t thread;
};

struct HubCore {
    std::atomic<long> refs;
    int fd;
    bool closed;  // under the pool's mutex
    Job* done_head;
    Job* done_tail;
};

struct List {
    Probe* head = nullptr;
    Probe* tail = nullptr;

    void push(Probe* p) {
        p->prev = tail;
        p->next = nullptr;
        if (tail != nullptr)
            tail->next = p;
        else
            head = p;
        tail = p;
    }
    void unlink(Probe* p) {
        if (p->prev != nullptr)
            p->prev->next = p->next;
        else
            head = p->next;
        if (p->next != nullptr)
            p->next->prev = p->prev;
        else
            tail = p->prev;
        p->prev = p->next = nullptr;
    }
    Probe* pop() {
        Probe* p = head;
        if (p != nullptr) unlink(p);
        return p;
    }
};

struct Pool {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t work;     // idle waiters; CLOCK_MONOTONIC
    pthread_cond_t left;     // cancellers waiting for a waiter to leave the kernel; CLOCK_MONOTONIC
    pthread_cond_t started;  // a fork waiting for new waiters to take the mutex
    List queue;
    List running;
    int threads = 0;
    int starting = 0;  // created, and not yet holding the mutex
    // A waiter that has left its loop and is still ending, or has ended: the next one to end, the
    // next thread made, or the next fork joins it. There is never more than one.
    pthread_t ending{};
    bool has_ending = false;
    int idle = 0;      // waiting for work on `work`
    int spinning = 0;  // looking for work without sleeping; each takes one probe
    std::atomic<int> queued{0};  // probes in the queue, for the spinning waiters
    unsigned generation = 0;
};

Pool pool;
pthread_once_t pool_once = PTHREAD_ONCE_INIT;

void init_conditions() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&pool.work, &attr);
    pthread_cond_init(&pool.left, &attr);
    pthread_cond_init(&pool.started, &attr);
    pthread_condattr_destroy(&attr);
}

// Under the pool's mutex: the waiter that was ending has ended.
void join_ending() {
    if (!pool.has_ending) return;
    pool.has_ending = false;
    pthread_join(pool.ending, nullptr);
}

// fork() copies the pool's memory but none of its threads: the child starts with an empty pool.
// The probes of the parent stay where they are, unreachable; a job that waited on one is ended
// by its await's cancellation, which sees that the probe belongs to an earlier generation.
//
// A waiter allocates and frees memory only under the mutex, except while its thread starts and
// ends (the C library's and any preloaded runtime's bookkeeping). Not every allocator makes fork
// safe for a thread inside it (a sanitizer's does not: the child hangs in its first allocation),
// so a fork also waits for the waiters being made to start and for the one ending to end.
void before_fork() {
    pthread_mutex_lock(&pool.mutex);
    while (pool.starting > 0) pthread_cond_wait(&pool.started, &pool.mutex);
    join_ending();
}
void after_fork_parent() { pthread_mutex_unlock(&pool.mutex); }
void after_fork_child() {
    // The forking thread holds the mutex (before_fork); the conditions may still count waiters
    // of the parent's threads, which the child does not have, so they are made anew.
    std::memset(static_cast<void*>(&pool.work), 0, sizeof pool.work);
    std::memset(static_cast<void*>(&pool.left), 0, sizeof pool.left);
    std::memset(static_cast<void*>(&pool.started), 0, sizeof pool.started);
    init_conditions();
    pool.queue = List{};
    pool.running = List{};
    pool.threads = 0;
    pool.starting = 0;
    pool.has_ending = false;
    pool.idle = 0;
    pool.spinning = 0;
    pool.queued.store(0, std::memory_order_relaxed);
    ++pool.generation;
    pthread_mutex_unlock(&pool.mutex);
}

void init_pool() {
    init_conditions();
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
}

// The queue, with its length for the spinning waiters; under the pool's mutex.
void enqueue(Probe* p) {
    pool.queue.push(p);
    pool.queued.fetch_add(1, std::memory_order_release);
}
Probe* dequeue() {
    Probe* p = pool.queue.pop();
    if (p != nullptr) pool.queued.fetch_sub(1, std::memory_order_relaxed);
    return p;
}
void unqueue(Probe* p) {
    pool.queue.unlink(p);
    pool.queued.fetch_sub(1, std::memory_order_relaxed);
}

// A hint to the processor inside a spin loop.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

long elapsed_ns(const timespec& since) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1'000'000'000L + (now.tv_nsec - since.tv_nsec);
}

void lock_pool() {
    pthread_once(&pool_once, init_pool);
    pthread_mutex_lock(&pool.mutex);
}
void unlock_pool() { pthread_mutex_unlock(&pool.mutex); }

timespec deadline_in(long ns) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_nsec += ns % 1'000'000'000L;
    t.tv_sec += ns / 1'000'000'000L + t.tv_nsec / 1'000'000'000L;
    t.tv_nsec %= 1'000'000'000L;
    return t;
}

void hub_unref(HubCore* hub) {
    if (hub->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        close(hub->fd);
        std::free(hub);
    }
}

void job_unref(Job* job) {
    if (job->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        if (job->hub != nullptr) hub_unref(job->hub);
        std::free(job);
    }
}

void free_probe(Probe* p) {
    std::free(p->ops);
    std::free(p->record);
    std::free(p);
}

// The hubs to wake once the pool's mutex is released: a loop's thread that woke while the waiter
// still held it would only wait for it (on one CPU, with two more switches).
struct Wakes {
    static constexpr int capacity = 8;
    HubCore* hubs[capacity];
    int count = 0;

    // Under the pool's mutex; false when there is no room (the caller wakes the hub itself).
    bool add(HubCore* hub) {
        for (int i = 0; i < count; ++i)
            if (hubs[i] == hub) return true;
        if (count == capacity) return false;
        hub->refs.fetch_add(1, std::memory_order_relaxed);
        hubs[count++] = hub;
        return true;
    }
    // After the mutex is released.
    void send();
};

void wake_hub(HubCore* hub) {
    const std::uint64_t one = 1;
    // The counter cannot overflow in practice; a full one is readable anyway.
    [[maybe_unused]] ssize_t written = write(hub->fd, &one, sizeof one);
}

void Wakes::send() {
    for (int i = 0; i < count; ++i) {
        wake_hub(hubs[i]);
        hub_unref(hubs[i]);
    }
    count = 0;
}

// Under the pool's mutex: the job is done; its hub hears of it, at once or through wakes.
void complete_job(Job* job, int rc, int err, Wakes* wakes) {
    job->done = true;
    job->rc = rc;
    job->err = err;
    job->probe = nullptr;
    HubCore* hub = job->hub;
    if (hub != nullptr && !hub->closed) {
        job->refs.fetch_add(1, std::memory_order_relaxed);
        job->next_done = nullptr;
        if (hub->done_tail != nullptr)
            hub->done_tail->next_done = job;
        else
            hub->done_head = job;
        hub->done_tail = job;
        if (wakes == nullptr || !wakes->add(hub)) wake_hub(hub);
    }
}

// Under the pool's mutex: every job of the probe is done with the kernel's answer.
void complete_probe(Probe* p, int rc, int err, long taken_type, Wakes* wakes) {
    bool taken = p->kind == ProbeKind::Receive && rc >= 0;
    Job* job = p->subscribers;
    p->subscribers = nullptr;
    while (job != nullptr) {
        Job* next = job->next_subscriber;
        // A zero-length message that the probe took belongs to exactly one of them.
        if (taken) {
            job->took = true;
            job->taken_type = taken_type;
            taken = false;
        }
        complete_job(job, rc, err, wakes);
        job_unref(job);  // the probe's reference
        job = next;
    }
    pthread_cond_broadcast(&pool.left);
}

// The kernel call of one probe: blocks until the real call could proceed (or, for a send,
// until it did). With IPC_NOWAIT in `extra` it only looks.
int run_probe(Probe* p, int extra, int* err, long* taken_type) {
    int rc = 0;
    switch (p->kind) {
        case ProbeKind::Semaphore: {
            rc = semop(p->id, extra == 0 ? p->ops : p->ops + p->nops, p->nops);
            break;
        }
        case ProbeKind::Receive: {
            long word = 0;  // the type word; no text fits a size of 0
            const ssize_t n = msgrcv(p->id, &word, 0, p->type, p->flags | extra);
            rc = n < 0 ? -1 : 0;
            *taken_type = word;
            break;
        }
        case ProbeKind::Send:
            rc = msgsnd(p->id, p->record, p->length, extra);
            break;
    }
    *err = rc == -1 ? errno : 0;
    return rc;
}

bool cancel_requested(Probe* p) {
    return std::atomic_ref<bool>(p->cancel).load(std::memory_order_acquire);
}

// Before it waits in the kernel, a waiter looks without waiting for a short while: an answer
// that comes soon (a round trip to another process) then wakes one thread, not two. 1 when the
// probe must wait, otherwise its result.
int look_first(Probe* p, int* err, long* taken_type) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const int would_wait = p->kind == ProbeKind::Receive ? ENOMSG : EAGAIN;
    do {
        const int rc = run_probe(p, IPC_NOWAIT, err, taken_type);
        if (rc != -1 || *err != would_wait) return rc;
        if (cancel_requested(p)) {
            *err = EINTR;
            return -1;
        }
        for (int i = 0; i < 64; ++i) cpu_relax();
    } while (elapsed_ns(start) < look_ns);
    return 1;
}

struct SliceTimer {
    KernelTimer id{};
    bool made = false;

    void make(int sig) {
        sigevent ev{};
        ev.sigev_notify = SIGEV_THREAD_ID;
        ev.sigev_signo = sig;
        ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
        made = kernel_timer_create(CLOCK_MONOTONIC, &ev, &id) == 0;
    }
    // Fires after a slice and then every millisecond, so that a signal that lands just before the
    // system call is followed by one that ends it.
    void arm() {
        itimerspec timing{};
        timing.it_value.tv_nsec = slice_ns;
        timing.it_interval.tv_nsec = 1'000'000L;
        kernel_timer_settime(id, 0, &timing);
    }
    void disarm() {
        itimerspec timing{};
        kernel_timer_settime(id, 0, &timing);
    }
    ~SliceTimer() {
        if (made) kernel_timer_delete(id);
    }
};

bool ensure_waiter(bool* signal_later = nullptr);

void* waiter_main(void*) {
    const int sig = interrupt_signal();
    // The waiter takes no signal but the private one: the program's signals go to its own
    // threads, and only the canceller or the slice timer interrupts a wait.
    sigset_t mask;
    sigfillset(&mask);
    if (sig != 0) sigdelset(&mask, sig);
    // The C library's own signals, below SIGRTMIN, stay as they are (its set-id broadcast and
    // thread cancellation need them).
    for (int reserved = __SIGRTMIN; reserved < SIGRTMIN; ++reserved) sigdelset(&mask, reserved);
    thread_signal_mask(SIG_SETMASK, &mask, nullptr);
    SliceTimer timer;
    // Made when the waiter first needs a slice: most never do.
    // Looking without waiting pays only where the waiter runs beside the loop's thread: on a
    // single CPU (the program pinned itself, or the machine has one) it would only keep the loop's
    // thread, and the answer it waits for, from running.
    cpu_set_t cpus;
    const bool alone = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) <= 1;

    lock_pool();
    --pool.starting;
    pthread_cond_broadcast(&pool.started);
    const unsigned generation = pool.generation;
    bool spun = alone;  // has looked for work without sleeping since its last probe
    for (;;) {
        Probe* p = dequeue();
        if (p == nullptr && !spun) {
            ++pool.spinning;
            unlock_pool();
            timespec start;
            clock_gettime(CLOCK_MONOTONIC, &start);
            while (pool.queued.load(std::memory_order_acquire) == 0 && elapsed_ns(start) < spin_ns)
                cpu_relax();
            lock_pool();
            --pool.spinning;
            spun = true;
            continue;
        }
        spun = alone;
        if (p != nullptr && pool.queue.head != nullptr) {
            // More work: another waiter takes it. (A wake-up sent to an idle waiter that another
            // one sent too, before that waiter ran, would otherwise leave a probe waiting.)
            ensure_waiter();
        }
        if (p == nullptr) {
            ++pool.idle;
            const timespec until = deadline_in(idle_ns);
            const int rc = pthread_cond_timedwait(&pool.work, &pool.mutex, &until);
            --pool.idle;
            if (rc == ETIMEDOUT && pool.queue.head == nullptr) break;
            spun = true;
            continue;
        }
        p->running = true;
        p->thread = pthread_self();
        p->sliced = pool.queue.head != nullptr && sig != 0;
        pool.running.push(p);
        const bool sliced = p->sliced;
        unlock_pool();

        int err;
        long taken_type = 0;
        int rc = alone ? 1 : look_first(p, &err, &taken_type);
        if (rc == 1) {
            if (sliced && !timer.made) timer.make(sig);
            const bool armed = sliced && timer.made;
            if (armed) timer.arm();
            rc = run_probe(p, 0, &err, &taken_type);
            if (armed) timer.disarm();
        }

        lock_pool();
        pool.running.unlink(p);
        p->running = false;
        if (rc == -1 && err == EINTR && !p->cancel) {
            // The slice ended, or a late signal of an earlier cancellation: nothing was taken or
            // sent, and the probe waits again behind the others.
            enqueue(p);
            continue;
        }
        Wakes wakes;
        complete_probe(p, rc, err, taken_type, &wakes);
        free_probe(p);
        if (wakes.count != 0) {
            unlock_pool();
            wakes.send();
            lock_pool();
        }
    }
    if (generation == pool.generation) --pool.threads;
    join_ending();
    pool.ending = pthread_self();
    pool.has_ending = true;
    unlock_pool();
    return nullptr;
}

// Under the pool's mutex: a thread for the queue when no idle one can take it. False when the
// pool has no thread at all and cannot start one. With signal_later, an idle waiter is to be
// woken by the caller once it has released the mutex, which the waiter needs first.
bool ensure_waiter(bool* signal_later) {
    if (pool.spinning >= pool.queued.load(std::memory_order_relaxed)) return true;
    if (pool.idle > 0) {
        if (signal_later != nullptr)
            *signal_later = true;
        else
            pthread_cond_signal(&pool.work);
        return true;
    }
    if (pool.threads >= max_threads) {
        // Every waiter is busy: one that waits without a slice is interrupted, and waits again
        // with slices from then on, so that the queue moves.
        const int sig = interrupt_signal();
        for (Probe* r = pool.running.head; r != nullptr && sig != 0; r = r->next) {
            if (!r->sliced && !r->cancel) {
                r->sliced = true;
                pthread_kill(r->thread, sig);
                break;
            }
        }
        return true;
    }
    join_ending();
    pthread_t thread;
    const int rc = pthread_create(&thread, nullptr, waiter_main, nullptr);
    if (rc != 0) return pool.threads > 0;
    ++pool.threads;
    ++pool.starting;
    return true;
}

bool same_probe(const Probe* a, const Probe* b) {
    if (a->kind != b->kind || a->kind == ProbeKind::Send || a->id != b->id || a->cancel ||
        a->generation != b->generation)
        return false;
    if (a->kind == ProbeKind::Receive) return a->type == b->type && a->flags == b->flags;
    return a->nops == b->nops && std::memcmp(a->ops, b->ops, a->nops * sizeof(sembuf)) == 0;
}

// Queues the job behind the probe (taking ownership of it), or behind an equal probe that is
// already queued or waiting. False when no waiter could be started (errno set).
bool submit(Job* job, Probe* probe) {
    lock_pool();
    probe->generation = pool.generation;
    Probe* target = nullptr;
    for (List* list : {&pool.running, &pool.queue}) {
        for (Probe* p = list->head; p != nullptr && target == nullptr; p = p->next)
            if (same_probe(p, probe)) target = p;
    }
    const bool shared = target != nullptr;
    if (!shared) target = probe;
    job->refs.fetch_add(1, std::memory_order_relaxed);  // the probe's
    job->probe = target;
    job->next_subscriber = target->subscribers;
    target->subscribers = job;
    if (!shared) enqueue(target);
    bool ok = true;
    bool signal_later = false;
    if (!shared && !ensure_waiter(&signal_later)) {
        unqueue(target);
        target->subscribers = nullptr;
        job->probe = nullptr;
        job->refs.fetch_sub(1, std::memory_order_relaxed);
        ok = false;
    }
    unlock_pool();
    // An idle waiter counted in the pool waits on the condition until it times out, and then
    // looks at the queue before it ends: the signal cannot be lost.
    if (signal_later) pthread_cond_signal(&pool.work);
    if (shared || !ok) free_probe(probe);
    if (!ok) errno = EAGAIN;
    return ok;
}

void detach(Job* job, Probe* p) {
    for (Job** link = &p->subscribers; *link != nullptr; link = &(*link)->next_subscriber) {
        if (*link == job) {
            *link = job->next_subscriber;
            break;
        }
    }
    job->probe = nullptr;
}

// Under the pool's mutex: the job leaves without the kernel having done anything for it.
void end_unstarted(Job* job, Probe* p) {
    detach(job, p);
    job->done = true;
    job->rc = -1;
    job->err = EINTR;
    job_unref(job);  // the probe's reference
}

// Ends the job's wait. Returns only when no waiter is in the kernel for it. True when the kernel
// did the job's work before that (a message sent, a zero-length message taken).
bool cancel(Job* job) {
    lock_pool();
    if (!job->done) {
        Probe* p = job->probe;
        const bool others = p->subscribers != job || job->next_subscriber != nullptr;
        if (p->generation != pool.generation) {
            // A probe of the parent process: no thread of this process waits for it.
            end_unstarted(job, p);
        } else if (others) {
            // Others wait with the same probe, which takes nothing: only this job leaves.
            end_unstarted(job, p);
        } else if (!p->running) {
            unqueue(p);
            end_unstarted(job, p);
            free_probe(p);
        } else {
            std::atomic_ref<bool>(p->cancel).store(true, std::memory_order_release);
            const int sig = interrupt_signal();
            long pause = 20'000L;
            while (!job->done) {
                // A signal that lands before the waiter has entered the kernel is lost: it is sent
                // again until the waiter says it has left.
                if (sig != 0) pthread_kill(p->thread, sig);
                const timespec until = deadline_in(pause);
                pthread_cond_timedwait(&pool.left, &pool.mutex, &until);
                if (pause < 1'000'000L) pause *= 2;
            }
        }
    }
    const bool happened = job->took || (job->kind == ProbeKind::Send && job->rc == 0);
    unlock_pool();
    return happened;
}

// ---------------------------------------------------------------------------------------------
// The hub: one eventfd that the waiters of a loop's awaits write to, and the jobs they completed.

struct WaitHub {
    PyObject_HEAD
    HubCore* core;
};

WaitHub* as_hub(PyObject* self) { return reinterpret_cast<WaitHub*>(self); }

// Under the pool's mutex: the hub's completed jobs, taken out of it.
Job* take_done(HubCore* core) {
    Job* list = core->done_head;
    core->done_head = core->done_tail = nullptr;
    return list;
}

void release_done(Job* list) {
    while (list != nullptr) {
        Job* next = list->next_done;
        job_unref(list);
        list = next;
    }
}

void hub_close(WaitHub* hub) {
    HubCore* core = hub->core;
    if (core == nullptr) return;
    hub->core = nullptr;
    lock_pool();
    core->closed = true;
    Job* list = take_done(core);
    unlock_pool();
    release_done(list);
    hub_unref(core);
}

PyObject* WaitHub_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    if (!PyArg_ParseTuple(args, ":_WaitHub") || (kwds != nullptr && PyDict_GET_SIZE(kwds) != 0)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "_WaitHub() takes no arguments");
        return nullptr;
    }
    Owned self = Owned::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    void* memory = std::malloc(sizeof(HubCore));
    if (memory == nullptr) return PyErr_NoMemory();
    // Plain records with atomic fields, freed with free(): their destructors are trivial.
    auto* core = new (memory) HubCore{};
    core->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (core->fd == -1) {
        std::free(core);
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    core->refs.store(1, std::memory_order_relaxed);
    as_hub(self.get())->core = core;
    return self.release();
}

void WaitHub_dealloc(PyObject* self) {
    hub_close(as_hub(self));
    ipc_dealloc(self);
}

PyObject* WaitHub_fileno(PyObject* self, PyObject*) {
    HubCore* core = as_hub(self)->core;
    if (core == nullptr) {
        PyErr_SetString(PyExc_ValueError, "the hub is closed");
        return nullptr;
    }
    return PyLong_FromLong(core->fd);
}

// The tokens of the jobs completed since the last call, in the order they completed.
PyObject* WaitHub_drain(PyObject* self, PyObject*) {
    HubCore* core = as_hub(self)->core;
    if (core == nullptr) return PyList_New(0);
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = read(core->fd, &count, sizeof count);
    lock_pool();
    Job* list = take_done(core);
    unlock_pool();
    Owned tokens = Owned::steal(PyList_New(0));
    for (Job* job = list; job != nullptr && tokens; job = job->next_done) {
        Owned token = Owned::steal(PyLong_FromUnsignedLongLong(job->token));
        if (!token || PyList_Append(tokens.get(), token.get()) < 0) tokens = Owned();
    }
    release_done(list);
    return tokens.release();
}

PyObject* WaitHub_close(PyObject* self, PyObject*) {
    hub_close(as_hub(self));
    Py_RETURN_NONE;
}

PyMethodDef WaitHub_methods[] = {
    {"fileno", WaitHub_fileno, METH_NOARGS, nullptr},
    {"drain", WaitHub_drain, METH_NOARGS, nullptr},
    {"close", WaitHub_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot WaitHub_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(WaitHub_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(WaitHub_dealloc)},
    {Py_tp_methods, WaitHub_methods},
    {0, nullptr},
};

// ---------------------------------------------------------------------------------------------
// The awaitable call

enum class CallOp : unsigned char {
    Acquire,
    Zero,
    Enter,
    Release,
    Operate,
    Receive,
    ReceiveInto,
    Send,
};
enum class CallState : unsigned char { Fresh, Waiting, Finished };

struct AsyncCall {
    PyObject_HEAD
    PyObject* target;    // the Semaphore, SemaphoreSet or MessageQueue
    PyObject* argument;  // a set's operations
    PyObject* inner;     // the loop glue's coroutine, while the call waits
    Job* job;            // the wait in the pool, if any
    sembuf* ops;         // the probe of a semaphore wait, once the first try would wait
    std::size_t nops;
    double timeout;  // seconds; negative for none
    Py_buffer view;  // a send's message, or the buffer a receive fills
    int id;
    int type;
    int flags;  // a receive's MSG_NOERROR and MSG_EXCEPT
    short delta;
    CallOp op;
    CallState state;
    bool may_wait;
    bool running;  // inside send, throw or close: a coroutine runs in one thread at a time
};

AsyncCall* as_call(PyObject* self) { return reinterpret_cast<AsyncCall*>(self); }

// A timeout argument, with the rules and texts of the blocking calls, as seconds: negative for no
// limit. False with TypeError set.
bool convert_seconds(PyObject* object, double* seconds) {
    WaitTimeout timeout = no_timeout;
    if (object != nullptr && object != Py_None && !convert_wait_timeout(object, &timeout))
        return false;
    *seconds = timeout.is_none ? -1
                               : static_cast<double>(timeout.seconds) +
                                     static_cast<double>(timeout.nanoseconds) * 1e-9;
    return true;
}

// A new call of the given kind on target.
AsyncCall* new_call(PyObject* target, CallOp op) {
    ModuleState* state = state_of(Py_TYPE(target));
    if (state == nullptr) return nullptr;
    PyTypeObject* type = state->async_call_type;
    auto* call = reinterpret_cast<AsyncCall*>(type->tp_alloc(type, 0));
    if (call == nullptr) return nullptr;
    call->target = Py_NewRef(target);
    call->op = op;
    call->timeout = -1;
    call->state = CallState::Fresh;
    return call;
}

bool is_busy(PyObject* target) {
    ModuleState* state = state_of(Py_TYPE(target));
    if (state == nullptr) {
        PyErr_Clear();
        return false;
    }
    return PyErr_ExceptionMatches(state->busy_error);
}

// One try of the real call, never waiting: its result, or null with the exception set
// (BusyError: it would have to wait). The first try that would wait records the probe.
PyObject* attempt(AsyncCall* c) {
    PyObject* target = c->target;
    switch (c->op) {
        case CallOp::Acquire:
        case CallOp::Zero:
        case CallOp::Enter:
        case CallOp::Release: {
            sembuf probe[2];
            bool may_wait;
            int id;
            PyObject* r = sem_try_now(target, c->delta, &may_wait, &id, probe);
            if (r != nullptr) {
                if (c->op == CallOp::Enter) {
                    Py_DECREF(r);
                    return Py_NewRef(target);
                }
                return r;
            }
            if (c->ops == nullptr && c->op != CallOp::Release) {
                c->ops = static_cast<sembuf*>(std::malloc(sizeof probe));
                if (c->ops == nullptr) {
                    // Reported when the call starts to wait.
                    c->may_wait = false;
                    return nullptr;
                }
                std::memcpy(c->ops, probe, sizeof probe);
                c->nops = 2;
                c->id = id;
                c->may_wait = may_wait;
            }
            return nullptr;
        }
        case CallOp::Operate: {
            bool may_wait;
            int id;
            sembuf* probe = nullptr;
            std::size_t count = 0;
            PyObject* r = set_try_now(target, c->argument, &may_wait, &id,
                                      c->ops == nullptr ? &probe : nullptr, &count);
            if (r == nullptr && probe != nullptr) {
                c->ops = probe;
                c->nops = count;
                c->id = id;
                c->may_wait = may_wait;
            }
            return r;
        }
        case CallOp::Receive:
            c->id = ipc_id(target);
            c->may_wait = true;
            return mq_try_receive(target, c->type, c->flags);
        case CallOp::ReceiveInto:
            c->id = ipc_id(target);
            c->may_wait = true;
            return mq_try_receive_into(target, &c->view, c->type, c->flags);
        case CallOp::Send:
            c->id = ipc_id(target);
            c->may_wait = true;
            return mq_try_send(target, c->view.buf, c->view.len, c->type);
    }
    return nullptr;
}

// (True, value) when the call completed, (False, None) when it must wait again; null with the
// exception set when it failed.
PyObject* attempt_result(AsyncCall* c) {
    PyObject* r = attempt(c);
    if (r != nullptr) return Py_BuildValue("(ON)", Py_True, r);
    if (!is_busy(c->target)) return nullptr;
    PyErr_Clear();
    return Py_BuildValue("(OO)", Py_False, Py_None);
}

PyObject* glue_wait(AsyncCall* c) {
    // Imported once per interpreter; afterwards found in sys.modules.
    Owned name = Owned::steal(PyUnicode_FromString("varnel._async"));
    if (!name) return nullptr;
    Owned module = Owned::steal(PyImport_GetModule(name.get()));
    if (!module) {
        if (PyErr_Occurred()) return nullptr;
        module = Owned::steal(PyImport_Import(name.get()));
        if (!module) return nullptr;
    }
    Owned wait = Owned::steal(PyObject_GetAttrString(module.get(), "wait"));
    if (!wait) return nullptr;
    Owned timeout = Owned::steal(c->timeout < 0 ? Py_NewRef(Py_None)
                                                : PyFloat_FromDouble(c->timeout));
    if (!timeout) return nullptr;
    return PyObject_CallFunctionObjArgs(wait.get(), reinterpret_cast<PyObject*>(c),
                                        timeout.get(), nullptr);
}

// Ends the call's wait, if it has one, for an await that nobody will see the end of.
void drop_job(AsyncCall* c) {
    Job* job = c->job;
    if (job == nullptr) return;
    c->job = nullptr;
    bool happened;
    {
        ReleaseGil unlocked;
        happened = cancel(job);
    }
    if (happened && job->took) {
        // A zero-length message that a probe took for it goes back on the queue, at the end:
        // late, but not lost.
        const long type = job->taken_type;
        msgsnd(c->id, &type, 0, IPC_NOWAIT);
    }
    job_unref(job);
}

PySendResult call_send(AsyncCall* c, PyObject* arg, PyObject** result) {
    *result = nullptr;
    switch (c->state) {
        case CallState::Finished:
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            return PYGEN_ERROR;
        case CallState::Fresh: {
            if (arg != Py_None) {
                PyErr_SetString(PyExc_TypeError,
                                "can't send non-None value to a just-started coroutine");
                return PYGEN_ERROR;
            }
            c->state = CallState::Finished;
            PyObject* r = attempt(c);
            if (r != nullptr) {
                *result = r;
                return PYGEN_RETURN;
            }
            if (!c->may_wait || c->timeout == 0 || !is_busy(c->target)) return PYGEN_ERROR;
            if (c->ops == nullptr && c->op != CallOp::Receive && c->op != CallOp::ReceiveInto &&
                c->op != CallOp::Send) {
                PyErr_NoMemory();
                return PYGEN_ERROR;
            }
            PyErr_Clear();
            c->inner = glue_wait(c);
            if (c->inner == nullptr) return PYGEN_ERROR;
            c->state = CallState::Waiting;
            arg = Py_None;
            [[fallthrough]];
        }
        case CallState::Waiting: {
            const PySendResult s = PyIter_Send(c->inner, arg, result);
            if (s != PYGEN_NEXT) {
                c->state = CallState::Finished;
                Py_CLEAR(c->inner);
                drop_job(c);
            }
            return s;
        }
    }
    return PYGEN_ERROR;
}

// The value a coroutine returns travels in a StopIteration; None needs no instance.
void set_stop_iteration(PyObject* value) {
    if (value == Py_None) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (exc != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, exc);
        Py_DECREF(exc);
    }
}

// Marks the call as running for the length of a send, throw or close; false with ValueError set
// when another thread runs it already.
class Running {
public:
    explicit Running(AsyncCall* c) : flag_(c->running) {
        ok_ = !flag_.exchange(true, std::memory_order_acquire);
        if (!ok_) PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    }
    ~Running() {
        if (ok_) flag_.store(false, std::memory_order_release);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    explicit operator bool() const { return ok_; }

private:
    std::atomic_ref<bool> flag_;
    bool ok_;
};

PySendResult guarded_send(AsyncCall* c, PyObject* arg, PyObject** result) {
    Running running(c);
    if (!running) {
        *result = nullptr;
        return PYGEN_ERROR;
    }
    return call_send(c, arg, result);
}

PySendResult AsyncCall_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return guarded_send(as_call(self), arg, result);
}

PyObject* AsyncCall_iternext(PyObject* self) {
    PyObject* result;
    const PySendResult s = guarded_send(as_call(self), Py_None, &result);
    if (s == PYGEN_NEXT) return result;
    if (s == PYGEN_RETURN) {
        // Exhausted without an exception reads as a return of None.
        if (result == Py_None) {
            Py_DECREF(result);
            return nullptr;
        }
        set_stop_iteration(result);
    }
    return nullptr;
}

PyObject* AsyncCall_send(PyObject* self, PyObject* arg) {
    PyObject* result;
    const PySendResult s = guarded_send(as_call(self), arg, &result);
    if (s == PYGEN_NEXT) return result;
    if (s == PYGEN_RETURN) set_stop_iteration(result);
    return nullptr;
}

PyObject* AsyncCall_await(PyObject* self) { return Py_NewRef(self); }

// throw(exc) or throw(type[, value[, traceback]]), as a coroutine takes it.
PyObject* AsyncCall_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    AsyncCall* c = as_call(self);
    Running running(c);
    if (!running) return nullptr;
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    if (c->state == CallState::Waiting) {
        Owned method = Owned::steal(PyObject_GetAttrString(c->inner, "throw"));
        PyObject* r = method ? PyObject_Vectorcall(method.get(), args, nargs, nullptr) : nullptr;
        if (r == nullptr) {
            c->state = CallState::Finished;
            Py_CLEAR(c->inner);
            drop_job(c);
        }
        return r;
    }
    c->state = CallState::Finished;
    PyObject* typ = args[0];
    PyObject* value = nargs > 1 ? args[1] : Py_None;
    if (PyExceptionInstance_Check(typ)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ)), typ);
    } else if (PyExceptionClass_Check(typ)) {
        PyErr_SetObject(typ, value);
    } else {
        PyErr_SetString(PyExc_TypeError,
                        "exceptions must be classes or instances deriving from BaseException");
    }
    return nullptr;
}

PyObject* AsyncCall_close(PyObject* self, PyObject*) {
    AsyncCall* c = as_call(self);
    Running running(c);
    if (!running) return nullptr;
    if (c->state == CallState::Waiting) {
        c->state = CallState::Finished;
        Owned inner = Owned::steal(c->inner);
        c->inner = nullptr;
        Owned r = Owned::steal(PyObject_CallMethod(inner.get(), "close", nullptr));
        drop_job(c);
        if (!r) return nullptr;
    }
    c->state = CallState::Finished;
    Py_RETURN_NONE;
}

// For the loop glue: one try without waiting; (done, value).
PyObject* AsyncCall_try(PyObject* self, PyObject*) { return attempt_result(as_call(self)); }

std::atomic<std::uint64_t> next_token{1};

// For the loop glue: hands the wait to a waiter of the pool, which tells the hub when the call
// may go on. The token that the hub will report, or None when the private signal cannot be had
// (the glue then polls).
PyObject* AsyncCall_start(PyObject* self, PyObject* hub_object) {
    AsyncCall* c = as_call(self);
    ModuleState* state = state_of(Py_TYPE(self));
    if (state == nullptr) return nullptr;
    if (!PyObject_TypeCheck(hub_object, state->wait_hub_type) ||
        as_hub(hub_object)->core == nullptr) {
        PyErr_SetString(PyExc_TypeError, "_start() needs an open _WaitHub");
        return nullptr;
    }
    if (c->job != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the call is waiting already");
        return nullptr;
    }
    if (interrupt_signal() == 0) {
        if (warn_interrupt_fallback() < 0) return nullptr;
        Py_RETURN_NONE;
    }
    void* probe_memory = std::malloc(sizeof(Probe));
    void* job_memory = std::malloc(sizeof(Job));
    if (probe_memory == nullptr || job_memory == nullptr) {
        std::free(probe_memory);
        std::free(job_memory);
        return PyErr_NoMemory();
    }
    auto* probe = new (probe_memory) Probe{};
    auto* job = new (job_memory) Job{};
    probe->id = c->id;
    switch (c->op) {
        case CallOp::Receive:
        case CallOp::ReceiveInto:
            // Never MSG_NOERROR: a probe of size 0 would take the message, cut to nothing.
            probe->kind = ProbeKind::Receive;
            probe->type = c->type;
            probe->flags = c->flags & MSG_EXCEPT;
            break;
        case CallOp::Send: {
            probe->kind = ProbeKind::Send;
            const auto length = static_cast<std::size_t>(c->view.len);
            probe->record = static_cast<unsigned char*>(std::malloc(sizeof(long) + length));
            if (probe->record == nullptr) {
                std::free(probe);
                std::free(job);
                return PyErr_NoMemory();
            }
            const long type = c->type;
            std::memcpy(probe->record, &type, sizeof type);
            if (length != 0) std::memcpy(probe->record + sizeof type, c->view.buf, length);
            probe->length = length;
            break;
        }
        default:
            probe->kind = ProbeKind::Semaphore;
            probe->ops = static_cast<sembuf*>(std::malloc(2 * c->nops * sizeof(sembuf)));
            if (probe->ops == nullptr) {
                std::free(probe);
                std::free(job);
                return PyErr_NoMemory();
            }
            std::memcpy(probe->ops, c->ops, c->nops * sizeof(sembuf));
            for (std::size_t i = 0; i < c->nops; ++i) {
                probe->ops[c->nops + i] = c->ops[i];
                probe->ops[c->nops + i].sem_flg =
                    static_cast<short>(c->ops[i].sem_flg | IPC_NOWAIT);
            }
            probe->nops = c->nops;
            break;
    }
    HubCore* hub = as_hub(hub_object)->core;
    hub->refs.fetch_add(1, std::memory_order_relaxed);
    job->refs.store(1, std::memory_order_relaxed);
    job->kind = probe->kind;
    job->hub = hub;
    job->token = next_token.fetch_add(1, std::memory_order_relaxed);
    if (!submit(job, probe)) {
        job_unref(job);
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    c->job = job;
    return PyLong_FromUnsignedLongLong(job->token);
}

// For the loop glue, when the await is cancelled: ends the wait; returns only when no waiter is in
// the kernel for it. True when the kernel did the work first: _finish() then gives the result.
PyObject* AsyncCall_cancel(PyObject* self, PyObject*) {
    AsyncCall* c = as_call(self);
    Job* job = c->job;
    if (job == nullptr) Py_RETURN_FALSE;
    bool happened;
    {
        ReleaseGil unlocked;
        happened = cancel(job);
    }
    if (!happened) {
        c->job = nullptr;
        job_unref(job);
    }
    return to_bool(happened);
}

// For the loop glue, once the hub reported the call's token (or _cancel() returned True): what
// the waiter found, and the real call tried again if it may go on. (done, value), or the error.
PyObject* AsyncCall_finish(PyObject* self, PyObject*) {
    AsyncCall* c = as_call(self);
    Job* job = c->job;
    if (job == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the call is not waiting");
        return nullptr;
    }
    lock_pool();
    const bool done = job->done;
    unlock_pool();
    if (!done) {
        PyErr_SetString(PyExc_RuntimeError, "the call is still waiting");
        return nullptr;
    }
    c->job = nullptr;
    const int rc = job->rc;
    const int err = job->err;
    const bool took = job->took;
    const long taken_type = job->taken_type;
    job_unref(job);
    PyTypeObject* type = Py_TYPE(c->target);
    switch (c->op) {
        case CallOp::Receive:
        case CallOp::ReceiveInto:
            // A zero-length message that the probe took is the result; a buffer stays as it was.
            if (took && c->op == CallOp::Receive)
                return Py_BuildValue("(O(y#l))", Py_True, "", Py_ssize_t{0}, taken_type);
            if (took) return Py_BuildValue("(O(nl))", Py_True, Py_ssize_t{0}, taken_type);
            if (rc == -1 && err != E2BIG && err != EINTR) {
                mq_raise_receive_error(type, err);
                return nullptr;
            }
            break;
        case CallOp::Send:
            if (rc == 0) return Py_BuildValue("(OO)", Py_True, Py_None);
            if (err != EINTR) {
                mq_raise_send_error(type, err);
                return nullptr;
            }
            break;
        case CallOp::Operate:
            if (rc == -1 && err != EINTR && err != EAGAIN) {
                set_raise_operate_error(type, err);
                return nullptr;
            }
            break;
        default:
            if (rc == -1 && err != EINTR && err != EAGAIN) {
                sem_raise_error(type, err);
                return nullptr;
            }
            break;
    }
    PyObject* r = attempt_result(c);
    // An operation that asks for IPC_NOWAIT itself ends the wait where it cannot proceed.
    if (r != nullptr && rc == -1 && err == EAGAIN && PyTuple_GET_ITEM(r, 0) == Py_False) {
        Py_DECREF(r);
        raise_exc(type, Exc::Busy, "The semaphore is busy");
        return nullptr;
    }
    return r;
}

// For the loop glue, at the deadline of a timed await: ends the wait and tries the call once more;
// its result, or the blocking call's BusyError when it still cannot complete.
PyObject* AsyncCall_expire(PyObject* self, PyObject*) {
    AsyncCall* c = as_call(self);
    if (c->job != nullptr) {
        Owned happened = Owned::steal(AsyncCall_cancel(self, nullptr));
        if (!happened) return nullptr;
        if (happened.get() == Py_True) {
            Owned done = Owned::steal(AsyncCall_finish(self, nullptr));
            if (!done) return nullptr;
            return Py_NewRef(PyTuple_GET_ITEM(done.get(), 1));
        }
    }
    return attempt(c);
}

int AsyncCall_traverse(PyObject* self, visitproc visit, void* arg) {
    AsyncCall* c = as_call(self);
    Py_VISIT(c->target);
    Py_VISIT(c->argument);
    Py_VISIT(c->inner);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int AsyncCall_clear(PyObject* self) {
    AsyncCall* c = as_call(self);
    Py_CLEAR(c->argument);
    Py_CLEAR(c->inner);
    return 0;
}

void AsyncCall_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    AsyncCall* c = as_call(self);
    drop_job(c);
    Py_CLEAR(c->target);
    Py_CLEAR(c->argument);
    Py_CLEAR(c->inner);
    if (c->view.obj != nullptr) PyBuffer_Release(&c->view);
    std::free(c->ops);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* AsyncCall_repr(PyObject* self) {
    static const char* const names[] = {"acquire_async", "Z_async",      "__aenter__",
                                        "__aexit__",     "operate_async", "receive_async",
                                        "receive_into_async", "send_async"};
    AsyncCall* c = as_call(self);
    return PyUnicode_FromFormat("<varnel awaitable %s of %R>",
                                names[static_cast<int>(c->op)], c->target);
}

PyMethodDef AsyncCall_methods[] = {
    {"send", AsyncCall_send, METH_O, nullptr},
    {"throw", as_method(AsyncCall_throw), METH_FASTCALL, nullptr},
    {"close", AsyncCall_close, METH_NOARGS, nullptr},
    {"_try", AsyncCall_try, METH_NOARGS, nullptr},
    {"_start", AsyncCall_start, METH_O, nullptr},
    {"_cancel", AsyncCall_cancel, METH_NOARGS, nullptr},
    {"_finish", AsyncCall_finish, METH_NOARGS, nullptr},
    {"_expire", AsyncCall_expire, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot AsyncCall_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(AsyncCall_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(AsyncCall_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(AsyncCall_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(AsyncCall_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(AsyncCall_iternext)},
    {Py_am_await, reinterpret_cast<void*>(AsyncCall_await)},
    {Py_am_send, reinterpret_cast<void*>(AsyncCall_am_send)},
    {Py_tp_methods, AsyncCall_methods},
    {0, nullptr},
};

// ---------------------------------------------------------------------------------------------
// The methods

bool no_arguments(Py_ssize_t nargs, PyObject* kwnames) {
    return nargs == 0 && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0);
}

}  // namespace

PyType_Spec async_call_spec = {
    .name = "varnel._AsyncCall",
    .basicsize = sizeof(AsyncCall),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = AsyncCall_slots,
};

PyType_Spec wait_hub_spec = {
    .name = "varnel._WaitHub",
    .basicsize = sizeof(WaitHub),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = WaitHub_slots,
};

PyObject* sem_acquire_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    short delta = 1;
    double timeout = -1;
    if (!no_arguments(nargs, kwnames)) {
        static const char* keywords[] = {"timeout", "delta", nullptr};
        ParserArgs parsed;
        PyObject* timeout_object = Py_None;
        if (!parsed.rebuild(args, nargs, kwnames) ||
            !PyArg_ParseTupleAndKeywords(parsed.args.get(), parsed.kwds.get(), "|Oh:acquire_async",
                                         const_cast<char**>(keywords), &timeout_object, &delta) ||
            !convert_seconds(timeout_object, &timeout))
            return nullptr;
        if (delta == 0) {
            PyErr_SetString(PyExc_ValueError, "The delta must be non-zero");
            return nullptr;
        }
    }
    AsyncCall* c = new_call(self, CallOp::Acquire);
    if (c == nullptr) return nullptr;
    c->delta = delta > 0 ? static_cast<short>(-delta) : delta;
    c->timeout = timeout;
    return reinterpret_cast<PyObject*>(c);
}

PyObject* sem_z_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    double timeout = -1;
    if (!no_arguments(nargs, kwnames)) {
        static const char* keywords[] = {"timeout", nullptr};
        ParserArgs parsed;
        PyObject* timeout_object = Py_None;
        if (!parsed.rebuild(args, nargs, kwnames) ||
            !PyArg_ParseTupleAndKeywords(parsed.args.get(), parsed.kwds.get(), "|O:Z_async",
                                         const_cast<char**>(keywords), &timeout_object) ||
            !convert_seconds(timeout_object, &timeout))
            return nullptr;
    }
    AsyncCall* c = new_call(self, CallOp::Zero);
    if (c == nullptr) return nullptr;
    c->delta = 0;
    c->timeout = timeout;
    return reinterpret_cast<PyObject*>(c);
}

PyObject* sem_aenter(PyObject* self, PyObject*) {
    AsyncCall* c = new_call(self, CallOp::Enter);
    if (c == nullptr) return nullptr;
    c->delta = -1;
    return reinterpret_cast<PyObject*>(c);
}

PyObject* sem_aexit(PyObject* self, PyObject* const*, Py_ssize_t) {
    AsyncCall* c = new_call(self, CallOp::Release);
    if (c == nullptr) return nullptr;
    c->delta = 1;
    return reinterpret_cast<PyObject*>(c);
}

PyObject* set_operate_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    static const char* keywords[] = {"operations", "timeout", nullptr};
    ParserArgs parsed;
    PyObject* operations;
    PyObject* timeout_object = Py_None;
    double timeout;
    if (!parsed.rebuild(args, nargs, kwnames) ||
        !PyArg_ParseTupleAndKeywords(parsed.args.get(), parsed.kwds.get(), "O|O:operate_async",
                                     const_cast<char**>(keywords), &operations, &timeout_object) ||
        !convert_seconds(timeout_object, &timeout))
        return nullptr;
    AsyncCall* c = new_call(self, CallOp::Operate);
    if (c == nullptr) return nullptr;
    c->argument = Py_NewRef(operations);
    c->timeout = timeout;
    return reinterpret_cast<PyObject*>(c);
}

PyObject* mq_receive_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    int type = 0;
    int flags = 0;
    double timeout = -1;
    if (!no_arguments(nargs, kwnames)) {
        static const char* keywords[] = {"type", "timeout", "flags", nullptr};
        ParserArgs parsed;
        PyObject* timeout_object = Py_None;
        if (!parsed.rebuild(args, nargs, kwnames) ||
            !PyArg_ParseTupleAndKeywords(parsed.args.get(), parsed.kwds.get(), "|iOi:receive_async",
                                         const_cast<char**>(keywords), &type, &timeout_object,
                                         &flags) ||
            !convert_seconds(timeout_object, &timeout))
            return nullptr;
    }
    AsyncCall* c = new_call(self, CallOp::Receive);
    if (c == nullptr) return nullptr;
    c->type = type;
    c->flags = flags;
    c->timeout = timeout;
    return reinterpret_cast<PyObject*>(c);
}

PyObject* mq_receive_into_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    static const char* keywords[] = {"buffer", "type", "timeout", "flags", nullptr};
    ParserArgs parsed;
    BufferView view;
    int type = 0;
    int flags = 0;
    PyObject* timeout_object = Py_None;
    double timeout;
    if (!parsed.rebuild(args, nargs, kwnames) ||
        !PyArg_ParseTupleAndKeywords(parsed.args.get(), parsed.kwds.get(),
                                     "w*|iOi:receive_into_async", const_cast<char**>(keywords),
                                     view.ptr(), &type, &timeout_object, &flags) ||
        !convert_seconds(timeout_object, &timeout))
        return nullptr;
    AsyncCall* c = new_call(self, CallOp::ReceiveInto);
    if (c == nullptr) return nullptr;
    c->view = view.view;  // the call releases it
    view.view = Py_buffer{};
    c->type = type;
    c->flags = flags;
    c->timeout = timeout;
    return reinterpret_cast<PyObject*>(c);
}

PyObject* mq_send_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    static const char* keywords[] = {"message", "type", "timeout", nullptr};
    ParserArgs parsed;
    BufferView view;
    int type = 1;
    PyObject* timeout_object = Py_None;
    double timeout;
    if (!parsed.rebuild(args, nargs, kwnames) ||
        !PyArg_ParseTupleAndKeywords(parsed.args.get(), parsed.kwds.get(), "s*|iO:send_async",
                                     const_cast<char**>(keywords), view.ptr(), &type,
                                     &timeout_object) ||
        !convert_seconds(timeout_object, &timeout))
        return nullptr;
    AsyncCall* c = new_call(self, CallOp::Send);
    if (c == nullptr) return nullptr;
    c->view = view.view;  // the call releases it
    view.view = Py_buffer{};
    c->type = type;
    c->timeout = timeout;
    return reinterpret_cast<PyObject*>(c);
}
