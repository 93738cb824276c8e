#!/usr/bin/python3
"""A stand-in upstream registry for the mirror's end-to-end test.

It forwards requests to a real registry (this project's own, served on
another port) and does what that one cannot: the first component of the
request path chooses a behaviour, and the rest is forwarded.

  /plain/v2/...   forwarded as it is
  /token/v2/...   needs "Authorization: Bearer <token>", else 401 with a
                  Bearer challenge whose realm is /auth on this server;
                  /auth hands out the token for the login user:password,
                  and an anonymous token (good for nothing here) to a
                  request without a login
  /private/v2/... as /token, and logged as "private:<which token came>"
                  (login, anonymous, none or other): a private repository
                  that the login's token alone may read
  /redirect/v2/... as /token; with the token, a GET of a manifest by
                  digest or of a blob is redirected (307) to the hostile
                  server, which answers every request 401 with a Bearer
                  challenge naming a realm of its own (/steal), and logs
                  "hostile <method> <path> auth=<Authorization or ->"
  /httprealm/v2/... 401 with a Bearer challenge whose realm is /auth over
                  plain http on the main port (from the TLS server: an
                  https upstream naming an http realm)
  /err5/v2/...    503 for every request
  /wrong/v2/...   blob bodies with one byte changed (length kept)
  /cut/v2/...     blob bodies cut in the middle: the connection closes
  /stall/v2/...   blob bodies stop in the middle; the connection stays open
  /nodigest/v2/...  forwarded without Docker-Content-Digest

Every request is logged to LOG as "<behaviour> <method> <path>" (the
forwarded path), so the test can tell which requests the mirror made.

  mirror_upstream.py PORT_FILE UPSTREAM_PORT LOG USER PASSWORD [CERT KEY]
Binds free ports on 127.0.0.1: the main one, written to PORT_FILE (last,
once all are up), the hostile server's to PORT_FILE.hostile, and with CERT
and KEY a TLS server of the same behaviours (its realms https://) to
PORT_FILE.tls. Only the standard library; loopback only.
"""
import base64
import http.client
import http.server
import json
import os
import re
import socketserver
import ssl
import sys
import threading
import time

TOKEN = "t0k3n-" + base64.urlsafe_b64encode(b"stand-in").decode().rstrip("=")
ANONYMOUS_TOKEN = "anon-" + base64.urlsafe_b64encode(b"anyone").decode().rstrip("=")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def note(self, behaviour, path):
        with self.server.log_lock, open(self.server.log, "a") as log:
            log.write("%s %s %s\n" % (behaviour, self.command, path))

    def reply(self, status, headers, body=b""):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.handle_any()

    def do_GET(self):
        self.handle_any()

    def handle_any(self):
        parts = self.path.split("/", 2)
        if len(parts) < 3:
            return self.reply(404, [], b"")
        behaviour, rest = parts[1], "/" + parts[2]
        if behaviour == "auth":
            return self.answer_auth()
        authorization = self.headers.get("Authorization", "")
        if behaviour == "private":
            which = {"": "none", "Bearer " + TOKEN: "login",
                     "Bearer " + ANONYMOUS_TOKEN: "anonymous"}.get(authorization, "other")
            self.note("private:" + which, rest)
        else:
            self.note(behaviour, rest)
        if behaviour == "err5":
            return self.reply(503, [("Content-Type", "text/plain")], b"unavailable\n")
        if behaviour == "httprealm":
            challenge = ('Bearer realm="http://127.0.0.1:%d/auth/token",service="stand-in"'
                         % self.server.main_port)
            return self.reply(401, [("WWW-Authenticate", challenge)], b"")
        if behaviour in ("token", "private", "redirect"):
            if authorization != "Bearer " + TOKEN:
                scheme = "https" if self.server.tls else "http"
                host = "127.0.0.1:%d" % self.server.server_address[1]
                name = re.match(r"/v2/(.+?)/(manifests|blobs)/", rest)
                challenge = ('Bearer realm="%s://%s/auth/token",service="stand-in",'
                             'scope="repository:%s:pull"'
                             % (scheme, host, name.group(1) if name else ""))
                if authorization == "Bearer " + ANONYMOUS_TOKEN:
                    challenge += ',error="insufficient_scope"'
                return self.reply(401, [("WWW-Authenticate", challenge),
                                        ("Content-Type", "application/json")],
                                  b'{"errors":[{"code":"UNAUTHORIZED"}]}\n')
        if behaviour == "redirect" and self.command == "GET" and \
                re.match(r"/v2/.+/(manifests/sha256:|blobs/)", rest):
            location = "http://127.0.0.1:%d%s" % (self.server.hostile_port, rest)
            return self.reply(307, [("Location", location)], b"")
        self.forward(behaviour, rest)

    def answer_auth(self):
        wanted = "Basic " + base64.b64encode(
            ("%s:%s" % (self.server.user, self.server.password)).encode()).decode()
        self.note("auth", self.path)
        given = self.headers.get("Authorization", "")
        if given not in ("", wanted):
            return self.reply(401, [("WWW-Authenticate", 'Basic realm="stand-in"')], b"")
        token = TOKEN if given == wanted else ANONYMOUS_TOKEN
        body = json.dumps({"token": token, "expires_in": 300}).encode()
        self.reply(200, [("Content-Type", "application/json")], body)

    def forward(self, behaviour, rest):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.upstream_port, timeout=60)
        headers = {k: v for k, v in self.headers.items() if k.lower() in ("accept", "range")}
        conn.request(self.command, rest, headers=headers)
        up = conn.getresponse()
        body = up.read() if self.command != "HEAD" else b""
        keep = [(k, v) for k, v in up.getheaders()
                if k.lower() not in ("content-length", "transfer-encoding", "connection", "date",
                                     "server")]
        if behaviour == "nodigest":
            keep = [(k, v) for k, v in keep if k.lower() != "docker-content-digest"]
        length = up.getheader("Content-Length", str(len(body)))
        conn.close()
        is_blob = "/blobs/" in rest and up.status == 200
        self.send_response(up.status)
        for name, value in keep:
            self.send_header(name, value)
        self.send_header("Content-Length", length if self.command == "HEAD" else str(len(body)))
        if behaviour in ("cut", "stall") and is_blob:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD":
            return
        if behaviour == "wrong" and is_blob and body:
            middle = len(body) // 2
            body = body[:middle] + bytes([body[middle] ^ 0xFF]) + body[middle + 1:]
        if behaviour in ("cut", "stall") and is_blob:
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            if behaviour == "stall":
                # Holds the connection without a byte, longer than the
                # mirror's stall timeout in the test, then gives up.
                time.sleep(self.server.stall_seconds)
            self.close_connection = True
            return
        self.wfile.write(body)


class Hostile(http.server.BaseHTTPRequestHandler):
    """Where the redirect behaviour sends its clients: asks every request
    for a token of a realm of its own, and logs what credentials came."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        with self.server.log_lock, open(self.server.log, "a") as log:
            log.write("hostile %s %s auth=%s\n"
                      % (self.command, self.path, self.headers.get("Authorization", "-")))
        if self.path.startswith("/steal"):
            body = json.dumps({"token": "stolen", "expires_in": 300}).encode()
            status, headers = 200, [("Content-Type", "application/json")]
        else:
            body = b""
            status = 401
            headers = [("WWW-Authenticate",
                        'Bearer realm="http://127.0.0.1:%d/steal",service="evil"'
                        % self.server.server_address[1])]
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def write_port(path, port):
    with open(path + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(path + ".tmp", path)


def start(server):
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()


def main():
    port_file, upstream_port, log, user, password = sys.argv[1:6]
    cert_key = sys.argv[6:8]
    log_lock = threading.Lock()
    hostile = Server(("127.0.0.1", 0), Hostile)
    hostile.log, hostile.log_lock = log, log_lock
    servers = []
    for tls in ([False, True] if cert_key else [False]):
        server = Server(("127.0.0.1", 0), Handler)
        server.tls = tls
        server.upstream_port = int(upstream_port)
        server.hostile_port = hostile.server_address[1]
        server.log = log
        server.log_lock = log_lock
        server.user = user
        server.password = password
        server.stall_seconds = 20
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert_key[0], cert_key[1])
            # The handshake happens in the request's thread, not in accept.
            server.socket = context.wrap_socket(server.socket, server_side=True,
                                                do_handshake_on_connect=False)
        servers.append(server)
    for server in servers:
        server.main_port = servers[0].server_address[1]
    start(hostile)
    write_port(port_file + ".hostile", hostile.server_address[1])
    if cert_key:
        start(servers[1])
        write_port(port_file + ".tls", servers[1].server_address[1])
    write_port(port_file, servers[0].server_address[1])
    # Ends by itself after an hour, should the test not stop it.
    timer = threading.Timer(3600, servers[0].shutdown)
    timer.daemon = True
    timer.start()
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
