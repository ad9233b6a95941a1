"""What varnel is measured against: the C limit (limit.c), the same loops in Perl (limit.pl),
a ctypes binding, multiprocessing, and plain POSIX means (pipes, mmap)."""
