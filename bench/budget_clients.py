#!/usr/bin/env python3
"""Clients that make the test server hold bytes for bench/budget_rows.sh; loopback only.

    budget_clients.py <row> <port> <clients> [--hold-read] [--head-bytes N] [--limit SECONDS]

Rows (each client's request; none reads before the release):
    redirect   GET // with 1,000,000 bytes of 0x80 in its path: a 301 whose Location
               percent-encodes them (about 3 MB)
    host       GET /test1 with a Host field of 1,000,000 letters, which the reply echoes
    pad        GET /test1 with an X-Pad field of 1,000,000 letters and Host x
    pipeline   2,000 pipelined GET /test1; with --hold-read each client reads 1 byte a second
               while held
    heads      a head of 16,000 bytes (--head-bytes) without its blank line, finished at the
               release

The clients connect and send what their sockets take; "ready" is printed once every byte is
sent or nothing has moved for 3 s. They hold until standard input closes, then read their
replies (the unfinished heads first get their blank line), check each reply in full and print
"done: <clients> of <clients> answered in full" or what went wrong. Every phase is bounded
(--limit, 120 s by default); the exit status is 0 only when every client got all its replies.
"""
import argparse
import errno
import os
import select
import socket
import sys
import time

FILL = 1_000_000
PIPELINE = 2_000
HEAD = 16_000
SMALL = b"GET /test1 HTTP/1.1\r\nHost: x\r\n\r\n"
SMALL_BODY = b"x/test1 OK\n"


def row_plan(row, head_bytes):
    """(request bytes, bytes sent at the release, expected replies: list of (status, check))."""
    if row == "redirect":
        request = b"GET //" + b"\x80" * FILL + b" HTTP/1.1\r\nHost: x\r\n\r\n"
        location = b"/" + b"%80" * FILL

        def check(status, fields, body):
            return status == 301 and fields.get(b"location") == location and body == b""

        return request, b"", [check]
    if row == "host":
        host = b"h" * FILL
        request = b"GET /test1 HTTP/1.1\r\nHost: " + host + b"\r\n\r\n"
        return request, b"", [lambda s, f, b: s == 200 and b == host + b"/test1 OK\n"]
    if row == "pad":
        request = b"GET /test1 HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * FILL + b"\r\n\r\n"
        return request, b"", [lambda s, f, b: s == 200 and b == SMALL_BODY]
    if row == "pipeline":
        return SMALL * PIPELINE, b"", [lambda s, f, b: s == 200 and b == SMALL_BODY] * PIPELINE
    if row == "heads":
        start = b"GET /test1 HTTP/1.1\r\nHost: x\r\nX-Pad: "
        request = start + b"p" * (head_bytes - len(start))
        return request, b"\r\n\r\n", [lambda s, f, b: s == 200 and b == SMALL_BODY]
    raise SystemExit(f"unknown row {row}")


class Replies:
    """Reads HTTP/1.1 replies from a byte stream as they come: Content-Length or chunked."""

    def __init__(self, checks):
        self.checks = checks
        self.done = 0
        self.failed = None
        self.buf = bytearray()
        self.pos = 0
        self.scan = 0  # where the search for the end of a head resumes
        self.state = "head"
        self.status = 0
        self.fields = {}
        self.body = []
        self.left = 0

    def complete(self):
        return self.done == len(self.checks)

    def feed(self, data):
        self.buf += data
        while self.failed is None and not self.complete() and self.step():
            pass
        if self.pos > 1 << 20:
            del self.buf[: self.pos]
            self.scan -= self.pos
            self.pos = 0

    def line(self):
        end = self.buf.find(b"\r\n", max(self.pos, self.scan))
        if end < 0:
            self.scan = max(self.pos, len(self.buf) - 1)
            return None
        text = bytes(self.buf[self.pos : end])
        self.pos = self.scan = end + 2
        return text

    def take(self):
        n = min(self.left, len(self.buf) - self.pos)
        self.body.append(bytes(self.buf[self.pos : self.pos + n]))
        self.pos += n
        self.left -= n
        return self.left == 0

    def step(self):
        if self.state == "head":
            end = self.buf.find(b"\r\n\r\n", max(self.pos, self.scan - 3))
            if end < 0:
                self.scan = len(self.buf)
                return False
            lines = bytes(self.buf[self.pos : end]).split(b"\r\n")
            self.pos = self.scan = end + 4
            parts = lines[0].split(b" ", 2)
            if len(parts) < 2 or not parts[1].isdigit():
                self.failed = f"bad status line {lines[0][:60]!r}"
                return False
            self.status = int(parts[1])
            self.fields = {}
            for field in lines[1:]:
                name, _, value = field.partition(b":")
                self.fields[name.strip().lower()] = value.strip()
            self.body = []
            if self.fields.get(b"transfer-encoding") == b"chunked":
                self.state = "size"
            else:
                self.left = int(self.fields.get(b"content-length", b"0"))
                self.state = "data"
            return True
        if self.state == "data":
            if not self.take():
                return False
            return self.finish()
        if self.state == "size":
            text = self.line()
            if text is None:
                return False
            self.left = int(text.split(b";")[0], 16)
            self.state = "chunk" if self.left else "trailer"
            return True
        if self.state == "chunk":
            if not self.take():
                return False
            self.state = "crlf"
            return True
        if self.state in ("crlf", "trailer"):
            text = self.line()
            if text is None:
                return False
            if self.state == "crlf":
                self.state = "size"
                return True
            if text:
                return True  # a trailer field
            return self.finish()
        raise AssertionError(self.state)

    def finish(self):
        body = b"".join(self.body)
        if not self.checks[self.done](self.status, self.fields, body):
            self.failed = f"reply {self.done + 1}: status {self.status}, body of {len(body)} bytes"
            return False
        self.done += 1
        self.state = "head"
        return True


class Client:
    def __init__(self, request, closing, checks):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setblocking(False)
        self.out = memoryview(request)
        self.closing = closing
        self.replies = Replies(checks)
        self.connected = False
        self.closed = False
        self.gone = False  # hung up or failed while held: out of the epoll set until the release

    def send(self):
        sent_now = 0
        while self.out:
            try:
                n = self.sock.send(self.out)
            except BlockingIOError:
                break
            except OSError as error:
                self.replies.failed = self.replies.failed or f"send: {error}"
                self.out = memoryview(b"")
                break
            self.out = self.out[n:]
            sent_now += n
        return sent_now


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("row")
    parser.add_argument("port", type=int)
    parser.add_argument("clients", type=int)
    parser.add_argument("--hold-read", action="store_true")
    parser.add_argument("--head-bytes", type=int, default=HEAD)
    parser.add_argument("--limit", type=float, default=120)
    args = parser.parse_args()
    request, closing, checks = row_plan(args.row, args.head_bytes)

    ep = select.epoll()
    clients = {}
    waiting = [Client(request, closing, checks) for _ in range(args.clients)]
    waiting.reverse()
    connecting = 0
    problems = []

    def start_connects():
        nonlocal connecting
        while waiting and connecting < 256:
            c = waiting.pop()
            err = c.sock.connect_ex(("127.0.0.1", args.port))
            if err not in (0, errno.EINPROGRESS):
                problems.append(f"connect: {os.strerror(err)}")
                c.sock.close()
                continue
            clients[c.sock.fileno()] = c
            ep.register(c.sock.fileno(), select.EPOLLOUT)
            connecting += 1

    # Connect and send until every byte is out or nothing has moved for 3 s.
    deadline = time.monotonic() + args.limit
    last_move = time.monotonic()
    start_connects()
    while time.monotonic() < deadline:
        unsent = sum(len(c.out) for c in clients.values())
        if not waiting and connecting == 0 and unsent == 0:
            break
        if not waiting and connecting == 0 and time.monotonic() - last_move > 3:
            break
        for fd, ev in ep.poll(0.2):
            c = clients[fd]
            if not c.connected:
                err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                connecting -= 1
                if err:
                    problems.append(f"connect: {os.strerror(err)}")
                    ep.unregister(fd)
                    c.sock.close()
                    del clients[fd]
                    continue
                c.connected = True
                last_move = time.monotonic()
            elif ev & (select.EPOLLHUP | select.EPOLLERR):
                ep.unregister(fd)
                c.gone = True
                continue
            if c.send():
                last_move = time.monotonic()
            if not c.out:
                ep.modify(fd, 0)
        start_connects()
    else:
        problems.append("the connect-and-send phase ran out of time")

    unsent = sum(len(c.out) for c in clients.values())
    print(f"{len(clients)} connected, {unsent} bytes not yet taken by the server", flush=True)
    print("ready", flush=True)

    # Hold until standard input closes; the unsent rest still goes out, and with --hold-read
    # every client reads one byte a second.
    for fd, c in clients.items():
        if not c.gone:
            ep.modify(fd, select.EPOLLOUT if c.out else 0)
    ep.register(sys.stdin.fileno(), select.EPOLLIN)
    next_read = time.monotonic() + 1
    held = True
    while held:
        for fd, ev in ep.poll(0.2):
            if fd == sys.stdin.fileno():
                if not os.read(fd, 4096):
                    held = False
                continue
            c = clients[fd]
            if ev & (select.EPOLLHUP | select.EPOLLERR):
                ep.unregister(fd)
                c.gone = True
                continue
            c.send()
            if not c.out:
                ep.modify(fd, 0)
        if args.hold_read and time.monotonic() >= next_read:
            next_read += 1
            for c in clients.values():
                try:
                    data = c.sock.recv(1)
                except OSError:  # nothing yet, or reset: the release reads what is left
                    continue
                c.replies.feed(data)
    ep.unregister(sys.stdin.fileno())

    # Release: finish the heads, read and check every reply, close each client once it has all.
    deadline = time.monotonic() + args.limit
    for fd, c in clients.items():
        c.out = memoryview(bytes(c.out) + c.closing)
        c.send()
        mask = select.EPOLLIN | (select.EPOLLOUT if c.out else 0)
        if c.gone:
            ep.register(fd, mask)
        else:
            ep.modify(fd, mask)
    open_count = len(clients)
    while open_count and time.monotonic() < deadline:
        for fd, ev in ep.poll(0.2):
            c = clients[fd]
            if ev & select.EPOLLOUT:
                c.send()
                if not c.out:
                    ep.modify(fd, select.EPOLLIN)
            if not ev & (select.EPOLLIN | select.EPOLLHUP | select.EPOLLERR):
                continue
            try:
                data = c.sock.recv(1 << 18)
            except BlockingIOError:
                continue
            except OSError as error:
                c.replies.failed = c.replies.failed or str(error)
                data = b""
            if data:
                c.replies.feed(data)
            if not data or c.replies.complete() or c.replies.failed:
                if not data and not c.replies.complete():
                    c.replies.failed = c.replies.failed or (
                        f"closed after {c.replies.done} of {len(checks)} replies"
                    )
                ep.unregister(fd)
                c.sock.close()
                c.closed = True
                open_count -= 1

    answered = sum(1 for c in clients.values() if c.replies.complete())
    failures = [c.replies.failed for c in clients.values() if c.replies.failed]
    late = sum(1 for c in clients.values() if not c.closed)
    summary = f"done: {answered} of {args.clients} answered in full"
    if late:
        summary += f"; {late} still waiting after {args.limit:.0f} s"
    if failures:
        summary += f"; {len(failures)} failed, first: {failures[0]}"
    if problems:
        summary += f"; {len(problems)} problems, first: {problems[0]}"
    print(summary, flush=True)
    sys.exit(0 if answered == args.clients else 1)


if __name__ == "__main__":
    main()
