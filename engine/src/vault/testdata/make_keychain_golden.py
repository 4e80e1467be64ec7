#!/usr/bin/python3
"""Writes keychain_golden.hex: a keychain.bin built here independently of the engine's code.

Master key "correct horse battery staple", IV bytes 00..0f, and the map below. The engine's
test reads it back and must also write exactly these bytes for the same inputs.
"""
import hashlib
import hmac
import json
import pathlib

MASTER = b"correct horse battery staple"
IV = bytes(range(16))
SECRETS = {"API_TOKEN": 's3cr"et\\\n', "NAME": "h\u00e9llo \u2713", "Z": "", "A_B": "\u0001\t"}


def mac(key, msg):
    return hmac.new(key, msg, hashlib.sha256).digest()


enc_key = mac(MASTER, b"pellakin-vault-enc-v1")
mac_key = mac(MASTER, b"pellakin-vault-mac-v1")
plain = json.dumps(SECRETS, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
stream = b""
block = 0
while len(stream) < len(plain):
    stream += mac(enc_key, IV + block.to_bytes(8, "big"))
    block += 1
cipher = bytes(p ^ s for p, s in zip(plain, stream))
head = b"PKKC" + b"1\n" + IV + cipher
data = head + mac(mac_key, head)
out = pathlib.Path(__file__).with_name("keychain_golden.hex")
out.write_text(data.hex() + "\n")
print(len(data), plain.decode())
