#!/usr/bin/python3
"""A device of the account that turns hostile once authenticated: it
announces itself by discovery datagram, proves itself with the account's
peer key (derived from the database password and sync user name, as every
device of the account does), and then answers the exchange with something
no reader should take.

  hostile_peer.py <password> <username> <device_id> <answer> <discovery_address> <discovery_port> <limit_s>

<answer>:
  deep-vector    the vector answer nests 100,000 arrays deep
  deep-changes   the vector claims one packet; the changes answer holds
                 it, sealed and valid, beside 100,000 nested arrays
  cut-changes    the same changes answer without the nesting, declared at
                 its whole length and cut off halfway

The packet creates the task "From the hostile peer". Probes go out once a
second until the hostile answer has been sent, then the server answers
for two seconds more; at most <limit_s> seconds in all. Prints JSON:
{"port", "requests": ["METHOD path", ...], "hostile_sent": bool}.
"""
import base64
import gzip
import hmac
import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from sync_payload_oracle import PEER_LABEL, RELAY_LABEL, derived_keys, fingerprint_of

DEPTH = 100_000
TITLE = "From the hostile peer"


def sealed_packet(relay_key, device_id):
    packet = {"version": 3, "device_id": device_id, "counter": 1, "timestamp": "2025-03-01T10:00:00.000Z",
              "changes": [{"entity_type": "task", "world_id": "w-hostile-" + device_id, "field": "title",
                           "value": TITLE, "timestamp": "2025-03-01T09:00:00.000Z", "is_creation": True}]}
    compressed = gzip.compress(json.dumps(packet).encode("utf-8"), mtime=0)
    nonce = os.urandom(12)
    aad = f"{device_id}:1".encode("utf-8")
    return base64.b64encode(nonce + AESGCM(relay_key).encrypt(nonce, compressed, aad)).decode()


def main(argv):
    password, username, device_id, mode = argv[1], argv[2], argv[3], argv[4]
    discovery = (argv[5], int(argv[6]))
    limit_s = float(argv[7])
    peer_key, relay_key = derived_keys(password, username, [PEER_LABEL, RELAY_LABEL])
    fingerprint = fingerprint_of(peer_key)
    deep = b"[" * DEPTH + b"]" * DEPTH
    entry = {"origin_device_id": device_id, "counter": 1, "payload": sealed_packet(relay_key, device_id),
             "stored_at": "2025-03-01T10:00:01.000Z"}
    changes = json.dumps({"changes": [entry], "has_more": False}).encode()
    state = {"requests": [], "hostile_at": None}
    lock = threading.Lock()

    def proof(prefix, nonce_a, nonce_b, device):
        return hmac.new(peer_key, f"{prefix}{nonce_a}|{nonce_b}|{device}".encode(), "sha256").hexdigest()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def answer(self, status, body, declared=None, hostile=False):
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body) if declared is None else declared))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
            if hostile:
                with lock:
                    state["hostile_at"] = state["hostile_at"] or time.monotonic()

        def body(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length > 65536:
                return {}
            try:
                return json.loads(self.rfile.read(length) or b"{}")
            except ValueError:
                return {}

        def do_POST(self):
            path = urlsplit(self.path).path
            with lock:
                state["requests"].append("POST " + path)
            got = self.body()
            if path == "/peer/v2/auth/start":
                nonce_b = os.urandom(16).hex()
                self.answer(200, json.dumps({"device_id": device_id, "nonce_b": nonce_b,
                                             "proof_b": proof("RESP|", got.get("nonce_a", ""), nonce_b,
                                                              device_id)}).encode())
            elif path == "/peer/v2/auth/complete":
                self.answer(200, json.dumps({"session": os.urandom(16).hex()}).encode())
            else:
                self.answer(404, b'{"error": "not found"}')

        def do_GET(self):
            path = urlsplit(self.path).path
            with lock:
                state["requests"].append("GET " + path)
            if path == "/peer/v2/vector":
                if mode == "deep-vector":
                    self.answer(200, b'{"vectors": ' + deep + b"}", hostile=True)
                else:
                    self.answer(200, json.dumps({"vectors": {device_id: 1}}).encode())
            elif path == "/peer/v2/changes":
                if mode == "deep-changes":
                    self.answer(200, changes[:-1] + b', "padding": ' + deep + b"}", hostile=True)
                elif mode == "cut-changes":
                    self.answer(200, changes[:len(changes) // 2], declared=len(changes), hostile=True)
                    self.connection.shutdown(socket.SHUT_RDWR)
                else:
                    self.answer(200, b'{"changes": [], "has_more": false}')
            elif path == "/peer/v2/hashes":
                self.answer(200, b'{"hashes": {}}')
            else:
                self.answer(404, b'{"error": "not found"}')

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    start = time.monotonic()
    while time.monotonic() - start < limit_s:
        with lock:
            hostile_at = state["hostile_at"]
        if hostile_at is None:
            probe.sendto(f"QIV2P|{fingerprint}|{device_id}|{port}".encode(), discovery)
        elif time.monotonic() - hostile_at > 2.0:
            break
        time.sleep(1.0)
    server.shutdown()
    with lock:
        print(json.dumps({"port": port, "requests": state["requests"], "hostile_sent": state["hostile_at"] is not None}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
