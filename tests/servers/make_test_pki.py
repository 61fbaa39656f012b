#!/usr/bin/env python3
"""Makes the certificates of the HTTPS tests with openssl, into DIR:

    make_test_pki.py DIR

    root.pem root.der   "Updater Test Root", the CA the tests add to the Wine prefix's Root store
    root.spki.der       its public key (SubjectPublicKeyInfo)
    inter.pem           an intermediate CA issued by the root
    chain.pem chain.key localhost, issued by the intermediate; chain.pem holds leaf + intermediate
    leaf.pem leaf.key   localhost, issued by the intermediate, alone (its issuer is unknown)
    direct.pem direct.key  localhost, issued by the root itself
    stranger.pem stranger.key  localhost, issued by "Stranger Root" (never trusted), with that
                        root; strangerca.der is the root
    other.pem other.key    otherhost.example, issued by the root
    expired.pem expired.key  localhost, issued by the root, valid in 2020 only
Everything is made anew on every run; nothing leaves DIR.
"""
import os
import shutil
import subprocess
import sys


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def ca(cwd, name, subject, issuer=None):
    """A CA key and certificate; self-signed without an issuer."""
    ext = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
    with open(os.path.join(cwd, name + ".ext"), "w") as f:
        f.write(ext)
    openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
            "-subj", "/CN=" + subject, "-out", name + ".csr", cwd=cwd)
    sign = ["-CA", issuer + ".pem", "-CAkey", issuer + ".key"] if issuer else ["-signkey", name + ".key"]
    openssl("x509", "-req", "-in", name + ".csr", *sign, "-days", "30", "-set_serial",
            str(abs(hash(name)) % 10**9), "-extfile", name + ".ext", "-out", name + ".pem", cwd=cwd)


def leaf(cwd, name, dns, issuer, dates=None):
    """A server certificate for `dns`; `dates` (start, end as YYYYMMDDHHMMSSZ) needs openssl ca."""
    ext = ("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:%s\n" % dns)
    with open(os.path.join(cwd, name + ".ext"), "w") as f:
        f.write(ext)
    openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
            "-subj", "/CN=" + dns, "-out", name + ".csr", cwd=cwd)
    if dates is None:
        openssl("x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey",
                issuer + ".key", "-days", "30", "-set_serial", str(abs(hash(name)) % 10**9),
                "-extfile", name + ".ext", "-out", name + ".pem", cwd=cwd)
        return
    db = os.path.join(cwd, name + ".db")
    os.makedirs(db, exist_ok=True)
    open(os.path.join(db, "index.txt"), "w").close()
    with open(os.path.join(db, "serial"), "w") as f:
        f.write("1000\n")
    with open(os.path.join(cwd, name + ".cnf"), "w") as f:
        f.write(f"""[ca]
default_ca = test
[test]
database = {db}/index.txt
serial = {db}/serial
new_certs_dir = {db}
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
""")
    openssl("ca", "-batch", "-config", name + ".cnf", "-in", name + ".csr", "-cert",
            issuer + ".pem", "-keyfile", issuer + ".key", "-startdate", dates[0], "-enddate",
            dates[1], "-extfile", name + ".ext", "-notext", "-out", name + ".pem", cwd=cwd)


def concat(cwd, out, *names):
    with open(os.path.join(cwd, out), "w") as f:
        for n in names:
            f.write(open(os.path.join(cwd, n)).read())


def main():
    out = os.path.abspath(sys.argv[1])
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    ca(out, "root", "Updater Test Root")
    ca(out, "inter", "Updater Test Intermediate", issuer="root")
    ca(out, "strangerca", "Stranger Root")
    leaf(out, "leaf", "localhost", "inter")
    concat(out, "chain.pem", "leaf.pem", "inter.pem")
    shutil.copy(os.path.join(out, "leaf.key"), os.path.join(out, "chain.key"))
    leaf(out, "direct", "localhost", "root")
    leaf(out, "strangerleaf", "localhost", "strangerca")
    concat(out, "stranger.pem", "strangerleaf.pem", "strangerca.pem")
    shutil.copy(os.path.join(out, "strangerleaf.key"), os.path.join(out, "stranger.key"))
    leaf(out, "other", "otherhost.example", "root")
    leaf(out, "expired", "localhost", "root", dates=("20200101000000Z", "20201231000000Z"))
    openssl("x509", "-in", "root.pem", "-outform", "der", "-out", "root.der", cwd=out)
    openssl("x509", "-in", "strangerca.pem", "-outform", "der", "-out", "strangerca.der", cwd=out)
    openssl("pkey", "-in", "root.key", "-pubout", "-outform", "der", "-out", "root.spki.der", cwd=out)
    print("test PKI in %s" % out)


if __name__ == "__main__":
    main()
