#!/usr/bin/env python3
"""One SMTP session with AUTH, for the tests of postfix's SASL lines.

Usage: smtp_auth.py [--from ADDRESS] HOST PORT EHLO-NAME MECHANISM USER
       PASSWORD [HOW]

MECHANISM is PLAIN or LOGIN.  HOW says how the session goes:
  quit      AUTH, then QUIT (the default)
  twice     AUTH twice with the password given, then QUIT
  drop      AUTH, then the connection is closed without QUIT
  drop-mid  LOGIN only: the connection is closed after the user name
  cancel    LOGIN only: the exchange is cancelled ("*") after the user name
Prints the server's reply to the last AUTH step; exits 0 when AUTH was
accepted, 1 when it was refused, 2 on any other ending.  --from connects
from that address of the host's.  Every wait on the server is bounded
(20 s).
"""
import base64
import socket
import sys


def b64(text):
    return base64.b64encode(text.encode()).decode()


class Session:
    def __init__(self, host, port, source):
        self.sock = socket.create_connection(
            (host, int(port)), timeout=20, source_address=source)
        self.stream = self.sock.makefile("rb")
        self.reply()

    def reply(self):
        """The reply's code and its last line."""
        while True:
            line = self.stream.readline().decode(errors="replace").rstrip("\r\n")
            if len(line) < 4 or line[3] != "-":
                return int(line[:3]), line

    def send(self, line):
        self.sock.sendall(line.encode() + b"\r\n")
        return self.reply()


def authenticate(session, mechanism, user, password, how):
    if mechanism == "PLAIN":
        return session.send("AUTH PLAIN " + b64("\0" + user + "\0" + password))
    session.send("AUTH LOGIN")
    if how == "drop-mid":
        return None
    if how == "cancel":
        session.send(b64(user))
        return session.send("*")
    session.send(b64(user))
    return session.send(b64(password))


def main(*args):
    source = None
    if args[:1] == ("--from",):
        source, args = (args[1], 0), args[2:]
    return run(source, *args)


def run(source, host, port, ehlo, mechanism, user, password, how="quit"):
    session = Session(host, port, source)
    session.send("EHLO " + ehlo)
    result = authenticate(session, mechanism, user, password, how)
    if how == "twice":
        result = authenticate(session, mechanism, user, password, how)
    if how not in ("drop", "drop-mid"):
        session.send("QUIT")
    session.sock.close()
    if result is None:
        return 2
    print(result[1])
    return 0 if result[0] == 235 else 1


if __name__ == "__main__":
    try:
        sys.exit(main(*sys.argv[1:]))
    except (OSError, ValueError, TypeError) as error:
        print("smtp_auth.py:", error, file=sys.stderr)
        sys.exit(2)
