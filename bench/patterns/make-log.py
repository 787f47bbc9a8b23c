#!/usr/bin/env python3
"""Writes a log of sshd lines in the shape of the test corpus: the corpus's
lines (tests/daemon/corpus/sshd.log) over and over, in syslog's form, each
with one of 1,000 client addresses of the documentation ranges and a port of
its own.  The corpus's lines whose user names were made to look like an
address's surroundings (192.0.2.99) are left out: they test where the
address is taken from, and no real log is made of them.
Usage: make-log.py CORPUS LINES OUT"""
import random
import re
import sys

corpus, count, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
templates = [line.rstrip("\n") for line in open(corpus, encoding="utf-8")
             if "192.0.2.99" not in line]
address = re.compile(r"\b(?:192\.0\.2\.10|2001:db8:a::10|127\.0\.0\.1)\b")
port = re.compile(r"\bport [0-9]+")
rng = random.Random(28)
clients = ["192.0.2.%d" % (i % 254 + 1) if i < 254 else
           "198.51.100.%d" % (i % 254 + 1) if i < 508 else
           "2001:db8:%x::%x" % (rng.randint(1, 0xffff), rng.randint(1, 0xffff))
           for i in range(1000)]
with open(out, "w", encoding="utf-8") as log:
    for i in range(count):
        line = templates[i % len(templates)]
        client = rng.choice(clients)
        line = address.sub(client, line)
        line = port.sub("port %d" % rng.randint(1024, 65535), line)
        stamp = "Dec 26 %02d:%02d:%02d" % (i // 3600000 % 24, i // 60000 % 60, i // 1000 % 60)
        log.write("%s gw sshd[%d]: %s\n" % (stamp, 1000 + i % 30000, line))
