#!/usr/bin/env python3
"""A timestamp authority of our own for the release test.

Makes a throwaway authority in DIR (a self-signed certificate for time
stamping, DIR/tsa.crt, and its key), prints the port it listens on, and
answers RFC 3161 requests over HTTP on 127.0.0.1 with `openssl ts -reply`
until SECONDS have passed; then it stops by itself. With --fail it answers
every request with an HTTP error instead, as a broken server would.

    timestamp_authority.py DIR SECONDS [--fail]
"""
import http.server
import os
import subprocess
import sys
import time

CONFIG = """\
[tsa]
default_tsa = local
[local]
serial = serial
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
digests = sha256, sha384, sha512
ess_cert_id_alg = sha256
"""


def make_authority(directory):
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-keyout", "tsa.key", "-out", "tsa.crt", "-subj", "/CN=Korimba test timestamp authority",
         "-addext", "extendedKeyUsage=critical,timeStamping"],
        cwd=directory, check=True, capture_output=True)
    with open(os.path.join(directory, "ts.cnf"), "w") as config:
        config.write(CONFIG)
    with open(os.path.join(directory, "serial"), "w") as serial:
        serial.write("01\n")


def handler(directory, failing):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            if failing:
                self.send_error(500)
                return
            reply = subprocess.run(
                ["openssl", "ts", "-reply", "-config", "ts.cnf", "-queryfile", "/dev/stdin",
                 "-signer", "tsa.crt", "-inkey", "tsa.key", "-out", "/dev/stdout"],
                cwd=directory, input=query, capture_output=True)
            if reply.returncode != 0 or not reply.stdout:
                sys.stderr.write(reply.stderr.decode(errors="replace"))
                self.send_error(500)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(reply.stdout)))
            self.end_headers()
            self.wfile.write(reply.stdout)

    return Handler


def main():
    if len(sys.argv) not in (3, 4) or (len(sys.argv) == 4 and sys.argv[3] != "--fail"):
        sys.exit("usage: timestamp_authority.py DIR SECONDS [--fail]")
    directory = os.path.abspath(sys.argv[1])
    deadline = time.monotonic() + float(sys.argv[2])
    make_authority(directory)
    server = http.server.HTTPServer(("127.0.0.1", 0), handler(directory, len(sys.argv) == 4))
    print(server.server_address[1], flush=True)
    # Each wait for a request ends after a second, so the deadline holds
    # whether or not anyone asks.
    server.timeout = 1
    while time.monotonic() < deadline:
        server.handle_request()
    server.server_close()


if __name__ == "__main__":
    main()
