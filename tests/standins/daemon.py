#!/usr/bin/python3
"""A stand-in local daemon `tambad`, written apart from the library.

Installed by a test as $QUORLET_BIN_DIR/tambad. Commands:

  tambad run                 serve $QUORLET_HOME/tambad.sock
  tambad install|uninstall|installed   start at log-in, as scripted
  tambad proof KEYHEX SIDE OWNHEX PEERHEX   print one challenge proof (hex)

Everything it does is scripted by the JSON file $QUORLET_HOME/tambad-script.json
(read at start, all keys optional):

  token          text written to ipc.token (0600); default random
  keep_token     leave an existing ipc.token as it is
  start_delay_ms wait this long before listening
  challenge      hex of the daemon challenge (default 16 random bytes)
  hello          first answer: ok | silent | error | close | other |
                 no_proof | short_proof | long_proof | wrong_proof
  hello2         second answer: ok | silent | error | close | other
  version        version in StatusReply (default "1.1.27")
  report_pid     pid in StatusReply (default: the real one)
  ignore_sigterm stay alive on SIGTERM
  device_id, device_name
  status         extra StatusReply fields (JSON form of the message)
  sessions       SessionInfo list (JSON form) answered to ListSessions
  peers, this_computer   PeerList content
  settings       settings map
  account        AccountState fields
  feedback       FeedbackReply fields (JSON form) for every FeedbackRequest
  feedback_hold  answer FeedbackRequests only once this many wait, last first
  feedback_silent  never answer FeedbackRequests
  on_ready       envelopes (JSON form) sent after the handshake, in order
  autostart_exit, autostart_stderr   outcome of install/uninstall/installed

What it receives is appended as JSON lines to $QUORLET_HOME/tambad-received.jsonl:
  {"event": "start", "pid": n} / {"event": "sigterm"} / {"event": "hello1", ...}
  {"event": "proof", "ok": bool} / {"conn": n, "role": r, "stream": s, "body": name,
  "msg": {...}} / {"event": "autostart", "arg": ...}

`tambad run` exits once the process named by $TAMBAD_STANDIN_OWNER (the test
that made the home) is gone, so a test that died leaves no daemon behind.

A control socket $QUORLET_HOME/tambad-control.sock takes JSON lines:
  {"push": ENVELOPE}       send to every connection past the handshake
  {"peers": [...], "this_computer": {...}}   new PeerList, pushed to watchers
  {"status": {...}}        replace the extra StatusReply fields
  {"sessions": [...]}      replace the session list
  {"close": true}          close every connection
  {"exit": true}           stop serving and exit
"""
import hashlib
import hmac
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.realpath(__file__))
SCHEMA = os.path.join(HERE, "..", "..", "tamba-proto", "schema", "tamba.proto")
LABEL = b"quorlet/ipc/v2|"
MAX_FRAME = 1 << 24


def proof(key, side, own, peer):
    msg = LABEL + side + struct.pack(">I", len(own)) + own + peer
    return hmac.new(key, msg, hashlib.sha256).digest()


def load_schema():
    folder = tempfile.mkdtemp(prefix="tambad-pb-")
    subprocess.run(["/usr/bin/protoc", "--python_out=" + folder, "-I",
                    os.path.dirname(SCHEMA), os.path.basename(SCHEMA)], check=True)
    sys.path.insert(0, folder)
    import tamba_pb2  # noqa: E402
    sys.path.remove(folder)
    shutil.rmtree(folder, True)
    return tamba_pb2


HOME = os.environ.get("QUORLET_HOME") or os.path.join(os.path.expanduser("~"), ".quorlet")


def home(name):
    return os.path.join(HOME, name)


def load_script():
    try:
        with open(home("tambad-script.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


log_lock = threading.Lock()


def record(entry):
    with log_lock:
        with open(home("tambad-received.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")


class Daemon:
    def __init__(self, script, pb):
        from google.protobuf import json_format
        self.js = json_format
        self.s = script
        self.pb = pb
        self.lock = threading.Lock()
        self.conns = []        # (Conn) past the handshake
        self.next_conn = 0
        self.held = []         # FeedbackRequests waiting for feedback_hold
        self.token = b""

    # --- messages ---------------------------------------------------------
    def env(self, stream=0, **body):
        e = self.pb.Envelope(stream=stream)
        for k, v in body.items():
            getattr(e, k).CopyFrom(v)
        return e

    def parse(self, cls, value):
        m = cls()
        self.js.ParseDict(value or {}, m)
        return m

    def status(self):
        st = self.parse(self.pb.StatusReply, self.s.get("status"))
        st.version = self.s.get("version", "1.1.27")
        st.pid = self.s.get("report_pid", os.getpid())
        st.device_id = self.s.get("device_id", "DAEMONDEVICEID00")
        st.device_name = self.s.get("device_name", "standin")
        return st

    def peer_list(self):
        pl = self.pb.PeerList()
        for p in self.s.get("peers", []):
            pl.peers.add().CopyFrom(self.parse(self.pb.PeerInfo, p))
        if "this_computer" in self.s:
            pl.this_computer.CopyFrom(self.parse(self.pb.PeerInfo, self.s["this_computer"]))
        return pl

    # --- serving ----------------------------------------------------------
    def serve(self):
        path = home("tambad.sock")
        if os.path.exists(path):
            os.unlink(path)
        srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        srv.bind(path)
        srv.listen(16)
        ctl_path = home("tambad-control.sock")
        if os.path.exists(ctl_path):
            os.unlink(ctl_path)
        ctl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        ctl.bind(ctl_path)
        ctl.listen(4)
        threading.Thread(target=self.control_loop, args=(ctl,), daemon=True).start()
        record({"event": "listening"})
        while True:
            c, _ = srv.accept()
            with self.lock:
                self.next_conn += 1
                n = self.next_conn
            threading.Thread(target=Conn(self, c, n).run, daemon=True).start()

    def control_loop(self, ctl):
        while True:
            c, _ = ctl.accept()
            f = c.makefile("r")
            for line in f:
                cmd = json.loads(line)
                self.control(cmd)
                c.sendall(b"ok\n")
            c.close()

    def control(self, cmd):
        if "push" in cmd:
            e = self.parse(self.pb.Envelope, cmd["push"])
            for conn in list(self.conns):
                conn.send(e)
        if "peers" in cmd or "this_computer" in cmd:
            self.s["peers"] = cmd.get("peers", [])
            if "this_computer" in cmd:
                self.s["this_computer"] = cmd["this_computer"]
            for conn in list(self.conns):
                if conn.watch:
                    conn.send(self.env(peer_list=self.peer_list()))
        if "status" in cmd:
            self.s["status"] = cmd["status"]
        if "sessions" in cmd:
            self.s["sessions"] = cmd["sessions"]
        if cmd.get("close"):
            for conn in list(self.conns):
                conn.close()
        if cmd.get("exit"):
            record({"event": "exit"})
            os._exit(0)


class Conn:
    def __init__(self, d, sock, n):
        self.d, self.sock, self.n = d, sock, n
        self.role = 0
        self.watch = False
        self.wlock = threading.Lock()

    def send(self, env):
        data = env.SerializeToString()
        try:
            with self.wlock:
                self.sock.sendall(struct.pack(">I", len(data)) + data)
        except OSError:
            pass

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def read_exact(self, n):
        buf = b""
        while len(buf) < n:
            part = self.sock.recv(n - len(buf))
            if not part:
                return None
            buf += part
        return buf

    def read(self):
        head = self.read_exact(4)
        if head is None:
            return None
        (n,) = struct.unpack(">I", head)
        if n > MAX_FRAME:
            return None
        data = self.read_exact(n)
        if data is None:
            return None
        e = self.d.pb.Envelope()
        e.ParseFromString(data)
        return e

    def answer(self, mode, hello):
        d = self.d
        if mode == "silent":
            while self.sock.recv(4096):
                pass
            return False
        if mode == "close":
            self.close()
            return False
        if mode == "error":
            self.send(d.env(error=d.pb.Error(code=1, message="go away")))
            return False
        if mode == "other":
            self.send(d.env(pong=d.pb.Pong(nonce=7)))
            return False
        self.send(d.env(hello=hello))
        return True

    def run(self):
        d, s = self.d, self.d.s
        first = self.read()
        if first is None or first.WhichOneof("body") != "hello":
            self.close()
            return
        h = first.hello
        self.role = h.role
        record({"conn": self.n, "event": "hello1", "protocol": h.protocol, "role": h.role,
                "app_version": h.app_version, "features": list(h.features),
                "challenge_len": len(h.challenge), "lang": h.lang,
                "device_id": h.device_id, "proof_len": len(h.proof)})
        ours = bytes.fromhex(s["challenge"]) if "challenge" in s else os.urandom(16)
        server = proof(d.token, b"server", h.challenge, ours)
        mode = s.get("hello", "ok")
        reply = d.pb.Hello(protocol=2, challenge=ours, proof=server)
        if mode == "no_proof":
            reply.ClearField("proof")
        elif mode == "short_proof":
            reply.proof = server[:31]
        elif mode == "long_proof":
            reply.proof = server + b"\0"
        elif mode == "wrong_proof":
            reply.proof = bytes(b ^ 1 for b in server)
        if not self.answer(mode if mode in ("silent", "close", "error", "other") else "ok", reply):
            return
        second = self.read()
        if second is None:
            return
        client = proof(d.token, b"client", h.challenge, ours)
        got = second.hello.proof if second.WhichOneof("body") == "hello" else b""
        ok = hmac.compare_digest(got, client)
        record({"conn": self.n, "event": "proof", "ok": ok, "role": second.hello.role,
                "features": list(second.hello.features), "lang": second.hello.lang})
        if not ok:
            self.send(d.env(error=d.pb.Error(code=2, message="bad proof")))
            self.close()
            return
        final = d.pb.Hello(protocol=2, app_version=s.get("version", "1.1.27"),
                           device_id=s.get("device_id", "DAEMONDEVICEID00"),
                           device_name=s.get("device_name", "standin"))
        if not self.answer(s.get("hello2", "ok"), final):
            return
        with d.lock:
            d.conns.append(self)
        for e in s.get("on_ready", []):
            self.send(d.parse(d.pb.Envelope, e))
        try:
            while True:
                e = self.read()
                if e is None:
                    break
                self.handle(e)
        except OSError:
            pass
        finally:
            with d.lock:
                if self in d.conns:
                    d.conns.remove(self)
            record({"conn": self.n, "event": "closed"})

    def handle(self, e):
        d, s, pb = self.d, self.d.s, self.d.pb
        body = e.WhichOneof("body")
        record({"conn": self.n, "role": self.role, "stream": e.stream, "body": body,
                "msg": d.js.MessageToDict(getattr(e, body)) if body else {}})
        if e.stream != 0:
            self.send(e)  # sessions and streams: echoed, routed by stream
            return
        if body == "get_status":
            self.send(d.env(status_reply=d.status()))
        elif body == "list_sessions":
            sl = pb.SessionList(device_id=s.get("sessions_device_id", ""))
            for x in s.get("sessions", []):
                sl.sessions.add().CopyFrom(d.parse(pb.SessionInfo, x))
            self.send(d.env(session_list=sl))
        elif body == "list_peers":
            self.watch = self.watch or e.list_peers.watch
            self.send(d.env(peer_list=d.peer_list()))
        elif body == "get_settings":
            self.send(d.env(settings=pb.Settings(values=s.get("settings", {}))))
        elif body == "set_setting":
            s.setdefault("settings", {})[e.set_setting.key] = e.set_setting.value
            self.send(d.env(settings=pb.Settings(values=s["settings"])))
        elif body == "account_refresh":
            self.send(d.env(account_state=d.parse(pb.AccountState, s.get("account"))))
        elif body == "call":
            # Calls for a computer come back with the computer's id as payload.
            self.send(d.env(reply=pb.Reply(id=e.call.id, payload=e.call.device_id.encode())))
        elif body == "feedback_request":
            self.feedback(e.feedback_request)
        elif body in ("watch_sessions", "spawn", "get_spawn_options"):
            sl = pb.SessionList(device_id=getattr(e, body).device_id)
            self.send(d.env(session_list=sl))

    def feedback(self, req):
        d, s = self.d, self.d.s
        if s.get("feedback_silent"):
            return
        reply = d.parse(d.pb.FeedbackReply, s.get("feedback"))
        reply.req_id = req.req_id
        hold = s.get("feedback_hold", 0)
        if not hold:
            self.send(d.env(feedback_reply=reply))
            return
        with d.lock:
            d.held.append(reply)
            if len(d.held) < hold:
                return
            batch, d.held = d.held, []
        for r in reversed(batch):
            self.send(d.env(feedback_reply=r))


def exit_with_owner():
    try:
        owner = int(os.environ.get("TAMBAD_STANDIN_OWNER", ""))
    except ValueError:
        return

    def watch():
        while True:
            time.sleep(0.2)
            try:
                os.kill(owner, 0)
            except ProcessLookupError:
                os._exit(0)
            except PermissionError:
                pass
    threading.Thread(target=watch, daemon=True).start()


def main():
    args = sys.argv[1:]
    if args[:1] == ["proof"]:
        key, side, own, peer = args[1:5]
        print(proof(bytes.fromhex(key), side.encode(), bytes.fromhex(own),
                    bytes.fromhex(peer)).hex())
        return 0
    script = load_script()
    if args[:1] in (["install"], ["uninstall"], ["installed"]):
        record({"event": "autostart", "arg": args[0]})
        sys.stderr.write(script.get("autostart_stderr", ""))
        return script.get("autostart_exit", 0)
    if args[:1] != ["run"]:
        sys.stderr.write("usage: tambad run\n")
        return 2
    record({"event": "start", "pid": os.getpid(), "sid": os.getsid(0), "pgid": os.getpgid(0)})
    exit_with_owner()

    def on_term(*_):
        record({"event": "sigterm"})
        if not script.get("ignore_sigterm"):
            os._exit(0)
    signal.signal(signal.SIGTERM, on_term)
    pb = load_schema()
    d = Daemon(script, pb)
    time.sleep(script.get("start_delay_ms", 0) / 1000.0)
    os.makedirs(HOME, exist_ok=True)
    tok = home("ipc.token")
    if not (script.get("keep_token") and os.path.exists(tok)):
        text = script.get("token", os.urandom(16).hex() + "\n")
        fd = os.open(tok, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, text.encode())
        os.close(fd)
        os.chmod(tok, 0o600)
    with open(tok, "rb") as f:
        d.token = f.read()
    d.serve()
    return 0


if __name__ == "__main__":
    sys.exit(main())
