"""File services of the stand-in computer (used by computer.py --files-root).

A link-level peer (computer_link.py) that also serves the device's file
streams on a folder of its own:
  "fs.read"   the Open carries a FsReadRequest; the file under the folder is
              accepted with its FsEntry, sent within credit, then FIN and,
              once all is acknowledged, an empty StreamEnd.
  "fs.write"  the Open carries a FsWriteRequest; the bytes that arrive are
              stored under the folder (in `dir` when given) with the given
              name once FIN arrives, and the StreamEnd carries the stored
              file's FsEntry. A missing file is refused with a StreamEnd of
              code "not_found".
Paths are taken below the folder: ".." and absolute parts never leave it.

Remote calls (Call on stream 0, answered by Reply) on the same folder:
"fs.list", "fs.stat", "fs.mkdir", "fs.move", "fs.copy", "fs.trash" (into
.Trash below the folder) and "fs.tree" (paths packed with zstd). Errors
carry codes "not_found", "exists", "not_a_folder", "io" or "unsupported".

Lines it prints, besides computer_link.py's:
  STORED path=<path> size=<n>     an upload kept
  CALL service=<name> id=<n> code=<ok|error code>
"""
import ctypes
import ctypes.util
import fcntl
import os
import pty
import shutil
import signal
import struct
import termios
import threading
import time

from computer_link import LinkPeer, Stream


def inside(root, path):
    """`path` as a file below `root`, or None when it would leave it."""
    full = os.path.realpath(os.path.join(root, path.lstrip("/")))
    base = os.path.realpath(root)
    return full if full == base or full.startswith(base + os.sep) else None


class FilesPeer(LinkPeer):
    def on_open(self, sid, op):
        if op.service == "fs.read":
            self.open_read(sid, op)
        elif op.service == "fs.write":
            self.open_write(sid, op)
        else:
            super().on_open(sid, op)

    def refuse(self, sid, code, text):
        end = self.pb.StreamEnd()
        end.error_code, end.error = code, text
        self.on_stream(sid, "stream_end", end)

    def entry(self, full):
        e = self.pb.FsEntry()
        e.name = os.path.basename(full)
        e.path = full
        e.size = os.path.getsize(full)
        return e

    def open_read(self, sid, op):
        req = self.pb.FsReadRequest()
        req.ParseFromString(op.payload)
        full = inside(self.args.files_root, req.path)
        if full is None or not os.path.isfile(full):
            self.refuse(sid, "not_found", "no such file")
            return
        with open(full, "rb") as f:
            content = f.read()
        st = self.new_stream(sid, op)
        # The echo path of the link peer sends a queue within credit and
        # then FIN: the file's bytes are that queue, a view so that taking
        # a piece off its front copies nothing.
        st.echo_queue, st.fin_wanted = memoryview(content), True
        accept = self.pb.StreamAccept()
        accept.window = st.grant
        accept.payload = self.entry(full).SerializeToString()
        self.on_stream(sid, "stream_accept", accept)
        self.pump(st)

    def open_write(self, sid, op):
        req = self.pb.FsWriteRequest()
        req.ParseFromString(op.payload)
        folder = inside(self.args.files_root, req.dir)
        name = os.path.basename(req.name) or "upload"
        if folder is None:
            self.refuse(sid, "not_found", "no such folder")
            return
        st = self.new_stream(sid, op)
        st.target, st.upload = os.path.join(folder, name), bytearray()
        accept = self.pb.StreamAccept()
        accept.window = st.grant
        self.on_stream(sid, "stream_accept", accept)

    def new_stream(self, sid, op):
        st = Stream(sid, op.service, op.window)
        self.streams[sid] = st
        self.say("OPENED", "stream=%d" % sid, "service=" + op.service)
        return st

    def on_data(self, st, data):
        if st.service == "fs.write":
            end = data.offset + len(data.data)
            if end > st.received:
                st.upload += data.data[max(0, st.received - data.offset):]
        super().on_data(st, data)
        if st.service == "fs.write" and data.fin and not st.ended:
            os.makedirs(os.path.dirname(st.target), exist_ok=True)
            with open(st.target, "wb") as f:
                f.write(st.upload)
            self.say("STORED", "path=" + st.target, "size=%d" % len(st.upload))
            end = self.pb.StreamEnd()
            end.payload = self.entry(st.target).SerializeToString()
            st.ended = True
            self.on_stream(st.id, "stream_end", end)


# --- sessions ----------------------------------------------------------------
#
# With --shell the stand-in hosts terminal sessions: each a real /bin/bash in
# a pseudo-terminal it owns, kept for the whole run (sessions outlive links).
#   ListSessions / WatchSessions   SessionList (and SessionsChanged later)
#   Spawn                          a new shell; SpawnResult
#   EndSession                     hangs the shell up; SessionEnded follows
#   Attach  (on the attachment's stream)
#           Attached{input_acked for that client_instance, resumed}, then
#           Output from resume_seq when resuming, else a Snapshot: history
#           lines packed (zstd) when "packed_history" is offered, the
#           screen as the bytes since; then ControlState. An unknown
#           session gets Error 3. An agent-only Attach gets Attached alone.
#   Input   written once per id and client instance; InputAck
#   Resize  the pty's size; ControlState to every attachment
#   ControlRequest  take / release; ControlState
#   Detach  the attachment goes
#   AgentSubscribe / AgentOlder    AgentEvents from a scripted conversation
#           (--conversation N events, on session "s1")
# --session-log DIR appends each session's output bytes to DIR/<id>.out, as
# the shell wrote them, so that what a client showed can be replayed.
# Faults: --cut-on-input N closes the connection once the Nth Input is
# written, before its InputAck; --reject-input N refuses the Nth Input
# (not written, InputAck{rejected}).
#
# Lines it prints:
#   SESSION id=<id> pid=<n>          a shell started
#   ATTACH session=<id> resume=<0|1> seq=<n> sent=<snapshot|output>
#   INPUT session=<id> id=<n> len=<n> [repeat]
#   RESIZED session=<id> rows=<n> cols=<n>
#   OUTPUTACK session=<id> seq=<n>   the device acknowledged its output to <n>
#   ENDED session=<id> code=<n>

SESSION_ROWS, SESSION_COLS = 24, 80
OUTPUT_PIECE = 32768


class Zstd:
    """The system's libzstd through ctypes (no Python binding is installed)."""

    def __init__(self):
        lib = ctypes.CDLL(ctypes.util.find_library("zstd") or "libzstd.so.1")
        lib.ZSTD_compressBound.restype = ctypes.c_size_t
        lib.ZSTD_compressBound.argtypes = [ctypes.c_size_t]
        lib.ZSTD_compress.restype = ctypes.c_size_t
        lib.ZSTD_compress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p,
                                      ctypes.c_size_t, ctypes.c_int]
        lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
        self.lib = lib

    def compress(self, data):
        cap = self.lib.ZSTD_compressBound(len(data))
        out = ctypes.create_string_buffer(cap)
        n = self.lib.ZSTD_compress(out, cap, bytes(data), len(data), 1)
        if self.lib.ZSTD_isError(n):
            raise RuntimeError("zstd")
        return out.raw[:n]


ZSTD = None


def zstd():
    global ZSTD
    if ZSTD is None:
        ZSTD = Zstd()
    return ZSTD


class Attachment:
    def __init__(self, peer, stream, attach):
        self.peer, self.stream = peer, stream
        self.instance = attach.client_instance
        self.name = attach.client_name
        self.kind = attach.client_kind
        self.agent_only = attach.agent_only


class Shell:
    """One session: bash in a pty, its whole output and who is attached."""

    def __init__(self, host, sid, cwd):
        self.host, self.id = host, sid
        self.rows, self.cols = SESSION_ROWS, SESSION_COLS
        self.log = bytearray()
        self.attachments = []
        self.acked = {}            # client_instance -> highest input id written
        self.controller = None     # client_instance
        self.ended = None          # exit code once ended
        self.started_ms = int(time.time() * 1000)
        env = dict(os.environ, TERM="xterm-256color", PS1="$ ", HISTFILE="/dev/null")
        env.pop("PROMPT_COMMAND", None)
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(cwd)
                os.execve("/bin/bash", ["bash", "--norc", "--noprofile", "-i"], env)
            finally:
                os._exit(127)
        self.set_size(self.rows, self.cols)
        threading.Thread(target=self.read_loop, daemon=True).start()

    def set_size(self, rows, cols):
        self.rows, self.cols = rows, cols
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))

    def info(self, pb):
        s = pb.SessionInfo()
        s.id, s.title, s.cwd, s.program = self.id, "bash", self.host.root, "bash"
        s.command, s.pid, s.cols, s.rows = "/bin/bash", self.pid, self.cols, self.rows
        s.started_at_ms, s.clients = self.started_ms, len(self.attachments)
        if self.id == "s1" and self.host.conversation:
            s.harness, s.conversation = 1, "conv-1"
            s.features.append("conversation_sync")
        if self.ended is not None:
            s.ended_at_ms = int(time.time() * 1000)
        return s

    def read_loop(self):
        while True:
            try:
                data = os.read(self.fd, OUTPUT_PIECE)
            except OSError:
                data = b""
            if not data:
                break
            with self.host.lock:
                seq = len(self.log)
                self.log += data
                if getattr(self.host.args, "session_log", None):
                    path = os.path.join(self.host.args.session_log, self.id + ".out")
                    with open(path, "ab") as f:
                        f.write(data)
                for a in list(self.attachments):
                    if not a.agent_only:
                        self.host.send(a, "output", self.host.output(seq, data))
        _, status = os.waitpid(self.pid, 0)
        code = os.waitstatus_to_exitcode(status)
        with self.host.lock:
            self.ended = code
            self.host.say("ENDED", "session=" + self.id, "code=%d" % code)
            end = self.host.pb.SessionEnded()
            end.exit_code = code if code >= 0 else -1
            end.reason = "" if code >= 0 else "killed"
            for a in list(self.attachments):
                self.host.send(a, "session_ended", end)
            self.attachments.clear()
            self.host.changed(gone=self)

    def snapshot(self, packed):
        """Complete lines but the last screenful become history; the screen
        is the bytes after them, drawn on a cleared screen."""
        pb = self.host.pb
        snap = pb.Snapshot()
        snap.seq, snap.rows, snap.cols, snap.title = len(self.log), self.rows, self.cols, "bash"
        lines = bytes(self.log).split(b"\n")
        keep = max(0, len(lines) - self.rows)
        history = [line.rstrip(b"\r") for line in lines[:keep]]
        snap.screen = b"\x1b[H\x1b[2J" + b"\n".join(lines[keep:])
        if packed and history:
            h = pb.SnapshotHistory()
            h.scrollback.extend(history)
            raw = h.SerializeToString()
            snap.packed, snap.packed_len = zstd().compress(raw), len(raw)
        else:
            snap.scrollback.extend(history)
        return snap

    def control_state(self, a):
        pb = self.host.pb
        cs = pb.ControlState()
        cs.cols, cs.rows, cs.seq = self.cols, self.rows, len(self.log)
        owner = next((x for x in self.attachments if x.instance == self.controller), None)
        if owner is not None:
            cs.controller.kind, cs.controller.client_instance = owner.kind, owner.instance
            cs.controller.name, cs.controller.client_kind = owner.name, owner.kind
        cs.you_control = self.controller == a.instance
        return cs

    def control_all(self):
        for a in self.attachments:
            if not a.agent_only:
                self.host.send(a, "control_state", self.control_state(a))


class SessionHost:
    """The computer's sessions, shared by all its connections."""

    def __init__(self, pb, args, say):
        self.pb, self.args, self.say = pb, args, say
        self.lock = threading.RLock()
        self.root = os.path.realpath(args.files_root or os.getcwd())
        self.shells = {}
        self.watchers = []         # peers that watch the session list
        self.conversation = [self.agent_event(i) for i in range(1, args.conversation + 1)]
        self.inputs = 0
        self.spawn()

    def agent_event(self, seq):
        e = self.pb.AgentEvent()
        e.seq, e.at_ms = seq, 1700000000000 + seq
        e.agent_message.role = 1 if seq % 2 else 2
        e.agent_message.text = "message %d" % seq
        return e

    def spawn(self):
        with self.lock:
            sid = "s%d" % (len(self.shells) + 1)
            shell = Shell(self, sid, self.root)
            self.shells[sid] = shell
            self.say("SESSION", "id=" + sid, "pid=%d" % shell.pid)
            self.changed(added=shell)
            return shell

    def send(self, a, name, msg):
        try:
            a.peer.on_stream(a.stream, name, msg)
        except OSError:
            pass

    def output(self, seq, data):
        out = self.pb.Output()
        out.seq = seq
        if len(data) >= 256:
            out.data, out.compression, out.raw_len = zstd().compress(data), 1, len(data)
        else:
            out.data = bytes(data)
        return out

    def session_list(self):
        lst = self.pb.SessionList()
        for s in self.shells.values():
            (lst.sessions if s.ended is None else lst.ended).append(s.info(self.pb))
        p = lst.projects.add()
        p.id, p.name, p.path = "p1", "files", self.root
        return lst

    def changed(self, added=None, gone=None):
        ch = self.pb.SessionsChanged()
        if added is not None:
            ch.sessions.append(added.info(self.pb))
        if gone is not None:
            ch.gone.append(gone.id)
            ch.ended.append(gone.info(self.pb))
        for peer in list(self.watchers):
            try:
                peer.send(peer.control(sessions_changed=ch))
            except OSError:
                self.watchers.remove(peer)

    def peer_gone(self, peer):
        with self.lock:
            for s in self.shells.values():
                s.attachments = [a for a in s.attachments if a.peer is not peer]
            if peer in self.watchers:
                self.watchers.remove(peer)

    # --- an attachment's messages -----------------------------------------

    def on_attach(self, peer, stream, attach):
        with self.lock:
            s = self.shells.get(attach.session_id)
            if s is None or s.ended is not None:
                err = self.pb.Error()
                err.code, err.message = 3, "no such session"
                peer.on_stream(stream, "error", err)
                return
            s.attachments = [a for a in s.attachments
                             if not (a.peer is peer and a.stream == stream)
                             and a.instance != attach.client_instance]
            a = Attachment(peer, stream, attach)
            s.attachments.append(a)
            done = self.pb.Attached()
            done.session.CopyFrom(s.info(self.pb))
            done.input_acked = s.acked.get(a.instance, 0)
            if a.agent_only:
                peer.on_stream(stream, "attached", done)
                return
            resumed = attach.resume and attach.resume_seq <= len(s.log)
            done.resumed = resumed
            if attach.want_control and s.controller is None:
                s.controller = a.instance
            peer.on_stream(stream, "attached", done)
            if resumed:
                at = attach.resume_seq
                while at < len(s.log):
                    piece = bytes(s.log[at:at + OUTPUT_PIECE])
                    peer.on_stream(stream, "output", self.output(at, piece))
                    at += len(piece)
            else:
                peer.on_stream(stream, "snapshot",
                               s.snapshot("packed_history" in attach.features))
            self.say("ATTACH", "session=" + s.id, "resume=%d" % resumed,
                     "seq=%d" % len(s.log), "sent=" + ("output" if resumed else "snapshot"))
            s.control_all()

    def attachment(self, peer, stream):
        for s in self.shells.values():
            for a in s.attachments:
                if a.peer is peer and a.stream == stream:
                    return s, a
        return None, None

    def on_message(self, peer, stream, body, msg):
        with self.lock:
            s, a = self.attachment(peer, stream)
            if s is None:
                return
            if body == "input":
                self.on_input(peer, s, a, msg)
            elif body == "resize":
                if msg.rows and msg.cols and s.controller == a.instance:
                    s.set_size(msg.rows, msg.cols)
                    self.say("RESIZED", "session=" + s.id, "rows=%d" % msg.rows,
                             "cols=%d" % msg.cols)
                    s.control_all()
            elif body == "control_request":
                if msg.take:
                    s.controller = a.instance
                elif s.controller == a.instance:
                    s.controller = None
                s.control_all()
            elif body == "detach":
                s.attachments.remove(a)
            elif body == "agent_subscribe":
                self.on_subscribe(a, msg)
            elif body == "agent_older":
                self.on_older(a, msg)
            elif body == "output_ack":
                self.say("OUTPUTACK", "session=" + s.id, "seq=%d" % msg.seq)

    def on_input(self, peer, s, a, msg):
        done = s.acked.get(a.instance, 0)
        repeat = msg.id <= done
        self.say("INPUT", "session=" + s.id, "id=%d" % msg.id, "len=%d" % len(msg.data),
                 *(["repeat"] if repeat else []))
        ack = self.pb.InputAck()
        if not repeat:
            self.inputs += 1
            ack.rejected = self.inputs == self.args.reject_input
            if not ack.rejected:
                os.write(s.fd, msg.data)
            s.acked[a.instance] = msg.id
            if self.args.cut_on_input and self.inputs == self.args.cut_on_input:
                peer.cut_link()
                return
        ack.id = max(msg.id, done)
        peer.on_stream(a.stream, "input_ack", ack)

    def events(self, a, events, older=False, more=False):
        batch = self.pb.AgentEvents()
        batch.conversation, batch.older, batch.more = "conv-1", older, more
        batch.first = 1
        batch.events.extend(events)
        self.send(a, "agent_events", batch)

    def on_subscribe(self, a, sub):
        if sub.stop:
            return
        after = sub.after if sub.conversation in ("", "conv-1") else 0
        newer = [e for e in self.conversation if e.seq > after]
        tail = sub.tail or len(newer)
        self.events(a, newer[-tail:], more=len(newer) > tail)

    def on_older(self, a, req):
        older = [e for e in self.conversation if e.seq < req.before]
        limit = req.limit or len(older)
        self.events(a, older[-limit:], older=True, more=len(older) > limit)


SESSION_BODIES = {"attach", "input", "resize", "control_request", "detach", "agent_subscribe",
                  "agent_older", "output_ack"}
HOST = None


def host_for(pb, args, say):
    """The one session host of this computer, made with its first link."""
    global HOST
    if HOST is None:
        HOST = SessionHost(pb, args, say)
    return HOST


class SessionsPeer(FilesPeer):
    """Files, calls on the folder and, with --shell, the sessions."""

    def run(self):
        self.host = host_for(self.pb, self.args, self.say) if self.args.shell else None
        try:
            super().run()
        finally:
            if self.host is not None:
                self.host.peer_gone(self)

    def handle(self, env):
        body = env.WhichOneof("body")
        if env.stream == 0 and body == "call":
            self.on_call(env.call)
        elif self.host is None:
            super().handle(env)
        elif env.stream == 0 and body in ("list_sessions", "watch_sessions"):
            with self.host.lock:
                if body == "watch_sessions" and self not in self.host.watchers:
                    self.host.watchers.append(self)
                self.send(self.control(session_list=self.host.session_list()))
        elif env.stream == 0 and body == "spawn":
            result = self.pb.SpawnResult()
            result.session_id = self.host.spawn().id
            self.send(self.control(spawn_result=result))
        elif env.stream == 0 and body == "end_session":
            s = self.host.shells.get(env.end_session.session_id)
            if s is not None and s.ended is None:
                os.kill(s.pid, signal.SIGHUP)
        elif env.stream != 0 and body == "attach":
            self.host.on_attach(self, env.stream, env.attach)
        elif env.stream != 0 and body in SESSION_BODIES:
            self.host.on_message(self, env.stream, body, getattr(env, body))
        else:
            super().handle(env)

    # --- remote calls on the folder ---------------------------------------

    def on_call(self, call):
        reply = self.pb.Reply()
        reply.id = call.id
        handler = CALLS.get(call.service)
        try:
            if handler is None:
                raise CallError("unsupported", "no such method")
            req_type, fn = handler
            req = getattr(self.pb, req_type)()
            req.ParseFromString(call.payload)
            reply.payload = fn(self, req).SerializeToString()
        except CallError as e:
            reply.error_code, reply.error = e.code, e.text
        except OSError as e:
            reply.error_code, reply.error = "io", e.strerror or str(e)
        self.say("CALL", "service=" + call.service, "id=%d" % call.id,
                 "code=" + (reply.error_code or "ok"))
        self.send(self.control(reply=reply))

    def path_in(self, path, must_exist=True):
        full = inside(self.args.files_root, path)
        if full is None or (must_exist and not os.path.lexists(full)):
            raise CallError("not_found", "no such file or folder")
        return full

    def stat_entry(self, full):
        e = self.pb.FsEntry()
        e.name, e.path = os.path.basename(full), full
        st = os.lstat(full)
        if os.path.islink(full):
            e.kind, e.link_target = 3, os.readlink(full)
        else:
            e.kind = 2 if os.path.isdir(full) else 1
        e.size, e.mtime_ms = st.st_size, int(st.st_mtime * 1000)
        e.hidden = e.name.startswith(".")
        return e

    def fs_list(self, req):
        full = self.path_in(req.path)
        if not os.path.isdir(full):
            raise CallError("not_a_folder", "not a folder")
        out = self.pb.FsListing()
        out.path, out.parent, out.home = full, os.path.dirname(full), self.args.files_root
        for name in sorted(os.listdir(full)):
            out.entries.append(self.stat_entry(os.path.join(full, name)))
        out.total = len(out.entries)
        return out

    def fs_stat(self, req):
        return self.stat_entry(self.path_in(req.path))

    def fs_mkdir(self, req):
        full = self.path_in(os.path.join(req.path, os.path.basename(req.name)), False)
        if os.path.lexists(full):
            raise CallError("exists", "already there")
        os.mkdir(full)
        return self.stat_entry(full)

    def fs_move(self, req):
        src, dst = self.path_in(getattr(req, "from")), self.path_in(req.to, False)
        if os.path.lexists(dst):
            raise CallError("exists", "already there")
        os.rename(src, dst)
        return self.stat_entry(dst)

    def fs_copy(self, req):
        src, dst = self.path_in(getattr(req, "from")), self.path_in(req.to, False)
        if os.path.lexists(dst):
            raise CallError("exists", "already there")
        (shutil.copytree if os.path.isdir(src) else shutil.copy2)(src, dst)
        return self.stat_entry(dst)

    def fs_trash(self, req):
        src = self.path_in(req.path)
        trash = os.path.join(self.args.files_root, ".Trash")
        os.makedirs(trash, exist_ok=True)
        dst = os.path.join(trash, "%d-%s" % (time.time_ns(), os.path.basename(src)))
        os.rename(src, dst)
        return self.stat_entry(dst)

    def fs_tree(self, req):
        full = self.path_in(req.path)
        paths, files, folders = [], 0, 0
        for top, dirs, names in os.walk(full):
            dirs[:] = sorted(d for d in dirs if d != ".Trash")
            for d in dirs:
                paths.append(os.path.relpath(os.path.join(top, d), full) + "/")
                folders += 1
            for n in sorted(names):
                paths.append(os.path.relpath(os.path.join(top, n), full))
                files += 1
        out = self.pb.FsTreeListing()
        out.path, out.files, out.folders = full, files, folders
        raw = b"\x00".join(p.encode() for p in paths)
        if raw:
            out.packed, out.packed_len = zstd().compress(raw), len(raw)
        out.listed_ms = int(time.time() * 1000)
        return out


class CallError(Exception):
    def __init__(self, code, text):
        super().__init__(text)
        self.code, self.text = code, text


CALLS = {
    "fs.list": ("FsList", SessionsPeer.fs_list),
    "fs.stat": ("FsStat", SessionsPeer.fs_stat),
    "fs.mkdir": ("FsMakeDir", SessionsPeer.fs_mkdir),
    "fs.move": ("FsMove", SessionsPeer.fs_move),
    "fs.copy": ("FsCopy", SessionsPeer.fs_copy),
    "fs.trash": ("FsTrash", SessionsPeer.fs_trash),
    "fs.tree": ("FsTree", SessionsPeer.fs_tree),
}
