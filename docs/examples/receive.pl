use strict;
use warnings;

my $key = shift // die "usage: perl receive.pl KEY\n";
my $id = msgget($key, 0) // die "msgget: $!\n";
my $buf;
msgrcv($id, $buf, 2048, 2, 0) or die "msgrcv: $!\n";   # type 2 only
my ($type, $text) = unpack("l! a*", $buf);
print "type $type: $text\n";
