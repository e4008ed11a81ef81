"""The stand-in computer's "tcp.connect" stream service (used by --link:
computer.py mixes `ForwardService` into whichever link peer it runs).

For each stream it connects to 127.0.0.1 at the TcpConnect port of the
Open (only loopback: the stand-in never reaches elsewhere), accepts the
stream with an empty payload and pipes bytes both ways within the device's
credit. The device's FIN shuts the socket's sending side; the socket's end
of file sends FIN, and once both sides have finished and everything is
acknowledged it ends the stream. A port that refuses ends the stream with
("io", the error). A StreamEnd from the device closes the socket.

Lines it prints:
  TCPCONNECT stream=<n> port=<p> ok|refused
  TCPCLOSED stream=<n>
"""
import socket
import threading

PIECE_MAX = 32768
WINDOW = 262144


class ForwardService:
    """Takes the "tcp.connect" Opens and every later message of their streams."""

    def on_open(self, sid, op):
        if op.service != "tcp.connect":
            super().on_open(sid, op)
            return
        if not hasattr(self, "tcp_streams"):
            self.tcp_streams = {}
        self.tcp_streams[sid] = TcpConnect(self, sid, op)

    def handle(self, env):
        conn = getattr(self, "tcp_streams", {}).get(env.stream) if env.stream else None
        if conn is None:
            super().handle(env)
            return
        body = env.WhichOneof("body")
        conn.handle(body, getattr(env, body))


class TcpConnect:
    def __init__(self, peer, sid, op):
        self.peer, self.id = peer, sid
        self.lock = threading.Lock()
        self.send_limit = op.window
        self.sent = 0                 # next offset this side sends
        self.acked = 0
        self.queue = b""              # read from the socket, waiting for credit
        self.eof = self.fin_sent = self.fin_acked = False
        self.device_fin = self.ended = False
        self.received = 0
        self.grant = WINDOW
        req = peer.pb.TcpConnect()
        req.ParseFromString(op.payload)
        try:
            self.sock = socket.create_connection(("127.0.0.1", req.port), timeout=5)
            self.sock.settimeout(None)
        except OSError as exc:
            peer.say("TCPCONNECT", "stream=%d" % self.id, "port=%d" % req.port, "refused")
            end = peer.pb.StreamEnd()
            end.error_code, end.error = "io", str(exc)
            self.ended = True
            peer.on_stream(self.id, "stream_end", end)
            return
        peer.say("TCPCONNECT", "stream=%d" % self.id, "port=%d" % req.port, "ok")
        accept = peer.pb.StreamAccept()
        accept.window = self.grant
        peer.on_stream(self.id, "stream_accept", accept)
        threading.Thread(target=self.read_loop, daemon=True).start()

    def read_loop(self):
        while True:
            try:
                chunk = self.sock.recv(PIECE_MAX)
            except OSError:
                chunk = b""
            with self.lock:
                if chunk:
                    self.queue += chunk
                else:
                    self.eof = True
                self.pump()
            if not chunk:
                return

    def pump(self):
        """Under self.lock: sends what credit allows, FIN, then the end."""
        if self.ended:
            return
        while self.queue and self.sent < self.send_limit:
            n = min(len(self.queue), self.send_limit - self.sent, PIECE_MAX)
            data = self.peer.pb.StreamData()
            data.data, self.queue = self.queue[:n], self.queue[n:]
            data.offset = self.sent
            data.blocked = self.sent + n == self.send_limit
            self.peer.on_stream(self.id, "stream_data", data)
            self.sent += n
        if self.eof and not self.queue and not self.fin_sent:
            self.fin_sent = True
            data = self.peer.pb.StreamData()
            data.fin, data.offset = True, self.sent
            self.peer.on_stream(self.id, "stream_data", data)
        if self.fin_sent and self.fin_acked and self.acked >= self.sent and self.device_fin:
            self.ended = True
            self.peer.on_stream(self.id, "stream_end", self.peer.pb.StreamEnd())
            self.close()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
        self.peer.say("TCPCLOSED", "stream=%d" % self.id)

    # The link peer hands over every message of the stream.
    def handle(self, body, msg):
        with self.lock:
            if self.ended:
                return
            if body == "stream_data":
                end = msg.offset + len(msg.data)
                if end > self.received:
                    fresh = msg.data[max(0, self.received - msg.offset):]
                    self.received = end
                    try:
                        self.sock.sendall(fresh)
                    except OSError:
                        pass
                credit = self.peer.pb.StreamCredit()
                self.grant = max(self.grant, self.received + WINDOW)
                credit.limit, credit.received, credit.fin = self.grant, self.received, msg.fin
                self.peer.on_stream(self.id, "stream_credit", credit)
                if msg.fin and not self.device_fin:
                    self.device_fin = True
                    try:
                        self.sock.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
            elif body == "stream_credit":
                self.send_limit = max(self.send_limit, msg.limit)
                self.acked = max(self.acked, msg.received)
                self.fin_acked = self.fin_acked or msg.fin
            elif body == "stream_end":
                self.ended = True
                self.close()
                return
            self.pump()
