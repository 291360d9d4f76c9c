#!/usr/bin/env python3
"""A stand-in for OpenAI's sign-in service and the subscription's model list, on 127.0.0.1.

Serves what a ChatGPT sign-in reaches: the authorize page (a 302 back to the redirect address
with a code, the state and the registration id), the token endpoint (form bodies; codes and
refresh tokens), the signing-key set with an RSA and an EC key made at start, the OpenID
configuration with a revocation endpoint, that endpoint, and GET /v1/models for the tokens it
issued. ID tokens are minted here from the claims a test asks for, signed as it asks.

Control, for the test: POST /__plan merges a JSON object into the plan (see PLAN below), GET
/__log answers every request seen so far. Prints "PORT N" on its first line.

  fake_sign_in.py [--tls CA_FILE]   with --tls it speaks HTTPS under a test authority made at
                                    start, whose certificate it writes to CA_FILE (PEM)
"""

import base64
import datetime
import ipaddress
import ssl
import tempfile
import hashlib
import hmac
import json
import secrets
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

# What the next answers look like. "accounts" maps a registration id to its subject and email;
# "next_registration" is handed to a first sign-in; "id_token" overrides claims or signing of the
# next minted ID token only ("alg", "kid", "key": "rsa" | "ec" | "stranger", "none", "hs256",
# and any claim; a claim set to null is left out); "refresh" is "ok", "invalid_grant" or
# "no_id_token"; "expires_in" the access tokens' lifetime; "scope" the granted scope;
# "revocation" the statuses the revocation endpoint answers in turn; "revocation_endpoint" the
# address the OpenID configuration names instead of this service's own.
PLAN = {
    "accounts": {},
    "next_registration": "agent-1",
    "id_token": {},
    "refresh": "ok",
    "expires_in": 3600,
    "scope": "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct",
    "revocation": [],
    "revocation_endpoint": None,
    "models": [
        {"slug": "gpt-6.2-sol", "display_name": "GPT-6.2 Sol", "visibility": "list",
         "supported_reasoning_levels": [{"effort": "low"}, {"effort": "medium"}, {"effort": "high"}],
         "default_reasoning_level": "medium"},
        {"slug": "hidden", "display_name": "Hidden", "visibility": "hide"},
    ],
}

LOCK = threading.Lock()
LOG = []
CODES = {}  # code -> {"client_id", "nonce", "redirect_uri", "challenge"}
REFRESH = {}  # refresh token -> registration id
ACCESS = set()

RSA_KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)
EC_KEY = ec.generate_private_key(ec.SECP256R1())
STRANGER = rsa.generate_private_key(public_exponent=65537, key_size=2048)


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def uint_b64(n):
    return b64(n.to_bytes((n.bit_length() + 7) // 8, "big"))


def jwks():
    rsa_pub = RSA_KEY.public_key().public_numbers()
    ec_pub = EC_KEY.public_key().public_numbers()
    return {"keys": [
        {"kty": "RSA", "kid": "rsa-1", "use": "sig", "alg": "RS256", "n": uint_b64(rsa_pub.n), "e": uint_b64(rsa_pub.e)},
        {"kty": "EC", "kid": "ec-1", "use": "sig", "alg": "ES256", "crv": "P-256",
         "x": b64(ec_pub.x.to_bytes(32, "big")), "y": b64(ec_pub.y.to_bytes(32, "big"))},
    ]}


def mint(origin, claims, how):
    alg = how.get("alg", "RS256")
    key = how.get("key", "ec" if alg == "ES256" else "rsa")
    header = {"alg": alg, "typ": "JWT"}
    kid = how.get("kid", "ec-1" if key == "ec" else "rsa-1")
    if kid is not None:
        header["kid"] = kid
    for name, value in how.items():
        if name in ("alg", "kid", "key"):
            continue
        if value is None:
            claims.pop(name, None)
        else:
            claims[name] = value
    signing_input = (b64(json.dumps(header).encode()) + "." + b64(json.dumps(claims).encode())).encode()
    if key == "none":
        signature = b""
    elif key == "hs256":
        # The public key's PEM as an HMAC secret: the classic confusion of key types.
        pem = RSA_KEY.public_key().public_bytes(serialization.Encoding.PEM,
                                                serialization.PublicFormat.SubjectPublicKeyInfo)
        signature = hmac.new(pem, signing_input, hashlib.sha256).digest()
    elif key == "ec":
        r, s = decode_dss_signature(EC_KEY.sign(signing_input, ec.ECDSA(hashes.SHA256())))
        signature = r.to_bytes(32, "big") + s.to_bytes(32, "big")
    else:
        signer = STRANGER if key == "stranger" else RSA_KEY
        signature = signer.sign(signing_input, padding.PKCS1v15(), hashes.SHA256())
    return signing_input.decode() + "." + b64(signature)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def origin(self):
        scheme = "https" if self.server.tls else "http"
        return "%s://127.0.0.1:%d" % (scheme, self.server.server_address[1])

    def answer(self, status, body=None, headers=()):
        data = b"" if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if body is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def record(self, form=None):
        url = urllib.parse.urlsplit(self.path)
        entry = {"method": self.command, "path": url.path, "query": url.query,
                 "authorization": self.headers.get("Authorization"), "form": form}
        with LOCK:
            LOG.append(entry)
        return url

    def read_form(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length).decode()
        return raw, urllib.parse.parse_qsl(raw, keep_blank_values=True)

    def do_GET(self):
        url = self.record()
        if url.path == "/__log":
            with LOCK:
                return self.answer(200, LOG)
        if url.path == "/.well-known/jwks.json":
            return self.answer(200, jwks())
        if url.path == "/.well-known/openid-configuration":
            with LOCK:
                endpoint = PLAN["revocation_endpoint"] or self.origin() + "/oauth/revoke"
            return self.answer(200, {"issuer": self.origin(), "revocation_endpoint": endpoint})
        if url.path == "/api/accounts/authorize":
            query = dict(urllib.parse.parse_qsl(url.query))
            with LOCK:
                client = query["client_id"]
                registration = PLAN["next_registration"] if client == "dynamic_agent_client" else client
                code = secrets.token_hex(8)
                CODES[code] = {"client_id": registration, "nonce": query.get("nonce"),
                               "redirect_uri": query["redirect_uri"], "challenge": query.get("code_challenge")}
            back = {"code": code, "state": query["state"]}
            if registration is not None:
                back["client_id"] = registration
            return self.answer(302, None, [("Location", query["redirect_uri"] + "?" + urllib.parse.urlencode(back))])
        if url.path == "/v1/models":
            token = (self.headers.get("Authorization") or "").removeprefix("Bearer ")
            headers = [("x-codex-primary-used-percent", "25.5"), ("x-codex-primary-window-minutes", "300"),
                       ("x-codex-primary-reset-at", "1900000000")]
            with LOCK:
                known = token in ACCESS
                models = PLAN["models"]
            if not known:
                return self.answer(401, {"error": "unknown token"}, headers)
            return self.answer(200, {"models": models}, headers)
        return self.answer(404, {"error": "not found"})

    def tokens(self, registration, nonce):
        with LOCK:
            account = PLAN["accounts"].get(registration, {"sub": "subject-of-" + registration})
            how = PLAN["id_token"]
            PLAN["id_token"] = {}
            access = "access-" + secrets.token_hex(12)
            refresh = "refresh-" + secrets.token_hex(12)
            ACCESS.add(access)
            REFRESH[refresh] = registration
            expires_in, scope = PLAN["expires_in"], PLAN["scope"]
        now = int(time.time())
        claims = {"iss": self.origin(), "aud": registration, "sub": account["sub"], "iat": now, "exp": now + 3600}
        if nonce is not None:
            claims["nonce"] = nonce
        for optional in ("email", "name"):
            if optional in account:
                claims[optional] = account[optional]
        return {"access_token": access, "refresh_token": refresh, "id_token": mint(self.origin(), claims, how),
                "expires_in": expires_in, "token_type": "Bearer", "scope": scope}

    def do_POST(self):
        raw, fields = self.read_form()
        url = self.record(raw)
        if url.path == "/__plan":
            with LOCK:
                PLAN.update(json.loads(raw))
            return self.answer(200, {})
        form = dict(fields)
        if url.path == "/oauth/revoke":
            with LOCK:
                status = PLAN["revocation"].pop(0) if PLAN["revocation"] else 200
            return self.answer(status, {})
        if url.path != "/api/accounts/oauth/token":
            return self.answer(404, {"error": "not found"})
        if form.get("grant_type") == "authorization_code":
            with LOCK:
                grant = CODES.pop(form.get("code"), None)
            verifier = form.get("code_verifier", "")
            challenge = b64(hashlib.sha256(verifier.encode()).digest())
            if (grant is None or grant["client_id"] != form.get("client_id")
                    or grant["redirect_uri"] != form.get("redirect_uri") or grant["challenge"] != challenge):
                return self.answer(400, {"error": "invalid_request"})
            return self.answer(200, self.tokens(grant["client_id"], grant["nonce"]))
        if form.get("grant_type") == "refresh_token":
            with LOCK:
                mode = PLAN["refresh"]
                registration = REFRESH.get(form.get("refresh_token"))
            if mode == "invalid_grant" or registration != form.get("client_id"):
                return self.answer(400, {"error": "invalid_grant"})
            reply = self.tokens(registration, None)
            if mode == "no_id_token":
                del reply["id_token"]
            return self.answer(200, reply)
        return self.answer(400, {"error": "unsupported_grant_type"})


def tls_context(ca_file):
    """A test authority and a certificate for 127.0.0.1 signed by it."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Mirrowlane test authority")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    with open(ca_file, "wb") as out:
        out.write(ca.public_bytes(serialization.Encoding.PEM))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    with tempfile.TemporaryDirectory() as folder:
        chain = folder + "/chain.pem"
        with open(chain, "wb") as out:
            out.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                        serialization.NoEncryption()))
            out.write(cert.public_bytes(serialization.Encoding.PEM))
        context.load_cert_chain(chain)
    return context


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.tls = len(sys.argv) == 3 and sys.argv[1] == "--tls"
    if server.tls:
        server.socket = tls_context(sys.argv[2]).wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
