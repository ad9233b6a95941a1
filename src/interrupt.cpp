// The private signal that ends timed waits, the per-thread timer that sends it, and the timeout
// arithmetic the waits share.
#include "interrupt.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr char timeout_error[] = "The timeout must be None or a non-negative number";

// ---------------------------------------------------------------------------------------------
// The signal

// Does nothing: its only purpose is that the interrupted system call returns EINTR.
void on_interrupt(int) {}

// The default choice, counted down from SIGRTMAX. The lowest real-time signals are the ones
// threading libraries, managed runtimes and old collector ports take (glibc itself hides its two
// below SIGRTMIN), and debuggers and sanitizers' helpers favour the very top; the middle of the
// upper half is taken by none of the common ones.
constexpr int from_top = 6;

// The chosen signal once it is known (0 before); the handler's installation is serialised by a
// mutex with a constant initialiser, so no lazily built static is needed.
std::atomic<int> chosen_signal{0};
pthread_mutex_t install_lock = PTHREAD_MUTEX_INITIALIZER;

// VARNEL_INTERRUPT_SIGNAL=N picks a real-time signal of the caller's choice; anything that is not
// a number in SIGRTMIN..SIGRTMAX is ignored.
int choose_signal() noexcept {
    const int low = SIGRTMIN;
    const int high = SIGRTMAX;
    if (const char* text = std::getenv("VARNEL_INTERRUPT_SIGNAL"); text != nullptr && *text) {
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(text, &end, 10);
        if (errno == 0 && *end == '\0' && n >= low && n <= high) return static_cast<int>(n);
    }
    const int pick = high - from_top;
    return pick >= low ? pick : high;
}

bool is_ours(const struct sigaction& action) {
    return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == on_interrupt;
}

// Installs the handler when the signal has its default disposition; true when the handler in
// place is ours. A handler or SIG_IGN set by the program is left alone.
bool claim(int signal) noexcept {
    struct sigaction current{};
    if (sigaction(signal, nullptr, &current) != 0) return false;
    if (is_ours(current)) return true;
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) return false;
    pthread_mutex_lock(&install_lock);
    bool ok = false;
    // Looked at again under the lock: another thread may have installed it meanwhile.
    if (sigaction(signal, nullptr, &current) == 0) {
        if (is_ours(current)) {
            ok = true;
        } else if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL) {
            struct sigaction action{};
            action.sa_handler = on_interrupt;
            sigemptyset(&action.sa_mask);
            action.sa_flags = 0;  // no SA_RESTART: the wait must return EINTR
            ok = sigaction(signal, &action, nullptr) == 0;
        }
    }
    pthread_mutex_unlock(&install_lock);
    return ok;
}

std::atomic<bool> fallback_warned{false};

// ---------------------------------------------------------------------------------------------
// The per-thread timer

// Plain data, so reaching it costs a thread-local look-up and no guard; the owner below, touched
// when the timer is made, deletes it when the thread ends. A forked child inherits the record but
// not the timer, hence the pid.
struct ThreadTimer {
    KernelTimer id;
    pid_t pid;
    int signal;
    bool made;
};

thread_local ThreadTimer thread_timer;

struct ThreadTimerOwner {
    bool armed = false;
    ThreadTimerOwner() = default;
    ThreadTimerOwner(const ThreadTimerOwner&) = delete;
    ThreadTimerOwner& operator=(const ThreadTimerOwner&) = delete;
    ~ThreadTimerOwner() {
        if (thread_timer.made && thread_timer.pid == getpid())
            kernel_timer_delete(thread_timer.id);
        thread_timer.made = false;
    }
};

thread_local ThreadTimerOwner thread_timer_owner;

[[gnu::noinline]] ThreadTimer* this_thread_timer() { return &thread_timer; }

constexpr long ns_per_s = 1'000'000'000L;

}  // namespace

// ---------------------------------------------------------------------------------------------
// The signal

int interrupt_signal() noexcept {
    int signal = chosen_signal.load(std::memory_order_acquire);
    if (signal == 0) {
        signal = choose_signal();
        chosen_signal.store(signal, std::memory_order_release);
    }
    return claim(signal) ? signal : 0;
}

int warn_interrupt_fallback() {
    if (fallback_warned.exchange(true, std::memory_order_relaxed)) return 0;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "varnel: the program has its own handler on signal %d, which timed "
                            "waits use; they look every millisecond instead",
                            chosen_signal.load(std::memory_order_relaxed));
}

// ---------------------------------------------------------------------------------------------
// Timeouts

int convert_wait_timeout(PyObject* object, void* out) {
    auto* timeout = static_cast<WaitTimeout*>(out);
    if (object == Py_None) {
        *timeout = no_timeout;
        return 1;
    }
    double d;
    if (PyFloat_Check(object)) {
        d = PyFloat_AS_DOUBLE(object);
    } else if (PyLong_Check(object)) {
        const long l = PyLong_AsLong(object);
        if (l == -1 && PyErr_Occurred()) {
            // Beyond 64 bits: reported as a bad timeout, not as the conversion's OverflowError.
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, timeout_error);
            return 0;
        }
        d = static_cast<double>(l);
    } else {
        PyErr_SetString(PyExc_TypeError, timeout_error);
        return 0;
    }
    if (std::isnan(d) || d < 0) {
        PyErr_SetString(PyExc_TypeError, timeout_error);
        return 0;
    }
    timeout->is_zero = d == 0;
    const double whole = std::floor(d);
    // Every double below 2^63 fits time_t; checking before the cast keeps it defined.
    constexpr double beyond = 0x1p63;  // 2 ** std::numeric_limits<time_t>::digits
    static_assert(std::numeric_limits<time_t>::digits == 63);
    if (whole >= beyond) {
        timeout->is_none = 1;
        return 1;
    }
    timeout->is_none = 0;
    timeout->seconds = static_cast<std::int64_t>(whole);
    timeout->nanoseconds =
        std::min<std::int64_t>(static_cast<std::int64_t>((d - whole) * 1e9), ns_per_s - 1);
    return 1;
}

Deadline deadline_after(const WaitTimeout& timeout) noexcept {
    if (timeout.is_none) return {true, {}};
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The sum must fit time_t: a later deadline than that is no limit at all.
    if (timeout.seconds > std::numeric_limits<time_t>::max() - now.tv_sec - 1) return {true, {}};
    timespec at{now.tv_sec + static_cast<time_t>(timeout.seconds),
                now.tv_nsec + static_cast<long>(timeout.nanoseconds)};
    if (at.tv_nsec >= ns_per_s) {
        at.tv_nsec -= ns_per_s;
        at.tv_sec += 1;
    }
    return {false, at};
}

bool time_left(const Deadline& deadline, timespec* left) noexcept {
    if (deadline.none) return true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > deadline.at.tv_sec ||
        (now.tv_sec == deadline.at.tv_sec && now.tv_nsec >= deadline.at.tv_nsec))
        return false;
    if (left != nullptr) {
        left->tv_sec = deadline.at.tv_sec - now.tv_sec;
        left->tv_nsec = deadline.at.tv_nsec - now.tv_nsec;
        if (left->tv_nsec < 0) {
            left->tv_nsec += ns_per_s;
            left->tv_sec -= 1;
        }
    }
    return true;
}

namespace {

// A module that is imported already, or null (nothing raised).
Owned imported(const char* name) {
    Owned text = Owned::steal(PyUnicode_FromString(name));
    if (!text) {
        PyErr_Clear();
        return Owned();
    }
    Owned module = Owned::steal(PyImport_GetModule(text.get()));
    if (!module) PyErr_Clear();
    return module;
}

// The main thread's identifier as the interpreter knows it (also after a fork from another
// thread), read without running Python code: code would run the pending handlers, and their
// exception would be lost here. Plain attribute reads and a C function only. False when it
// cannot be told.
bool main_thread_ident(unsigned long* out) {
    Owned ident;
    if (Owned thread = imported("_thread")) {
        Owned get = Owned::steal(PyObject_GetAttrString(thread.get(), "_get_main_thread_ident"));
        if (get) ident = Owned::steal(PyObject_CallNoArgs(get.get()));
    }
    if (!ident) {
        PyErr_Clear();
        if (Owned threading = imported("threading")) {
            Owned main = Owned::steal(PyObject_GetAttrString(threading.get(), "_main_thread"));
            if (main) ident = Owned::steal(PyObject_GetAttrString(main.get(), "_ident"));
        }
    }
    if (!ident || !PyLong_Check(ident.get())) {
        PyErr_Clear();
        return false;
    }
    *out = PyLong_AsUnsignedLong(ident.get());
    if (*out == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

}  // namespace

bool runs_signal_handlers() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) return false;
    unsigned long ident;
    if (main_thread_ident(&ident)) return ident == PyThread_get_thread_ident();
    // Neither module says: the process's first thread, where the interpreter usually started.
    return syscall(SYS_gettid) == getpid();
}

// ---------------------------------------------------------------------------------------------
// The per-thread timer

int prepare_thread_timer(int signal) {
    ThreadTimer* timer = this_thread_timer();
    const pid_t pid = getpid();
    if (timer->made && timer->pid == pid && timer->signal == signal) return 0;
    if (timer->made && timer->pid == pid) kernel_timer_delete(timer->id);
    timer->made = false;
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = signal;
#ifdef sigev_notify_thread_id
    event.sigev_notify_thread_id = static_cast<pid_t>(syscall(SYS_gettid));
#else
    event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
#endif
    if (kernel_timer_create(CLOCK_MONOTONIC, &event, &timer->id) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        return -1;
    }
    timer->pid = pid;
    timer->signal = signal;
    timer->made = true;
    thread_timer_owner.armed = true;  // registers the owner, which deletes the timer at thread end
    return 0;
}

int InterruptWindow::open(int signal, const timespec& at) noexcept {
    signal_ = signal;
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, signal);
    int rc = thread_signal_mask(SIG_UNBLOCK, &set, &old);
    if (rc != 0) return rc;
    was_blocked_ = sigismember(&old, signal) == 1;
    // The deadline, then every millisecond until disarmed.
    itimerspec timing{{0, 1'000'000L}, at};
    if (kernel_timer_settime(this_thread_timer()->id, TIMER_ABSTIME, &timing) != 0) {
        const int err = errno;
        close();
        return err;
    }
    armed_ = true;
    return 0;
}

void InterruptWindow::close() noexcept {
    const int saved = errno;
    if (armed_) {
        itimerspec off{};
        kernel_timer_settime(this_thread_timer()->id, 0, &off);
        armed_ = false;
    }
    // A signal the timer queued before it was disarmed has been delivered by now: the thread
    // does not block it yet. Only then is the thread's own mask put back.
    if (was_blocked_) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal_);
        thread_signal_mask(SIG_BLOCK, &set, nullptr);
        was_blocked_ = false;
    }
    errno = saved;
}
