#!/usr/bin/python3
"""A stand-in for the relay server, speaking the relay side of HTTP API
version 2 on 127.0.0.1, with fault injection for tests.

Prints "PORT <n>" once it listens, then serves until its standard input
closes (the test that started it ended) or --max-seconds pass.

Control endpoints (no auth), all JSON:
  POST /_control/fault    {"match": path prefix, "method": optional,
                           "times": n (default 1), "action": one of
                           status | stall | truncate | cut | bad-range | tamper | drop | hold
                           (truncate: half the declared length; cut: half, no length declared;
                           hold: the request waits for /_control/release, at most "seconds",
                           then is answered as usual; the answer's headers go out at once and
                           a blank chunk every few seconds, so the client's read time-out
                           never ends the wait),
                           "status", "body", "seconds", "content_range",
                           "after": matching requests let through first (default 0),
                           "exact": match the whole path, not a prefix}
                           A request without a valid token is refused (401) before
                           any fault is taken, as a relay does.
  POST /_control/put-blob   {"username", "id", "path"}: the bytes of a file
                           become the blob, as if a device had uploaded it
  POST /_control/clear-faults
  POST /_control/options  {"out_of_order": bool, "ignore_range": bool,
                           "refuse_refresh": bool, "token_ttl": seconds,
                           "page_size": most packets on one page of changes (0: as asked)}
  GET  /_control/held     {"held": requests a hold keeps waiting now}
  POST /_control/release  lets every held request go on; {"released": how many were
                           still waiting (a hold that timed out is not counted)}
  POST /_control/expire-tokens   every access token stops working
  POST /_control/seed-user       {"username", "password"}
  GET  /_control/requests        what the API saw: method, path, headers
  POST /_control/clear-requests
"""
import argparse
import base64
import hashlib
import json
import secrets
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

LOCK = threading.Lock()
STATE = {
    "users": {},          # name -> password
    "access": {},         # token -> (name, expires at)
    "refresh": {},        # token -> name
    "accounts": {},       # name -> {"packets": {origin: {counter: entry}}, "high": {origin: n}, "names": {}, "blobs": {}}
    "faults": [],
    "options": {"out_of_order": False, "ignore_range": False, "refuse_refresh": False, "token_ttl": 300,
                "page_size": 0},
    "requests": [],
    "holds": [],          # one event per request a hold keeps waiting
}


def account(name):
    return STATE["accounts"].setdefault(name, {"packets": {}, "high": {}, "names": {}, "blobs": {}})


# What the API answers without a token.
OPEN_PATHS = ("/health", "/api/v2/auth/register/", "/api/v2/auth/login/", "/api/v2/auth/refresh/")


def new_access(name):
    token = secrets.token_hex(16)
    STATE["access"][token] = (name, time.time() + STATE["options"]["token_ttl"])
    return token


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "relay-stand-in"

    def log_message(self, *args):
        pass

    # --- plumbing ---------------------------------------------------------
    def body_bytes(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def send(self, status, body=b"", headers=None):
        fault = getattr(self, "fault", None)
        if getattr(self, "chunked", False):
            # The status and headers went out while the request was held.
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
            elif isinstance(body, str):
                body = body.encode()
            if body:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(body), body))
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            return
        raw = isinstance(body, bytes)
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            headers = dict(headers or {}, **{"Content-Type": "application/json"})
        elif isinstance(body, str):
            body = body.encode()
        if fault and fault["action"] == "tamper" and raw and body:
            middle = len(body) // 2
            body = body[:middle] + bytes([body[middle] ^ 0x01]) + body[middle + 1:]
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if fault and fault["action"] == "cut":
            # No length declared: the body ends where the connection does.
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if fault and fault["action"] == "truncate":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.wfile.write(body)

    def take_fault(self, path):
        with LOCK:
            for fault in STATE["faults"]:
                matches = path == fault["match"] if fault.get("exact") else path.startswith(fault["match"])
                if fault["times"] > 0 and matches and fault.get("method") in (None, self.command):
                    if fault.get("after", 0) > 0:
                        fault["after"] -= 1
                        continue
                    fault["times"] -= 1
                    return dict(fault)
        return None

    def user(self):
        header = self.headers.get("Authorization") or ""
        if not header.startswith("Bearer "):
            return None
        with LOCK:
            entry = STATE["access"].get(header[len("Bearer "):])
        if not entry or entry[1] < time.time():
            return None
        return entry[0]

    def handle_any(self):
        url = urlsplit(self.path)
        path = url.path
        query = parse_qs(url.query)
        body = self.body_bytes()
        self.fault = None
        self.chunked = False
        if path.startswith("/_control/"):
            return self.control(path, body)
        # Who asks is settled when the request comes, as a relay does before
        # it starts its answer: a request held longer than the token lives
        # still gets its answer, not a 401 body behind the 200 sent while
        # it was held.
        self.caller = self.user()
        with LOCK:
            # http.server folds a leading "//" into "/"; the request line
            # keeps what the client sent.
            STATE["requests"].append({"method": self.command, "path": self.path,
                                      "raw_path": self.requestline.split(" ")[1],
                                      "headers": [[k, v] for k, v in self.headers.items()],
                                      "body_bytes": len(body)})
        # ...and a caller it does not know is refused then, before any fault:
        # a hold on a request whose token has expired would otherwise send
        # the 401 behind its 200, and the fault waits for the retry that
        # comes with a fresh token.
        if self.caller is None and path not in OPEN_PATHS:
            return self.send(401, {"detail": "token invalid or expired"})
        fault = self.fault = self.take_fault(path)
        if fault:
            action = fault["action"]
            if action == "status":
                return self.send(fault.get("status", 503), fault.get("body", "injected failure"))
            if action == "drop":
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return None
            if action == "stall":
                time.sleep(fault.get("seconds", 30))
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return None
            if action == "hold":
                gate = threading.Event()
                with LOCK:
                    STATE["holds"].append(gate)
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                self.wfile.flush()
                self.chunked = True
                deadline = time.time() + fault.get("seconds", 300)
                while not gate.wait(min(5, max(0, deadline - time.time()))) and time.time() < deadline:
                    # JSON allows white space before the value.
                    self.wfile.write(b"1\r\n \r\n")
                    self.wfile.flush()
                with LOCK:
                    if gate in STATE["holds"]:
                        STATE["holds"].remove(gate)
        return self.api(path, query, body, fault)

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = handle_any

    # --- control ----------------------------------------------------------
    def control(self, path, body):
        data = json.loads(body or b"{}")
        with LOCK:
            if path == "/_control/fault":
                data.setdefault("times", 1)
                STATE["faults"].append(data)
            elif path == "/_control/put-blob":
                with open(data["path"], "rb") as blob:
                    account(data["username"])["blobs"][data["id"]] = blob.read()
            elif path == "/_control/clear-faults":
                STATE["faults"].clear()
            elif path == "/_control/options":
                STATE["options"].update(data)
            elif path == "/_control/expire-tokens":
                STATE["access"].clear()
            elif path == "/_control/seed-user":
                STATE["users"][data["username"]] = data["password"]
            elif path == "/_control/requests":
                return self.send(200, STATE["requests"])
            elif path == "/_control/held":
                return self.send(200, {"held": len(STATE["holds"])})
            elif path == "/_control/release":
                gates = list(STATE["holds"])
                STATE["holds"].clear()
                for gate in gates:
                    gate.set()
                return self.send(200, {"released": len(gates)})
            elif path == "/_control/clear-requests":
                STATE["requests"].clear()
            else:
                return self.send(404, {"detail": "unknown control"})
        return self.send(200, {"ok": True})

    # --- the relay --------------------------------------------------------
    def api(self, path, query, body, fault):
        if path == "/health" and self.command == "GET":
            return self.send(200, "ok")
        if path == "/api/v2/auth/register/" and self.command == "POST":
            data = json.loads(body or b"{}")
            with LOCK:
                if not data.get("username") or not data.get("password"):
                    return self.send(400, {"detail": "username and password required"})
                if data["username"] in STATE["users"]:
                    return self.send(400, {"detail": "user exists"})
                STATE["users"][data["username"]] = data["password"]
            return self.send(201, {"created": True})
        if path == "/api/v2/auth/login/" and self.command == "POST":
            data = json.loads(body or b"{}")
            with LOCK:
                name = data.get("username")
                if name not in STATE["users"] or not secrets.compare_digest(
                        str(STATE["users"][name]), str(data.get("password"))):
                    return self.send(401, {"detail": "bad credentials"})
                if data.get("device_id"):
                    account(name)["names"][data["device_id"]] = data.get("device_name") or ""
                refresh = secrets.token_hex(16)
                STATE["refresh"][refresh] = name
                return self.send(200, {"access_token": new_access(name), "refresh_token": refresh})
        if path == "/api/v2/auth/refresh/" and self.command == "POST":
            data = json.loads(body or b"{}")
            with LOCK:
                name = STATE["refresh"].get(data.get("refresh_token"))
                if name is None or STATE["options"]["refuse_refresh"]:
                    return self.send(401, {"detail": "refresh token invalid"})
                return self.send(200, {"access_token": new_access(name)})

        name = self.caller
        if name is None:
            return self.send(401, {"detail": "token invalid or expired"})
        with LOCK:
            acct = account(name)
            if path == "/api/v2/changes/vector" and self.command == "GET":
                return self.send(200, {"vectors": dict(acct["high"])})
            if path == "/api/v2/changes/" and self.command == "GET":
                have = json.loads(query.get("have", ["{}"])[0])
                limit = int(query.get("limit", ["100"])[0])
                if STATE["options"]["page_size"] > 0:
                    limit = min(limit, STATE["options"]["page_size"])
                pending = [(origin, counter, entry) for origin, packets in sorted(acct["packets"].items())
                           for counter, entry in sorted(packets.items()) if counter > int(have.get(origin, 0))]
                page = pending[:limit]
                if STATE["options"]["out_of_order"]:
                    page = list(reversed(page))
                changes = []
                for origin, counter, entry in page:
                    payload = entry["payload"]
                    if fault and fault["action"] == "tamper":
                        payload = payload[:-1] + bytes([payload[-1] ^ 0x01])
                    changes.append({"origin_device_id": origin, "counter": counter,
                                    "payload": base64.b64encode(payload).decode(),
                                    "stored_at": entry["stored_at"]})
                return self.send(200, {"changes": changes, "has_more": len(pending) > limit})
            if path == "/api/v2/changes/" and self.command == "POST":
                origin = self.headers.get("X-Qiv-Origin-Device")
                counter = int(self.headers.get("X-Qiv-Counter") or 0)
                if not origin or counter < 1:
                    return self.send(400, {"detail": "origin and counter required"})
                blobs = [b for b in (self.headers.get("X-Qiv-Blobs") or "").split(",") if b]
                missing = [b for b in blobs if b not in acct["blobs"]]
                if missing:
                    return self.send(409, {"missing_blobs": missing})
                digest = hashlib.sha256(body).hexdigest()
                held = acct["packets"].get(origin, {}).get(counter)
                if held:
                    if held["hash"] == digest:
                        return self.send(200, {"status": "already held"})
                    return self.send(409, {"detail": "a different packet holds this counter"})
                if counter <= acct["high"].get(origin, 0):
                    return self.send(200, {"status": "already held"})
                covers = self.headers.get("X-Qiv-Snapshot-Covers")
                acct["packets"].setdefault(origin, {})[counter] = {
                    "payload": body, "hash": digest, "snapshot": covers is not None,
                    "stored_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}
                acct["high"][origin] = max(acct["high"].get(origin, 0), counter)
                answer = {"stored": True}
                if covers is not None:
                    pruned_packets = pruned_bytes = 0
                    for covered_origin, covered in json.loads(covers).items():
                        packets = acct["packets"].get(covered_origin, {})
                        for c in [c for c in packets if c <= int(covered)]:
                            if covered_origin == origin and c == counter:
                                continue
                            pruned_packets += 1
                            pruned_bytes += len(packets.pop(c)["payload"])
                    answer["pruned"] = {"pruned_packets": pruned_packets, "pruned_bytes": pruned_bytes}
                return self.send(201, answer)
            if path == "/api/v2/changes/hashes" and self.command == "GET":
                device = query.get("device", [""])[0]
                if device not in acct["high"]:
                    return self.send(404, {"detail": "unknown device"})
                low, high = int(query["from"][0]), int(query["to"][0])
                packets = acct["packets"].get(device, {})
                return self.send(200, {"hashes": {str(c): e["hash"] for c, e in sorted(packets.items())
                                                  if low <= c <= high}})
            if path == "/api/v2/changes/usage" and self.command == "GET":
                devices = []
                for origin, packets in sorted(acct["packets"].items()):
                    counters = sorted(packets)
                    devices.append({"device_id": origin, "device_name": acct["names"].get(origin, ""),
                                    "packets": len(packets),
                                    "bytes": sum(len(e["payload"]) for e in packets.values()),
                                    "first_counter": counters[0] if counters else 0,
                                    "last_counter": counters[-1] if counters else 0,
                                    "snapshots": sum(1 for e in packets.values() if e["snapshot"])})
                return self.send(200, {"packets": sum(d["packets"] for d in devices),
                                       "bytes": sum(d["bytes"] for d in devices), "devices": devices,
                                       "blobs": len(acct["blobs"]),
                                       "blob_bytes": sum(len(b) for b in acct["blobs"].values())})
            if path.startswith("/api/v2/blobs/"):
                blob_id = path[len("/api/v2/blobs/"):]
                if self.command == "PUT":
                    acct["blobs"][blob_id] = body
                    return self.send(201, {"stored": True})
                blob = acct["blobs"].get(blob_id)
                if blob is None:
                    return self.send(404, {"detail": "no such blob"})
                if self.command == "HEAD":
                    return self.send(200, b"")
                if fault and fault["action"] == "bad-range":
                    return self.send(206, blob[:16], {"Content-Range": fault.get("content_range", "bytes 0-15/*")})
                wanted = self.headers.get("Range")
                if wanted and not STATE["options"]["ignore_range"] and wanted.startswith("bytes="):
                    first, _, last = wanted[len("bytes="):].partition("-")
                    first = int(first)
                    last = min(int(last) if last else len(blob) - 1, len(blob) - 1)
                    if first >= len(blob):
                        return self.send(416, b"", {"Content-Range": "bytes */%d" % len(blob)})
                    return self.send(206, blob[first:last + 1],
                                     {"Content-Range": "bytes %d-%d/%d" % (first, last, len(blob))})
                return self.send(200, blob, {"Content-Type": "application/octet-stream"})
        return self.send(404, {"detail": "no such endpoint"})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--max-seconds", type=float, default=600)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    # Ends when the test closes our standard input, or at the latest after
    # --max-seconds.
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    done.wait(args.max_seconds)
    server.shutdown()


if __name__ == "__main__":
    main()
