"""Plays the user interface and the desktop around desktop-runner.

A Session owns a private X server (Xvfb) and a private session bus, starts
the runner against a socket of its own and speaks the runner's channels with
its own implementation of the standard message codec. Everything it starts is
stopped and removed by close().
"""

import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

RUNNER = os.environ.get("RUNNER_BIN", "")
HELPER = os.environ.get("RUNNER_HELPER_BIN", "")


# --- standard message codec -------------------------------------------------

class Int32List(list):
    pass


class Int64List(list):
    pass


class Float32List(list):
    pass


class Float64List(list):
    pass


class CodecError(Exception):
    pass


def _size(n):
    if n < 254:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfe" + struct.pack("<H", n)
    return b"\xff" + struct.pack("<I", n)


def _pad(out, alignment):
    while len(out) % alignment:
        out.append(0)


def write_value(out, value):
    if value is None:
        out.append(0)
    elif value is True:
        out.append(1)
    elif value is False:
        out.append(2)
    elif isinstance(value, int):
        if -(2 ** 31) <= value < 2 ** 31:
            out.append(3)
            out += struct.pack("<i", value)
        else:
            out.append(4)
            out += struct.pack("<q", value)
    elif isinstance(value, float):
        out.append(6)
        _pad(out, 8)
        out += struct.pack("<d", value)
    elif isinstance(value, str):
        data = value.encode("utf-8")
        out.append(7)
        out += _size(len(data)) + data
    elif isinstance(value, (bytes, bytearray)):
        out.append(8)
        out += _size(len(value)) + bytes(value)
    elif isinstance(value, (Int32List, Int64List, Float32List, Float64List)):
        tag, fmt, width = {Int32List: (9, "i", 4), Int64List: (10, "q", 8),
                           Float64List: (11, "d", 8), Float32List: (14, "f", 4)}[type(value)]
        out.append(tag)
        out += _size(len(value))
        _pad(out, width)
        out += struct.pack("<%d%s" % (len(value), fmt), *value)
    elif isinstance(value, list):
        out.append(12)
        out += _size(len(value))
        for item in value:
            write_value(out, item)
    elif isinstance(value, dict):
        out.append(13)
        out += _size(len(value))
        for key, item in value.items():
            write_value(out, key)
            write_value(out, item)
    else:
        raise CodecError("cannot encode %r" % (value,))


class _Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise CodecError("out of data")
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def size(self):
        first = self.take(1)[0]
        if first < 254:
            return first
        if first == 254:
            return struct.unpack("<H", self.take(2))[0]
        return struct.unpack("<I", self.take(4))[0]

    def align(self, n):
        self.take((n - self.pos % n) % n)

    def value(self):
        tag = self.take(1)[0]
        if tag == 0:
            return None
        if tag in (1, 2):
            return tag == 1
        if tag == 3:
            return struct.unpack("<i", self.take(4))[0]
        if tag == 4:
            return struct.unpack("<q", self.take(8))[0]
        if tag == 6:
            self.align(8)
            return struct.unpack("<d", self.take(8))[0]
        if tag == 7:
            return self.take(self.size()).decode("utf-8")
        if tag == 8:
            return bytes(self.take(self.size()))
        if tag in (9, 10, 11, 14):
            kind, fmt, width = {9: (Int32List, "i", 4), 10: (Int64List, "q", 8),
                                11: (Float64List, "d", 8), 14: (Float32List, "f", 4)}[tag]
            n = self.size()
            self.align(width)
            return kind(struct.unpack("<%d%s" % (n, fmt), self.take(n * width)))
        if tag == 12:
            return [self.value() for _ in range(self.size())]
        if tag == 13:
            result = {}
            for _ in range(self.size()):
                key = self.value()
                result[key] = self.value()
            return result
        raise CodecError("unknown tag %d" % tag)


def encode(value):
    out = bytearray()
    write_value(out, value)
    return bytes(out)


def decode(data):
    reader = _Reader(data)
    value = reader.value()
    if reader.pos != len(data):
        raise CodecError("bytes left over")
    return value


def encode_method_call(method, args):
    out = bytearray()
    write_value(out, method)
    write_value(out, args)
    return bytes(out)


def decode_method_call(data):
    reader = _Reader(data)
    method = reader.value()
    args = reader.value()
    if reader.pos != len(data):
        raise CodecError("bytes left over")
    return method, args


NOT_IMPLEMENTED = object()


class MethodError(Exception):
    pass


def decode_envelope(data):
    """The result of a success envelope, NOT_IMPLEMENTED for an empty answer."""
    if not data:
        return NOT_IMPLEMENTED
    reader = _Reader(data)
    kind = reader.take(1)[0]
    if kind == 0:
        result = reader.value()
        if reader.pos != len(data):
            raise CodecError("bytes left over")
        return result
    if kind == 1:
        raise MethodError(reader.value(), reader.value(), reader.value())
    raise CodecError("bad envelope %d" % kind)


# --- the runner's link framing ------------------------------------------------

START, MESSAGE, RESPONSE = 1, 2, 3


def frame(kind, ident, name, payload):
    name = name.encode("utf-8")
    body = struct.pack("<BIH", kind, ident, len(name)) + name + payload
    return struct.pack("<I", len(body)) + body


class Link:
    """The user interface's end of the runner's messenger."""

    def __init__(self, conn):
        self.conn = conn
        self.next_id = 1
        self.responses = {}
        self.calls = []          # (time, channel, method, args) from the runner
        self.start = None
        self.cond = threading.Condition()
        self.closed = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _read(self):
        try:
            while True:
                length = struct.unpack("<I", self._recv_exact(4))[0]
                body = self._recv_exact(length)
                kind, ident, name_length = struct.unpack("<BIH", body[:7])
                name = body[7:7 + name_length].decode("utf-8")
                payload = body[7 + name_length:]
                with self.cond:
                    if kind == START:
                        self.start = decode(payload)
                    elif kind == RESPONSE:
                        self.responses[ident] = payload
                    elif kind == MESSAGE:
                        method, args = decode_method_call(payload)
                        self.calls.append((time.monotonic(), name, method, args))
                    self.cond.notify_all()
        except (EOFError, OSError):
            with self.cond:
                self.closed = True
                self.cond.notify_all()

    def wait_for(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                result = predicate()
                if result is not None:
                    return result
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    raise AssertionError("no %s within %.1f s" % (what, timeout))
                self.cond.wait(left)

    def wait_start(self, timeout=10):
        return self.wait_for(lambda: self.start, timeout, "start")

    def send_raw(self, channel, payload):
        with self.cond:
            ident = self.next_id
            self.next_id += 1
        self.conn.sendall(frame(MESSAGE, ident, channel, payload))
        return ident

    def response(self, ident, timeout=10):
        return self.wait_for(lambda: self.responses.get(ident), timeout, "response %d" % ident)

    def call(self, channel, method, args=None, timeout=10):
        ident = self.send_raw(channel, encode_method_call(method, args))
        return decode_envelope(self.response(ident, timeout))

    def received(self, channel, method):
        with self.cond:
            return [(t, args) for (t, c, m, args) in self.calls if c == channel and m == method]

    def expect(self, channel, method, count=1, timeout=10):
        """Waits until `count` calls of `method` have arrived; returns them."""
        return self.wait_for(
            lambda: (lambda got: got if len(got) >= count else None)(self.received(channel, method)),
            timeout, "%s %s" % (channel, method))


# --- the desktop around the runner --------------------------------------------

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%(dir)s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  %(extra)s
</busconfig>
"""


class Lines:
    """Whole lines from a pipe, each waited for with a limit.

    Reads the descriptor itself: a buffered file object takes in every line
    already written, so after a first readline() the next lines may sit in its
    buffer while select() on the descriptor waits for bytes that came long ago.
    """

    def __init__(self, fd):
        self.fd = fd
        self.pending = b""
        self.ended = False

    def line(self, timeout, what):
        """The next line with its newline; "" at the end of the stream."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending and not self.ended:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.fd], [], [], max(left, 0))
            if not ready:
                raise AssertionError("no %s within %.1f s" % (what, timeout))
            chunk = os.read(self.fd, 4096)
            self.ended = not chunk
            self.pending += chunk
        text, newline, self.pending = self.pending.partition(b"\n")
        return (text + newline).decode("utf-8")


class Helper:
    """A runner_test_helper process talking line by line."""

    def __init__(self, session, *args):
        self.proc = subprocess.Popen([HELPER, *args], env=session.env(), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=session.log("helper"),
                                     text=True, bufsize=1)
        session.procs.append(self.proc)
        self.lines = Lines(self.proc.stdout.fileno())

    def line(self, timeout=10):
        text = self.lines.line(timeout, "answer from helper")
        if not text:
            raise AssertionError("helper ended (status %s)" % self.proc.wait())
        return text.strip()

    def ask(self, command, timeout=10):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.line(timeout)

    def ask_many(self, *commands):
        """Sends the commands in one write, so they reach the display back to back."""
        self.proc.stdin.write("".join(c + "\n" for c in commands))
        self.proc.stdin.flush()
        return [self.line() for _ in commands]

    def wait_ready(self):
        got = self.line()
        if got != "ready":
            raise AssertionError("helper said %r" % got)
        return self

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Session:
    def __init__(self, deny_own=None, bus=True, screen="1600x1000x24"):
        """deny_own: a bus name the session bus refuses to hand out;
        bus=False: the session bus address leads nowhere."""
        self.procs = []
        self.logs = []
        self.tmp = tempfile.mkdtemp(prefix="runner-test-")
        try:
            self._start_x(screen)
            if bus:
                self._start_bus(deny_own)
            else:
                self.bus_address = "unix:path=" + os.path.join(self.tmp, "no-bus")
        except BaseException:
            self.close()
            raise

    def _start_x(self, screen):
        if shutil.which("Xvfb") is None:
            raise unittest.SkipTest("Xvfb cannot start: it is not installed")
        read_end, write_end = os.pipe()
        try:
            proc = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp",
                 "-wr", "-noreset"],
                pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=self.log("xvfb"))
        finally:
            os.close(write_end)
        self.procs.append(proc)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n"):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([read_end], [], [], max(left, 0))
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                os.close(read_end)
                raise unittest.SkipTest("Xvfb cannot start (status %s)" % proc.poll())
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()

    def _start_bus(self, deny_own):
        extra = ""
        if deny_own:
            extra = '<policy context="mandatory"><deny own="%s"/></policy>' % deny_own
        config = os.path.join(self.tmp, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG % {"dir": self.tmp, "extra": extra})
        proc = subprocess.Popen(["dbus-daemon", "--nofork", "--print-address=1",
                                 "--config-file=" + config],
                                stdout=subprocess.PIPE, stderr=self.log("bus"), text=True)
        self.procs.append(proc)
        address = Lines(proc.stdout.fileno()).line(10, "session bus address").strip()
        if not address:
            raise AssertionError("dbus-daemon did not start")
        self.bus_address = address

    def log(self, name):
        f = open(os.path.join(self.tmp, "%s-%d.log" % (name, len(self.logs))), "w")
        self.logs.append(f)
        return f

    def env(self):
        env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "QUORLET_UI_SOCKET")}
        runtime = os.path.join(self.tmp, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env.update({
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "GDK_BACKEND": "x11",
            "HOME": self.tmp,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_HOME": os.path.join(self.tmp, "config"),
            "XDG_CACHE_HOME": os.path.join(self.tmp, "cache"),
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            "GSETTINGS_BACKEND": "memory",
            "GIO_USE_VFS": "local",
        })
        return env

    def start_runner(self, args=(), link=True):
        """Starts desktop-runner; returns (process, Link or None)."""
        env = self.env()
        server = None
        if link:
            path = os.path.join(self.tmp, "ui-%d.sock" % len(self.procs))
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            server.bind(path)
            server.listen(1)
            server.settimeout(20)
            env["QUORLET_UI_SOCKET"] = path
        out = self.log("runner")
        proc = subprocess.Popen([RUNNER, *args], env=env, stdout=out, stderr=subprocess.STDOUT)
        self.procs.append(proc)
        if server is None:
            return proc, None
        try:
            conn, _ = server.accept()
        except socket.timeout:
            raise AssertionError("runner did not connect; log:\n" + self.read_log(out))
        finally:
            server.close()
        return proc, Link(conn)

    def read_log(self, f):
        f.flush()
        with open(f.name) as r:
            return r.read()

    def runner_log(self):
        return "".join(self.read_log(f) for f in self.logs if os.path.basename(f.name).startswith("runner-"))

    def helper(self, *args):
        return Helper(self, *args)

    def window_info(self, pid, mapped=True, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            result = subprocess.run([HELPER, "window-info", str(pid)], env=self.env(),
                                    capture_output=True, text=True)
            info = json.loads(result.stdout or "{}")
            if info and (info["mapped"] or not mapped):
                return info
            if time.monotonic() > deadline:
                raise AssertionError("no %swindow of %d" % ("mapped " if mapped else "", pid))
            time.sleep(0.05)

    def run(self, *command, input_bytes=None):
        return subprocess.run(list(command), env=self.env(), input=input_bytes, capture_output=True,
                              timeout=20)

    def close(self):
        procs, self.procs = self.procs, []
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        for f in self.logs:
            f.close()
        if not os.path.isdir(self.tmp):
            return
        if os.environ.get("RUNNER_TEST_KEEP"):
            print("kept", self.tmp)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)
