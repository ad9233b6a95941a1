/* The C limit: the same kernel work as the Python rows, in a bare loop.
 *
 * Usage: limit CASE ITERATIONS ARGS...
 * Prints the mean cost of one iteration in nanoseconds on stdout.
 *
 * The program creates no IPC object: the harness (run.py) creates them, passes their ids and
 * removes them afterwards, so that nothing is left behind if this program is killed. The round-trip
 * cases fork a partner that dies with its parent and is killed when the timing is done.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Keeps the compiler from dropping copies whose result nobody reads. */
#define CLOBBER(p) __asm__ volatile("" : : "r"(p) : "memory")

static void die(const char* what)
{
    perror(what);
    exit(2);
}

static double now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

static long arg_long(int argc, char** argv, int i)
{
    if (i >= argc) {
        fprintf(stderr, "missing argument %d\n", i);
        exit(2);
    }
    return strtol(argv[i], NULL, 0);
}

static void pin(long cpu)
{
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET((int)cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) die("sched_setaffinity");
}

static void semop1(int id, short op, short flags)
{
    struct sembuf b = {0, op, flags};
    if (semop(id, &b, 1) != 0) die("semop");
}

/* sem ID FLAGS: acquire+release pair with the given sem_flg. */
static double run_sem(long n, int argc, char** argv)
{
    int id = (int)arg_long(argc, argv, 3);
    short flags = (short)arg_long(argc, argv, 4);
    struct sembuf down = {0, -1, flags}, up = {0, 1, flags};
    double t0 = now_ns();
    for (long i = 0; i < n; i++) {
        if (semop(id, &down, 1) != 0) die("semop");
        if (semop(id, &up, 1) != 0) die("semop");
    }
    return (now_ns() - t0) / (double)n;
}

/* sem-set ID: two semop calls of two operations each, on semaphores 0 and 1 of one set: take
 * both, give both back. */
static double run_sem_set(long n, int argc, char** argv)
{
    int id = (int)arg_long(argc, argv, 3);
    struct sembuf down[2] = {{0, -1, 0}, {1, -1, 0}}, up[2] = {{0, 1, 0}, {1, 1, 0}};
    double t0 = now_ns();
    for (long i = 0; i < n; i++) {
        if (semop(id, down, 2) != 0) die("semop");
        if (semop(id, up, 2) != 0) die("semop");
    }
    return (now_ns() - t0) / (double)n;
}

/* sem-threads COUNT ID CPU [ID CPU ...]: COUNT threads at once, each pinned to its CPU, doing
 * acquire+release pairs on its own set; the time per pair of all threads together, from the first
 * start to the last end. */
#define MAX_THREADS 16

struct sem_thread {
    int id;
    long cpu, n;
    pthread_barrier_t* start;
    double t0, t1;
};

static void* sem_thread_main(void* p)
{
    struct sem_thread* t = p;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET((int)t->cpu, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) die("pthread_setaffinity_np");
    struct sembuf down = {0, -1, 0}, up = {0, 1, 0};
    pthread_barrier_wait(t->start);
    t->t0 = now_ns();
    for (long i = 0; i < t->n; i++) {
        if (semop(t->id, &down, 1) != 0) die("semop");
        if (semop(t->id, &up, 1) != 0) die("semop");
    }
    t->t1 = now_ns();
    return NULL;
}

static double run_sem_threads(long n, int argc, char** argv)
{
    long count = arg_long(argc, argv, 3);
    if (count < 1 || count > MAX_THREADS) {
        fprintf(stderr, "thread count must be 1 to %d\n", MAX_THREADS);
        exit(2);
    }
    struct sem_thread t[MAX_THREADS];
    pthread_t handles[MAX_THREADS];
    pthread_barrier_t start;
    if (pthread_barrier_init(&start, NULL, (unsigned)count) != 0) die("pthread_barrier_init");
    for (long i = 0; i < count; i++) {
        t[i].id = (int)arg_long(argc, argv, (int)(4 + 2 * i));
        t[i].cpu = arg_long(argc, argv, (int)(5 + 2 * i));
        t[i].n = n;
        t[i].start = &start;
        if (pthread_create(&handles[i], NULL, sem_thread_main, &t[i]) != 0) die("pthread_create");
    }
    double first = 0, last = 0;
    for (long i = 0; i < count; i++) {
        if (pthread_join(handles[i], NULL) != 0) die("pthread_join");
        if (i == 0 || t[i].t0 < first) first = t[i].t0;
        if (i == 0 || t[i].t1 > last) last = t[i].t1;
    }
    pthread_barrier_destroy(&start);
    return (last - first) / ((double)n * (double)count);
}

struct msgrec {
    long mtype;
    char mtext[];
};

/* msg ID SIZE BUFSIZE: msgsnd of SIZE bytes, msgrcv into a BUFSIZE buffer. */
static double run_msg(long n, int argc, char** argv)
{
    int id = (int)arg_long(argc, argv, 3);
    size_t size = (size_t)arg_long(argc, argv, 4);
    size_t bufsize = (size_t)arg_long(argc, argv, 5);
    struct msgrec* out = calloc(1, sizeof(long) + size);
    struct msgrec* in = calloc(1, sizeof(long) + bufsize);
    if (!out || !in) die("calloc");
    out->mtype = 1;
    double t0 = now_ns();
    for (long i = 0; i < n; i++) {
        if (msgsnd(id, out, size, 0) != 0) die("msgsnd");
        if (msgrcv(id, in, bufsize, 0, 0) < 0) die("msgrcv");
        CLOBBER(in);
    }
    double t = (now_ns() - t0) / (double)n;
    free(out);
    free(in);
    return t;
}

static char* attach(int id)
{
    void* p = shmat(id, NULL, 0);
    if (p == (void*)-1) die("shmat");
    return p;
}

/* shm-read64 / shm-write64 ID: IPC_STAT for the size, then 64 bytes at offset 64. */
static double run_shm64(long n, int argc, char** argv, int write)
{
    int id = (int)arg_long(argc, argv, 3);
    char* seg = attach(id);
    char local[64];
    memset(local, 'x', sizeof local);
    struct shmid_ds ds;
    double t0 = now_ns();
    for (long i = 0; i < n; i++) {
        if (shmctl(id, IPC_STAT, &ds) != 0) die("shmctl");
        if (ds.shm_segsz < 128) die("segment too small");
        if (write)
            memcpy(seg + 64, local, 64);
        else
            memcpy(local, seg + 64, 64);
        CLOBBER(local);
        CLOBBER(seg);
    }
    double t = (now_ns() - t0) / (double)n;
    shmdt(seg);
    return t;
}

/* copy-in / copy-out / copy-out-new ID BYTES: one block copy per iteration. copy-out-new copies
 * into freshly allocated memory each time, as a call that returns a new object must. */
static double run_copy(long n, int argc, char** argv, int mode)
{
    int id = (int)arg_long(argc, argv, 3);
    size_t bytes = (size_t)arg_long(argc, argv, 4);
    char* seg = attach(id);
    char* buf = malloc(bytes);
    if (!buf) die("malloc");
    memset(buf, 'y', bytes); /* fault the pages in before timing */
    memset(seg, 'z', bytes);
    double t0 = now_ns();
    for (long i = 0; i < n; i++) {
        if (mode == 0) {
            memcpy(seg, buf, bytes);
        } else if (mode == 1) {
            memcpy(buf, seg, bytes);
        } else {
            char* fresh = malloc(bytes);
            if (!fresh) die("malloc");
            memcpy(fresh, seg, bytes);
            CLOBBER(fresh);
            free(fresh);
        }
        CLOBBER(buf);
        CLOBBER(seg);
    }
    double t = (now_ns() - t0) / (double)n;
    free(buf);
    shmdt(seg);
    return t;
}

static pid_t fork_partner(long cpu)
{
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(3);
        pin(cpu);
    }
    return pid;
}

static void stop_partner(pid_t pid)
{
    int status;
    kill(pid, SIGKILL);
    if (waitpid(pid, &status, 0) < 0) die("waitpid");
    if (!WIFSIGNALED(status)) {
        fprintf(stderr, "partner failed (status %d)\n", status);
        exit(2);
    }
}

/* Round trips run warm for a while first: on a virtual machine the first few thousand
 * cross-CPU wake-ups cost several times the steady figure, until the host polls idle CPUs. */
#define WARMUP_NS 50e6

static void warm_up(void (*step)(void*), void* arg)
{
    double t0 = now_ns();
    for (long i = 0; i < 200 || now_ns() - t0 < WARMUP_NS; i++) step(arg);
}

struct sem_rt {
    int a, b;
};

static void sem_rt_step(void* p)
{
    struct sem_rt* s = p;
    semop1(s->a, 1, 0);
    semop1(s->b, -1, 0);
}

/* sem-rt A B CPU: we release A and acquire B; the partner, until killed, acquires A and
 * releases B. */
static double run_sem_rt(long n, int argc, char** argv)
{
    struct sem_rt s = {(int)arg_long(argc, argv, 3), (int)arg_long(argc, argv, 4)};
    long cpu = arg_long(argc, argv, 5);
    pid_t pid = fork_partner(cpu);
    if (pid == 0) {
        for (;;) {
            semop1(s.a, -1, 0);
            semop1(s.b, 1, 0);
        }
    }
    warm_up(sem_rt_step, &s);
    double t0 = now_ns();
    for (long i = 0; i < n; i++) sem_rt_step(&s);
    double t = (now_ns() - t0) / (double)n;
    stop_partner(pid);
    return t;
}

struct msg_rt {
    int id;
    size_t size, bufsize;
    struct msgrec *out, *in;
};

static void msg_rt_step(void* p)
{
    struct msg_rt* m = p;
    if (msgsnd(m->id, m->out, m->size, 0) != 0) die("msgsnd");
    if (msgrcv(m->id, m->in, m->bufsize, 2, 0) < 0) die("msgrcv");
    CLOBBER(m->in);
}

/* msg-rt ID SIZE BUFSIZE CPU: we send type 1 and receive type 2; the partner echoes until
 * killed. */
static double run_msg_rt(long n, int argc, char** argv)
{
    struct msg_rt m;
    m.id = (int)arg_long(argc, argv, 3);
    m.size = (size_t)arg_long(argc, argv, 4);
    m.bufsize = (size_t)arg_long(argc, argv, 5);
    long cpu = arg_long(argc, argv, 6);
    m.out = calloc(1, sizeof(long) + m.size);
    m.in = calloc(1, sizeof(long) + m.bufsize);
    if (!m.out || !m.in) die("calloc");
    pid_t pid = fork_partner(cpu);
    if (pid == 0) {
        m.out->mtype = 2;
        for (;;) {
            if (msgrcv(m.id, m.in, m.bufsize, 1, 0) < 0) die("msgrcv");
            if (msgsnd(m.id, m.out, m.size, 0) != 0) die("msgsnd");
        }
    }
    m.out->mtype = 1;
    warm_up(msg_rt_step, &m);
    double t0 = now_ns();
    for (long i = 0; i < n; i++) msg_rt_step(&m);
    double t = (now_ns() - t0) / (double)n;
    stop_partner(pid);
    free(m.out);
    free(m.in);
    return t;
}

/* lock-semop ID: the two semops of a crash-safe lock on a set of three semaphores, a free slot
 * (0) taken with SEM_UNDO and a "held" mark (1) changed without it, each way in one call, as an
 * acquire that need not wait and its release do. Semaphore 0 is set to 1 first. */
static double run_lock_semop(long n, int argc, char** argv)
{
    int id = (int)arg_long(argc, argv, 3);
    if (semctl(id, 0, SETVAL, 1) != 0) die("semctl(SETVAL)");
    struct sembuf take[3] = {{0, -1, SEM_UNDO | IPC_NOWAIT}, {1, 0, IPC_NOWAIT},
                             {1, 1, IPC_NOWAIT}};
    struct sembuf give[2] = {{0, 1, SEM_UNDO | IPC_NOWAIT}, {1, -1, IPC_NOWAIT}};
    double t0 = now_ns();
    for (long i = 0; i < n; i++) {
        if (semop(id, take, 3) != 0) die("semop");
        if (semop(id, give, 2) != 0) die("semop");
    }
    return (now_ns() - t0) / (double)n;
}

/* flock PATH: flock(LOCK_EX) and flock(LOCK_UN) on a file of the harness's own. */
static double run_flock(long n, int argc, char** argv)
{
    if (argc < 4) die("flock: no path");
    int fd = open(argv[3], O_RDWR);
    if (fd == -1) die("open");
    double t0 = now_ns();
    for (long i = 0; i < n; i++) {
        if (flock(fd, LOCK_EX) != 0) die("flock");
        if (flock(fd, LOCK_UN) != 0) die("flock");
    }
    double t = (now_ns() - t0) / (double)n;
    close(fd);
    return t;
}

/* shm-threads ID pair|read STRIDE CPU [CPU ...]: one thread per CPU given, all copying through
 * one attachment of the segment, thread i at offset i * STRIDE: "pair" is a 64-byte write and a
 * 64-byte read, "read" a read of 1 MiB into a buffer of the thread's own. The time per operation
 * of all threads together, from the first start to the last end. */
#define SHM_SMALL 64
#define SHM_LARGE (1024 * 1024)

struct shm_thread {
    char* base;
    long n, cpu;
    int read_only;
    pthread_barrier_t* start;
    double t0, t1;
};

static void* shm_thread_main(void* p)
{
    struct shm_thread* w = p;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET((int)w->cpu, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) die("pthread_setaffinity_np");
    char small[SHM_SMALL];
    char* large = malloc(SHM_LARGE);
    if (large == NULL) die("malloc");
    memset(small, 0x5a, sizeof small);
    memset(large, 0, SHM_LARGE);
    pthread_barrier_wait(w->start);
    w->t0 = now_ns();
    for (long i = 0; i < w->n; i++) {
        if (w->read_only) {
            memcpy(large, w->base, SHM_LARGE);
        } else {
            memcpy(w->base, small, SHM_SMALL);
            memcpy(small, w->base, SHM_SMALL);
        }
        CLOBBER(large);
        CLOBBER(small);
    }
    w->t1 = now_ns();
    free(large);
    return NULL;
}

static double run_shm_threads(long n, int argc, char** argv)
{
    int id = (int)arg_long(argc, argv, 3);
    if (argc < 7) die("shm-threads: no CPU");
    int read_only = strcmp(argv[4], "read") == 0;
    long stride = arg_long(argc, argv, 5);
    int count = argc - 6;
    if (count > MAX_THREADS) {
        fprintf(stderr, "thread count must be 1 to %d\n", MAX_THREADS);
        exit(2);
    }
    char* base = attach(id);
    struct shm_thread w[MAX_THREADS];
    pthread_t handles[MAX_THREADS];
    pthread_barrier_t start;
    if (pthread_barrier_init(&start, NULL, (unsigned)count) != 0) die("pthread_barrier_init");
    for (int i = 0; i < count; i++) {
        w[i] = (struct shm_thread){base + i * stride, n, arg_long(argc, argv, 6 + i), read_only,
                                   &start, 0, 0};
        if (pthread_create(&handles[i], NULL, shm_thread_main, &w[i]) != 0) die("pthread_create");
    }
    double first = 0, last = 0;
    for (int i = 0; i < count; i++) {
        if (pthread_join(handles[i], NULL) != 0) die("pthread_join");
        if (i == 0 || w[i].t0 < first) first = w[i].t0;
        if (i == 0 || w[i].t1 > last) last = w[i].t1;
    }
    pthread_barrier_destroy(&start);
    shmdt(base);
    return (last - first) / ((double)n * (double)count);
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s CASE ITERATIONS ARGS...\n", argv[0]);
        return 2;
    }
    const char* c = argv[1];
    long n = arg_long(argc, argv, 2);
    if (n < 1) n = 1;
    double t;
    if (strcmp(c, "sem") == 0)
        t = run_sem(n, argc, argv);
    else if (strcmp(c, "sem-set") == 0)
        t = run_sem_set(n, argc, argv);
    else if (strcmp(c, "msg") == 0)
        t = run_msg(n, argc, argv);
    else if (strcmp(c, "shm-read64") == 0)
        t = run_shm64(n, argc, argv, 0);
    else if (strcmp(c, "shm-write64") == 0)
        t = run_shm64(n, argc, argv, 1);
    else if (strcmp(c, "copy-in") == 0)
        t = run_copy(n, argc, argv, 0);
    else if (strcmp(c, "copy-out") == 0)
        t = run_copy(n, argc, argv, 1);
    else if (strcmp(c, "copy-out-new") == 0)
        t = run_copy(n, argc, argv, 2);
    else if (strcmp(c, "sem-rt") == 0)
        t = run_sem_rt(n, argc, argv);
    else if (strcmp(c, "msg-rt") == 0)
        t = run_msg_rt(n, argc, argv);
    else if (strcmp(c, "sem-threads") == 0)
        t = run_sem_threads(n, argc, argv);
    else if (strcmp(c, "lock-semop") == 0)
        t = run_lock_semop(n, argc, argv);
    else if (strcmp(c, "flock") == 0)
        t = run_flock(n, argc, argv);
    else if (strcmp(c, "shm-threads") == 0)
        t = run_shm_threads(n, argc, argv);
    else {
        fprintf(stderr, "unknown case %s\n", c);
        return 2;
    }
    printf("%.3f\n", t);
    return 0;
}
