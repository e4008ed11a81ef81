#!/usr/bin/python3
"""A stand-in relay server speaking the endpoints' relay protocol
(tamba-core/net/p2p/RELAY.md) over a WebSocket with TLS, on loopback.

Makes a fresh self-signed certificate and prints "PIN <sha256 hex of its
DER>", then "DISCOVERY <udp port>" (the address-discovery port), then
"PORT <n>". Afterwards, one line per event:
  AUTH <endpoint id hex>        an endpoint proved its key
  REFUSED <why>                 an endpoint was turned away
  CAND <from hex> <to hex> <n>  candidate addresses passed on (n of them)
Datagrams are forwarded unchanged. Options:
  --ticket T       endpoints must present this ticket
  --hold-candidates  pass no candidate addresses on, so peers stay on the relay
"""
import argparse
import asyncio
import os
import ssl
import sys
import tempfile

from aiohttp import web, WSMsgType
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from self_signed import make_cert  # noqa: E402

CHALLENGE, AUTH, WELCOME, REFUSED = 0x01, 0x02, 0x03, 0x04
DATAGRAM, CANDIDATES, NO_PEER = 0x10, 0x11, 0x12
LABEL = b"quorlet/relay/v1"
PROBE_VERSION = (0x51524C59).to_bytes(4, "big")

clients = {}  # endpoint id -> WebSocketResponse
tokens = {}   # discovery token -> endpoint id


def say(*words):
    print(" ".join(str(w) for w in words), flush=True)


class Relay:
    def __init__(self, args):
        self.args = args

    async def handle(self, request):
        ws = web.WebSocketResponse(max_msg_size=1 << 16)
        await ws.prepare(request)
        nonce = os.urandom(32)
        await ws.send_bytes(bytes([CHALLENGE]) + nonce)
        msg = await ws.receive()
        if msg.type != WSMsgType.BINARY or len(msg.data) < 97 or msg.data[0] != AUTH:
            return await self.refuse(ws, "no proof")
        ident, sig, ticket = msg.data[1:33], msg.data[33:97], msg.data[97:].decode("utf-8", "replace")
        try:
            Ed25519PublicKey.from_public_bytes(ident).verify(sig, LABEL + nonce)
        except InvalidSignature:
            return await self.refuse(ws, "bad proof")
        if self.args.ticket is not None and ticket != self.args.ticket:
            return await self.refuse(ws, "bad ticket")
        token = os.urandom(8)
        tokens[token] = ident
        clients[ident] = ws
        await ws.send_bytes(bytes([WELCOME]) + token)
        say("AUTH", ident.hex())
        try:
            async for m in ws:
                if m.type != WSMsgType.BINARY or len(m.data) < 33:
                    continue
                kind, peer, rest = m.data[0], m.data[1:33], m.data[33:]
                if kind == CANDIDATES:
                    if self.args.hold_candidates:
                        continue
                    n = len([a for a in rest[1:].split(b",") if a])
                    say("CAND", ident.hex(), peer.hex(), n)
                if kind not in (DATAGRAM, CANDIDATES):
                    continue
                other = clients.get(peer)
                if other is None or other.closed:
                    await ws.send_bytes(bytes([NO_PEER]) + peer)
                    continue
                await other.send_bytes(bytes([kind]) + ident + rest)
        finally:
            if clients.get(ident) is ws:
                del clients[ident]
            tokens.pop(token, None)
        return ws

    async def refuse(self, ws, why):
        say("REFUSED", why)
        await ws.send_bytes(bytes([REFUSED]) + why.encode())
        await ws.close()
        return ws


class Discovery(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        if len(data) < 6 or data[1:5] != PROBE_VERSION or data[5:6] != b"D":
            return
        if data[6:] not in tokens:
            return
        host, port = addr[0], addr[1]
        text = ("[%s]:%d" % (host, port)) if ":" in host else ("%s:%d" % (host, port))
        self.transport.sendto(bytes([0xC0]) + PROBE_VERSION + b"A" + text.encode(), addr)


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--ticket")
    p.add_argument("--hold-candidates", action="store_true")
    args = p.parse_args()
    cert_path, key_path, pin = make_cert(tempfile.mkdtemp(), "relay.test")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert_path, key_path)
    app = web.Application()
    app.router.add_get("/{tail:.*}", Relay(args).handle)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=ctx)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    loop = asyncio.get_running_loop()
    transport, _ = await loop.create_datagram_endpoint(Discovery, local_addr=("127.0.0.1", 0))
    print("PIN " + pin, flush=True)
    print("DISCOVERY %d" % transport.get_extra_info("sockname")[1], flush=True)
    print("PORT %d" % port, flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
