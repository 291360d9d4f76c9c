#!/usr/bin/env python3
"""A stand-in for the account service on loopback, for tests: the sign-in and profile pages,
the sign-in exchange, the session, sign-out and the chat backgrounds, with the paths, methods,
bodies and replies the program relies on.

  account_service.py [--api-path /api/]

Listens on 127.0.0.1 on a free port and prints "port N" once it does. The API lies below
--api-path (its account endpoints below "api/account/" when that is "/", else "account/"), the web
pages below "/".

- GET {lang}/sign-in/?client=app&scheme=mirrowlane&state=S&challenge=C answers 302 to
  mirrowlane://account/complete?code=K&state=S with a new one-time code K.
- POST .../browser/exchange takes exactly {"code","platform","state","verifier"} in that order
  and accepts a code once, when its state matches and sha256(verifier) is the page's challenge.
- Every other API request needs "Authorization: Bearer <token>" of a live session, else 401
  {"error":"UNAUTHENTICATED"}; sign-out ends the session.

The test controls it below /__fake/: GET log (every request so far: method, path, query,
headers, body as hex), POST reset-log, POST session (body {"token": T} makes T a live session
of the test user), GET sessions (the live tokens), POST reply (body {"path": P, "status": N,
"body": TEXT}: the next request to P gets that answer instead), POST hang (body {"path": P}: the
next request to P is read and then never answered, for the client's time limits).
"""

import argparse
import hashlib
import json
import re
import secrets
import sys
import threading
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

USER = {"id": "acct-7f3a", "name": "Дарья Лебедева", "email": "daria@example.com"}


class Service:
    def __init__(self, api_path):
        self.lock = threading.Lock()
        self.api = api_path
        self.account = api_path + ("api/account/" if api_path == "/" else "account/")
        self.log = []
        self.codes = {}  # code -> {"state", "challenge"}
        self.used = set()
        self.tokens = set()
        self.background = None
        self.images = {}
        self.revision = 0
        self.replies = {}  # path -> (status, body)
        self.hanging = set()
        self.released = threading.Event()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    service = None

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_DELETE(self):
        self.handle_any("DELETE")

    def send(self, status, body=b"", content_type="application/json", headers=()):
        if isinstance(body, str):
            body = body.encode()
        elif not isinstance(body, bytes):
            body = json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if body or status != 204:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self, method):
        s = self.service
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = urlsplit(self.path)
        path, query = parts.path, parts.query
        if path.startswith("/__fake/"):
            return self.control(method, path[len("/__fake/"):], body)
        with s.lock:
            s.log.append({
                "method": method,
                "path": path,
                "query": query,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.hex(),
            })
            canned = s.replies.pop(path, None)
            hang = path in s.hanging
            s.hanging.discard(path)
        if hang:
            # Until the fake ends; the client gives up first.
            s.released.wait()
            return None
        if canned:
            return self.send(canned[0], canned[1])

        page = re.fullmatch(r"/(en|ru)/(sign-in|profile)/", path)
        if method == "GET" and page:
            if page.group(2) == "profile":
                return self.send(200, "<p>profile</p>", "text/html")
            return self.sign_in_page(query)
        if path == s.account + "browser/exchange" and method == "POST":
            return self.exchange(body)
        token = self.bearer()
        if token is None:
            return self.send(401, {"error": "UNAUTHENTICATED"})
        if path == s.account + "sign-out" and method == "POST":
            with s.lock:
                s.tokens.discard(token)
            return self.send(204)
        if path == s.api + "session" and method == "GET":
            with s.lock:
                user = dict(USER, chatBackground=s.background)
            return self.send(200, {"user": user})
        if path == s.account + "chat-background" and method == "POST":
            try:
                preset = json.loads(body)["preset"]
            except (ValueError, KeyError, TypeError):
                return self.send(400, {"error": "INVALID_FORM"})
            with s.lock:
                s.revision += 1
                s.background = {"preset": preset, "imageId": None, "revision": s.revision}
                return self.send(200, s.background)
        if path == s.account + "chat-background/image" and method == "PUT":
            if self.headers.get("Content-Type"):
                return self.send(400, {"error": "BACKGROUND_INVALID_IMAGE"})
            with s.lock:
                image = str(uuid.uuid4())
                s.images[image] = body
                s.revision += 1
                s.background = {"preset": "custom", "imageId": image, "revision": s.revision}
                return self.send(200, s.background)
        image = re.fullmatch(re.escape(s.account) + r"chat-background/image/([0-9a-f-]{36})", path)
        if image and method == "GET":
            with s.lock:
                data = s.images.get(image.group(1))
            if data is None:
                return self.send(404, {"error": "NOT_FOUND"})
            return self.send(200, data, "application/octet-stream")
        return self.send(404, {"error": "NOT_FOUND"})

    def bearer(self):
        value = self.headers.get("Authorization") or ""
        if not value.startswith("Bearer "):
            return None
        token = value[len("Bearer "):]
        with self.service.lock:
            return token if token in self.service.tokens else None

    def sign_in_page(self, query):
        fields = dict(parse_qsl(query))
        if list(fields) != ["client", "scheme", "state", "challenge"] or fields["client"] != "app":
            return self.send(400, "bad sign-in request", "text/plain")
        code = secrets.token_hex(32)
        with self.service.lock:
            self.service.codes[code] = {"state": fields["state"], "challenge": fields["challenge"]}
        link = "%s://account/complete?code=%s&state=%s" % (fields["scheme"], code, fields["state"])
        return self.send(302, "", "text/plain", [("Location", link)])

    def exchange(self, body):
        s = self.service
        if self.headers.get("Authorization") is not None:
            return self.send(400, {"error": "INVALID_FORM"})
        try:
            request = json.loads(body, object_pairs_hook=list)
        except ValueError:
            return self.send(400, {"error": "INVALID_FORM"})
        if not isinstance(request, list) or [k for k, _ in request] != ["code", "platform", "state", "verifier"]:
            return self.send(400, {"error": "INVALID_FORM"})
        fields = dict(request)
        if fields["platform"] != "windows" or not all(isinstance(v, str) for v in fields.values()):
            return self.send(400, {"error": "INVALID_FORM"})
        with s.lock:
            issued = s.codes.get(fields["code"])
            challenge = hashlib.sha256(fields["verifier"].encode()).hexdigest()
            if (issued is None or fields["code"] in s.used or issued["state"] != fields["state"]
                    or issued["challenge"] != challenge):
                return self.send(400, {"error": "INVALID_LOGIN_CODE"})
            s.used.add(fields["code"])
            token = secrets.token_hex(32)
            s.tokens.add(token)
            user = dict(USER, chatBackground=s.background)
        return self.send(200, {"token": token, "user": user})

    def control(self, method, name, body):
        s = self.service
        with s.lock:
            if name == "log" and method == "GET":
                return self.send(200, s.log)
            if name == "reset-log" and method == "POST":
                s.log = []
                return self.send(200, {})
            if name == "session" and method == "POST":
                token = json.loads(body)["token"]
                s.tokens.add(token)
                return self.send(200, {})
            if name == "sessions" and method == "GET":
                return self.send(200, sorted(s.tokens))
            if name == "hang" and method == "POST":
                s.hanging.add(json.loads(body)["path"])
                return self.send(200, {})
            if name == "reply" and method == "POST":
                canned = json.loads(body)
                s.replies[canned["path"]] = (canned["status"], canned["body"])
                return self.send(200, {})
        return self.send(404, {"error": "NOT_FOUND"})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--api-path", default="/api/")
    args = parser.parse_args()
    Handler.service = Service(args.api_path)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("port %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
