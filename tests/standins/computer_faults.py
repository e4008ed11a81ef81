"""Scripted faults of the stand-in computer on its streams and links (used
by computer.py --link: `FaultService` is mixed on top of the link peer).

Options of computer.py:
  --stall-stream WHEN  the first file stream of the run ("fs.read" or
                       "fs.write") goes silent without being closed: "open"
                       answers its Open with nothing at all; a number N
                       lets N bytes of its data pass (sent for fs.read,
                       received for fs.write; in whole pieces, so a little
                       more may pass) and then sends nothing more on it: no
                       data, credit, FIN or end. The link stays up.
  --no-fin MODE        the first fs.read stream of the run ends after half
                       of its file without its FIN: "stream" sends a plain
                       StreamEnd; "link" forgets the stream and closes the
                       connection, so the next link's Resume does not hold it.
  --change-identity    every link presents a new instance: the `session` of
                       its Resume is new, and it knows none of the streams of
                       the links before (a computer that restarted). Without
                       it every link of the run presents the same instance.
  --cut-on-call NAME   the first Call of this service closes the connection
                       before it is answered (the call stays pending on the
                       device).
  --announce-size N    a computer that lies about sizes: every fs.read is
                       accepted with an FsEntry of size N, and the whole file
                       is sent all the same.
  --end-upload-early   the first fs.write stream of the run is ended with a
                       plain (successful) StreamEnd as soon as its first data
                       arrives, before any credit for it; nothing is stored.

Lines it prints:
  INSTANCE <n>                      the instance this link presents
  STREAMSTALL stream=<n>            the stream went silent
  NOFIN stream=<n> mode=<mode> sent=<n>   the stream ended without its FIN
  CUTCALL service=<name> id=<n>     the call that closed the connection
  UPLOADENDED stream=<n> received=<n>   the upload that was ended early
"""
import os

FILE_SERVICES = ("fs.read", "fs.write")


def add_arguments(ap):
    ap.add_argument("--stall-stream", metavar="WHEN",
                    help='faults: the first file stream goes silent: "open" or after N bytes')
    ap.add_argument("--no-fin", choices=["stream", "link"],
                    help="faults: the first fs.read stream ends after half its file, no FIN")
    ap.add_argument("--change-identity", action="store_true",
                    help="faults: every link presents a new instance that knows no old streams")
    ap.add_argument("--cut-on-call", metavar="NAME",
                    help="faults: the first Call of this service closes the connection unanswered")
    ap.add_argument("--announce-size", type=int, metavar="N",
                    help="faults: fs.read acceptances claim N bytes; the whole file is sent")
    ap.add_argument("--end-upload-early", action="store_true",
                    help="faults: the first fs.write stream ends well at its first data")
    # Shared by the computer's connections.
    ap.set_defaults(fault_instance=int.from_bytes(os.urandom(7), "big"), fault_links=0,
                    fault_stream=None, fault_cut_done=False, fault_upload_ended=False)


def mix(peer):
    return type("Peer", (FaultService, peer), {})


class FaultService:
    def run(self):
        a = self.args
        if a.change_identity and a.fault_links > 0:
            a.fault_instance += 1
            self.streams.clear()
        a.fault_links += 1
        self.say("INSTANCE", "%d" % a.fault_instance)
        self.fault = None  # the faulty stream's state on this side
        super().run()

    def send(self, env, counted=True):
        if env.stream == 0 and env.WhichOneof("body") == "resume":
            env.resume.session = self.args.fault_instance
        super().send(env, counted)

    # --- calls -----------------------------------------------------------

    def handle(self, env):
        a = self.args
        if env.stream == 0 and env.WhichOneof("body") == "call" and a.cut_on_call \
                and env.call.service == a.cut_on_call and not a.fault_cut_done:
            a.fault_cut_done = True
            self.say("CUTCALL", "service=" + env.call.service, "id=%d" % env.call.id)
            self.cut_link()
            return
        super().handle(env)

    # --- streams ---------------------------------------------------------

    def on_open(self, sid, op):
        a = self.args
        if a.fault_stream is None and op.service in FILE_SERVICES and (
                a.stall_stream is not None or (a.no_fin and op.service == "fs.read")):
            a.fault_stream = sid
            self.fault = {"id": sid, "service": op.service, "passed": 0, "half": None,
                          "silent": a.stall_stream == "open"}
            if self.fault["silent"]:
                self.say("STREAMSTALL", "stream=%d" % sid)
        super().on_open(sid, op)

    def stall_due(self, f):
        if self.args.stall_stream is None or f["silent"]:
            return
        if f["passed"] >= int(self.args.stall_stream):
            f["silent"] = True
            self.say("STREAMSTALL", "stream=%d" % f["id"])

    def on_data(self, st, data):
        a = self.args
        if a.end_upload_early and st.service == "fs.write" and not a.fault_upload_ended:
            a.fault_upload_ended = True
            self.say("UPLOADENDED", "stream=%d" % st.id, "received=%d" % len(data.data))
            st.ended = True
            self.streams.pop(st.id, None)  # what is still on its way is dropped
            self.on_stream(st.id, "stream_end", self.pb.StreamEnd())
            return
        f = self.fault
        if f is not None and st.id == f["id"] and f["service"] == "fs.write":
            was_silent = f["silent"]
            f["passed"] += len(data.data)
            self.stall_due(f)  # what this piece makes this side send is held back
            if was_silent:
                return
        super().on_data(st, data)

    def on_stream(self, sid, name, msg):
        st = self.streams.get(sid)
        if name == "stream_accept" and self.args.announce_size is not None and st is not None \
                and st.service == "fs.read":
            entry = self.pb.FsEntry()
            entry.ParseFromString(msg.payload)
            entry.size = self.args.announce_size
            msg.payload = entry.SerializeToString()
        f = self.fault
        if f is None or sid != f["id"]:
            super().on_stream(sid, name, msg)
            return
        if f["silent"]:
            return
        if name == "stream_accept" and self.args.no_fin:
            entry = self.pb.FsEntry()
            entry.ParseFromString(msg.payload)
            f["half"] = entry.size // 2
        super().on_stream(sid, name, msg)
        if name != "stream_data" or f["service"] != "fs.read":
            return
        f["passed"] += len(msg.data)
        self.stall_due(f)
        if f["half"] is not None and f["passed"] >= f["half"]:
            self.end_without_fin(f)

    def end_without_fin(self, f):
        f["silent"] = True
        st = self.streams.get(f["id"])
        self.say("NOFIN", "stream=%d" % f["id"], "mode=" + self.args.no_fin,
                 "sent=%d" % f["passed"])
        if self.args.no_fin == "stream":
            if st is not None:
                st.ended = True
            env = self.pb.Envelope()
            env.stream = f["id"]
            env.stream_end.CopyFrom(self.pb.StreamEnd())
            super().send(env)
        else:
            self.streams.pop(f["id"], None)
            self.cut_link()
