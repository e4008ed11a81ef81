"""Remote services of the stand-in computer (used by computer.py --link;
computer.py mixes `RemoteService` into whichever link peer it runs).

Calls (a `Call` on stream 0, answered with a `Reply` of the same id):
  git.status, git.log, git.branches, git.diff, git.commit_files
                 run git on a real repository it makes in a temporary
                 folder: one commit of a.txt, then a.txt changed and b.txt
                 left untracked
  agent.usage    one row with the largest counters
  agent.conversations, agent.recent, agent.search   scripted rows
  tcp.ports      one ListeningPort per number of --ports (e.g. 70000,22)
  app.update     UpdateStarted "1.1.26" -> "1.1.27"
  session.viewed the time it recorded
  voice.status   two models, the second chosen
Project operations and late feature lists: computer_projects.py.
Other services go to the peer it is mixed into (the folder's calls of
computer_sessions.py); without one they are answered "unsupported".

The stream "voice.recognize" records the audio bytes it receives and, by
--voice MODE, answers:
  normal   after the device's FIN: loading, two partial results, a result
           with a model, then done, as length-prefixed VoiceEvents whose
           frames are split and coalesced across StreamData messages
  reset    after the first audio: StreamEnd "model_failed"
  end      after the device's FIN: FIN and a plain StreamEnd, no events
  huge     after the first audio: a frame claiming 2 MiB
  silent   nothing (for cancelling)

Lines it prints:
  GITREPO <path>                      the repository, at the first git call
  CALL service=<name> payload=<hex>   every call
  VOICEAUDIO bytes=<n> sha256=<hex>   the audio received, at the device's FIN
                                      or at the stream's end
"""
import hashlib
import os
import struct
import subprocess
import tempfile

import computer_projects

GIT_ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_AUTHOR_NAME="Stand In",
               GIT_AUTHOR_EMAIL="standin@example.invalid", GIT_COMMITTER_NAME="Stand In",
               GIT_COMMITTER_EMAIL="standin@example.invalid", HOME=tempfile.gettempdir())


def add_arguments(ap):
    computer_projects.add_arguments(ap)
    ap.add_argument("--ports", default="", help="remote: port numbers tcp.ports lists")
    ap.add_argument("--voice", default="normal",
                    choices=["normal", "reset", "end", "huge", "silent"],
                    help="remote: how voice.recognize answers")


def make_repo(say):
    """A repository with one commit, a change and an untracked file."""
    root = tempfile.mkdtemp(prefix="standin-git-")

    def git(*a):
        subprocess.run(["git", "-C", root] + list(a), check=True, env=GIT_ENV,
                       stdout=subprocess.DEVNULL)
    git("init", "-q", "-b", "main")
    with open(os.path.join(root, "a.txt"), "w") as f:
        f.write("one\n")
    git("add", "a.txt")
    git("commit", "-q", "-m", "first commit")
    with open(os.path.join(root, "a.txt"), "a") as f:
        f.write("two\n")
    with open(os.path.join(root, "b.txt"), "w") as f:
        f.write("new\n")
    say("GITREPO", root)
    return root


def mix(peer):
    return type("Peer", (RemoteService, computer_projects.ProjectService, peer), {})


def frames(pb, events):
    out = b""
    for e in events:
        m = pb.VoiceEvent(**e)
        data = m.SerializeToString()
        out += struct.pack("<I", len(data)) + data
    return out


class RemoteService:
    repo = None

    # --- calls ---------------------------------------------------------

    def handle(self, env):
        if env.stream == 0 and env.WhichOneof("body") == "call":
            answer = getattr(self, "call_" + env.call.service.replace(".", "_"), None)
            if answer is not None:
                self.remote_call(env.call, answer)
                return
            if not hasattr(super(), "on_call"):  # nobody else serves calls
                self.remote_call(env.call, None)
                return
        super().handle(env)

    def remote_call(self, call, answer):
        self.say("CALL", "service=" + call.service, "payload=" + call.payload.hex())
        reply = self.pb.Reply()
        reply.id = call.id
        if answer is None:
            reply.error_code, reply.error = "unsupported", "no such service"
        else:
            try:
                reply.payload = answer(call.payload).SerializeToString()
            except subprocess.CalledProcessError as exc:
                reply.error_code, reply.error = "git_failed", str(exc)
        env = self.pb.Envelope()
        env.reply.CopyFrom(reply)
        self.send(env)

    def git(self, *a):
        if RemoteService.repo is None:
            RemoteService.repo = make_repo(self.say)
        return subprocess.run(["git", "-C", RemoteService.repo] + list(a), check=True,
                              env=GIT_ENV, capture_output=True, text=True).stdout

    def call_git_status(self, payload):
        self.pb.GitStatus().ParseFromString(payload)
        r = self.pb.GitStatusResult()
        r.top = self.git("rev-parse", "--show-toplevel").strip()
        r.branch = self.git("rev-parse", "--abbrev-ref", "HEAD").strip()
        r.head = self.git("rev-parse", "HEAD").strip()
        kinds = {"M": 2, "A": 3, "D": 4, "R": 5, "?": 8}
        for line in self.git("status", "--porcelain=v1").splitlines():
            c = r.changes.add()
            c.path = line[3:]
            code = line[1] if line[1] != " " else line[0]
            c.kind = kinds.get(code, 1)
            c.group = 3 if code == "?" else 1
        w = r.worktrees.add()
        w.path, w.branch, w.head, w.current = r.top, r.branch, r.head, True
        return r

    def call_git_log(self, payload):
        req = self.pb.GitLog()
        req.ParseFromString(payload)
        r = self.pb.GitLogResult()
        for line in self.git("log", "--format=%H%x00%P%x00%s%x00%an%x00%ct").splitlines():
            h, parents, subject, author, t = line.split("\0")
            c = r.commits.add()
            c.hash, c.subject, c.author, c.time_ms = h, subject, author, int(t) * 1000
            c.parents.extend(parents.split())
            ref = c.refs.add()
            ref.name, ref.kind, ref.current = "main", 1, True
        return r

    def call_git_branches(self, payload):
        r = self.pb.GitBranchesResult()
        for name in self.git("branch", "--format=%(refname:short)").split():
            b = r.branches.add()
            b.name, b.full, b.current = name, "refs/heads/" + name, True
        return r

    def call_git_diff(self, payload):
        req = self.pb.GitDiff()
        req.ParseFromString(payload)
        r = self.pb.GitDiffResult()
        r.patch = self.git("diff", "--", req.text1 or "a.txt")
        r.added = r.patch.count("\n+") - r.patch.count("\n+++")
        return r

    def call_git_commit_files(self, payload):
        req = self.pb.GitCommitFiles()
        req.ParseFromString(payload)
        r = self.pb.GitCommitFilesResult()
        for name in self.git("show", "--name-only", "--format=", req.commit or "HEAD").split():
            f = r.files.add()
            f.path, f.kind = name, 3
        r.message = self.git("log", "-1", "--format=%B", req.commit or "HEAD").strip()
        return r

    def call_agent_usage(self, payload):
        r = self.pb.TokenUsageResult()
        d = r.entries.add()
        d.day, d.harness = "2026-12-31", 1
        d.input_tokens = 2 ** 64 - 1
        d.output_tokens, d.turns, d.sessions = 7, 4294967295, 2
        r.from_day, r.to_day = "2026-12-01", "2026-12-31"
        return r

    def conversation_list(self):
        r = self.pb.ConversationList()
        for i in range(2):
            c = r.conversations.add()
            c.harness, c.id, c.title = 1, "conv-%d" % i, "Talk %d" % i
            c.modified_ms, c.cwd = 1767225600000 + i, "/work"
        return r

    def call_agent_conversations(self, payload):
        return self.conversation_list()

    def call_agent_recent(self, payload):
        return self.conversation_list()

    def call_agent_search(self, payload):
        req = self.pb.SearchConversations()
        req.ParseFromString(payload)
        r = self.pb.SearchResults()
        h = r.hits.add()
        h.conversation_id, h.snippet = "conv-0", "about " + req.text1
        h.match_start, h.match_len, h.hit_count = 6, len(req.text1), 1
        r.truncated = True
        return r

    def call_tcp_ports(self, payload):
        r = self.pb.PortList()
        for n in filter(None, self.args.ports.split(",")):
            p = r.ports.add()
            p.port, p.process, p.pid = int(n), "server", 42
            p.addresses.append("127.0.0.1")
            p.web = True
        return r

    def call_app_update(self, payload):
        r = self.pb.UpdateStarted()
        r.current, r.version = "1.1.26", "1.1.27"
        return r

    def call_session_viewed(self, payload):
        r = self.pb.SessionViewedResult()
        r.viewed_ms = 1767225600123
        return r

    def call_voice_status(self, payload):
        r = self.pb.VoiceStatus()
        for i, name in enumerate(["Tiny", "Small"]):
            m = r.models.add()
            m.id, m.name, m.size, m.installed = "m%d" % i, name, 1000 * (i + 1), True
        r.models[0].download.phase = "done"
        r.chosen, r.loaded = "m1", "m1"
        return r

    # --- the voice stream ----------------------------------------------

    def on_open(self, sid, op):
        if op.service != "voice.recognize":
            super().on_open(sid, op)
            return
        st = self.new_voice_stream(sid, op)
        accept = self.pb.StreamAccept()
        accept.window = st.grant
        self.on_stream(sid, "stream_accept", accept)

    def new_voice_stream(self, sid, op):
        from computer_link import Stream
        st = Stream(sid, op.service, op.window)
        st.audio, st.reported = bytearray(), False
        self.streams[sid] = st
        self.say("OPENED", "stream=%d" % sid, "service=" + op.service)
        return st

    def voice_send(self, st, data):
        """Sends `data` as stream bytes, cut at the given sizes first."""
        msg = self.pb.StreamData()
        msg.data, msg.offset = data, st.send_offset
        st.send_offset += len(data)
        self.on_stream(st.id, "stream_data", msg)

    def report_audio(self, st):
        if not st.reported:
            st.reported = True
            self.say("VOICEAUDIO", "bytes=%d" % len(st.audio),
                     "sha256=" + hashlib.sha256(bytes(st.audio)).hexdigest())

    def on_data(self, st, data):
        if st.service != "voice.recognize":
            super().on_data(st, data)
            return
        first = not st.audio and data.data
        end = data.offset + len(data.data)
        if end > st.received:
            st.audio += data.data[max(0, st.received - data.offset):]
        super().on_data(st, data)
        mode = self.args.voice
        if first and mode == "reset":
            self.report_audio(st)
            end = self.pb.StreamEnd()
            end.error_code, end.error = "model_failed", "the model crashed"
            st.ended = True
            self.on_stream(st.id, "stream_end", end)
        elif first and mode == "huge":
            self.voice_send(st, struct.pack("<I", 2 << 20) + b"\x08")
        if not data.fin:
            return
        self.report_audio(st)
        if mode == "normal":
            stream = frames(self.pb, [
                {"state": 1}, {"state": 2, "text": "hel"}, {"state": 2, "text": "hello"},
                {"state": 2, "text": "hello wor", "model": "small"},
                {"state": 2, "text": "hello world", "done": True, "idle": True}])
            # Split inside a frame, then several frames in one message.
            for cut in (3, 9, len(stream)):
                piece, stream = stream[:cut], stream[cut:]
                if piece:
                    self.voice_send(st, piece)
        elif mode == "end":
            fin = self.pb.StreamData()
            fin.fin, fin.offset = True, st.send_offset
            self.on_stream(st.id, "stream_data", fin)
            st.ended = True
            self.on_stream(st.id, "stream_end", self.pb.StreamEnd())

    def on_credit(self, st, credit):
        if st.service == "voice.recognize":
            st.send_limit = max(st.send_limit, credit.limit)
            return
        super().on_credit(st, credit)
