"""The link level of the stand-in computer (used by computer.py --link).

Over an open secure channel it behaves as the computer's side of a live
link: it acknowledges counted bytes with its own uncounted LinkAck (at once
after 32 KiB, otherwise 5 ms later), answers Ping with Pong, answers the
device's Resume with its own, and runs two stream services:
  "echo"   sends every StreamData back on the same stream, within credit;
  "file"   sends N bytes (N = the Open payload as decimal text), byte i
           being i * 7 % 251, then FIN and, once all is acknowledged, an
           empty StreamEnd.
Streams outlive a connection: a stream cut with its link resumes on the
next one from the device's `received`.

Scripted faults (options of computer.py):
  --over-ack        its LinkAck claims more than the device sent
  --silent-after N  after answering N pings it sends nothing more, but
                    keeps the connection open and reads on
  --acks-after BODY it acknowledges nothing until an envelope with that
                    body (an oneof name such as "input") has arrived
  --credit-violation  the file service sends past the device's grant
  --cut-after N     the connection is closed once N bytes of file data are sent
  --bulk-behind     each input is answered by one write holding a reply of
                    20,000 bytes of payload (id 1) as two bulk pieces of slot
                    9, each followed by an Output (seq 1, then seq 2)
  --burst N         each input is answered by one write of N Outputs (seq 1
                    to N, 8,000 bytes each, byte j of seq k being
                    (k + j) % 251), then a write of one Output (seq N + 1,
                    one byte "e")

Lines it prints, besides computer.py's ENVELOPE lines:
  FRAME flags=0x<hh> len=<n>            every received frame (with --frames)
  LINKACK received=<n> held_us=<n> sent=<n>   a LinkAck of the device, and
                                        the counted bytes this side had sent
  OPENED stream=<n> service=<name>
  STREAMEND stream=<n> code=<text> error=<text>
  SILENT / CUT
"""
import socket
import threading
import time

ACK_AT_ONCE = 0x8000
MORE, BULK = 0x01, 0x02
ACK_DELAY = 0.005
PIECE_MAX = 32768
UNCOUNTED = 0x04


def pattern(start, n):
    return bytes((i * 7) % 251 for i in range(start, start + n))


class Stream:
    """One stream's state on this side; kept across connections."""

    def __init__(self, sid, service, window, total=0):
        self.id, self.service = sid, service
        self.send_limit = window      # the device's grant (absolute offset)
        self.send_offset = 0          # next byte this side sends
        self.acked = 0                # acknowledged by the device
        self.total = total            # file: bytes to send
        self.fin_wanted = self.fin_sent = self.fin_acked = self.ended = False
        self.received = 0             # next expected offset from the device
        self.grant = 262144
        self.echo_queue = b""         # echo: bytes waiting for credit


class LinkPeer:
    def __init__(self, channel, pb, args, say, streams):
        self.ch, self.pb, self.args, self.say = channel, pb, args, say
        self.streams = streams        # shared by the computer's connections
        self.cv = threading.Condition()
        self.acked = 0                # counted bytes received at the last LinkAck
        self.deadline = None
        self.seen_at = 0.0
        self.pongs = 0
        self.holding = bool(args.acks_after)
        self.silent = False
        self.closed = False
        self.cut = False
        self.sent_data = 0            # file bytes sent on this connection

    # --- sending -------------------------------------------------------

    def send(self, env, counted=True):
        if self.silent or self.closed:
            return
        self.ch.send_envelope(env.SerializeToString(), counted)

    def control(self, **body):
        env = self.pb.Envelope()
        for name, value in body.items():
            getattr(env, name).CopyFrom(value)
        return env

    def on_stream(self, sid, name, msg):
        env = self.pb.Envelope()
        env.stream = sid
        getattr(env, name).CopyFrom(msg)
        self.send(env)

    # --- acknowledgements ------------------------------------------------

    def ack_loop(self):
        with self.cv:
            while not self.closed:
                if self.deadline is None:
                    self.cv.wait()
                    continue
                left = self.deadline - time.monotonic()
                if left > 0:
                    self.cv.wait(left)
                    continue
                self.send_ack(int((time.monotonic() - self.seen_at) * 1e6))

    def send_ack(self, held_us):
        # Under self.cv.
        if self.holding:
            self.deadline = None
            return
        ack = self.pb.LinkAck()
        ack.received = self.ch.received + (1000 if self.args.over_ack else 0)
        ack.held_us = min(held_us, 0xFFFFFFFF)
        self.acked = self.ch.received
        self.deadline = None
        self.send(self.control(link_ack=ack), counted=False)

    def counted_arrival(self):
        with self.cv:
            self.seen_at = time.monotonic()
            if self.ch.received - self.acked >= ACK_AT_ONCE:
                self.send_ack(0)
            elif self.deadline is None:
                self.deadline = time.monotonic() + ACK_DELAY
                self.cv.notify()

    # --- the loop --------------------------------------------------------

    def run(self):
        ack_thread = threading.Thread(target=self.ack_loop, daemon=True)
        ack_thread.start()
        try:
            while not self.cut:
                whole = self.ch.recv_envelope(self.frame_seen)
                if whole is None:
                    break
                env = self.pb.Envelope()
                env.ParseFromString(whole)
                body = env.WhichOneof("body")
                self.say("ENVELOPE", "stream=%d" % env.stream, "body=%s" % body, "len=%d" % len(whole))
                if self.args.bulk_behind and body == "input":
                    self.bulk_behind()
                if self.args.burst and body == "input":
                    self.burst(self.args.burst)
                if self.holding and body == self.args.acks_after:
                    with self.cv:
                        self.holding = False
                        self.send_ack(0)
                self.handle(env)
        finally:
            with self.cv:
                self.closed = True
                self.cv.notify()

    def bulk_behind(self):
        reply = self.pb.Envelope()
        reply.reply.id = 1
        reply.reply.payload = b"\x5a" * 20000
        whole = reply.SerializeToString()
        outputs = []
        for seq in (1, 2):
            out = self.pb.Envelope()
            out.stream = 5
            out.output.seq = seq
            out.output.data = b"o"
            outputs.append((0, None, out.SerializeToString()))
        self.ch.send_together([(MORE | BULK, 9, whole[:16000]), outputs[0],
                               (BULK, 9, whole[16000:]), outputs[1]])

    def output(self, seq, data):
        out = self.pb.Envelope()
        out.stream = 5
        out.output.seq = seq
        out.output.data = data
        return (0, None, out.SerializeToString())

    def burst(self, n):
        self.ch.send_together([self.output(k, bytes((k + j) % 251 for j in range(8000)))
                               for k in range(1, n + 1)])
        self.ch.send_together([self.output(n + 1, b"e")])

    def frame_seen(self, flags, length):
        """Every opened frame, after the channel has counted it: counted
        bytes are acknowledged frame by frame, as pieces of a message come."""
        if self.args.frames:
            self.say("FRAME", "flags=0x%02x" % flags, "len=%d" % length)
        if not flags & UNCOUNTED:
            self.counted_arrival()

    def handle(self, env):
        body = env.WhichOneof("body")
        if env.stream == 0:
            if body == "ping":
                pong = self.pb.Pong()
                pong.nonce = env.ping.nonce
                # The last Pong and the silence are one step: no delayed
                # acknowledgement may slip out after it.
                with self.cv:
                    self.send(self.control(pong=pong))
                    self.pongs += 1
                    if self.args.silent_after is not None and \
                            self.pongs >= self.args.silent_after and not self.silent:
                        self.silent = True
                        self.say("SILENT")
            elif body == "link_ack":
                self.say("LINKACK", "received=%d" % env.link_ack.received,
                         "held_us=%d" % env.link_ack.held_us, "sent=%d" % self.ch.sent)
            elif body == "resume":
                self.on_resume(env.resume)
            return
        sid = env.stream
        if body == "open":
            self.on_open(sid, env.open)
            return
        st = self.streams.get(sid)
        if st is None:
            return
        if body == "stream_data":
            self.on_data(st, env.stream_data)
        elif body == "stream_credit":
            self.on_credit(st, env.stream_credit)
        elif body == "stream_end":
            st.ended = True
            self.say("STREAMEND", "stream=%d" % sid, "code=" + env.stream_end.error_code,
                     "error=" + env.stream_end.error)
            self.streams.pop(sid, None)

    # --- streams ---------------------------------------------------------

    def on_open(self, sid, op):
        total = 0
        if op.service == "file":
            total = int(op.payload.decode() or "0")
        st = Stream(sid, op.service, op.window, total)
        self.streams[sid] = st
        self.say("OPENED", "stream=%d" % sid, "service=" + op.service)
        accept = self.pb.StreamAccept()
        accept.window = st.grant
        self.on_stream(sid, "stream_accept", accept)
        self.pump(st)

    def on_data(self, st, data):
        end = data.offset + len(data.data)
        if end > st.received:
            fresh = data.data[max(0, st.received - data.offset):]
            st.received = end
            if st.service == "echo":
                st.echo_queue += fresh
        credit = self.pb.StreamCredit()
        st.grant = max(st.grant, st.received + 262144)
        credit.limit = st.grant
        credit.received = st.received
        credit.fin = bool(data.fin)
        self.on_stream(st.id, "stream_credit", credit)
        if data.fin and st.service == "echo":
            st.fin_wanted = True
        self.pump(st)

    def on_credit(self, st, credit):
        st.send_limit = max(st.send_limit, credit.limit)
        st.acked = max(st.acked, credit.received)
        if credit.fin:
            st.fin_acked = True
        self.pump(st)

    def pump(self, st):
        """Sends what credit allows; FIN at the end; StreamEnd once acknowledged."""
        while not self.cut:
            if st.service == "file":
                left = st.total - st.send_offset
            else:
                left = len(st.echo_queue)
            credit = st.send_limit - st.send_offset
            if self.args.credit_violation:
                credit = left
            n = min(left, credit, PIECE_MAX)
            if n <= 0:
                break
            if st.service == "file":
                chunk = pattern(st.send_offset, n)
            else:
                chunk, st.echo_queue = st.echo_queue[:n], st.echo_queue[n:]
            data = self.pb.StreamData()
            data.data = bytes(chunk)
            data.offset = st.send_offset
            data.blocked = n == credit
            self.on_stream(st.id, "stream_data", data)
            st.send_offset += n
            self.sent_data += n
            if self.args.cut_after is not None and self.sent_data >= self.args.cut_after:
                self.cut_link()
                return
        if st.service == "file":
            st.fin_wanted = st.send_offset >= st.total
        if st.fin_wanted and not st.echo_queue and not st.fin_sent:
            st.fin_sent = True
            data = self.pb.StreamData()
            data.fin = True
            data.offset = st.send_offset
            self.on_stream(st.id, "stream_data", data)
        if st.fin_sent and st.fin_acked and st.acked >= st.send_offset and not st.ended:
            st.ended = True
            self.on_stream(st.id, "stream_end", self.pb.StreamEnd())

    def resend(self, st, start):
        """Sends again from the device's `received`, after a new link (the
        file service can: its bytes follow from their offsets)."""
        if st.service != "file":
            self.pump(st)
            return
        st.send_offset = start
        st.fin_sent = False
        st.acked = max(st.acked, start)
        self.pump(st)

    def on_resume(self, resume):
        theirs = {s.id: s for s in resume.streams}
        mine = self.pb.Resume()
        for sid, st in list(self.streams.items()):
            s = mine.streams.add()
            s.id, s.received, s.limit = sid, st.received, st.grant
            s.opener, s.accepted = False, True
        self.send(self.control(resume=mine))
        for sid, st in list(self.streams.items()):
            if sid in theirs:
                peer = theirs[sid]
                st.send_limit = max(st.send_limit, peer.limit)
                self.resend(st, peer.received)

    def cut_link(self):
        self.cut = True
        self.say("CUT")
        try:
            self.ch.conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
