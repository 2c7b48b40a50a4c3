#!/usr/bin/env python3
"""A stand-in for the RF survey upload server, for tests only.

Listens on 127.0.0.1 with HTTPS (a certificate the test made), accepts HTTP PUT with
Digest authentication (MD5, qop=auth) for one user and password, stores each accepted
body as upload-N.bin in the output folder and prints one line per request:
  "PUT <path> user=<user> bytes=<n>"  for an accepted upload,
  "DENIED <path> <reason>"            for a refused one.
"""
import argparse
import hashlib
import http.server
import os
import secrets
import ssl
import sys


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def parse_digest(header):
    if not header or not header.startswith("Digest "):
        return None
    fields = {}
    rest = header[len("Digest "):]
    i = 0
    while i < len(rest):
        while i < len(rest) and rest[i] in " ,":
            i += 1
        eq = rest.find("=", i)
        if eq < 0:
            break
        key = rest[i:eq].strip()
        i = eq + 1
        if i < len(rest) and rest[i] == '"':
            i += 1
            value = ""
            while i < len(rest) and rest[i] != '"':
                if rest[i] == "\\" and i + 1 < len(rest):
                    i += 1
                value += rest[i]
                i += 1
            i += 1
        else:
            end = rest.find(",", i)
            end = len(rest) if end < 0 else end
            value = rest[i:end].strip()
            i = end
        fields[key] = value
    return fields


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password-file", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    with open(args.password_file, encoding="utf-8") as f:
        password = f.read()
    realm = "skyvane-survey"
    nonces = set()
    count = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def say(self, line):
            print(line, flush=True)

        def body(self):
            length = int(self.headers.get("Content-Length", "0") or "0")
            data = b""
            while len(data) < length:
                chunk = self.rfile.read(length - len(data))
                if not chunk:
                    break
                data += chunk
            return data

        def answer(self, code, extra=None, text=b""):
            self.send_response(code)
            for k, v in (extra or {}).items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(text)))
            self.end_headers()
            self.wfile.write(text)

        def challenge(self, reason):
            self.say("DENIED %s %s" % (self.path, reason))
            nonce = secrets.token_hex(16)
            nonces.add(nonce)
            self.answer(401, {"WWW-Authenticate":
                              'Digest realm="%s", qop="auth", nonce="%s", algorithm=MD5' % (realm, nonce)})

        def do_PUT(self):
            data = self.body()
            d = parse_digest(self.headers.get("Authorization"))
            if d is None:
                return self.challenge("no-digest")
            if d.get("username") != args.user or d.get("realm") != realm:
                return self.challenge("user")
            if d.get("nonce") not in nonces or d.get("uri") != self.path or d.get("qop") != "auth":
                return self.challenge("nonce")
            ha1 = md5("%s:%s:%s" % (args.user, realm, password))
            ha2 = md5("PUT:%s" % d["uri"])
            expect = md5("%s:%s:%s:%s:%s:%s" % (ha1, d["nonce"], d.get("nc", ""), d.get("cnonce", ""), "auth", ha2))
            if d.get("response") != expect:
                return self.challenge("password")
            count[0] += 1
            with open(os.path.join(args.out, "upload-%d.bin" % count[0]), "wb") as f:
                f.write(data)
            self.say("PUT %s user=%s bytes=%d" % (self.path, args.user, len(data)))
            self.answer(200, {"Content-Type": "text/plain"}, b"OK\n")

    httpd = http.server.HTTPServer(("127.0.0.1", args.port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    print("listening 127.0.0.1:%d" % args.port, flush=True)
    try:
        httpd.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
