// Waits that end on time, and waits that survive signals.
//
// The kernel has no timed msgsnd or msgrcv. A queue wait with a deadline is bounded by a POSIX
// timer of the waiting thread's own that, at the deadline, sends that thread the module's private
// real-time signal; the signal's handler does nothing and is installed without SA_RESTART, so
// the blocked call returns EINTR and the module decides whether to wait again. The timer keeps
// firing every millisecond until it is disarmed: a signal that lands between the release of the
// interpreter lock and the start of the system call cannot leave the thread waiting for good.
//
// Only the main thread of the main interpreter runs Python's signal handlers. A wait in any other
// thread that a signal interrupts waits again with what is left of its time; the main thread
// runs the handlers, whose exception wins, and otherwise reports "Signaled while waiting".
//
// Interface that other units use (stable):
//   interrupt_signal()          the private signal, or 0 when waits must poll instead
//   warn_interrupt_fallback()   the RuntimeWarning about polling, once per process
#pragma once

#include "module.hpp"
#include "refs.hpp"

#include <sys/ipc.h>

#include <csignal>
#include <ctime>

#include <sys/syscall.h>
#include <unistd.h>

// POSIX timers through their system calls. The C library's wrappers moved into libc under new
// symbol versions in glibc 2.34, and a module linked against those would not load where the C
// library is older; the system calls have not changed since Linux 2.6. The kernel's timer id is
// an int. Each returns 0, or -1 with errno set.
using KernelTimer = int;
inline int kernel_timer_create(clockid_t clock, sigevent* event, KernelTimer* id) noexcept {
    return static_cast<int>(syscall(SYS_timer_create, clock, event, id));
}
inline int kernel_timer_settime(KernelTimer id, int flags, const itimerspec* timing) noexcept {
    return static_cast<int>(syscall(SYS_timer_settime, id, flags, timing, nullptr));
}
inline int kernel_timer_delete(KernelTimer id) noexcept {
    return static_cast<int>(syscall(SYS_timer_delete, id));
}

// The calling thread's signal mask. glibc's sigprocmask changes only the calling thread's mask,
// as pthread_sigmask does, and has kept its symbol version since the first x86-64 release (the
// pthread_sigmask the module would otherwise link against is 2.32's). 0, or the errno.
inline int thread_signal_mask(int how, const sigset_t* set, sigset_t* old) noexcept {
    return sigprocmask(how, set, old) == 0 ? 0 : errno;
}

// The module's private real-time signal, its do-nothing handler installed (no SA_RESTART) once per
// process; thread-safe, touches no Python object. 0 when the module must poll instead (the program
// has put its own handler on that signal). Each call looks at the signal's disposition again, so a
// handler that the program installs later is noticed before the next timer is armed.
int interrupt_signal() noexcept;

// With an attached thread state: issues the RuntimeWarning about the fallback once per process.
// 0, or -1 with the exception set (warnings as errors).
int warn_interrupt_fallback();

// ---------------------------------------------------------------------------------------------
// Timeouts

// A timeout argument: None waits without limit, a non-negative int or float is seconds.
struct WaitTimeout {
    int is_none;  // no limit: no timeout given, None, infinity, or more seconds than time_t holds
    int is_zero;
    std::int64_t seconds;
    std::int64_t nanoseconds;
};

constexpr WaitTimeout no_timeout{1, 0, 0, 0};

// A "O&" converter for a timeout, with the rules and the TypeError text of Semaphore.acquire's.
int convert_wait_timeout(PyObject* object, void* out);

// A point on CLOCK_MONOTONIC; `none` when there is no limit.
struct Deadline {
    bool none;
    timespec at;
};

// The deadline `timeout` from now; one beyond what timespec holds is no limit.
Deadline deadline_after(const WaitTimeout& timeout) noexcept;

// The time left until the deadline in *left; false once it has passed.
bool time_left(const Deadline& deadline, timespec* left) noexcept;

// Whether this thread runs Python's signal handlers (the main thread of the main interpreter).
// With an attached thread state; asked only after a wait was interrupted. Runs no Python code, so
// no pending handler runs inside it.
bool runs_signal_handlers();

// ---------------------------------------------------------------------------------------------
// The per-thread timer

// Prepares this thread's timer for `signal` (made on the thread's first timed wait, deleted when
// the thread ends). 0, or -1 with OSError set. With an attached thread state.
int prepare_thread_timer(int signal);

// The window of one timed wait, with the interpreter lock released: unblocks the signal for this
// thread if the thread blocks it, and arms the timer for the deadline. close() disarms it and
// puts the thread's mask back. open() returns 0 or the errno of the step that failed (the window
// is then closed already).
class InterruptWindow {
public:
    InterruptWindow() = default;
    InterruptWindow(const InterruptWindow&) = delete;
    InterruptWindow& operator=(const InterruptWindow&) = delete;
    ~InterruptWindow() { close(); }
    int open(int signal, const timespec& at) noexcept;
    void close() noexcept;

private:
    bool armed_ = false;
    bool was_blocked_ = false;
    int signal_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Waits

// A wait whose limit the kernel keeps (semtimedop), for calls that may wait: the first try with
// IPC_NOWAIT holding the interpreter lock, as call_try_then_wait makes it; then, only if that
// would wait, the blocking call with the lock released, call(0, left) with the time left (null
// for no limit). A signal that interrupts a thread other than the main one makes it wait again
// with what is left; once nothing is left the result is `would_wait`, as the kernel's own expiry.
template <class Call>
auto try_then_wait_retrying(Call&& call, bool may_wait, int would_wait,
                            const WaitTimeout& timeout, int* err) {
    auto rc = call(IPC_NOWAIT, nullptr);
    int e = errno;
    if (rc == -1 && e == would_wait && may_wait) {
        // Measured after the first try: a deadline later than asked for is never early.
        const Deadline deadline = timeout.is_none ? Deadline{true, {}} : deadline_after(timeout);
        for (;;) {
            timespec left{};
            if (!deadline.none && !time_left(deadline, &left)) {
                rc = -1;
                e = would_wait;
                break;
            }
            {
                ReleaseGil unlocked;
                rc = call(0, deadline.none ? nullptr : &left);
                e = errno;
            }
            if (rc != -1 || e != EINTR || runs_signal_handlers()) break;
        }
    }
    *err = e;
    return rc;
}

// The steps of a wait the module bounds itself (msgsnd, msgrcv), after the first try said it would
// wait. call(0) blocks and is made with the interpreter lock released; call(IPC_NOWAIT) tries once.
// Returns the call's result; *err is its errno, `would_wait` when the deadline passed, or 0 with a
// Python exception set (a handler's exception, the fallback warning raised, no timer).
template <class Call>
long wait_bounded(Call&& call, int would_wait, const WaitTimeout& timeout, int* err) {
    long rc;
    int e;
    const Deadline deadline = timeout.is_none ? Deadline{true, {}} : deadline_after(timeout);
    if (deadline.none) {
        for (;;) {
            {
                ReleaseGil unlocked;
                rc = call(0);
                e = errno;
            }
            if (rc != -1 || e != EINTR || runs_signal_handlers()) break;
        }
        *err = e;
        return rc;
    }
    int signal = interrupt_signal();
    if (signal != 0 && prepare_thread_timer(signal) < 0) {
        *err = 0;
        return -1;
    }
    for (;;) {
        if (signal == 0) {
            // The program has a handler of its own on the signal: look again every millisecond.
            if (warn_interrupt_fallback() < 0) {
                *err = 0;
                return -1;
            }
            for (;;) {
                timespec left{};
                const bool more = time_left(deadline, &left);
                if (more) {
                    ReleaseGil unlocked;
                    timespec pause{0, 1'000'000L};
                    if (left.tv_sec == 0 && left.tv_nsec < pause.tv_nsec) pause = left;
                    nanosleep(&pause, nullptr);
                }
                if (PyErr_CheckSignals() < 0) {
                    *err = 0;
                    return -1;
                }
                rc = call(IPC_NOWAIT);
                e = errno;
                if (rc != -1 || e != would_wait || !more) {
                    *err = e;
                    return rc;
                }
            }
        }
        {
            ReleaseGil unlocked;
            InterruptWindow window;
            e = window.open(signal, deadline.at);
            if (e == 0) {
                rc = call(0);
                e = errno;
            } else {
                rc = -1;
            }
        }
        if (rc != -1 || e != EINTR) break;
        // Only the main thread runs handlers; anywhere else this does nothing.
        if (PyErr_CheckSignals() < 0) {
            *err = 0;
            return -1;
        }
        if (!time_left(deadline, nullptr)) {
            e = would_wait;
            break;
        }
        // Before the deadline the timer has not fired: another signal interrupted the wait.
        if (runs_signal_handlers()) break;
        signal = interrupt_signal();
    }
    *err = e;
    return rc;
}
