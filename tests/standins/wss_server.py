#!/usr/bin/python3
"""A stand-in WebSocket server over TLS with a self-signed certificate.

Makes a fresh self-signed certificate (expired when asked), prints
"PIN <sha256 hex of its DER>" and then "PORT <n>"; echoes text messages.
"""
import asyncio
import os
import ssl
import sys
import tempfile

from aiohttp import web

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from self_signed import make_cert  # noqa: E402


async def echo(request):
    ws = web.WebSocketResponse()
    await ws.prepare(request)
    async for msg in ws:
        await ws.send_str(msg.data)
    return ws


async def main():
    expired = "--expired" in sys.argv
    folder = tempfile.mkdtemp()
    cert_path, key_path, pin = make_cert(folder, "relay.test", expired)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert_path, key_path)
    app = web.Application()
    app.router.add_get("/ws", echo)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=ctx)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print("PIN " + pin, flush=True)
    print("PORT %d" % port, flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main())
