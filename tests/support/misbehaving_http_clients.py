#!/usr/bin/python3
"""HTTP clients that hold a server's connections the way a careless or
hostile one would, each printing one JSON object when done. Every wait is
bounded; addresses are the caller's (loopback in tests).

  misbehaving_http_clients.py half <host> <port> <count> <limit_s> [<ready_file> [<source>]]
      opens <count> connections that each send half a request line and
      waits for the server to close them, at most <limit_s> seconds after
      the last one opened: {"opened", "closed", "slowest_s", "started_at",
      "ended_at"}: the longest a connection stayed open, and the
      wall-clock times of the first connection and of the last close.
      Creates <ready_file>, if given, once the first ten are open (what a
      listen queue takes at once). From the local address <source> when
      given.
  misbehaving_http_clients.py drip <host> <port> <path> <limit_s>
      sends a request one byte a second until the server closes the
      connection or <limit_s> pass: {"sent", "closed", "seconds"}.
  misbehaving_http_clients.py slow-download <host> <port> <method> <path> <body> <bytes_per_s> [<header>...]
      sends a whole request (<body> "-" for none) and reads its answer at
      about <bytes_per_s>:
      {"status", "body_bytes", "declared", "seconds", "started_at", "ended_at"},
      the last two the wall-clock times of connecting and of the last byte.
  misbehaving_http_clients.py held-download <go_file> <host> <port> <method> <path> <body> <bytes_per_s> [<header>...]
      the same, but holds back the request's last byte until <go_file>
      exists (at most 60 seconds), so that the server starts making the
      answer only then: {..., "held_s"}, how long the byte was held.
  misbehaving_http_clients.py flood <host> <port> <count> <method> <path> [<header>...]
      <count> requests, each on a connection of its own that is closed
      by this side once the answer has come, up to the first one left
      unanswered: {"answered", "statuses"}.
  misbehaving_http_clients.py declared <host> <port> <method> <path> <length> [<header>...]
      sends headers declaring a body of <length> bytes and reads the
      answer before sending any of it, then tries to send 1 MiB of it:
      {"status", "seconds", "closed"}.
  misbehaving_http_clients.py idle <host> <port> <count> <stop_file> <limit_s> <max_opened> [<source> [<send>]]
      holds <count> connections open that send nothing (or only <send>, in
      which "\r\n" stands for a line end), and opens a new one at once for
      each the server closes, until <stop_file> exists, <limit_s> pass or
      <max_opened> were opened in all (0: no such bound); from the local
      address <source> when given ("-": any): {"opened", "closed"}.
  misbehaving_http_clients.py hangup <host> <port> <count>
      <count> connections, one after the other, each closed by this side
      as soon as it is made: {"opened"}.
  misbehaving_http_clients.py declared-send <host> <port> <method> <path> <length>
      sends headers declaring a body of <length> bytes, then the body in
      pieces of 1 MiB for as long as the server takes them and has not
      answered: {"status", "sent", "seconds"}.
"""
import json
import os
import select
import socket
import sys
import threading
import time

# Half-sent connections open when "half" gives its ready signal.
READY_AFTER = 10


def connect(host, port):
    return socket.create_connection((host, int(port)), timeout=10)


def closed_by_server(sock):
    """Whether a socket select() found readable was closed by the server."""
    try:
        return sock.recv(4096) == b""
    except OSError:
        return True


def status_of(head):
    try:
        return int(head.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return 0


def read_answer(sock, limit_s=20):
    """Status, headers (lower case) and body of one answer read to its end."""
    deadline = time.monotonic() + limit_s
    data = b""
    while b"\r\n\r\n" not in data and time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return status_of(head), head.lower(), body


def half(host, port, count, limit_s, ready_file=None, source=None):
    # Connections are opened on a thread of their own while this one
    # watches those already open: opening many may take seconds (a full
    # listen queue drops connection attempts, which are retried), and a
    # close must be seen when it happens.
    lock = threading.Lock()
    fresh = []  # (socket, when it connected), not yet watched
    opening = {"opened": 0, "first_at": None, "done_at": None}

    def opener():
        for _ in range(int(count)):
            try:
                sock = socket.create_connection((host, int(port)), timeout=10,
                                                source_address=(source, 0) if source else None)
                sock.sendall(b"GET /half HT")
                sock.setblocking(False)
            except OSError:
                break  # refused or cut at once counts as not held
            with lock:
                fresh.append((sock, time.monotonic()))
                opening["opened"] += 1
                if opening["first_at"] is None:
                    opening["first_at"] = time.time()
                opened = opening["opened"]
            if ready_file and opened == min(READY_AFTER, int(count)):
                open(ready_file, "w").close()
        with lock:
            opening["done_at"] = time.monotonic()

    thread = threading.Thread(target=opener, daemon=True)
    thread.start()
    watched = {}
    ended_at = None
    closed = 0
    slowest = 0.0
    while True:
        with lock:
            for sock, at in fresh:
                watched[sock] = at
            fresh.clear()
            done_at = opening["done_at"]
        if done_at is not None and (not watched or time.monotonic() > done_at + float(limit_s)):
            break
        if not watched:
            time.sleep(0.05)
            continue
        ready, _, _ = select.select(list(watched), [], [], 0.05)
        for sock in ready:
            if closed_by_server(sock):
                closed += 1
                slowest = max(slowest, time.monotonic() - watched.pop(sock))
                ended_at = time.time()
                sock.close()
    thread.join()
    for sock in watched:
        sock.close()
    return {"opened": opening["opened"], "closed": closed, "slowest_s": round(slowest, 3),
            "started_at": opening["first_at"], "ended_at": ended_at}


def drip(host, port, path, limit_s):
    sock = connect(host, port)
    request = f"GET {path} HTTP/1.1\r\nHost: {host}\r\nX-Filler: ".encode() + b"a" * 1000
    start = time.monotonic()
    sent = 0
    closed = False
    while time.monotonic() - start < float(limit_s):
        try:
            sock.sendall(request[sent:sent + 1])
            sent += 1
        except OSError:
            closed = True
            break
        ready, _, _ = select.select([sock], [], [], 1.0)
        if ready:
            try:
                if sock.recv(4096) == b"":
                    closed = True
                    break
            except OSError:
                closed = True
                break
    sock.close()
    return {"sent": sent, "closed": closed, "seconds": round(time.monotonic() - start, 3)}


def slow_download(host, port, method, path, body, bytes_per_s, headers, go_file=None):
    started_at = time.time()
    sock = connect(host, port)
    start = time.monotonic()
    if body != "-":
        headers = headers + ["Content-Type: application/json", f"Content-Length: {len(body.encode())}"]
    extra = "".join(h + "\r\n" for h in headers)
    request = (f"{method} {path} HTTP/1.1\r\nHost: {host}\r\n{extra}\r\n".encode()
               + (body.encode() if body != "-" else b""))
    held = 0.0
    if go_file:
        sock.sendall(request[:-1])
        hold_start = time.monotonic()
        while not os.path.exists(go_file) and time.monotonic() - hold_start < 60:
            time.sleep(0.005)
        held = time.monotonic() - hold_start
        sock.sendall(request[-1:])
    else:
        sock.sendall(request)
    # Making a large answer may take the server a while.
    sock.settimeout(120)
    step = 65536
    pause = step / float(bytes_per_s)
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = sock.recv(step)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    declared = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            declared = int(value.strip())
    got = len(body)
    while declared is None or got < declared:
        time.sleep(pause)
        try:
            chunk = sock.recv(step)
        except OSError:
            break
        if not chunk:
            break
        got += len(chunk)
    ended_at = time.time()
    sock.close()
    out = {"status": status_of(head), "body_bytes": got, "declared": declared,
           "seconds": round(time.monotonic() - start, 3), "started_at": started_at, "ended_at": ended_at}
    if go_file:
        out["held_s"] = round(held, 3)
    return out


def flood(host, port, count, method, path, headers):
    statuses = {}
    answered = 0
    for _ in range(int(count)):
        try:
            sock = connect(host, port)
            extra = "".join(h + "\r\n" for h in headers)
            sock.sendall(f"{method} {path} HTTP/1.1\r\nHost: {host}\r\n{extra}\r\n".encode())
            status, _, _ = read_answer(sock)
            sock.close()
        except OSError:
            status = 0
        statuses[str(status)] = statuses.get(str(status), 0) + 1
        if not status:
            break
        answered += 1
    return {"answered": answered, "statuses": statuses}


def declared(host, port, method, path, length, headers):
    sock = connect(host, port)
    extra = "".join(h + "\r\n" for h in headers)
    start = time.monotonic()
    sock.sendall(f"{method} {path} HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                 f"Content-Length: {length}\r\n{extra}\r\n".encode())
    status, _, _ = read_answer(sock)
    seconds = time.monotonic() - start
    closed = False
    try:
        for _ in range(16):
            sock.sendall(b"x" * 65536)
        sock.settimeout(5)
        closed = sock.recv(4096) == b""
    except OSError:
        closed = True
    sock.close()
    return {"status": status, "seconds": round(seconds, 3), "closed": closed}


def declared_send(host, port, method, path, length):
    sock = connect(host, port)
    start = time.monotonic()
    sock.sendall(f"{method} {path} HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                 f"Content-Length: {length}\r\n\r\n".encode())
    piece = b"x" * (1024 * 1024)
    sent = 0
    status = 0
    sock.settimeout(30)
    while sent < int(length):
        ready, _, _ = select.select([sock], [], [], 0)
        if ready:
            break
        try:
            sock.sendall(piece[:min(len(piece), int(length) - sent)])
        except OSError:
            break
        sent += min(len(piece), int(length) - sent)
    try:
        status, _, _ = read_answer(sock)
    except OSError:
        pass
    sock.close()
    return {"status": status, "sent": sent, "seconds": round(time.monotonic() - start, 3)}


def idle(host, port, count, stop_file, limit_s, max_opened, source="-", send=""):
    source = None if source == "-" else source
    prefix = send.replace("\\r\\n", "\r\n").encode()
    deadline = time.monotonic() + float(limit_s)
    most = int(max_opened)
    opened = 0
    closed = 0
    held = []

    def open_one():
        nonlocal opened
        try:
            sock = socket.create_connection((host, int(port)), timeout=10,
                                            source_address=(source, 0) if source else None)
            if prefix:
                sock.sendall(prefix)
        except OSError:
            return
        sock.setblocking(False)
        held.append(sock)
        opened += 1

    def done():
        return (os.path.exists(stop_file) or time.monotonic() > deadline
                or (most and opened >= most))

    while len(held) < int(count) and not done():
        open_one()
    while not done():
        ready, _, _ = select.select(held, [], [], 0.05)
        for sock in ready:
            if closed_by_server(sock):
                closed += 1
                held.remove(sock)
                sock.close()
                if not done():
                    open_one()
        while len(held) < int(count) and not done():
            open_one()
    for sock in held:
        sock.close()
    return {"opened": opened, "closed": closed}


def hangup(host, port, count):
    opened = 0
    for _ in range(int(count)):
        try:
            connect(host, port).close()
        except OSError:
            break
        opened += 1
    return {"opened": opened}


def main(argv):
    mode = argv[1]
    if mode == "half":
        out = half(*argv[2:8])
    elif mode == "drip":
        out = drip(*argv[2:6])
    elif mode == "slow-download":
        out = slow_download(*argv[2:8], argv[8:])
    elif mode == "held-download":
        out = slow_download(*argv[3:9], argv[9:], go_file=argv[2])
    elif mode == "flood":
        out = flood(*argv[2:7], argv[7:])
    elif mode == "idle":
        out = idle(*argv[2:10])
    elif mode == "hangup":
        out = hangup(*argv[2:5])
    elif mode == "declared-send":
        out = declared_send(*argv[2:7])
    elif mode == "declared":
        out = declared(*argv[2:7], argv[7:])
    else:
        raise SystemExit(f"unknown mode {mode}")
    print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv)
