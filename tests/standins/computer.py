#!/usr/bin/python3
"""A stand-in computer: the responder side of a link, over loopback TCP.

It answers the opening frame ("QRLT", version, mode) and the Noise handshakes
as the computer's daemon would: IK for mode "C" (connect), XX for "P" (pair,
with a token or nothing) and "Q" (pair by a typed code, with SPAKE2). Its
Noise, framing and payload code are its own (python3-cryptography, hashlib's
BLAKE2s, python3-spake2, python3-protobuf from the project's schema), so a
mistake on the library's side is not mirrored here.

Usage: computer.py [options]   (see --help)

Before listening it prints "KEYS <ed25519 hex> <x25519 hex>", then
"PORT <n>". For every connection it prints, in this order where they apply:
  OPEN mode=<C|P|Q> version=<n>        the opening frame it read
  MSG1 len=<n>                         XX: length of the first message's payload
  TAG ok|bad                           XX with a token: the pair tag
  PAKE ok|bad                          Q: the initiator's SPAKE2 message
  REFUSED / HUNGUP / STALLED           when scripted so
  PEER ed=<hex> name=<text> protocol=<n> kind=<n>
  VOUCHER computer=<id> issuer=<id>    the voucher the payload carries
  BINDING ok|bad                       the peer's binding signature
  COMMIT ok|bad                        XX: the commitment of message 1
  SAS <six digits>                     XX: the code this side shows
  PROOF ok|bad|none                    the initiator's pairing proof
  CODE seen=yes|no                     whether any payload carried a code
                                       (its pair_code, --code or a --watch text)
  ENVELOPE stream=<n> body=<name> len=<n>   a received message (echoed back)
  TOTAL received=<n>                   counted ciphertext bytes, at the end
With --link it answers at link level instead of echoing; computer_link.py
lists what it does and prints there, computer_faults.py its scripted faults
on streams and links.
  CLOSED
Errors print "ERROR <text>".
"""
import argparse
import hashlib
import hmac
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import (
    Ed25519PrivateKey, Ed25519PublicKey)
from cryptography.hazmat.primitives.asymmetric.x25519 import (
    X25519PrivateKey, X25519PublicKey)
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import (
    Encoding, PublicFormat)
from cryptography.exceptions import InvalidSignature, InvalidTag
from spake2 import SPAKE2_B

from computer_link import LinkPeer
from computer_sessions import SessionsPeer
from computer_forward import ForwardService
import computer_remote
import computer_faults
import computer_pairing
import computer_engine

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(HERE, "..", "..", "tamba-proto", "schema", "tamba.proto")

PROTO_IK = b"Noise_IK_25519_ChaChaPoly_BLAKE2s"
PROTO_XX = b"Noise_XX_25519_ChaChaPoly_BLAKE2s"
MORE, BULK, UNCOUNTED = 0x01, 0x02, 0x04
PIECE = 65518

out_lock = threading.Lock()


def say(*words):
    with out_lock:
        print(*words, flush=True)


def load_schema(protoc):
    """Generates the Python classes of the schema into a temporary folder."""
    folder = tempfile.mkdtemp(prefix="computer-pb-")
    subprocess.run([protoc, "--python_out=" + folder,
                    "-I", os.path.dirname(SCHEMA), os.path.basename(SCHEMA)],
                   check=True)
    sys.path.insert(0, folder)
    import tamba_pb2  # noqa: E402
    # Loaded; the folder is not needed again (the stand-in is killed, not stopped).
    sys.path.remove(folder)
    shutil.rmtree(folder, True)
    return tamba_pb2


def raw(pub):
    return pub.public_bytes(Encoding.Raw, PublicFormat.Raw)


# --- Noise (revision 34), responder only --------------------------------

def blake2s(*parts):
    h = hashlib.blake2s()
    for p in parts:
        h.update(p)
    return h.digest()


def hkdf2(ck, ikm):
    temp = hmac.new(ck, ikm, hashlib.blake2s).digest()
    a = hmac.new(temp, b"\x01", hashlib.blake2s).digest()
    b = hmac.new(temp, a + b"\x02", hashlib.blake2s).digest()
    return a, b


def nonce12(n):
    return b"\x00" * 4 + struct.pack("<Q", n)


class Responder:
    """The responder of IK or XX; `h` is readable at every step."""

    def __init__(self, pattern, prologue, static):
        name = PROTO_IK if pattern == "IK" else PROTO_XX
        self.pattern = pattern
        self.h = name.ljust(32, b"\x00") if len(name) <= 32 else blake2s(name)
        self.ck = self.h
        self.k = None
        self.n = 0
        self.s = static
        self.e = X25519PrivateKey.generate()
        self.re = None
        self.rs = None
        self.mix_hash(prologue)
        if pattern == "IK":
            self.mix_hash(raw(static.public_key()))

    def mix_hash(self, data):
        self.h = blake2s(self.h, data)

    def mix_key(self, ikm):
        self.ck, k = hkdf2(self.ck, ikm)
        self.k = ChaCha20Poly1305(k)
        self.n = 0

    def encrypt_and_hash(self, plain):
        if self.k is None:
            out = plain
        else:
            out = self.k.encrypt(nonce12(self.n), plain, self.h)
            self.n += 1
        self.mix_hash(out)
        return out

    def decrypt_and_hash(self, data):
        if self.k is None:
            plain = data
        else:
            plain = self.k.decrypt(nonce12(self.n), data, self.h)
            self.n += 1
        self.mix_hash(data)
        return plain

    def dh(self, mine, theirs):
        return mine.exchange(X25519PublicKey.from_public_bytes(theirs))

    def read_e(self, msg):
        self.re = msg[:32]
        self.mix_hash(self.re)
        return msg[32:]

    def read_s(self, msg):
        n = 48 if self.k is not None else 32
        self.rs = self.decrypt_and_hash(msg[:n])
        return msg[n:]

    def write_e(self):
        pub = raw(self.e.public_key())
        self.mix_hash(pub)
        return pub

    def write_s(self):
        return self.encrypt_and_hash(raw(self.s.public_key()))

    # IK: -> e, es, s, ss  <- e, ee, se
    def ik_read1(self, msg):
        msg = self.read_e(msg)
        self.mix_key(self.dh(self.s, self.re))
        msg = self.read_s(msg)
        self.mix_key(self.dh(self.s, self.rs))
        return self.decrypt_and_hash(msg)

    def ik_write2(self, payload):
        out = self.write_e()
        self.mix_key(self.dh(self.e, self.re))
        self.mix_key(self.dh(self.e, self.rs))
        return out + self.encrypt_and_hash(payload)

    # XX: -> e  <- e, ee, s, es  -> s, se
    def xx_read1(self, msg):
        msg = self.read_e(msg)
        return self.decrypt_and_hash(msg)

    def xx_write2(self, payload):
        out = self.write_e()
        self.mix_key(self.dh(self.e, self.re))
        out += self.write_s()
        self.mix_key(self.dh(self.s, self.re))
        return out + self.encrypt_and_hash(payload)

    def xx_read3(self, msg):
        msg = self.read_s(msg)
        self.mix_key(self.dh(self.e, self.rs))
        return self.decrypt_and_hash(msg)

    def split(self):
        k1, k2 = hkdf2(self.ck, b"")
        return ChaCha20Poly1305(k2), ChaCha20Poly1305(k1)  # send, receive


# --- framing ------------------------------------------------------------

def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(conn):
    head = recv_exact(conn, 4)
    if head is None:
        return None
    return recv_exact(conn, struct.unpack(">I", head)[0])


def write_frame(conn, data):
    conn.sendall(struct.pack(">I", len(data)) + data)


class Channel:
    def __init__(self, conn, send, recv):
        self.conn, self.send_key, self.recv_key = conn, send, recv
        self.send_n = self.recv_n = 0
        self.received = 0
        self.sent = 0  # counted ciphertext bytes
        self.send_lock = threading.Lock()
        self.default = b""
        self.slots = {}
        self.proof = None  # the responder's pairing proof, when a code was used

    def send_envelope(self, encoded, counted=True):
        pieces = [encoded[i:i + PIECE] for i in range(0, len(encoded), PIECE)] or [b""]
        base = 0 if counted else UNCOUNTED
        with self.send_lock:
            for i, piece in enumerate(pieces):
                flags = base | (MORE if i + 1 < len(pieces) else 0)
                ct = self.send_key.encrypt(nonce12(self.send_n), bytes([flags]) + piece, None)
                self.send_n += 1
                if counted:
                    self.sent += len(ct)
                write_frame(self.conn, ct)

    def send_together(self, frames):
        """Seals (flags, slot or None, payload) frames and writes them in one
        write, so the device reads them at once."""
        out = b""
        with self.send_lock:
            for flags, slot, payload in frames:
                plain = bytes([flags]) + (bytes([slot]) if slot is not None else b"") + payload
                ct = self.send_key.encrypt(nonce12(self.send_n), plain, None)
                self.send_n += 1
                if not flags & UNCOUNTED:
                    self.sent += len(ct)
                out += struct.pack(">I", len(ct)) + ct
            self.conn.sendall(out)

    def recv_envelope(self, frame_seen=None):
        """The next whole message's bytes, or None at the end."""
        while True:
            frame = read_frame(self.conn)
            if frame is None:
                return None
            plain = self.recv_key.decrypt(nonce12(self.recv_n), frame, None)
            self.recv_n += 1
            flags = plain[0]
            if not flags & UNCOUNTED:
                self.received += len(frame)
            if frame_seen is not None:
                frame_seen(flags, len(frame))
            if flags & BULK:
                slot = plain[1]
                self.slots[slot] = self.slots.get(slot, b"") + plain[2:]
                if not flags & MORE:
                    return self.slots.pop(slot)
            else:
                self.default += plain[1:]
                if not flags & MORE:
                    whole, self.default = self.default, b""
                    return whole


# --- the computer -------------------------------------------------------

class Computer:
    def __init__(self, args, pb):
        self.args, self.pb = args, pb
        seed = bytes.fromhex(args.identity) if args.identity else os.urandom(64)
        self.ed = Ed25519PrivateKey.from_private_bytes(seed[:32])
        self.x = X25519PrivateKey.from_private_bytes(seed[32:])
        self.ed_pub = raw(self.ed.public_key())
        self.x_pub = raw(self.x.public_key())
        self.streams = {}  # link level: streams outlive a connection

    def own_payload(self, nonce=None, pake=None):
        p = self.pb.HandshakePayload()
        p.ed25519 = self.ed_pub
        p.binding_sig = self.ed.sign(b"quorlet/bind/v1" + self.x_pub)
        p.device_name = self.args.name
        p.device_kind = 1
        p.protocol = self.args.protocol
        p.lang = "en"
        p.platform = "linux"
        computer_engine.fill_payload(p, self.args)
        if nonce is not None and not self.args.no_nonce:
            p.pair_nonce = nonce
        if pake is not None:
            p.pair_pake = pake
        if self.args.spoil == "ed25519":
            p.ed25519 = self.ed_pub[:31]
        elif self.args.spoil == "binding":
            p.binding_sig = self.ed.sign(b"quorlet/bind/v1" + bytes(32))
        elif self.args.spoil == "payload":
            return b"\xff\xff\xff"  # a cut-off field tag
        return p.SerializeToString()

    def stall(self, conn):
        """Answers nothing until the device goes."""
        say("STALLED")
        conn.settimeout(None)
        while conn.recv(65536):
            pass

    def report_peer(self, payload_bytes, rs):
        p = self.pb.HandshakePayload()
        p.ParseFromString(payload_bytes)
        say("PEER", "ed=" + p.ed25519.hex(), "name=" + p.device_name,
            "protocol=%d" % p.protocol, "kind=%d" % p.device_kind)
        if p.voucher:
            v = self.pb.Voucher()
            v.ParseFromString(p.voucher)
            say("VOUCHER", "computer=" + v.computer_id, "issuer=" + v.issuer_id)
        try:
            Ed25519PublicKey.from_public_bytes(p.ed25519).verify(
                p.binding_sig, b"quorlet/bind/v1" + rs)
            say("BINDING ok")
        except (InvalidSignature, ValueError):
            say("BINDING bad")
        return p

    def code_seen(self, plaintexts):
        codes = [c.strip().encode() for c in [self.args.code] + self.args.watch if c.strip()]
        seen = False
        for pt in plaintexts:
            p = self.pb.HandshakePayload()
            try:
                p.ParseFromString(pt)
                seen = seen or bool(p.pair_code)
            except Exception:
                pass
            seen = seen or any(c in pt for c in codes)
        say("CODE seen=" + ("yes" if seen else "no"))

    def serve(self, conn):
        try:
            self.handle(conn)
        except Exception as exc:  # the report says what went wrong
            say("ERROR", type(exc).__name__, str(exc))
        finally:
            self.close(conn)

    def close(self, conn):
        # Let the device read everything before the connection goes.
        try:
            conn.shutdown(socket.SHUT_WR)
            conn.settimeout(5)
            while conn.recv(65536):
                pass
        except OSError:
            pass
        conn.close()
        say("CLOSED")

    def handle(self, conn):
        opening = read_frame(conn)
        if opening is None or len(opening) != 6 or opening[:4] != b"QRLT":
            say("ERROR bad opening", opening.hex() if opening else "")
            return
        mode = chr(opening[5])
        say("OPEN", "mode=" + mode, "version=%d" % opening[4])
        if self.args.hangup_after_opening:
            say("HUNGUP")
            return
        if mode == "C":
            channel = self.connect(conn)
        elif mode in "PQ":
            channel = self.pair(conn, mode)
        else:
            say("ERROR unknown mode")
            return
        if channel is None:
            return
        self.run_channel(channel)

    def connect(self, conn):
        hs = Responder("IK", b"quorlet/connect/v1", self.x)
        msg1 = read_frame(conn)
        if msg1 is None:
            return None
        if self.args.stall:
            self.stall(conn)
            return None
        payload = hs.ik_read1(msg1)
        self.report_peer(payload, hs.rs)
        self.code_seen([payload])
        write_frame(conn, hs.ik_write2(self.own_payload()))
        send, recv = hs.split()
        return Channel(conn, send, recv)

    def pair(self, conn, mode):
        hs = Responder("XX", b"quorlet/pair/v1", self.x)
        msg1 = read_frame(conn)
        if msg1 is None:
            return None
        first = hs.xx_read1(msg1)
        say("MSG1", "len=%d" % len(first))
        commitment = first[:32]
        spake = None
        if len(first) == 64:
            tag = hmac.new(self.args.token_bytes, b"quorlet/pair-tag/v1" + commitment,
                           hashlib.sha256).digest()
            say("TAG", "ok" if hmac.compare_digest(tag, first[32:]) else "bad")
        if self.args.stall:
            self.stall(conn)
            return None
        if self.args.refuse_pairing:
            write_frame(conn, b"QRLT-NO")
            say("REFUSED")
            return None
        if self.args.refusal_and_more:
            # Looks like a refusal but is not one; the device must try it as Noise.
            write_frame(conn, b"QRLT-NO!")
            return None
        pake_out = None
        if mode == "Q":
            spake = SPAKE2_B(self.args.code.strip().encode(),
                             idA=b"quorlet/pair/initiator", idB=b"quorlet/pair/responder")
            pake_out = spake.start()
            if self.args.bad_pake:
                pake_out = b"A" + pake_out[1:]
        nonce = os.urandom(32)
        write_frame(conn, hs.xx_write2(self.own_payload(nonce, pake_out)))
        hash_after_2 = hs.h
        msg3 = read_frame(conn)
        if msg3 is None:
            return None
        payload = hs.xx_read3(msg3)
        peer = self.report_peer(payload, hs.rs)
        want = hashlib.sha256(b"quorlet/pair-commit/v1" + peer.pair_nonce + hs.rs
                              + peer.ed25519).digest()
        say("COMMIT", "ok" if hmac.compare_digest(want, commitment) else "bad")
        digest = hashlib.sha256(b"quorlet/sas/v2" + peer.ed25519 + hs.rs + peer.pair_nonce
                                + self.ed_pub + self.x_pub + nonce).digest()
        say("SAS", "%06d" % (struct.unpack(">I", digest[:4])[0] % 1000000))
        responder_proof = None
        if spake is not None:
            try:
                key = spake.finish(first[32:])
                say("PAKE ok")
            except Exception:
                say("PAKE bad")
                key = None
            if key is not None:
                def proof(info):
                    return HKDF(hashes.SHA256(), 32, hash_after_2, info).derive(key)
                ok = hmac.compare_digest(proof(b"quorlet/pair-proof/initiator"), peer.pair_proof)
                say("PROOF", "ok" if ok else "bad")
                responder_proof = proof(b"quorlet/pair-proof/responder")
        else:
            say("PROOF none" if not peer.pair_proof else "PROOF bad")
        self.code_seen([first, payload])
        send, recv = hs.split()
        channel = Channel(conn, send, recv)
        channel.proof = responder_proof
        return channel

    def run_channel(self, channel):
        if self.args.result is not None:
            status, _, message = self.args.result.partition(":")
            env = self.pb.Envelope()
            env.handshake_result.status = int(status)
            env.handshake_result.message = message
            if self.args.wrong_proof:
                env.handshake_result.pair_proof = os.urandom(32)
            elif channel.proof is not None:
                env.handshake_result.pair_proof = channel.proof
            channel.send_envelope(env.SerializeToString())
        computer_pairing.run_verdicts(channel, self.pb, self.args, say)
        if self.args.link:
            try:
                peer = SessionsPeer if self.args.files_root or self.args.shell else LinkPeer
                peer = type("Peer", (computer_engine.EngineService, ForwardService, peer),
                            {"own_ed": self.ed_pub})
                peer = computer_faults.mix(computer_remote.mix(peer))
                peer(channel, self.pb, self.args, say, self.streams).run()
            except InvalidTag:
                say("ERROR frame does not open")
            say("TOTAL", "received=%d" % channel.received)
            return
        while True:
            try:
                whole = channel.recv_envelope()
            except InvalidTag:
                say("ERROR frame does not open")
                break
            if whole is None:
                break
            env = self.pb.Envelope()
            env.ParseFromString(whole)
            say("ENVELOPE", "stream=%d" % env.stream, "body=%s" % env.WhichOneof("body"),
                "len=%d" % len(whole))
            if self.args.echo:
                channel.send_envelope(whole)
        say("TOTAL", "received=%d" % channel.received)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--identity", help="64 bytes in hex: Ed25519 seed, X25519 secret")
    ap.add_argument("--name", default="Stand-in computer", help="device name it announces")
    ap.add_argument("--protocol", type=int, default=4, help="protocol number it announces")
    ap.add_argument("--token", default="", help="pairing token in hex, to check the pair tag")
    ap.add_argument("--code", default="", help="pairing code it displays (mode Q)")
    ap.add_argument("--refuse-pairing", action="store_true", help="answer XX with QRLT-NO")
    ap.add_argument("--refusal-and-more", action="store_true",
                    help='answer XX with "QRLT-NO" and one byte more')
    ap.add_argument("--bad-pake", action="store_true",
                    help="send a SPAKE2 message with the wrong side byte")
    ap.add_argument("--hangup-after-opening", action="store_true",
                    help="close the link once the opening frame is read")
    ap.add_argument("--no-nonce", action="store_true", help="leave out its pairing nonce")
    ap.add_argument("--stall", action="store_true",
                    help="read the first Noise message, then answer nothing")
    ap.add_argument("--spoil", choices=["payload", "ed25519", "binding"],
                    help="send a payload that does not decode, a 31-byte Ed25519 key, "
                         "or a binding signature over another key")
    ap.add_argument("--watch", action="append", default=[],
                    help="a further text that must never reach it (CODE seen=)")
    ap.add_argument("--result", help="send HandshakeResult STATUS[:MESSAGE] after the handshake")
    ap.add_argument("--wrong-proof", action="store_true",
                    help="put a wrong responder proof into the HandshakeResult")
    ap.add_argument("--echo", action="store_true", help="send every received message back")
    ap.add_argument("--link", action="store_true",
                    help="answer at link level (see computer_link.py): acknowledgements, "
                         "pings, Resume, the echo and file stream services")
    ap.add_argument("--frames", action="store_true", help="print every received frame")
    ap.add_argument("--over-ack", action="store_true",
                    help="link level: acknowledge more than the device sent")
    ap.add_argument("--silent-after", type=int, metavar="N",
                    help="link level: after answering N pings send nothing, keep the connection")
    ap.add_argument("--acks-after", metavar="BODY",
                    help="link level: acknowledge nothing until an envelope with this body arrives")
    ap.add_argument("--bulk-behind", action="store_true",
                    help="link: answer each input with one write of a bulk reply's two "
                    "pieces, each followed by an output")
    ap.add_argument("--burst", type=int, metavar="N",
                    help="link: answer each input with one write of N outputs of 8,000 "
                    "bytes, then a small output in a write of its own")
    ap.add_argument("--credit-violation", action="store_true",
                    help="link level: the file service ignores the device's credit")
    ap.add_argument("--cut-after", type=int, metavar="N",
                    help="link level: close the connection after N bytes of file data")
    ap.add_argument("--files-root", metavar="DIR",
                    help="link level: serve fs.read and fs.write on this folder "
                         "(see computer_sessions.py)")
    ap.add_argument("--shell", action="store_true",
                    help="link level: host sessions, each a real /bin/bash in a pty "
                         "(see computer_sessions.py)")
    ap.add_argument("--conversation", type=int, default=0, metavar="N",
                    help="with --shell: session s1 carries a scripted conversation of N events")
    ap.add_argument("--cut-on-input", type=int, metavar="N",
                    help="with --shell: close the connection once the Nth Input is written, "
                         "before its InputAck")
    ap.add_argument("--reject-input", type=int, default=0, metavar="N",
                    help="with --shell: refuse the Nth Input (InputAck rejected)")
    ap.add_argument("--session-log", metavar="DIR",
                    help="with --shell: append each session's output bytes to DIR/<id>.out")
    ap.add_argument("--protoc", default="/usr/bin/protoc")
    computer_pairing.add_arguments(ap)
    computer_engine.add_arguments(ap)
    computer_remote.add_arguments(ap)
    computer_faults.add_arguments(ap)
    args = ap.parse_args()
    args.token_bytes = bytes.fromhex(args.token)

    computer = Computer(args, load_schema(args.protoc))
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    say("KEYS", computer.ed_pub.hex(), computer.x_pub.hex())
    say("PORT", srv.getsockname()[1])
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=computer.serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
