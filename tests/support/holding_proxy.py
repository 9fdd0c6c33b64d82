#!/usr/bin/python3
"""A TCP forwarder that can hold one request on its way: what a client
sends to <listen_address>:<port> goes to <target_address>:<port> and back,
byte for byte, except that the first piece a client sends that holds
<pattern> (a request line such as "GET /peer/v2/changes") waits until the
file <release> exists. While it waits, the file <held> exists. Ends after
<limit_s> seconds.

  holding_proxy.py <listen_address> <target_address> <port> <pattern> <held> <release> <limit_s>
"""
import os
import socket
import sys
import threading
import time


def main(argv):
    listen_address, target_address, port = argv[1], argv[2], int(argv[3])
    pattern, held, release = argv[4].encode(), argv[5], argv[6]
    limit_s = float(argv[7])
    state = {"held": False}
    lock = threading.Lock()

    def hold_if_asked(data):
        with lock:
            if state["held"] or pattern not in data:
                return
            state["held"] = True
        open(held, "w").close()
        while not os.path.exists(release):
            time.sleep(0.05)

    def pipe(source, sink, watch):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if watch:
                    hold_if_asked(data)
                sink.sendall(data)
        except OSError:
            pass
        for end in (sink, source):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def serve(client):
        try:
            upstream = socket.create_connection((target_address, port), timeout=10)
            upstream.settimeout(None)
        except OSError:
            client.close()
            return
        threading.Thread(target=pipe, args=(upstream, client, False), daemon=True).start()
        pipe(client, upstream, True)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((listen_address, port))
    listener.listen(16)
    listener.settimeout(0.5)
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        try:
            client, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(client,), daemon=True).start()


if __name__ == "__main__":
    main(sys.argv)
