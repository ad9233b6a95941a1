use strict;
use warnings;

my $key = shift // die "usage: perl release.pl KEY\n";
my $id = semget($key, 1, 0) // die "semget: $!\n";       # a varnel Semaphore: a set of one
semop($id, pack("s!3", 0, 1, 0)) or die "semop: $!\n";    # semaphore 0, delta +1, no flags
