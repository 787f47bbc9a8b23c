#!/usr/bin/env python3
"""The report socket as a Python program uses it: the real daemon, with the
stand-in sudo, bans an address that a client reports as failing, once it
reaches the limit, over one connection; a client that never sends and one
that never reads hold up no other; a line that is no request gets an
error, and a line of the longest an answer also when its CR LF is split
between two reads; a peer that is neither root, nor the daemon's user, nor
of report_group is refused before a byte of it is read.  SIGHUP reads the configuration again:
a white list entry added counts at once, a changed fail_limit is reported
and kept, a mistake is reported and the configuration in force stays.

Usage: report_socket_test.py GATEWARDEND FAKE_SUDO"""

import os
import pwd
import signal
import socket
import subprocess
import sys
import tempfile
import time

daemon, fake_sudo = (os.path.realpath(p) for p in sys.argv[1:3])
failed = False


def check(what, ok):
    global failed
    print(("ok: " if ok else "FAILED: ") + what)
    failed = failed or not ok


def connect(path):
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.settimeout(10)
    client.connect(path)
    return client


def ask(stream, line):
    stream.write(line + "\n")
    stream.flush()
    return stream.readline().rstrip("\n")


with tempfile.TemporaryDirectory() as scratch:
    os.chmod(scratch, 0o755)
    bin_dir = os.path.join(scratch, "bin")
    os.mkdir(bin_dir)
    os.symlink(fake_sudo, os.path.join(bin_dir, "sudo"))
    os.symlink("/bin/true", os.path.join(bin_dir, "flock"))
    sock = os.path.join(scratch, "report.sock")
    config = os.path.join(scratch, "gatewardend.toml")
    base = ('[manager]\nban_file = "%s/bans.db"\ncontrol_socket = ""\n'
            'report_socket = "%s"\n' % (scratch, sock))
    with open(config, "w") as out:
        out.write(base + "fail_limit = 3\n")
    env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"],
               GATEWARDEN_FAKE_DIR=bin_dir)
    # The daemon writes its standard error in append mode, and the test reads
    # it through a descriptor of its own: a seek of the reader must not move
    # where the daemon writes, or its lines overwrite each other.
    errors_path = os.path.join(scratch, "daemon.err")
    with open(errors_path, "a") as daemon_errors:
        server = subprocess.Popen([daemon, "--config", config], env=env,
                                  stderr=daemon_errors)
    errors = open(errors_path)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(sock) and time.monotonic() < deadline:
            time.sleep(0.02)

        # Held open, silent: a client that never sends.
        silent = connect(sock)
        # A client that sends and never reads its replies.
        deaf = connect(sock)
        deaf.setblocking(False)
        try:
            for _ in range(2000):
                deaf.send(b"banned 198.51.100.1\n")
        except BlockingIOError:
            pass

        client = connect(sock)
        stream = client.makefile("rw")
        check("a failure is taken", ask(stream, "fail 192.0.2.10") == "ok")
        check("below the limit, no ban", ask(stream, "banned 192.0.2.10") == "no")
        ask(stream, "fail 192.0.2.10")
        ask(stream, "fail ::ffff:192.0.2.10")
        check("banned at the limit", ask(stream, "banned 192.0.2.10") == "yes")
        check("a success forgets failures", ask(stream, "unfail 192.0.2.20") == "ok")
        for line in ["fail", "fail nothing", "ban 192.0.2.30", "fail " + "1" * 300]:
            reply = ask(stream, line)
            check("%r is refused with an error line" % line[:20],
                  reply.startswith("error "))
        check("the connection still serves",
              ask(stream, "banned 192.0.2.30") == "no")
        # A line of the longest, its CR LF split between two reads, is
        # answered as it is when read at once, and the client stays.
        longest = "banned " + "1" * 249
        stream.write(longest + "\r")
        stream.flush()
        time.sleep(0.2)
        reply = ask(stream, "")
        check("a line of 256 bytes whose LF comes after its CR is answered (%r)"
              % reply[:40], reply.startswith("error not an address"))
        check("and the connection still serves",
              ask(stream, "banned 192.0.2.30") == "no")
        client.close()
        silent.close()
        deaf.close()

        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            # Past the socket's mode, the peer's credentials refuse it.
            os.chmod(sock, 0o666)
            child = os.fork()
            if child == 0:
                os.setgid(nobody.pw_gid)
                os.setuid(nobody.pw_uid)
                try:
                    stranger = connect(sock)
                    got = stranger.recv(200).decode()
                    os._exit(0 if got.startswith("error permission denied") else 1)
                except OSError:
                    os._exit(1)
            _, status = os.waitpid(child, 0)
            check("another user's client is refused", status == 0)
        else:
            print("skipped: the refusal of another user needs root")
        def reload(text, wanted):
            with open(config, "w") as out:
                out.write(text)
            errors.seek(0, 2)
            start = errors.tell()
            server.send_signal(signal.SIGHUP)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                errors.seek(start)
                said = errors.read()
                if wanted in said:
                    return said
                time.sleep(0.02)
            return ""

        said = reload(base + 'fail_limit = 4\nwhite_list = ["198.51.100.77"]\n',
                      "reloaded")
        check("SIGHUP reports a manager setting that cannot change",
              "change only at a restart" in said)
        client = connect(sock)
        stream = client.makefile("rw")
        for _ in range(3):
            ask(stream, "fail 198.51.100.77")
        check("a white list entry added by SIGHUP counts at once",
              ask(stream, "banned 198.51.100.77") == "no")
        for _ in range(3):
            ask(stream, "fail 198.51.100.78")
        check("the fail_limit in force stays", ask(stream, "banned 198.51.100.78") == "yes")
        said = reload(base + "fail_limit = [\n", "reload refused")
        check("a mistake on SIGHUP is reported in one line with the file",
              config + ":" in said)
        check("and the configuration in force stays",
              ask(stream, "banned 198.51.100.78") == "yes")
        client.close()

        with open(os.path.join(scratch, "bans.db")) as bans:
            check("the ban is in the ban file",
                  bans.read().startswith("::ffff:192.0.2.10-"))
    finally:
        server.terminate()
        try:
            check("SIGTERM stops the daemon cleanly", server.wait(10) == 0)
        except subprocess.TimeoutExpired:
            server.kill()
            check("SIGTERM stops the daemon cleanly", False)
        errors.seek(0)
        text = errors.read()
        if failed:
            print(text)
sys.exit(1 if failed else 0)
