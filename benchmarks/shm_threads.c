/* The C side of benchmarks/free_threaded_shm.py: COUNT threads copying through one attachment of
 * one segment, each at its own offset, each pinned to its CPU.
 *
 *   shm_threads ID OP ITERATIONS STRIDE CPU [CPU ...]
 *
 * OP is "pair" (a 64-byte write and a 64-byte read at the thread's offset) or "read" (a read of
 * 1 MiB from the thread's offset into a buffer of the thread's own). Thread i works at offset
 * i * STRIDE. Prints the wall time in nanoseconds from the first thread's start to the last one's
 * end; the caller divides by the operations of all threads together.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/shm.h>
#include <time.h>

#define SMALL 64
#define LARGE (1024 * 1024)

struct worker {
    char* base;
    long iterations;
    int read_only;
    int cpu;
    pthread_barrier_t* start;
    struct timespec t0, t1;
};

static void die(const char* what) {
    perror(what);
    exit(1);
}

static void* work(void* p) {
    struct worker* w = p;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(w->cpu, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) die("pthread_setaffinity_np");
    char small[SMALL];
    char* large = malloc(LARGE);
    if (large == NULL) die("malloc");
    memset(small, 0x5a, sizeof small);
    memset(large, 0, LARGE);
    pthread_barrier_wait(w->start);
    clock_gettime(CLOCK_MONOTONIC, &w->t0);
    for (long i = 0; i < w->iterations; ++i) {
        if (w->read_only) {
            memcpy(large, w->base, LARGE);
        } else {
            memcpy(w->base, small, SMALL);
            memcpy(small, w->base, SMALL);
        }
        /* The copies must happen: the compiler may not assume it knows the memory. */
        __asm__ __volatile__("" : : "r"(large), "r"(small) : "memory");
    }
    clock_gettime(CLOCK_MONOTONIC, &w->t1);
    free(large);
    return NULL;
}

static int64_t ns(struct timespec t) { return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec; }

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: %s ID pair|read ITERATIONS STRIDE CPU [CPU ...]\n", argv[0]);
        return 2;
    }
    int id = atoi(argv[1]);
    int read_only = strcmp(argv[2], "read") == 0;
    long iterations = atol(argv[3]);
    long stride = atol(argv[4]);
    int count = argc - 5;
    char* base = shmat(id, NULL, 0);
    if (base == (void*)-1) die("shmat");
    pthread_barrier_t start;
    pthread_barrier_init(&start, NULL, (unsigned)count);
    struct worker* workers = calloc((size_t)count, sizeof *workers);
    pthread_t* threads = calloc((size_t)count, sizeof *threads);
    if (workers == NULL || threads == NULL) die("calloc");
    for (int i = 0; i < count; ++i) {
        workers[i] = (struct worker){base + i * stride, iterations, read_only, atoi(argv[5 + i]),
                                     &start, {0, 0}, {0, 0}};
        if (pthread_create(&threads[i], NULL, work, &workers[i]) != 0) die("pthread_create");
    }
    for (int i = 0; i < count; ++i) pthread_join(threads[i], NULL);
    int64_t first = ns(workers[0].t0), last = ns(workers[0].t1);
    for (int i = 1; i < count; ++i) {
        if (ns(workers[i].t0) < first) first = ns(workers[i].t0);
        if (ns(workers[i].t1) > last) last = ns(workers[i].t1);
    }
    printf("%lld\n", (long long)(last - first));
    shmdt(base);
    return 0;
}
