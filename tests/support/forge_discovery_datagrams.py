#!/usr/bin/python3
"""A stranger on the network: sends discovery datagrams that every device
must drop, then to each device one well-formed probe as a control that the
datagrams do reach it and that the fingerprint here is the real one. A
device answers a probe only after it has handled every datagram that came
before on the same socket, so an answer to a control also tells that the
forged datagrams sent there before it were all handled.

  forge_discovery_datagrams.py <password> <username> <spec.json>

spec: {"targets": [{"address", "port", "own_id"}, ...],
       "stranger": a device id of nobody,
       "controls": [{"address", "port", "device_id", "http_port"}, ...]}

Every forged datagram goes to every target; "own_id" is the device id of
the bundle listening there. Prints JSON: {"sent": count,
"answers_to_forged": [texts], "control_answers": [text or null, ...]}, in
the order of "controls". Bounded: about 2 s of listening after the forged
ones, 5 s for each control.
"""
import json
import socket
import sys
import time

from sync_payload_oracle import account_fingerprint


def receive_all(sock, seconds):
    """Every datagram that arrives within `seconds`."""
    got = []
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return got
        sock.settimeout(left)
        try:
            data, _ = sock.recvfrom(2048)
        except socket.timeout:
            return got
        got.append(data.decode("utf-8", "replace"))


def forged(fingerprint, other_fingerprint, stranger, own_id):
    """Each fails exactly one acceptance check and passes the others."""
    return [
        f"QIV2P|{other_fingerprint}|{stranger}|40000".encode(),  # another account
        f"QIV2P|{fingerprint}|{stranger}|extra|40000".encode(),  # five fields
        f"QIV2P|{fingerprint}|{stranger}|0".encode(),  # no server bound
        f"QIV2P|{fingerprint}|{stranger}|65536".encode(),
        f"QIV2P|{fingerprint}|{stranger}|4o000".encode(),
        f"QIV2X|{fingerprint}|{stranger}|40000".encode(),  # unknown kind
        f"QIV2P|{fingerprint}|{stranger}".encode() + b"\xff\xfe|40000",  # bad UTF-8
        f"QIV2P|{fingerprint}|{own_id}|40000".encode(),  # the device's own id
    ]


def main(argv):
    password, username = argv[1], argv[2]
    spec = json.load(open(argv[3], encoding="utf-8"))
    fingerprint = account_fingerprint(password, username)
    other_fingerprint = account_fingerprint(password, username + "-other")
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("127.0.0.1", 0))
    sent = 0
    for target in spec["targets"]:
        for datagram in forged(fingerprint, other_fingerprint, spec["stranger"], target["own_id"]):
            sock.sendto(datagram, (target["address"], target["port"]))
            sent += 1
    answers = receive_all(sock, 2.0)
    replies = []
    for control in spec["controls"]:
        probe = f"QIV2P|{fingerprint}|{control['device_id']}|{control['http_port']}".encode()
        sock.sendto(probe, (control["address"], control["port"]))
        sock.settimeout(5.0)
        try:
            replies.append(sock.recvfrom(2048)[0].decode("utf-8", "replace"))
        except socket.timeout:
            replies.append(None)
    print(json.dumps({"sent": sent, "answers_to_forged": answers, "control_answers": replies}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
