#!/usr/bin/env python3
"""The account-service fake of account_service.py with project sync, project links and project
chats added, for tests:

  account_sync_service.py --db FILE [--api-path /api/] [--port N]

Everything of account_service.py stays (sign-in, session, sign-out, backgrounds, the request log
and the controls below /__fake/). Added:

- Several accounts: POST /__fake/session {"token": T, "user": {"id","name","email"}} makes T a
  live session of that user (the test user of account_service.py without "user"); GET session
  answers each token's own user.
- POST v1/sync and GET v1/sync/revision. Each account has a revision counter, an event log and
  the projects as the server holds them (header and cards, as compact JSON texts) and its open
  conflicts, all kept in the SQLite file --db, so a test can end the fake and start it again on
  the same file. A patch is applied card by card: a card (and the header) whose before-hash is
  that of the server's copy is taken; any other is not, and the patch's event then carries a
  conflict whose alternative is the device's version of what was not taken. Every patch gives
  one event (its accepted part, its resolves as `resolved`, its history), so a device gets its
  own accepted patches back; the reply lists every event after the pushed cursor.
- Sharing: POST v1/project-links {canEdit, projectId, scheme} (members exactly those), POST
  v1/project-links/CODE/join {}, GET v1/shared-projects[/ID], PUT v1/shared-projects/ID
  {scheme, version}, DELETE v1/shared-projects/ID. A project that an edit member publishes
  (PUT) reaches the owner's sync as an event of the owner's project when its scheme is a map.
- POST v1/project-chats: "list", "read", "save" (versions: CHAT_VERSION_CONFLICT) and
  "removeProject" per account and project; `accountId` must be the bearer's account.

A patch whose `history` repeats operations that an event after its `baseCursor` already
accepted (the device's earlier push, taken, whose reply was lost) is rebased on those events:
the before-hashes of the cards (and the header) they changed are compared as the hashes those
events left, and the new event's `history` leaves out the operations already accepted. So the
device's next edit of such a card is taken, not turned into a conflict against its own version.

Controls added below /__fake/: POST fault {"kind": K, ...} for the next sync request, K one of
"repeat-revision" (the last event twice with one revision), "cursor-gap" (the cursor 5 past
the last event), "drop-reply" (the push is taken and stored, then the connection is closed
without an answer), "padded" with "bytes": N and optionally "hold": true (the reply padded with
spaces to N bytes, sent chunked; held open before its last chunk with "hold"), "declared" with
"length": N and optionally "status" (a head declaring N bytes of body, then nothing; the push
is not taken); POST access {"account", "projectId", "access"} appends an access event;
POST rewind {"account", "revision": R} forgets every change after R (a server restored from an
old copy); GET projects?account=A (the server's projects: id -> {header, cards}); GET
conflicts?account=A. The canned replies and hangs of account_service.py work for the new paths
too.
"""

import argparse
import hashlib
import io
import json
import os
import re
import secrets
import sqlite3
import sys
import uuid
from http.server import ThreadingHTTPServer
from urllib.parse import parse_qsl

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import account_service as base  # noqa: E402


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


class SyncService(base.Service):
    def __init__(self, api_path, db_path):
        super().__init__(api_path)
        self.users = {}  # token -> user
        self.faults = []
        self.db = sqlite3.connect(db_path, check_same_thread=False, isolation_level=None)
        # Kept across a restart of the fake, not across a power cut: no syncs to the disk.
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=OFF")
        self.db.executescript("""
            CREATE TABLE IF NOT EXISTS revisions(account TEXT PRIMARY KEY, revision INTEGER NOT NULL);
            CREATE TABLE IF NOT EXISTS events(account TEXT, revision INTEGER, body TEXT,
                PRIMARY KEY(account, revision));
            CREATE TABLE IF NOT EXISTS headers(account TEXT, project TEXT, text TEXT,
                PRIMARY KEY(account, project));
            CREATE TABLE IF NOT EXISTS cards(account TEXT, project TEXT, card TEXT, text TEXT,
                PRIMARY KEY(account, project, card));
            CREATE TABLE IF NOT EXISTS conflicts(account TEXT, id TEXT, project TEXT, body TEXT,
                PRIMARY KEY(account, id));
            CREATE TABLE IF NOT EXISTS shared(id TEXT PRIMARY KEY, owner TEXT, project TEXT,
                version INTEGER, scheme TEXT);
            CREATE TABLE IF NOT EXISTS links(code TEXT PRIMARY KEY, shared TEXT, can_edit INTEGER);
            CREATE TABLE IF NOT EXISTS members(shared TEXT, account TEXT, access TEXT,
                PRIMARY KEY(shared, account));
            CREATE TABLE IF NOT EXISTS sessions(token TEXT PRIMARY KEY, user TEXT);
            CREATE TABLE IF NOT EXISTS chats(account TEXT, project TEXT, id TEXT, version INTEGER,
                body TEXT, PRIMARY KEY(account, project, id));
        """)

        # Sessions outlive a restart of the fake, like the rest of its state.
        for token, user in self.db.execute("SELECT token, user FROM sessions").fetchall():
            self.tokens.add(token)
            if user:
                self.users[token] = json.loads(user)

    def user_of(self, token):
        return self.users.get(token, base.USER)

    # --- the server's projects -------------------------------------------------------------
    def project(self, account, project):
        row = self.db.execute("SELECT text FROM headers WHERE account=? AND project=?", (account, project)).fetchone()
        cards = {c: t for c, t in self.db.execute(
            "SELECT card, text FROM cards WHERE account=? AND project=?", (account, project))}
        return (row[0] if row else None), cards

    def apply_delta(self, account, project, delta):
        if delta.get("header") is not None:
            self.db.execute("INSERT OR REPLACE INTO headers VALUES(?,?,?)", (account, project, compact(delta["header"])))
        for card, value in (delta.get("cards") or {}).items():
            if value is None:
                self.db.execute("DELETE FROM cards WHERE account=? AND project=? AND card=?", (account, project, card))
            else:
                self.db.execute("INSERT OR REPLACE INTO cards VALUES(?,?,?,?)", (account, project, card, compact(value)))

    def append_event(self, account, event):
        row = self.db.execute("SELECT revision FROM revisions WHERE account=?", (account,)).fetchone()
        revision = (row[0] if row else 0) + 1
        self.db.execute("INSERT OR REPLACE INTO revisions VALUES(?,?)", (account, revision))
        event = dict(revision=revision, **event)
        self.db.execute("INSERT INTO events VALUES(?,?,?)", (account, revision, compact(event)))
        return event

    def cursor_of(self, account):
        row = self.db.execute("SELECT revision FROM revisions WHERE account=?", (account,)).fetchone()
        return row[0] if row else 0

    def take_patch(self, account, patch):
        project = patch["projectId"]
        row = self.db.execute("SELECT text FROM headers WHERE account=? AND project=?", (account, project)).fetchone()
        header = row[0] if row else None
        delta = patch["delta"]
        cards = {}
        for card in (delta.get("cards") or {}):
            row = self.db.execute("SELECT text FROM cards WHERE account=? AND project=? AND card=?",
                                  (account, project, card)).fetchone()
            if row:
                cards[card] = row[0]
        before = dict(patch["beforeCards"])
        expected = patch.get("beforeHeader")
        # The device's earlier pushes that were taken but whose replies it never got: it built
        # this patch on the copy it last received, yet its edits rest on what those pushes
        # changed. So the patch is rebased on them: the before-hash of what they changed is read
        # as the hash they left, and the operations they already accepted are not taken twice.
        own = self.own_events(account, patch)
        accepted = {op.get("id") for event in own for op in event.get("history") or []}
        for event in own:
            if event["delta"].get("header") is not None:
                expected = digest(compact(event["delta"]["header"]))
            for card, value in (event["delta"].get("cards") or {}).items():
                if card in before:
                    before[card] = None if value is None else digest(compact(value))
        taken, rejected = {}, {}
        if delta.get("header") is not None:
            # A version the server already holds is taken whatever it was based on: a device
            # whose reply was lost sends it again.
            if header is None or expected == digest(header) or compact(delta["header"]) == header:
                taken["header"] = delta["header"]
            else:
                rejected["header"] = delta["header"]
        for card, value in (delta.get("cards") or {}).items():
            if card not in before:
                raise ValueError("beforeCards lacks " + card)
            now = cards.get(card)
            if (None if now is None else digest(now)) == before[card] or \
                    (None if value is None else compact(value)) == now:
                taken.setdefault("cards", {})[card] = value
            else:
                rejected.setdefault("cards", {})[card] = value
        self.apply_delta(account, project, taken)
        conflicts = []
        if rejected:
            conflict = {"id": str(uuid.uuid4()), "projectId": project,
                        "label": "Версия с другого устройства", "alternative": rejected}
            self.db.execute("INSERT INTO conflicts VALUES(?,?,?,?)", (account, conflict["id"], project, compact(conflict)))
            conflicts.append(conflict)
        resolved = [r for r in patch.get("resolves", [])]
        for r in resolved:
            self.db.execute("DELETE FROM conflicts WHERE account=? AND id=?", (account, r))
        event = {"projectId": project, "delta": taken, "conflicts": conflicts, "resolved": resolved}
        history = [op for op in patch.get("history") or [] if op.get("id") not in accepted]
        if history:
            event["history"] = history
        return self.append_event(account, event)

    def own_events(self, account, patch):
        """The events after the patch's base that accepted an operation the patch's history
        repeats: a device's history holds only its own operations not yet accepted, so those
        events are its own earlier pushes."""
        ids = {op.get("id") for op in patch.get("history") or []}
        if not ids:
            return []
        out = []
        for (body,) in self.db.execute("SELECT body FROM events WHERE account=? AND revision>? ORDER BY revision",
                                       (account, patch["baseCursor"])).fetchall():
            event = json.loads(body)
            if event["projectId"] == patch["projectId"] and \
                    any(op.get("id") in ids for op in event.get("history") or []):
                out.append(event)
        return out

    def sync(self, account, push, fault=None):
        if list(push) != ["cursor", "patches"] or not isinstance(push["cursor"], int) or push["cursor"] < 0:
            raise ValueError("bad push")
        for patch in push["patches"]:
            if patch.get("baseCursor") != push["cursor"]:
                raise ValueError("baseCursor differs from cursor")
        self.db.execute("BEGIN")
        try:
            for patch in push["patches"]:
                self.take_patch(account, patch)
            self.db.execute("COMMIT")
        except Exception:
            self.db.execute("ROLLBACK")
            raise
        events = [json.loads(b) for (b,) in self.db.execute(
            "SELECT body FROM events WHERE account=? AND revision>? ORDER BY revision", (account, push["cursor"]))]
        cursor = self.cursor_of(account) if events else push["cursor"]
        if push["cursor"] > self.cursor_of(account):
            cursor = self.cursor_of(account)
        if fault == "repeat-revision" and events:
            events.append(dict(events[-1]))
        if fault == "cursor-gap":
            cursor = (events[-1]["revision"] if events else push["cursor"]) + 5
        return {"cursor": cursor, "events": events}

    def rewind(self, account, revision):
        self.db.execute("BEGIN")
        self.db.execute("DELETE FROM events WHERE account=? AND revision>?", (account, revision))
        self.db.execute("DELETE FROM headers WHERE account=?", (account,))
        self.db.execute("DELETE FROM cards WHERE account=?", (account,))
        self.db.execute("INSERT OR REPLACE INTO revisions VALUES(?,?)", (account, revision))
        for (body,) in self.db.execute("SELECT body FROM events WHERE account=? ORDER BY revision", (account,)).fetchall():
            event = json.loads(body)
            self.apply_delta(account, event["projectId"], event["delta"])
        self.db.execute("COMMIT")

    # --- sharing ---------------------------------------------------------------------------
    def entry(self, shared_id, account, with_scheme=True):
        row = self.db.execute("SELECT owner, project, version, scheme FROM shared WHERE id=?", (shared_id,)).fetchone()
        if row is None:
            return None
        owner, project, version, scheme = row
        if owner == account:
            access, local = "owner", project
        else:
            member = self.db.execute("SELECT access FROM members WHERE shared=? AND account=?",
                                     (shared_id, account)).fetchone()
            if member is None:
                return None
            access, local = member[0], "link-" + shared_id
        out = {"id": shared_id, "projectId": local, "version": version, "access": access}
        if with_scheme:
            out["scheme"] = json.loads(scheme)
        return out

    def publish_to_owner(self, owner, project, scheme):
        """An edit member's new version becomes a sync event of the owner's project."""
        if not isinstance(scheme, dict) or not isinstance(scheme.get("cards"), list):
            return
        header, cards = self.project(owner, project)
        new = {c["id"]: c for c in scheme["cards"] if isinstance(c, dict) and "id" in c}
        delta = {}
        head = {k: scheme[k] for k in ("schemaVersion", "title", "rootCardId", "topic") if k in scheme}
        if header is None or compact(head) != header:
            delta["header"] = head
        changed = {}
        for card, value in new.items():
            if cards.get(card) != compact(value):
                changed[card] = value
        for card in cards:
            if card not in new:
                changed[card] = None
        if changed:
            delta["cards"] = changed
        if delta:
            self.apply_delta(owner, project, delta)
            self.append_event(owner, {"projectId": project, "delta": delta, "conflicts": [], "resolved": []})


class PaddedReply:
    """The sync reply followed by spaces up to `bytes` in all, sent chunked; with `hold` the last
    chunk never comes, so only a reader that stops by itself gets an answer."""

    def __init__(self, fault, body):
        self.total = fault["bytes"]
        self.hold = fault.get("hold", False)
        self.body = body + b" " * max(0, self.total - len(body))

    def send(self, handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        try:
            for start in range(0, len(self.body), 16384):
                piece = self.body[start:start + 16384]
                handler.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            if not self.hold:
                handler.wfile.write(b"0\r\n\r\n")
            handler.wfile.flush()
        except OSError:
            return None
        if self.hold:
            handler.service.released.wait()
        return None


class DeclaredReply:
    """A head declaring a body of `length` bytes (status `status`, 200 unless given) and then
    nothing: only a reader that refuses the length at once gets an answer. The push is not
    taken."""

    def __init__(self, fault):
        self.length = fault["length"]
        self.status = fault.get("status", 200)

    def send(self, handler):
        handler.send_response(self.status)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(self.length))
        handler.end_headers()
        try:
            handler.wfile.flush()
        except OSError:
            return None
        handler.service.released.wait()
        return None


class Handler(base.Handler):
    def handle_any(self, method):
        s = self.service
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path, _, query = self.path.partition("?")
        if path.startswith("/__fake/"):
            reply = self.sync_control(method, path[len("/__fake/"):], body, query)
            if reply is not None:
                return reply
        elif self.ours(method, path):
            return self.serve(method, path, query, body)
        # Everything else is the base fake's, which reads the body itself.
        kept = self.rfile
        self.rfile = io.BytesIO(body)
        try:
            return super().handle_any(method)
        finally:
            self.rfile = kept

    def ours(self, method, path):
        api = self.service.api
        return path == api + "session" or path.startswith(api + "v1/")

    def serve(self, method, path, query, body):
        s = self.service
        with s.lock:
            s.log.append({"method": method, "path": path, "query": query,
                          "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body.hex()})
            canned = s.replies.pop(path, None)
            hang = path in s.hanging
            s.hanging.discard(path)
        if hang:
            s.released.wait()
            return None
        if canned:
            return self.send(canned[0], canned[1])
        token = self.bearer()
        if token is None:
            return self.send(401, {"error": "UNAUTHENTICATED"})
        with s.lock:
            user = s.user_of(token)
            reply = self.route(method, path[len(s.api):], body, user)
        # Sent outside the lock: a reply that is held open must not stop the fake's other work.
        if isinstance(reply, PaddedReply):
            return reply.send(self)
        if isinstance(reply, DeclaredReply):
            return reply.send(self)
        return reply

    def route(self, method, path, body, user):
        s = self.service
        account = user["id"]
        if path == "session" and method == "GET":
            return self.send(200, {"user": dict(user, chatBackground=s.background)})
        try:
            request = json.loads(body, object_pairs_hook=dict) if body else None
        except ValueError:
            return self.send(400, {"error": "INVALID_FORM"})
        if path == "v1/sync" and method == "POST":
            if s.faults and s.faults[0].get("kind") == "declared":
                return DeclaredReply(s.faults.pop(0))
            fault = s.faults.pop(0) if s.faults else {}
            try:
                reply = s.sync(account, json.loads(body, object_pairs_hook=dict), fault.get("kind"))
            except (ValueError, KeyError, TypeError, AttributeError):
                return self.send(400, {"error": "INVALID_FORM"})
            if fault.get("kind") == "drop-reply":
                # Taken and stored, but the device never hears of it.
                self.close_connection = True
                return None
            if fault.get("kind") == "padded":
                return PaddedReply(fault, compact(reply).encode())
            return self.send(200, reply)
        if path == "v1/sync/revision" and method == "GET":
            return self.send(200, {"cursor": s.cursor_of(account)})
        if path == "v1/project-links" and method == "POST":
            if not isinstance(request, dict) or sorted(request) != ["canEdit", "projectId", "scheme"] \
                    or list(json.loads(body, object_pairs_hook=lambda p: [k for k, _ in p])) != \
                    ["canEdit", "projectId", "scheme"]:
                return self.send(400, {"error": "INVALID_FORM"})
            row = s.db.execute("SELECT id FROM shared WHERE owner=? AND project=?",
                               (account, request["projectId"])).fetchone()
            if row:
                shared_id = row[0]
                s.db.execute("UPDATE shared SET scheme=? WHERE id=?", (compact(request["scheme"]), shared_id))
            else:
                shared_id = str(uuid.uuid4())
                s.db.execute("INSERT INTO shared VALUES(?,?,?,?,?)",
                             (shared_id, account, request["projectId"], 1, compact(request["scheme"])))
            code = secrets.token_urlsafe(16)[:22]
            s.db.execute("INSERT INTO links VALUES(?,?,?)", (code, shared_id, 1 if request["canEdit"] else 0))
            return self.send(200, {"code": code, "document": s.entry(shared_id, account)})
        join = re.fullmatch(r"v1/project-links/([A-Za-z0-9_-]{22})/join", path)
        if join and method == "POST":
            if request != {}:
                return self.send(400, {"error": "INVALID_FORM"})
            row = s.db.execute("SELECT shared, can_edit FROM links WHERE code=?", (join.group(1),)).fetchone()
            if row is None:
                return self.send(404, {"error": "SHARE_PROJECT_NOT_FOUND"})
            owner = s.db.execute("SELECT owner FROM shared WHERE id=?", (row[0],)).fetchone()[0]
            if owner != account:
                s.db.execute("INSERT OR REPLACE INTO members VALUES(?,?,?)",
                             (row[0], account, "edit" if row[1] else "view"))
            return self.send(200, {"id": row[0], "projectId": s.entry(row[0], account)["projectId"]})
        if path == "v1/shared-projects" and method == "GET":
            ids = [r[0] for r in s.db.execute(
                "SELECT id FROM shared WHERE owner=? UNION SELECT shared FROM members WHERE account=? ORDER BY 1",
                (account, account))]
            return self.send(200, [s.entry(i, account, False) for i in ids])
        one = re.fullmatch(r"v1/shared-projects/([0-9a-f-]{36})", path)
        if one:
            shared_id = one.group(1)
            entry = s.entry(shared_id, account)
            if entry is None:
                return self.send(404, {"error": "SHARE_PROJECT_NOT_FOUND"})
            if method == "GET":
                return self.send(200, entry)
            if method == "PUT":
                if not isinstance(request, dict) or sorted(request) != ["scheme", "version"]:
                    return self.send(400, {"error": "INVALID_FORM"})
                if entry["access"] not in ("owner", "edit"):
                    return self.send(403, {"error": "SHARE_READ_ONLY"})
                if request["version"] != entry["version"]:
                    return self.send(409, {"error": "SHARE_VERSION_CONFLICT"})
                s.db.execute("UPDATE shared SET scheme=?, version=version+1 WHERE id=?",
                             (compact(request["scheme"]), shared_id))
                owner, project = s.db.execute("SELECT owner, project FROM shared WHERE id=?", (shared_id,)).fetchone()
                if owner != account:
                    s.publish_to_owner(owner, project, request["scheme"])
                return self.send(200, s.entry(shared_id, account))
            if method == "DELETE":
                if entry["access"] == "owner":
                    s.db.execute("DELETE FROM shared WHERE id=?", (shared_id,))
                    s.db.execute("DELETE FROM members WHERE shared=?", (shared_id,))
                else:
                    s.db.execute("DELETE FROM members WHERE shared=? AND account=?", (shared_id, account))
                return self.send(204)
        if path == "v1/project-chats" and method == "POST":
            return self.chats(account, request)
        return self.send(404, {"error": "NOT_FOUND"})

    def chats(self, account, request):
        s = self.service
        if not isinstance(request, dict) or request.get("accountId") != account:
            return self.send(403, {"error": "FORBIDDEN"})
        action, project = request.get("action"), request.get("projectId")
        if not isinstance(project, str):
            return self.send(400, {"error": "INVALID_FORM"})
        if action == "list":
            rows = s.db.execute("SELECT id, version FROM chats WHERE account=? AND project=? ORDER BY id",
                                (account, project))
            return self.send(200, [{"id": i, "version": v} for i, v in rows])
        if action == "read":
            row = s.db.execute("SELECT body FROM chats WHERE account=? AND project=? AND id=?",
                               (account, project, request.get("id"))).fetchone()
            if row is None:
                return self.send(404, {"error": "CHAT_NOT_FOUND"})
            return self.send(200, json.loads(row[0]))
        if action == "save":
            row = s.db.execute("SELECT version FROM chats WHERE account=? AND project=? AND id=?",
                               (account, project, request.get("id"))).fetchone()
            if request.get("version") != (row[0] if row else 0):
                return self.send(409, {"error": "CHAT_VERSION_CONFLICT"})
            version = request["version"] + 1
            chat = {k: request.get(k) for k in ("id", "title", "icon", "closedAt", "messages")}
            chat["version"] = version
            s.db.execute("INSERT OR REPLACE INTO chats VALUES(?,?,?,?,?)",
                         (account, project, request["id"], version, compact(chat)))
            return self.send(200, {"version": version, "icon": chat["icon"], "closedAt": chat["closedAt"]})
        if action == "removeProject":
            s.db.execute("DELETE FROM chats WHERE account=? AND project=?", (account, project))
            return self.send(204)
        return self.send(400, {"error": "INVALID_FORM"})

    def sync_control(self, method, name, body, query):
        s = self.service
        fields = dict(parse_qsl(query))
        with s.lock:
            if name == "session" and method == "POST":
                request = json.loads(body)
                s.tokens.add(request["token"])
                if "user" in request:
                    s.users[request["token"]] = request["user"]
                s.db.execute("INSERT OR REPLACE INTO sessions VALUES(?,?)",
                             (request["token"], compact(request["user"]) if "user" in request else None))
                return self.send(200, {})
            if name == "fault" and method == "POST":
                s.faults.append(json.loads(body))
                return self.send(200, {})
            if name == "access" and method == "POST":
                request = json.loads(body)
                s.append_event(request["account"], {"projectId": request["projectId"], "delta": {},
                                                    "conflicts": [], "resolved": [], "access": request["access"]})
                return self.send(200, {})
            if name == "rewind" and method == "POST":
                request = json.loads(body)
                s.rewind(request["account"], request["revision"])
                return self.send(200, {})
            if name == "projects" and method == "GET":
                account = fields.get("account", base.USER["id"])
                ids = sorted({p for (p,) in s.db.execute(
                    "SELECT project FROM headers WHERE account=? UNION SELECT project FROM cards WHERE account=?",
                    (account, account))})
                out = {}
                for p in ids:
                    header, cards = s.project(account, p)
                    out[p] = {"header": json.loads(header) if header else None,
                              "cards": {c: json.loads(t) for c, t in cards.items()}}
                return self.send(200, out)
            if name == "conflicts" and method == "GET":
                account = fields.get("account", base.USER["id"])
                return self.send(200, [json.loads(b) for (b,) in s.db.execute(
                    "SELECT body FROM conflicts WHERE account=? ORDER BY id", (account,))])
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--api-path", default="/api/")
    parser.add_argument("--db", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    Handler.service = SyncService(args.api_path, args.db)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("port %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
