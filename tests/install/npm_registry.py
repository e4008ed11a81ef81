"""Stand-in for the package registry's dist-tags endpoint, on loopback.

Usage: npm_registry.py PORT_FILE CONFIG_FILE LOG_FILE
CONFIG_FILE holds {"status": int, "body": text} and is read per request,
so a test may change the answer; every request path is appended to LOG_FILE.
"""
import http.server
import json
import os
import sys
import threading
import time

port_file, config_file, log_file = sys.argv[1:4]
parent = os.getppid()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log_file, "a") as log:
            log.write(self.path + "\n")
        try:
            with open(config_file) as f:
                cfg = json.load(f)
        except (OSError, ValueError):
            cfg = {"status": 404, "body": ""}
        body = cfg.get("body", "").encode()
        self.send_response(cfg.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
tmp = port_file + ".tmp"
with open(tmp, "w") as f:
    f.write("%d %d" % (server.server_address[1], os.getpid()))
os.rename(tmp, port_file)


def watch_parent():
    while os.getppid() == parent:
        time.sleep(0.3)
    os._exit(0)


threading.Thread(target=watch_parent, daemon=True).start()
server.serve_forever()
