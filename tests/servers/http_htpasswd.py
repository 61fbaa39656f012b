#!/usr/bin/env python3
"""Writes an nginx user file with one user: http_htpasswd.py OUT USER PASSWORD.

The password is stored as its salted SHA-1 ({SSHA}), a form nginx's auth_basic reads."""
import base64
import hashlib
import os
import sys

out, user, password = sys.argv[1:4]
salt = os.urandom(8)
digest = hashlib.sha1(password.encode() + salt).digest()
with open(out, "w") as f:
    f.write("%s:{SSHA}%s\n" % (user, base64.b64encode(digest + salt).decode()))
