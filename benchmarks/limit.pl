# The thinnest binding of the same kernel calls in another language: Perl's core IPC::SysV
# builtins, in the loop shapes of limit.c.
#
# Usage: perl limit.pl CASE ITERATIONS ARGS...
# Prints the mean cost of one iteration in nanoseconds on stdout, as limit.c does.
#
#   sem ID FLAGS          semop down then up on semaphore 0, each a packed operation built once
#   msg ID SIZE BUFSIZE   msgsnd of SIZE bytes of type 1, then msgrcv of up to BUFSIZE bytes into
#                         one variable reused across the loop
#
# Like limit.c, it creates no IPC object: the harness (run.py) passes their ids and removes them.
# Every call's result is checked, as the module checks every call.
use strict;
use warnings;
use IPC::SysV ();
use Time::HiRes qw(clock_gettime CLOCK_MONOTONIC);

sub now_ns { return clock_gettime(CLOCK_MONOTONIC) * 1e9; }

my ($case, $n, @args) = @ARGV;
die "usage: perl limit.pl CASE ITERATIONS ARGS...\n" unless defined $n;
$n = 1 if $n < 1;

my $t;
if ($case eq 'sem') {
    my ($id, $flags) = @args;
    my $down = pack('s!3', 0, -1, $flags);
    my $up = pack('s!3', 0, 1, $flags);
    my $t0 = now_ns();
    for (1 .. $n) {
        semop($id, $down) or die "semop: $!\n";
        semop($id, $up) or die "semop: $!\n";
    }
    $t = (now_ns() - $t0) / $n;
} elsif ($case eq 'msg') {
    my ($id, $size, $bufsize) = @args;
    my $out = pack('l! a*', 1, 'p' x $size);
    my $in = '';
    my $t0 = now_ns();
    for (1 .. $n) {
        msgsnd($id, $out, 0) or die "msgsnd: $!\n";
        msgrcv($id, $in, $bufsize, 0, 0) or die "msgrcv: $!\n";
    }
    $t = (now_ns() - $t0) / $n;
    die "message of the wrong size\n" unless length($in) == 8 + $size;
} else {
    die "unknown case $case\n";
}
printf("%.3f\n", $t);
