#!/usr/bin/python3
"""A peer that answers every request a byte at a time: headers at once,
then a body of <length> blanks, one every <interval> seconds, never silent
long enough for a read time-out. Listens on 127.0.0.1 at a port the system
chooses and prints that port on its first line. Ends after <limit> seconds.

  dripping_http_server.py <length> <interval> <limit>
"""
import socket
import sys
import threading
import time


def serve(conn, length, interval, deadline):
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     + f"Content-Length: {length}\r\n\r\n".encode())
        for _ in range(length):
            if time.monotonic() > deadline:
                return
            conn.sendall(b" ")
            time.sleep(interval)
    except OSError:
        pass
    finally:
        conn.close()


def main(argv):
    length, interval, limit = int(argv[1]), float(argv[2]), float(argv[3])
    deadline = time.monotonic() + limit
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    print(server.getsockname()[1], flush=True)
    server.settimeout(1)
    while time.monotonic() < deadline:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(conn, length, interval, deadline), daemon=True).start()


if __name__ == "__main__":
    main(sys.argv)
