#!/usr/bin/python3
"""A stand-in rendezvous service on loopback, written from the protocol and
apart from the library.

HTTPS with a certificate made at start (subject alternative name 127.0.0.1,
written to a temporary file named on the "CA <path>" line), or plain HTTP
with --plain. Prints "PORT <n>" once listening.

Service paths (/v1/...): registration and tokens with the Ed25519 signature
checked, bearer checks (401 "unauthorized"), the access code (--access) as
the header X-Quorlet-Access or the query member "access", the account calls
(e-mail check, codes, sign-in by code or password, password change,
logout, account deletion and device removal, the last two proven by the
sync record's authorisation value once it has one), sync, pairing, push,
relay and access calls, and the control WebSocket at
/v1/control. A link relay at /v1/relay pairs two WebSockets that present the
same rendezvous token and forwards binary messages unchanged. Relay nodes
answer GET /node/<n>/v1/ping after a scripted delay. For a computer named
in the "computers" configuration, a connect call also brings the computer
to the meeting as its daemon would: the service joins the relay with the
same token and carries the messages to and from the computer's loopback
TCP port as 4-byte length-prefixed frames.

Test paths (never recorded):
  GET  /__requests           every request so far: method, path, query,
                             headers (lower-case names), body, in order
  GET  /__stats              {"connections": TLS connections accepted,
                             "unpaired": peer ids of unpair notices whose
                             proof the service checked, "controls": control
                             WebSockets opened so far}
  POST /__script             {"method","path","status","json"|"text",
                             "reason","delay","drop","times"}: the next
                             replies of a path (reason: the status line's
                             phrase; times: how many; default 1; 0 forever)
  POST /__config             {"token_ttl", "omit_expires", "node_delays",
                             "forget_tokens", "refuse_control",
                             "hold_control" (true: control upgrades
                             wait until it is set false again),
                             "computers": {device id: TCP port},
                             "pick_relay": the relay the relay pick
                             names (none: the pick answers 404),
                             "relay_provisional": the connect replies
                             call their relay a guess when the caller
                             named none (default false),
                             "node_certs": {n: digest, or "pin" for the
                             service's own}}
  POST /__control            a JSON frame pushed to every control socket
                             ({"__close": true} closes them,
                             {"__silent": true} stops answering pings)
  GET  /__control            frames received from control sockets
  POST /__reset              forget requests, scripts and the sync record
"""
import argparse
import asyncio
import base64
import hashlib
import json
import os
import ssl
import struct
import sys
import tempfile
import time

import aiohttp
from aiohttp import web, WSMsgType
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from self_signed import make_cert  # noqa: E402


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def device_id_of(ed_pub):
    return base64.b32encode(hashlib.sha256(ed_pub).digest()[:10]).decode()


class Service:
    def __init__(self, access, pin, cert_path):
        self.access = access
        self.pin = pin
        self.cert_path = cert_path
        self.computers = {}    # device id -> TCP port of a stand-in computer
        self.node_certs = {}   # relay node -> the digest handed out for it
        self.bridges = set()
        self.requests = []
        self.scripts = {}
        self.unpaired = []     # peer ids of unpair notices whose proof held
        self.devices = {}      # device id -> registration body
        self.tokens = {}       # token -> device id
        self.next_token = 1
        self.token_ttl = 3600
        self.omit_expires = False
        self.node_delays = {}
        self.pick_relay = None
        self.relay_provisional = False
        self.connections = set()
        self.control_sockets = []
        self.controls_opened = 0
        self.control_received = []
        self.silent = False
        self.refuse_control = None
        self.control_open = asyncio.Event()
        self.control_open.set()
        self.relay_waiting = {}
        self.accounts = {}     # device id -> account id
        self.sync = {"version": 0, "blob": None}
        self.key_requests = {}
        self.key_grants = {}
        self.accounts_by_email = {}
        self.signed_in = {}    # device id -> e-mail

    # --- helpers ------------------------------------------------------

    def record(self, request, body):
        self.requests.append({
            "method": request.method, "path": request.path, "query": request.query_string,
            "headers": {k.lower(): v for k, v in request.headers.items()},
            "body": body.decode("utf-8", "replace")})

    def error(self, status, code, message="", reason=None):
        body = {"error": code, "message": message}
        if reason is not None:
            body["reason"] = reason
        return web.json_response(body, status=status)

    def access_refusal(self, request):
        if not self.access:
            return None
        given = request.headers.get("X-Quorlet-Access", request.query.get("access"))
        if given is None:
            return self.error(403, "access_code_required", "an access code is needed")
        if given != self.access:
            return self.error(403, "access_code_wrong", "wrong access code")
        return None

    def bearer(self, request):
        auth = request.headers.get("Authorization", "")
        if auth.startswith("Bearer "):
            return self.tokens.get(auth[7:])
        return self.tokens.get(request.query.get("auth", ""))

    # --- middleware ---------------------------------------------------

    @web.middleware
    async def middleware(self, request, handler):
        if request.path.startswith("/__"):
            return await handler(request)
        self.connections.add(id(request.transport))
        body = await request.read()
        self.record(request, body)
        key = (request.method, request.path)
        queue = self.scripts.get(key)
        if queue:
            entry = queue[0]
            if entry.get("times", 1) == 1:
                queue.pop(0)
            elif entry.get("times", 1) > 1:
                entry["times"] -= 1
            if entry.get("delay"):
                await asyncio.sleep(entry["delay"])
            if entry.get("drop"):
                request.transport.close()
                raise asyncio.CancelledError()
            if "text" in entry:
                return web.Response(status=entry.get("status", 200), text=entry["text"],
                                    content_type=entry.get("content_type", "text/html"),
                                    reason=entry.get("reason"))
            return web.json_response(entry.get("json"), status=entry.get("status", 200),
                                     reason=entry.get("reason"))
        refusal = self.access_refusal(request)
        if refusal is not None:
            return refusal
        request["body"] = body
        return await handler(request)

    # --- test paths ---------------------------------------------------

    async def t_requests(self, request):
        return web.json_response(self.requests)

    async def t_stats(self, request):
        return web.json_response({"connections": len(self.connections), "unpaired": self.unpaired,
                                  "controls": self.controls_opened})

    async def t_script(self, request):
        entry = await request.json()
        self.scripts.setdefault((entry.get("method", "GET"), entry["path"]), []).append(entry)
        return web.json_response({})

    async def t_config(self, request):
        c = await request.json()
        self.token_ttl = c.get("token_ttl", self.token_ttl)
        self.omit_expires = c.get("omit_expires", self.omit_expires)
        self.node_delays.update({int(k): v for k, v in c.get("node_delays", {}).items()})
        if c.get("forget_tokens"):
            self.tokens.clear()
        if "refuse_control" in c:
            self.refuse_control = c["refuse_control"]
        if "hold_control" in c:
            (self.control_open.clear if c["hold_control"] else self.control_open.set)()
        self.computers.update(c.get("computers", {}))
        self.pick_relay = c.get("pick_relay", self.pick_relay)
        self.relay_provisional = bool(c.get("relay_provisional", self.relay_provisional))
        for n, cert in c.get("node_certs", {}).items():
            self.node_certs[int(n)] = self.pin if cert == "pin" else cert
        return web.json_response({})

    async def t_reset(self, request):
        self.requests.clear()
        self.scripts.clear()
        self.unpaired.clear()
        self.sync = {"version": 0, "blob": None}
        return web.json_response({})

    async def t_control_push(self, request):
        frame = await request.json()
        if frame.get("__silent"):
            self.silent = True
        for ws in list(self.control_sockets):
            if frame.get("__close"):
                await ws.close()
            elif not frame.get("__silent"):
                await ws.send_str(json.dumps(frame))
        return web.json_response({"sockets": len(self.control_sockets)})

    async def t_control_read(self, request):
        return web.json_response(self.control_received)

    # --- registration and tokens ----------------------------------------

    async def register(self, request):
        body = json.loads(request["body"])
        ed = b64url_decode(body["ed25519"])
        self.devices[device_id_of(ed)] = body
        return web.json_response({})

    async def token(self, request):
        body = json.loads(request["body"])
        device = self.devices.get(body.get("device_id"))
        if device is None:
            return self.error(404, "not_found", "unknown device")
        message = ("quorlet/token/v1|%s|%d" % (body["device_id"], body["ts"])).encode()
        try:
            Ed25519PublicKey.from_public_bytes(b64url_decode(device["ed25519"])).verify(
                b64url_decode(body["sig"]), message)
        except (InvalidSignature, ValueError):
            return self.error(401, "bad_signature", "signature check failed")
        token = "tok-%d" % self.next_token
        self.next_token += 1
        self.tokens[token] = body["device_id"]
        reply = {"token": token}
        if not self.omit_expires:
            reply["expires_at"] = int(body["ts"]) + self.token_ttl
        return web.json_response(reply)

    def authed(handler):
        async def wrapped(self, request):
            device = self.bearer(request)
            if device is None:
                return self.error(401, "unauthorized", "sign in again")
            request["device"] = device
            return await handler(self, request)
        return wrapped

    # --- plain calls ---------------------------------------------------

    async def access_check(self, request):
        return web.json_response({"ok": True})

    @authed
    async def pairings(self, request):
        if request.method == "POST":
            return web.json_response({"active": True})
        # An unpair notice is signed by the device that sends it.
        body = json.loads(request["body"])
        device = request["device"]
        message = ("quorlet/unpair/v1|%s|%s|%d" % (device, body.get("peer_id", ""),
                                                   body.get("ts", 0))).encode()
        try:
            Ed25519PublicKey.from_public_bytes(
                b64url_decode(self.devices[device]["ed25519"])).verify(
                    base64.b64decode(body.get("proof", "")), message)
        except (InvalidSignature, ValueError, KeyError):
            return self.error(401, "bad_signature", "unpair proof check failed")
        self.unpaired.append(body.get("peer_id", ""))
        return web.json_response({})

    @authed
    async def ok(self, request):
        return web.json_response({})

    @authed
    async def relays(self, request):
        port = request.url.port
        scheme = "wss" if request.secure else "ws"
        relays = [{"id": "n%d" % n, "url": "%s://127.0.0.1:%d/node/%d/v1/relay" % (scheme, port, n),
                   "cert": self.node_certs.get(n, "")} for n in sorted(self.node_delays)]
        return web.json_response({"relays": relays})

    @authed
    async def relay_pick(self, request):
        if self.pick_relay is None:
            return self.error(404, "not_found", "no relay pick here")
        return web.json_response({"relay": self.pick_relay, "provisional": False})

    @authed
    async def connect(self, request):
        body = json.loads(request["body"])
        scheme = "wss" if request.secure else "ws"
        token = "rv-%d" % len(self.requests)
        relay = "%s://127.0.0.1:%d/v1/relay" % (scheme, request.url.port)
        peer = body.get("peer_id", "")
        if peer in self.computers:
            task = asyncio.create_task(self.computer_side(relay, token, peer, self.computers[peer]))
            self.bridges.add(task)
            task.add_done_callback(self.bridges.discard)
        return web.json_response({"token": token, "relay": relay, "device_id": peer,
                                  "relay_cert": self.pin if request.secure else "",
                                  "relay_provisional": self.relay_provisional
                                  and not body.get("relay")})

    async def computer_side(self, relay, token, peer, port):
        """The computer's side of a meeting: frames between the relay
        WebSocket and the computer's TCP port."""
        ctx = ssl.create_default_context(cafile=self.cert_path) if relay.startswith("wss") else None
        url = "%s?token=%s&from=%s" % (relay, token, peer)
        try:
            async with aiohttp.ClientSession() as session:
                async with session.ws_connect(url, ssl=ctx, max_msg_size=262144) as ws:
                    reader, writer = await asyncio.open_connection("127.0.0.1", port)

                    async def to_computer():
                        async for msg in ws:
                            if msg.type == WSMsgType.BINARY:
                                writer.write(struct.pack(">I", len(msg.data)) + msg.data)
                                await writer.drain()
                        writer.close()

                    async def from_computer():
                        try:
                            while True:
                                n = struct.unpack(">I", await reader.readexactly(4))[0]
                                await ws.send_bytes(await reader.readexactly(n))
                        except (asyncio.IncompleteReadError, ConnectionError):
                            pass
                        await ws.close()

                    await asyncio.gather(to_computer(), from_computer())
        except Exception as exc:  # the test sees the link fail; say why
            print("BRIDGE " + type(exc).__name__ + " " + str(exc), file=sys.stderr, flush=True)

    async def node_ping(self, request):
        n = int(request.match_info["n"])
        delays = self.node_delays.get(n, [])
        if isinstance(delays, list) and delays:
            delay = delays.pop(0)
        else:
            delay = delays if isinstance(delays, (int, float)) else 0
        if delay:
            await asyncio.sleep(delay / 1000.0)
        return web.json_response({})

    # --- accounts and the sync key hand-over ------------------------------
    # One verification code works for every e-mail: CODE.

    CODE = "424242"

    def account_of(self, device):
        email = self.signed_in.get(device)
        return (email, self.accounts_by_email.get(email)) if email else (None, None)

    @authed
    async def auth_check(self, request):
        email = json.loads(request["body"]).get("email", "")
        acct = self.accounts_by_email.get(email)
        return web.json_response({"email": email, "exists": acct is not None,
                                  "has_password": bool(acct and acct["password"])})

    @authed
    async def auth_start(self, request):
        return web.json_response({"email": json.loads(request["body"]).get("email", "")})

    def sign_in(self, device, email, acct, created):
        first = not acct["devices"]
        if device not in acct["devices"]:
            acct["devices"].append(device)
        self.signed_in[device] = email
        return web.json_response({"email": email, "account_id": acct["id"], "first_device": first,
                                  "created": created, "has_password": bool(acct["password"])})

    @authed
    async def auth_verify(self, request):
        body = json.loads(request["body"])
        if body.get("code") != self.CODE:
            return self.error(400, "wrong_code", "wrong code")
        email = body.get("email", "")
        acct = self.accounts_by_email.get(email)
        created = acct is None
        if created:
            acct = {"id": "acct-%d" % (len(self.accounts_by_email) + 1), "password": None, "devices": []}
            self.accounts_by_email[email] = acct
        if body.get("new_password"):
            acct["password"] = body["new_password"]
        return self.sign_in(request["device"], email, acct, created)

    @authed
    async def auth_password(self, request):
        body = json.loads(request["body"])
        acct = self.accounts_by_email.get(body.get("email", ""))
        if acct is None:
            return self.error(404, "no_account", "no such account")
        if acct["password"] != body.get("password"):
            return self.error(401, "wrong_password", "wrong password")
        return self.sign_in(request["device"], body["email"], acct, False)

    @authed
    async def account(self, request):
        device = request["device"]
        email, acct = self.account_of(device)
        if acct is None:
            return web.json_response({"signed_in": False})
        devices = [{"id": d, "kind": self.devices.get(d, {}).get("kind", 2), "platform": "linux",
                    "me": d == device, "name": "service-side name"} for d in acct["devices"]]
        return web.json_response({"signed_in": True, "account_id": acct["id"], "email": email,
                                  "has_password": bool(acct["password"]), "devices": devices})

    @authed
    async def account_logout(self, request):
        device = request["device"]
        email, acct = self.account_of(device)
        if acct is not None and device in acct["devices"]:
            acct["devices"].remove(device)
        self.signed_in.pop(device, None)
        return web.json_response({})

    @authed
    async def account_password(self, request):
        body = json.loads(request["body"])
        email, acct = self.account_of(request["device"])
        if acct is None:
            return self.error(403, "sign_in_required", "sign in first")
        if acct["password"] and body.get("current") != acct["password"]:
            return self.error(401, "wrong_password", "wrong password")
        if len(body.get("new_password") or "") < 8:
            return self.error(400, "weak_password", "password too short")
        acct["password"] = body["new_password"]
        return web.json_response({})

    def sync_auth_refusal(self, auth):
        """Only a holder of the sync key proves it, once the record has one."""
        if self.sync.get("auth") is not None and auth != self.sync["auth"]:
            return self.error(403, "forbidden", "wrong sync authorisation")
        return None

    @authed
    async def account_delete(self, request):
        body = json.loads(request["body"] or b"{}")
        email, acct = self.account_of(request["device"])
        if acct is None:
            return self.error(403, "sign_in_required", "sign in first")
        auth = body.get("auth")
        if auth is not None and self.sync_auth_refusal(auth) is not None:
            return self.sync_auth_refusal(auth)
        for d in acct["devices"]:
            self.signed_in.pop(d, None)
            self.key_requests.pop(d, None)
        del self.accounts_by_email[email]
        if auth is not None:
            self.sync = {"version": 0, "blob": None}
        return web.json_response({})

    @authed
    async def device_remove(self, request):
        body = json.loads(request["body"] or b"{}")
        target = request.match_info["id"]
        email, acct = self.account_of(request["device"])
        if acct is None:
            return self.error(403, "sign_in_required", "sign in first")
        refusal = self.sync_auth_refusal(body.get("auth"))
        if refusal is not None:
            return refusal
        if target not in acct["devices"]:
            return self.error(404, "not_found", "no such device")
        acct["devices"].remove(target)
        self.signed_in.pop(target, None)
        self.key_requests.pop(target, None)
        return web.json_response({"device_id": target, "at_ms": int(time.time() * 1000)})

    @authed
    async def key_request(self, request):
        device = request["device"]
        reg = self.devices[device]
        self.key_requests[device] = {"device_id": device, "ed25519": reg["ed25519"], "x25519": reg["x25519"],
                                     "commit": json.loads(request["body"])["commit"],
                                     "kind": reg.get("kind", 2), "platform": reg.get("platform", "")}
        return web.json_response({})

    @authed
    async def key_requests_list(self, request):
        email, acct = self.account_of(request["device"])
        mine = [r for d, r in self.key_requests.items() if acct and d in acct["devices"] and d != request["device"]]
        return web.json_response({"requests": mine})

    @authed
    async def key_grant_post(self, request):
        body = json.loads(request["body"])
        target = body.get("device_id", "")
        self.key_requests.pop(target, None)
        if body.get("sealed") is not None:
            self.key_grants[target] = {"from": request["device"], "sealed": body["sealed"]}
        return web.json_response({})

    @authed
    async def key_grant_get(self, request):
        return web.json_response(self.key_grants.get(request["device"], {}))

    # --- sync record ----------------------------------------------------

    @authed
    async def sync_get(self, request):
        if self.sync["blob"] is None:
            return web.json_response({})
        return web.json_response({"version": self.sync["version"], "blob": self.sync["blob"]})

    @authed
    async def sync_put(self, request):
        body = json.loads(request["body"])
        if self.sync.get("auth") is not None and body.get("auth") != self.sync["auth"]:
            return self.error(403, "forbidden", "wrong sync authorisation")
        if body.get("version") != self.sync["version"]:
            return self.error(409, "conflict", "version moved on")
        self.sync = {"version": self.sync["version"] + 1, "blob": body["blob"], "auth": body["auth"]}
        return web.json_response({"version": self.sync["version"]})

    # --- control connection and link relay -----------------------------

    async def control(self, request):
        device = self.tokens.get(request.query.get("auth", ""))
        if device is None:
            return self.error(401, "unauthorized", "sign in again")
        if self.refuse_control:
            r = self.refuse_control
            return self.error(r["status"], r["error"], r.get("message", ""))
        await self.control_open.wait()
        ws = web.WebSocketResponse(autoping=False)
        await ws.prepare(request)
        self.control_sockets.append(ws)
        self.controls_opened += 1
        try:
            async for msg in ws:
                if msg.type != WSMsgType.TEXT:
                    continue
                self.control_received.append(msg.data)
                try:
                    frame = json.loads(msg.data)
                except ValueError:
                    continue
                if frame.get("t") == "ping" and not self.silent:
                    await ws.send_str('{"t":"pong"}')
                if frame.get("t") == "sleeping":
                    await ws.close()
        finally:
            self.control_sockets.remove(ws)
        return ws

    async def relay(self, request):
        token = request.query.get("token", "")
        # A pinned meeting names who comes; on the service's own node the
        # service token does.
        if not request.query.get("from") and self.bearer(request) is None:
            return self.error(401, "unauthorized", "sign in again")
        ws = web.WebSocketResponse(max_msg_size=262144)
        await ws.prepare(request)
        peer_future = self.relay_waiting.pop(token, None)
        if peer_future is None:
            mine = asyncio.get_running_loop().create_future()
            self.relay_waiting[token] = (ws, mine)
            other = await mine
        else:
            other, theirs = peer_future
            theirs.set_result(ws)
        async for msg in ws:
            if msg.type == WSMsgType.BINARY:
                await other.send_bytes(msg.data)
        await other.close()
        return ws


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plain", action="store_true")
    parser.add_argument("--access", default="")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="rendezvous-")
    cert_path, key_path, pin = make_cert(folder, "rendezvous.test", loopback_names=True)
    service = Service(args.access, pin, cert_path)
    app = web.Application(middlewares=[service.middleware], client_max_size=16 * 1024 * 1024)
    s = service
    app.router.add_get("/__requests", s.t_requests)
    app.router.add_get("/__stats", s.t_stats)
    app.router.add_post("/__script", s.t_script)
    app.router.add_post("/__config", s.t_config)
    app.router.add_post("/__reset", s.t_reset)
    app.router.add_post("/__control", s.t_control_push)
    app.router.add_get("/__control", s.t_control_read)
    app.router.add_post("/v1/register", s.register)
    app.router.add_post("/v1/token", s.token)
    app.router.add_get("/v1/access", s.access_check)
    app.router.add_route("*", "/v1/pairings", s.pairings)
    app.router.add_post("/v1/push/token", s.ok)
    app.router.add_post("/v1/relays/rtt", s.ok)
    app.router.add_get("/v1/relays", s.relays)
    app.router.add_post("/v1/relays/pick", s.relay_pick)
    app.router.add_post("/v1/connect", s.connect)
    app.router.add_post("/v1/auth/check", s.auth_check)
    app.router.add_post("/v1/auth/email/start", s.auth_start)
    app.router.add_post("/v1/auth/email/verify", s.auth_verify)
    app.router.add_post("/v1/auth/password", s.auth_password)
    app.router.add_get("/v1/account", s.account)
    app.router.add_post("/v1/account/logout", s.account_logout)
    app.router.add_post("/v1/account/password", s.account_password)
    app.router.add_delete("/v1/account", s.account_delete)
    app.router.add_post("/v1/account/devices/{id}/remove", s.device_remove)
    app.router.add_post("/v1/sync/key-request", s.key_request)
    app.router.add_get("/v1/sync/key-requests", s.key_requests_list)
    app.router.add_post("/v1/sync/key-grant", s.key_grant_post)
    app.router.add_get("/v1/sync/key-grant", s.key_grant_get)
    app.router.add_get("/v1/sync", s.sync_get)
    app.router.add_put("/v1/sync", s.sync_put)
    app.router.add_get("/v1/control", s.control)
    app.router.add_get("/v1/relay", s.relay)
    app.router.add_get("/node/{n}/v1/ping", s.node_ping)
    app.router.add_get("/node/{n}/v1/relay", s.relay)

    async def run():
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        ctx = None
        if not args.plain:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert_path, key_path)
        site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=ctx)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        print("CA " + cert_path, flush=True)
        print("PIN " + pin, flush=True)
        print("PORT %d" % port, flush=True)
        await asyncio.Event().wait()

    asyncio.run(run())


if __name__ == "__main__":
    main()
