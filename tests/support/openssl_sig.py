#!/usr/bin/env python3
"""The signature format of signed releases made and checked with the openssl command
(OpenSSL's libcrypto), independently of the updater's code:

  openssl_sig.py keygen KEYFILE              a new P-256 key in the publisher's key file format
  openssl_sig.py public KEYFILE              prints the public key text
  openssl_sig.py sign KEYFILE TREE NAME RELEASE EXPIRES
                                             writes TREE/NAME.sig for TREE/NAME
  openssl_sig.py verify PUBLIC TREE          checks every *.sig below TREE; exit 1 on a fault
"""
import base64
import hashlib
import os
import subprocess
import sys
import tempfile

MAGIC = "UpdateDLL signature 1"
KEY_MAGIC = "UpdateDLL signing key 1"
# DER of the fixed parts: SEC1 ECPrivateKey and SubjectPublicKeyInfo for prime256v1.
CURVE_OID = bytes.fromhex("06082a8648ce3d030107")
SPKI_PREFIX = bytes.fromhex("3059301306072a8648ce3d0201") + CURVE_OID + bytes.fromhex("034200")


def run(*args, data=None):
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def read_key(path):
    fields = {}
    with open(path) as f:
        lines = f.read().split("\n")
    if lines[0] != KEY_MAGIC:
        sys.exit("not a key file: " + path)
    for line in lines[1:]:
        if ": " in line:
            k, v = line.split(": ", 1)
            fields[k] = v
    d = base64.b64decode(fields["private"])
    pub = base64.b64decode(fields["public"].split(":", 1)[1])
    return d, pub


def public_text(pub):
    return "ecdsa-p256:" + base64.b64encode(pub).decode()


def key_id(pub):
    return hashlib.sha256(pub).hexdigest()[:16]


def der_int(v):
    b = v.to_bytes(33, "big").lstrip(b"\0")
    if not b or b[0] & 0x80:
        b = b"\0" + b
    return b"\x02" + bytes([len(b)]) + b


def raw_to_der(raw):
    body = der_int(int.from_bytes(raw[:32], "big")) + der_int(int.from_bytes(raw[32:], "big"))
    return b"\x30" + bytes([len(body)]) + body


def der_to_raw(der):
    assert der[0] == 0x30
    i = 2
    out = b""
    for _ in range(2):
        assert der[i] == 2
        n = der[i + 1]
        out += int.from_bytes(der[i + 2:i + 2 + n], "big").to_bytes(32, "big")
        i += 2 + n
    return out


def keygen(path):
    pem = run("openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout")
    text = run("openssl", "ec", "-text", "-noout", data=pem).decode()
    hexes, current = {}, None
    for line in text.splitlines():
        if line.startswith("priv:") or line.startswith("pub:"):
            current = line[:-1]
            hexes[current] = ""
        elif line.startswith(" ") and current:
            hexes[current] += line.strip().replace(":", "")
        else:
            current = None
    d = int(hexes["priv"], 16).to_bytes(32, "big")
    pub = bytes.fromhex(hexes["pub"])[1:]
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write("%s\nid: %s\npublic: %s\nprivate: %s\n"
                % (KEY_MAGIC, key_id(pub), public_text(pub), base64.b64encode(d).decode()))


def header(kid, release, expires, name):
    return ("%s\nkey: %s\nrelease: %d\nexpires: %s\nfile: %s\n"
            % (MAGIC, kid, release, expires, name)).encode()


def sign(keyfile, tree, name, release, expires):
    d, pub = read_key(keyfile)
    sec1 = (b"\x02\x01\x01\x04\x20" + d + b"\xa0\x0a" + CURVE_OID + b"\xa1\x44\x03\x42\x00\x04"
            + pub)
    sec1 = b"\x30" + bytes([len(sec1)]) + sec1
    with open(os.path.join(tree, name), "rb") as f:
        message = header(key_id(pub), int(release), expires, name) + f.read()
    with tempfile.TemporaryDirectory() as tmp:
        keyder = os.path.join(tmp, "key.der")
        with open(keyder, "wb") as f:
            f.write(sec1)
        der = run("openssl", "dgst", "-sha256", "-sign", keyder, "-keyform", "DER", data=message)
    raw = der_to_raw(der)
    with open(os.path.join(tree, name + ".sig"), "wb") as f:
        f.write(header(key_id(pub), int(release), expires, name)
                + b"signature: " + base64.b64encode(raw) + b"\n")


def verify_one(pub, tree, name):
    with open(os.path.join(tree, name + ".sig"), "rb") as f:
        lines = f.read().decode().split("\n")
    fields = dict(line.split(": ", 1) for line in lines[1:6])
    if lines[0] != MAGIC or fields["key"] != key_id(pub) or fields["file"] != name:
        return "header does not name this key and file"
    with open(os.path.join(tree, name), "rb") as f:
        message = header(fields["key"], int(fields["release"]), fields["expires"], name) + f.read()
    sig = raw_to_der(base64.b64decode(fields["signature"]))
    with tempfile.TemporaryDirectory() as tmp:
        paths = {n: os.path.join(tmp, n) for n in ("pub.der", "sig.der", "msg")}
        for n, data in (("pub.der", SPKI_PREFIX + b"\x04" + pub), ("sig.der", sig),
                        ("msg", message)):
            with open(paths[n], "wb") as f:
                f.write(data)
        r = subprocess.run(["openssl", "dgst", "-sha256", "-verify", paths["pub.der"], "-keyform",
                            "DER", "-signature", paths["sig.der"], paths["msg"]],
                           capture_output=True)
    return None if r.returncode == 0 else "signature does not verify"


def verify(public, tree):
    pub = base64.b64decode(public.split(":", 1)[1])
    checked, faults = 0, 0
    for folder, _, files in os.walk(tree):
        for n in sorted(files):
            if not n.endswith(".sig"):
                continue
            name = os.path.relpath(os.path.join(folder, n[:-4]), tree).replace(os.sep, "/")
            why = verify_one(pub, tree, name)
            checked += 1
            if why:
                faults += 1
                print("%s: %s" % (name, why))
    print("%d signatures checked, %d faults" % (checked, faults))
    return 0 if checked and not faults else 1


def main(argv):
    cmd = argv[1] if len(argv) > 1 else ""
    if cmd == "keygen" and len(argv) == 3:
        keygen(argv[2])
    elif cmd == "public" and len(argv) == 3:
        print(public_text(read_key(argv[2])[1]))
    elif cmd == "sign" and len(argv) == 7:
        sign(*argv[2:])
    elif cmd == "verify" and len(argv) == 4:
        return verify(argv[2], argv[3])
    else:
        sys.exit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
