#!/usr/bin/python3
"""An independent reader and writer of encrypted sync payloads, built only
on python3's `cryptography`, the `gzip` program and `json`, so the C++
codec is never checked only against itself.

  sync_payload_oracle.py key  <password> <username>
      prints the relay key (hex)
  sync_payload_oracle.py fingerprint <password> <username>
      prints the account fingerprint nearby devices announce
  sync_payload_oracle.py open <password> <username> <aad> <payload> <out.json>
      AES-GCM open -> `gzip -d` -> json.loads -> out.json (sorted keys)
  sync_payload_oracle.py seal <password> <username> <aad> <in.json> <payload>
      `gzip -6 -n` of the bytes of in.json -> AES-GCM with a fresh nonce
  sync_payload_oracle.py seal-batch <password> <username> <in.json> <out.json>
      the same for a list of packets, one key derivation for all
  sync_payload_oracle.py seal-blob <password> <username> <aad> <in> <blob>
      AES-GCM of the bytes of in with a fresh nonce (an attachment blob)
"""
import base64
import hmac
import json
import os
import subprocess
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.kdf.scrypt import Scrypt

RELAY_LABEL = b"qiv-relay-1"
PEER_LABEL = b"qiv-peer-1"
FINGERPRINT_LABEL = b"qiv-fp"


def derived_keys(password, username, labels):
    """The keys under each of `labels`, from one slow stretch."""
    salt = username.encode("utf-8")
    stretched = Scrypt(salt=salt, length=32, n=2**17, r=8, p=1).derive(password.encode("utf-8"))
    return [HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=label).derive(stretched) for label in labels]


def derived_key(password, username, label):
    return derived_keys(password, username, [label])[0]


def relay_key(password, username):
    return derived_key(password, username, RELAY_LABEL)


def account_fingerprint(password, username):
    """The first 16 hex digits of HMAC-SHA256 under the peer key over the
    fingerprint label: what every device of the account puts in its
    discovery datagrams."""
    return fingerprint_of(derived_key(password, username, PEER_LABEL))


def fingerprint_of(peer_key):
    return hmac.new(peer_key, FINGERPRINT_LABEL, "sha256").hexdigest()[:16]


def main(argv):
    mode = argv[1]
    if mode == "fingerprint":
        print(account_fingerprint(argv[2], argv[3]))
        return 0
    key = relay_key(argv[2], argv[3])
    if mode == "key":
        print(key.hex())
        return 0
    if mode == "seal-batch":
        # argv[4]: a JSON list of {"aad", "json", optional "pad_mib"}; argv[5]
        # receives the list of Base64 payloads. pad_mib appends that many MiB
        # of spaces after the JSON (still valid JSON; it inflates that big).
        out = []
        for entry in json.load(open(argv[4], encoding="utf-8")):
            plain = entry["json"].encode("utf-8") + b" " * (entry.get("pad_mib", 0) << 20)
            compressed = subprocess.run(["gzip", "-6", "-n", "-c"], input=plain, check=True,
                                        capture_output=True, timeout=60).stdout
            nonce = os.urandom(12)
            sealed = nonce + AESGCM(key).encrypt(nonce, compressed, entry["aad"].encode("utf-8"))
            out.append(base64.b64encode(sealed).decode("ascii"))
        with open(argv[5], "w", encoding="utf-8") as handle:
            json.dump(out, handle)
        return 0
    aad = argv[4].encode("utf-8")
    if mode == "open":
        data = open(argv[5], "rb").read()
        compressed = AESGCM(key).decrypt(data[:12], data[12:], aad)
        text = subprocess.run(["gzip", "-d", "-c"], input=compressed, check=True,
                              capture_output=True, timeout=60).stdout
        with open(argv[6], "w", encoding="utf-8") as out:
            json.dump(json.loads(text.decode("utf-8")), out, sort_keys=True)
        return 0
    if mode == "seal":
        plain = open(argv[5], "rb").read()
        compressed = subprocess.run(["gzip", "-6", "-n", "-c"], input=plain, check=True,
                                    capture_output=True, timeout=60).stdout
        nonce = os.urandom(12)
        with open(argv[6], "wb") as out:
            out.write(nonce + AESGCM(key).encrypt(nonce, compressed, aad))
        return 0
    if mode == "seal-blob":
        plain = open(argv[5], "rb").read()
        nonce = os.urandom(12)
        with open(argv[6], "wb") as out:
            out.write(nonce + AESGCM(key).encrypt(nonce, plain, aad))
        return 0
    print("unknown mode " + mode, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
