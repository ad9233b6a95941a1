#include <stdio.h>
#include <stdlib.h>
#include <sys/msg.h>

struct message {
    long mtype;
    char mtext[2048];          /* at least the sender's max_message_size */
};

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    int id = msgget(atoi(argv[1]), 0);      /* argv[1]: the queue's key */
    struct message m;
    ssize_t n = id == -1 ? -1 : msgrcv(id, &m, sizeof m.mtext, 2, 0);   /* type 2 only */
    if (n == -1) {
        perror("msgrcv");
        return 1;
    }
    printf("type %ld: %.*s\n", m.mtype, (int)n, m.mtext);
    return 0;
}
