/*
 * A plain C program that uses the System V IPC calls directly, as any program written without
 * varnel would. The interoperability tests drive it through its command line and trust its
 * answers, not varnel's.
 *
 * Every command prints one line of space-separated key=value pairs on success and exits 0.
 * A failed system call prints "error call=NAME errno=N name=ENAME" on stdout and exits 1;
 * a usage mistake prints a message on stderr and exits 2. Numbers are decimal unless a key
 * says otherwise (mode is octal, data is hex).
 *
 *   pid
 *   layout                               sizes and offsets of the message record
 *   ftok PATH ID
 *   create sem|shm|msg KEY FLAGS MODE [SIZE]   FLAGS and MODE octal, KEY decimal; SIZE for shm,
 *                                        the number of semaphores for sem (1 when left out)
 *   open sem|shm|msg KEY
 *   rm sem|shm|msg ID [AFTER]            AFTER seconds from now: a way out for a test that hangs
 *   stat sem|shm|msg ID
 *   set sem|shm|msg ID FIELD=VALUE...    uid, gid, mode (octal) and, for msg, qbytes
 *   msgsnd ID TYPE HEX [nowait]
 *   msgrcv ID TYPE MAXLEN [nowait]
 *   shmread ID OFFSET N
 *   shmwrite ID OFFSET HEX
 *   shmhold ID SECONDS                   attach, stay attached, detach
 *   semop ID DELTA [nowait] [undo]
 *   semval ID [VALUE]                    read, or set with SETVAL
 *   semops ID NUM:DELTA[:nowait][:undo]...   one semop call with these operations, atomically
 *   semvals ID                           every value of the set (GETALL), comma-separated
 */
#define _GNU_SOURCE
#include <errno.h>
#include <inttypes.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/types.h>
#include <unistd.h>

/* The caller defines semun (glibc leaves it to the program). */
union semun {
    /* Read by SETVAL. The command given to semctl decides which member the kernel looks at. */
    int val;
    /* IPC_STAT fills the record this points to, and IPC_SET reads it. */
    struct semid_ds *buf;
    /* Filled by GETALL, which is told no length, so there has to be room for one value per
       semaphore of the set. */
    unsigned short *array;
};

/* The layout every System V program uses: a native long type word, then the bytes. */
struct message {
    /* Has to be at least 1 when sending; msgsnd refuses anything lower with EINVAL. */
    long mtype;
    /* A flexible array member adds nothing for its elements to sizeof, so each allocation adds the
       text length to sizeof(struct message). */
    char mtext[];
};

static const char *errno_name(int err)
{
    switch (err) {
    case EACCES: return "EACCES";
    case EAGAIN: return "EAGAIN";
    case E2BIG: return "E2BIG";
    case EEXIST: return "EEXIST";
    case EFAULT: return "EFAULT";
    case EIDRM: return "EIDRM";
    case EINTR: return "EINTR";
    case EINVAL: return "EINVAL";
    case ENOENT: return "ENOENT";
    case ENOMEM: return "ENOMEM";
    case ENOMSG: return "ENOMSG";
    case ENOSPC: return "ENOSPC";
    case EPERM: return "EPERM";
    case ERANGE: return "ERANGE";
    /* The number printed beside the name in fail() still tells such errors apart. */
    default: return "other";
    }
}

static int fail(const char *call)
{
    /* One copy serves both the number and the name, so the two cannot disagree. */
    int err = errno;
    printf("error call=%s errno=%d name=%s\n", call, err, errno_name(err));
    return 1;
}

/* Does not return, so code after a failed check can rely on the check. The message goes to stderr,
   which keeps a usage mistake apart from a failed system call reported on stdout. */
static void usage(const char *what)
{
    fprintf(stderr, "peer: %s\n", what);
    exit(2);
}

static long long parse_ll(const char *s, int base)
{
    char *end;
    /* strtoll reports overflow through errno and leaves it alone on success, so an old value would
       make a good number look bad. */
    errno = 0;
    long long v = strtoll(s, &end, base);
    /* end == s means that there were no digits, as in an empty string; a character left at end
       means trailing text, as in 12x. */
    if (errno != 0 || end == s || *end != '\0')
        usage("bad number");
    return v;
}

static unsigned long long parse_ull(const char *s)
{
    char *end;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    /* strtoull accepts a minus sign and wraps the value, so -1 would come out as the largest
       unsigned long long and not as an error. */
    if (errno != 0 || end == s || *end != '\0' || s[0] == '-')
        usage("bad unsigned number");
    return v;
}

static int parse_int(const char *s, int base)
{
    long long v = parse_ll(s, base);
    /* 3000000000 fits a long long but is above 2147483647, so it is refused here instead of
       changing its value in the cast. */
    if (v < INT32_MIN || v > INT32_MAX)
        usage("number out of int range");
    return (int)v;
}

static int hexval(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    /* For 'c' this is 99 - 97 + 10 = 12. Digits give 0 to 15, so the -1 at the end cannot be
       mistaken for one. */
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* "-" stands for the empty byte string, which a command line cannot otherwise carry. */
static unsigned char *from_hex(const char *hex, size_t *len)
{
    if (strcmp(hex, "-") == 0)
        hex = "";
    size_t n = strlen(hex);
    if (n % 2 != 0)
        usage("odd hex length");
    /* The extra byte keeps the request above zero for an empty string, since malloc(0) may return
       NULL and would look like a lack of memory. The caller owns the result. */
    unsigned char *out = malloc(n / 2 + 1);
    if (out == NULL)
        usage("out of memory");
    for (size_t i = 0; i < n / 2; i++) {
        /* The length is even by now, so index 2 * i + 1 stays inside the string. The pair 4a gives
           4 * 16 + 10 = 74. */
        int hi = hexval(hex[2 * i]), lo = hexval(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            usage("bad hex digit");
        out[i] = (unsigned char)(hi * 16 + lo);
    }
    *len = n / 2;
    return out;
}

/* The reverse of from_hex, with the same dash for no bytes, so the output can be given back as a
   HEX argument. */
static void print_hex(const unsigned char *p, size_t n)
{
    if (n == 0)
        fputs("-", stdout);
    for (size_t i = 0; i < n; i++)
        printf("%02x", p[i]);
}

/* Prints no newline: cmd_stat continues the line with the kind's own fields, starting with a
   space. __key is glibc's name for the member. */
static void print_perm(const struct ipc_perm *p)
{
    printf("key=%d uid=%u gid=%u cuid=%u cgid=%u mode=%o", (int)p->__key, (unsigned)p->uid,
           (unsigned)p->gid, (unsigned)p->cuid, (unsigned)p->cgid, (unsigned)p->mode);
}

enum kind { SEM, SHM, MSG };

static enum kind parse_kind(const char *s)
{
    if (strcmp(s, "sem") == 0) return SEM;
    if (strcmp(s, "shm") == 0) return SHM;
    if (strcmp(s, "msg") == 0) return MSG;
    usage("kind must be sem, shm or msg");
    /* Not reached, because usage() exits; it only gives the function a value to return on this
       path. */
    return SEM;
}

/* Serves both create and open. For open, flags, mode and size stay 0, so for an ordinary key the
   get calls only look up an existing object, and a size of 0 fits an object of any size. */
static int cmd_create(int argc, char **argv, int open_only)
{
    if (argc < 2)
        usage("create/open KIND KEY ...");
    enum kind k = parse_kind(argv[0]);
    key_t key = (key_t)parse_int(argv[1], 10);
    int flags = 0, mode = 0;
    size_t size = 0;
    if (!open_only) {
        if (argc < 4)
            usage("create KIND KEY FLAGS MODE [SIZE]");
        /* On Linux octal 3000 is IPC_CREAT | IPC_EXCL; with mode 600 the get call receives 03600,
           the permissions in the low nine bits and the flags above them. */
        flags = parse_int(argv[2], 8);
        mode = parse_int(argv[3], 8);
        /* A segment has no default size, while a semaphore set falls back to one semaphore. A
           message queue takes no size, so for it the variable stays unused. */
        if (k == SHM) {
            if (argc < 5)
                usage("create shm KEY FLAGS MODE SIZE");
            size = (size_t)parse_ull(argv[4]);
        } else if (k == SEM) {
            size = argc >= 5 ? (size_t)parse_ull(argv[4]) : 1;
        }
    }
    int id;
    switch (k) {
    case SEM:
        id = semget(key, (int)size, flags | mode);
        if (id == -1) return fail("semget");
        break;
    case SHM:
        id = shmget(key, size, flags | mode);
        if (id == -1) return fail("shmget");
        break;
    default:
        id = msgget(key, flags | mode);
        if (id == -1) return fail("msgget");
        break;
    }
    printf("id=%d\n", id);
    return 0;
}

static int cmd_rm(int argc, char **argv)
{
    if (argc != 2 && argc != 3)
        usage("rm KIND ID [AFTER]");
    enum kind k = parse_kind(argv[0]);
    int id = parse_int(argv[1], 10);
    /* The arguments are parsed before the wait, so a mistake shows at once. The later removal
       wakes processes blocked on the semaphore set or queue, whose calls then fail with EIDRM. */
    if (argc == 3)
        sleep((unsigned)parse_ull(argv[2]));
    switch (k) {
    case SEM:
        /* IPC_RMID ignores the semaphore number and removes the whole set. */
        if (semctl(id, 0, IPC_RMID) == -1) return fail("semctl");
        break;
    case SHM:
        if (shmctl(id, IPC_RMID, NULL) == -1) return fail("shmctl");
        break;
    default:
        if (msgctl(id, IPC_RMID, NULL) == -1) return fail("msgctl");
        break;
    }
    puts("ok=1");
    return 0;
}

static int cmd_stat(int argc, char **argv)
{
    if (argc != 2)
        usage("stat KIND ID");
    enum kind k = parse_kind(argv[0]);
    int id = parse_int(argv[1], 10);
    if (k == SEM) {
        struct semid_ds ds;
        union semun arg = {.buf = &ds};
        if (semctl(id, 0, IPC_STAT, arg) == -1) return fail("semctl");
        /* These four calls describe semaphore 0 alone, while the record read above covers the
           whole set. Each is a separate call, so the semaphore may change between them. */
        int val = semctl(id, 0, GETVAL);
        int pid = semctl(id, 0, GETPID);
        int ncnt = semctl(id, 0, GETNCNT);
        int zcnt = semctl(id, 0, GETZCNT);
        /* Values, process ids and counts are not negative, so -1 can only mean a failed call. */
        if (val == -1 || pid == -1 || ncnt == -1 || zcnt == -1) return fail("semctl");
        print_perm(&ds.sem_perm);
        printf(" nsems=%lu otime=%lld ctime=%lld value=%d lastpid=%d ncnt=%d zcnt=%d\n",
               (unsigned long)ds.sem_nsems, (long long)ds.sem_otime, (long long)ds.sem_ctime, val,
               pid, ncnt, zcnt);
    } else if (k == SHM) {
        struct shmid_ds ds;
        if (shmctl(id, IPC_STAT, &ds) == -1) return fail("shmctl");
        print_perm(&ds.shm_perm);
        printf(" size=%zu atime=%lld dtime=%lld ctime=%lld cpid=%d lpid=%d nattch=%lu\n",
               ds.shm_segsz, (long long)ds.shm_atime, (long long)ds.shm_dtime,
               (long long)ds.shm_ctime, (int)ds.shm_cpid, (int)ds.shm_lpid,
               (unsigned long)ds.shm_nattch);
    } else {
        struct msqid_ds ds;
        if (msgctl(id, IPC_STAT, &ds) == -1) return fail("msgctl");
        print_perm(&ds.msg_perm);
        printf(" stime=%lld rtime=%lld ctime=%lld qnum=%lu qbytes=%lu cbytes=%lu lspid=%d "
               "lrpid=%d\n",
               (long long)ds.msg_stime, (long long)ds.msg_rtime, (long long)ds.msg_ctime,
               (unsigned long)ds.msg_qnum, (unsigned long)ds.msg_qbytes,
               (unsigned long)ds.__msg_cbytes, (int)ds.msg_lspid, (int)ds.msg_lrpid);
    }
    return 0;
}

/* Changes the named fields of the status record in one IPC_STAT / IPC_SET round. */
static void apply_fields(struct ipc_perm *perm, unsigned long *qbytes, int argc, char **argv)
{
    for (int i = 0; i < argc; i++) {
        /* The argument is split in place: mode=600 becomes the two strings mode and 600, and argv
           no longer holds the original text. */
        char *eq = strchr(argv[i], '=');
        if (eq == NULL)
            usage("set fields are FIELD=VALUE");
        *eq = '\0';
        const char *field = argv[i], *value = eq + 1;
        /* Fields apply from left to right, so one that is named twice keeps its last value. A null
           qbytes makes that name an unknown field for semaphores and shared memory. A mistake
           exits before the caller reaches IPC_SET, so the kernel's record stays as it was. */
        if (strcmp(field, "uid") == 0)
            perm->uid = (uid_t)parse_ull(value);
        else if (strcmp(field, "gid") == 0)
            perm->gid = (gid_t)parse_ull(value);
        else if (strcmp(field, "mode") == 0)
            perm->mode = (unsigned short)parse_int(value, 8);
        else if (strcmp(field, "qbytes") == 0 && qbytes != NULL)
            *qbytes = (unsigned long)parse_ull(value);
        else
            usage("unknown field");
    }
}

static int cmd_set(int argc, char **argv)
{
    if (argc < 3)
        usage("set KIND ID FIELD=VALUE...");
    enum kind k = parse_kind(argv[0]);
    int id = parse_int(argv[1], 10);
    if (k == SEM) {
        struct semid_ds ds;
        union semun arg = {.buf = &ds};
        /* IPC_SET writes the owner, group and mode together, so the record is read first and the
           fields not named go back with the values just read. */
        if (semctl(id, 0, IPC_STAT, arg) == -1) return fail("semctl");
        apply_fields(&ds.sem_perm, NULL, argc - 2, argv + 2);
        if (semctl(id, 0, IPC_SET, arg) == -1) return fail("semctl");
    } else if (k == SHM) {
        struct shmid_ds ds;
        if (shmctl(id, IPC_STAT, &ds) == -1) return fail("shmctl");
        apply_fields(&ds.shm_perm, NULL, argc - 2, argv + 2);
        if (shmctl(id, IPC_SET, &ds) == -1) return fail("shmctl");
    } else {
        struct msqid_ds ds;
        if (msgctl(id, IPC_STAT, &ds) == -1) return fail("msgctl");
        /* apply_fields works on an unsigned long, so the limit passes through a local and is
           written back even when it was not named. */
        unsigned long qbytes = ds.msg_qbytes;
        apply_fields(&ds.msg_perm, &qbytes, argc - 2, argv + 2);
        ds.msg_qbytes = (msglen_t)qbytes;
        if (msgctl(id, IPC_SET, &ds) == -1) return fail("msgctl");
    }
    puts("ok=1");
    return 0;
}

static int cmd_msgsnd(int argc, char **argv)
{
    if (argc < 3)
        usage("msgsnd ID TYPE HEX [nowait]");
    int id = parse_int(argv[0], 10);
    long type = (long)parse_ll(argv[1], 10);
    size_t len;
    unsigned char *data = from_hex(argv[2], &len);
    int flags = (argc > 3 && strcmp(argv[3], "nowait") == 0) ? IPC_NOWAIT : 0;
    struct message *m = malloc(sizeof(struct message) + len + 1);
    if (m == NULL)
        usage("out of memory");
    m->mtype = type;
    memcpy(m->mtext, data, len);
    /* len counts the text alone, without the type word. Without nowait the call waits while the
       queue is full. */
    int rc = msgsnd(id, m, len, flags);
    free(m);
    free(data);
    if (rc == -1) return fail("msgsnd");
    puts("ok=1");
    return 0;
}

static int cmd_msgrcv(int argc, char **argv)
{
    if (argc < 3)
        usage("msgrcv ID TYPE MAXLEN [nowait]");
    int id = parse_int(argv[0], 10);
    long type = (long)parse_ll(argv[1], 10);
    size_t maxlen = (size_t)parse_ull(argv[2]);
    int flags = (argc > 3 && strcmp(argv[3], "nowait") == 0) ? IPC_NOWAIT : 0;
    struct message *m = malloc(sizeof(struct message) + maxlen + 1);
    if (m == NULL)
        usage("out of memory");
    /* maxlen counts the text alone too. A longer message fails with E2BIG and stays on the queue,
       since MSG_NOERROR is not given. Type 0 takes the oldest message, a positive type the oldest
       of that type, and a negative one the lowest type up to its absolute value. */
    ssize_t n = msgrcv(id, m, maxlen, type, flags);
    if (n == -1) {
        free(m);
        return fail("msgrcv");
    }
    printf("type=%ld len=%zd data=", m->mtype, n);
    print_hex((const unsigned char *)m->mtext, (size_t)n);
    putchar('\n');
    free(m);
    return 0;
}

static int cmd_shmread(int argc, char **argv)
{
    if (argc != 3)
        usage("shmread ID OFFSET N");
    int id = parse_int(argv[0], 10);
    size_t off = (size_t)parse_ull(argv[1]), n = (size_t)parse_ull(argv[2]);
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) == -1) return fail("shmctl");
    /* Comparing with the remainder avoids off + n, which could wrap. In a segment of 100 bytes,
       offset 90 leaves 10, so n = 20 is refused; offset 100 with n = 0 passes and prints a dash. */
    if (off > ds.shm_segsz || n > ds.shm_segsz - off)
        usage("range beyond the segment");
    /* Attaching read-only needs only read permission on the segment. */
    const unsigned char *p = shmat(id, NULL, SHM_RDONLY);
    /* shmat reports failure as the address -1, not as NULL. */
    if (p == (const void *)-1) return fail("shmat");
    printf("data=");
    print_hex(p + off, n);
    putchar('\n');
    if (shmdt(p) == -1) return fail("shmdt");
    return 0;
}

static int cmd_shmwrite(int argc, char **argv)
{
    if (argc != 3)
        usage("shmwrite ID OFFSET HEX");
    int id = parse_int(argv[0], 10);
    size_t off = (size_t)parse_ull(argv[1]), len;
    unsigned char *data = from_hex(argv[2], &len);
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) == -1) return fail("shmctl");
    if (off > ds.shm_segsz || len > ds.shm_segsz - off)
        usage("range beyond the segment");
    /* Flags of 0 attach for reading and writing, so this needs both permissions. */
    unsigned char *p = shmat(id, NULL, 0);
    if (p == (void *)-1) return fail("shmat");
    memcpy(p + off, data, len);
    free(data);
    if (shmdt(p) == -1) return fail("shmdt");
    puts("ok=1");
    return 0;
}

static int cmd_shmhold(int argc, char **argv)
{
    if (argc != 2)
        usage("shmhold ID SECONDS");
    int id = parse_int(argv[0], 10);
    unsigned seconds = (unsigned)parse_ull(argv[1]);
    void *p = shmat(id, NULL, SHM_RDONLY);
    if (p == (void *)-1) return fail("shmat");
    puts("attached=1");
    /* Into a pipe stdout is fully buffered, so without the flush a reader would see attached=1
       only after the sleep. The ok=1 line follows once the segment is detached. */
    fflush(stdout);
    sleep(seconds);
    if (shmdt(p) == -1) return fail("shmdt");
    puts("ok=1");
    return 0;
}

static int cmd_semop(int argc, char **argv)
{
    if (argc < 2)
        usage("semop ID DELTA [nowait] [undo]");
    int id = parse_int(argv[0], 10);
    long long delta = parse_ll(argv[1], 10);
    /* sem_op is a short: 40000 would become -25536 in the cast and turn an increase into a
       decrease. */
    if (delta < -32768 || delta > 32767)
        usage("delta out of short range");
    /* Acts on semaphore 0. A positive delta adds to the value, a negative one waits until the
       value is large enough to subtract from, and 0 waits until the value is zero. */
    struct sembuf op = {.sem_num = 0, .sem_op = (short)delta, .sem_flg = 0};
    /* The kernel reverses an operation marked undo when the process exits, which here is right
       after the command, so its effect is brief. */
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "nowait") == 0)
            op.sem_flg |= IPC_NOWAIT;
        else if (strcmp(argv[i], "undo") == 0)
            op.sem_flg |= SEM_UNDO;
        else
            usage("semop flags are nowait and undo");
    }
    if (semop(id, &op, 1) == -1) return fail("semop");
    puts("ok=1");
    return 0;
}

static int cmd_semval(int argc, char **argv)
{
    if (argc < 1 || argc > 2)
        usage("semval ID [VALUE]");
    int id = parse_int(argv[0], 10);
    if (argc == 2) {
        union semun arg = {.val = parse_int(argv[1], 10)};
        if (semctl(id, 0, SETVAL, arg) == -1) return fail("semctl");
    }
    /* Read back from the kernel, so after a set the line shows the stored value and not the
       argument. */
    int v = semctl(id, 0, GETVAL);
    if (v == -1) return fail("semctl");
    printf("value=%d\n", v);
    return 0;
}

static int cmd_semops(int argc, char **argv)
{
    /* One ID and at most 32 operations make 33 arguments, which keeps the index i - 1 inside ops. */
    if (argc < 2 || argc > 33)
        usage("semops ID NUM:DELTA[:nowait][:undo]... (at most 32)");
    int id = parse_int(argv[0], 10);
    struct sembuf ops[32];
    for (int i = 1; i < argc; i++) {
        struct sembuf *op = &ops[i - 1];
        /* strtok cuts the argument in place and remembers where it stopped, so the calls with NULL
           go on in the same argument: 1:-2:nowait gives semaphore 1, delta -2 and IPC_NOWAIT. Code
           added between these calls must not use strtok on another string. */
        char *num = strtok(argv[i], ":");
        char *delta = strtok(NULL, ":");
        if (num == NULL || delta == NULL)
            usage("an operation is NUM:DELTA[:nowait][:undo]");
        long long d = parse_ll(delta, 10);
        if (d < -32768 || d > 32767)
            usage("delta out of short range");
        op->sem_num = (unsigned short)parse_int(num, 10);
        op->sem_op = (short)d;
        /* ops starts uninitialised and the loop below only adds bits, so the flags have to be
           cleared first. */
        op->sem_flg = 0;
        for (char *flag = strtok(NULL, ":"); flag != NULL; flag = strtok(NULL, ":")) {
            if (strcmp(flag, "nowait") == 0)
                op->sem_flg |= IPC_NOWAIT;
            else if (strcmp(flag, "undo") == 0)
                op->sem_flg |= SEM_UNDO;
            else
                usage("operation flags are nowait and undo");
        }
    }
    if (semop(id, ops, (size_t)(argc - 1)) == -1) return fail("semop");
    puts("ok=1");
    return 0;
}

static int cmd_semvals(int argc, char **argv)
{
    if (argc != 1)
        usage("semvals ID");
    int id = parse_int(argv[0], 10);
    struct semid_ds ds;
    union semun arg = {.buf = &ds};
    if (semctl(id, 0, IPC_STAT, arg) == -1) return fail("semctl");
    /* The count comes from the kernel's record, because it decides how many values GETALL will
       write. */
    unsigned short *values = calloc(ds.sem_nsems, sizeof *values);
    if (values == NULL) return fail("calloc");
    /* Overwrites arg.buf, which shares its storage; ds is already filled, so that pointer is no
       longer needed. */
    arg.array = values;
    if (semctl(id, 0, GETALL, arg) == -1) {
        free(values);
        return fail("semctl");
    }
    fputs("values=", stdout);
    for (unsigned long i = 0; i < ds.sem_nsems; i++)
        printf(i == 0 ? "%u" : ",%u", values[i]);
    putchar('\n');
    free(values);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 2)
        usage("no command");
    const char *cmd = argv[1];
    /* Commands count their arguments without the program and command names: for peer semop 5 -1, n
       is 2 and rest[0] is 5. */
    int n = argc - 2;
    char **rest = argv + 2;
    if (strcmp(cmd, "pid") == 0) {
        printf("pid=%d\n", (int)getpid());
        return 0;
    }
    if (strcmp(cmd, "layout") == 0) {
        /* On 64-bit Linux this prints long=8 mtext=8 key_t=4: the text starts directly after the
           type word. */
        printf("long=%zu mtext=%zu key_t=%zu\n", sizeof(long), offsetof(struct message, mtext),
               sizeof(key_t));
        return 0;
    }
    if (strcmp(cmd, "ftok") == 0) {
        if (n != 2)
            usage("ftok PATH ID");
        key_t k = ftok(rest[0], parse_int(rest[1], 10));
        if (k == -1) return fail("ftok");
        printf("key=%lld\n", (long long)k);
        return 0;
    }
    if (strcmp(cmd, "create") == 0) return cmd_create(n, rest, 0);
    if (strcmp(cmd, "open") == 0) return cmd_create(n, rest, 1);
    if (strcmp(cmd, "rm") == 0) return cmd_rm(n, rest);
    if (strcmp(cmd, "stat") == 0) return cmd_stat(n, rest);
    if (strcmp(cmd, "set") == 0) return cmd_set(n, rest);
    if (strcmp(cmd, "msgsnd") == 0) return cmd_msgsnd(n, rest);
    if (strcmp(cmd, "msgrcv") == 0) return cmd_msgrcv(n, rest);
    if (strcmp(cmd, "shmread") == 0) return cmd_shmread(n, rest);
    if (strcmp(cmd, "shmwrite") == 0) return cmd_shmwrite(n, rest);
    if (strcmp(cmd, "shmhold") == 0) return cmd_shmhold(n, rest);
    if (strcmp(cmd, "semop") == 0) return cmd_semop(n, rest);
    if (strcmp(cmd, "semval") == 0) return cmd_semval(n, rest);
    if (strcmp(cmd, "semops") == 0) return cmd_semops(n, rest);
    if (strcmp(cmd, "semvals") == 0) return cmd_semvals(n, rest);
    usage("unknown command");
    return 2;
}
