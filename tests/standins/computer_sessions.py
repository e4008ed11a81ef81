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

Lines it prints, besides computer_link.py's:
  STORED path=<path> size=<n>     an upload kept
"""
import os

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
        # then FIN: the file's bytes are that queue.
        st.echo_queue, st.fin_wanted = content, True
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
