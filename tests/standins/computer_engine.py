"""What the stand-in computer tells a device's engine beyond the link level
(used by computer.py --link: `EngineService` is mixed into the link peer).

Options of computer.py:
  --features A,B       feature words announced in its handshake payload
  --rename NAME        sends a Hello with this device name once linked
  --wake-info IFACE    pushes a WakeInfo once linked; IFACE is
                       NAME,MAC,IPV4/PREFIX[,BROADCAST[,wifi]] and may repeat
  --network-wake N     the WakeInfo's network_wake value
  --unpair-after S     sends Unpair (its own device id) S seconds after the
                       link came up, then closes the link
  --close-after S      closes its first link S seconds after it came up
  --announce BODIES    once linked, sends these unasked, in order (comma
                       list of: hello, error, update_progress, wake_result):
                       a Hello of version "9.9.9" with the features "notes"
                       (and the --rename name), an Error "disk full", an
                       UpdateProgress "download" of 5/10 bytes, a WakeResult
                       of 2 packets sent

It answers RestoreSessions with a RestoreResult that started every id it
named, GetSpawnOptions with SpawnOptions (allowed, default folder "/home"),
and, without --shell, Spawn with a SpawnResult of session "spawned-1".

Lines it prints:
  WAKEREQUEST targets=<n> macs=<hex,...>   a WakeRequest of the device
  UNPAIR device=<id>                       an Unpair of the device
  UNPAIRSENT                               its own Unpair went out
  CLOSING                                  it closes the link (--close-after)
"""
import base64
import hashlib
import threading


def add_arguments(ap):
    ap.add_argument("--features", default="", help="comma-separated feature words it announces")
    ap.add_argument("--rename", metavar="NAME", help="send a Hello with this name once linked")
    ap.add_argument("--wake-info", action="append", default=[], metavar="IFACE",
                    help="NAME,MAC,IPV4/PREFIX[,BROADCAST[,wifi]]: an interface of its WakeInfo")
    ap.add_argument("--network-wake", type=int, default=0, help="network_wake of its WakeInfo")
    ap.add_argument("--unpair-after", type=float, metavar="S",
                    help="send Unpair S seconds after the link came up, then close it")
    ap.add_argument("--close-after", type=float, metavar="S",
                    help="close the first link S seconds after it came up")
    ap.add_argument("--announce", default="", metavar="BODIES",
                    help="comma list of hello,error,update_progress,wake_result sent once linked")
    ap.set_defaults(closed_once=False)  # shared by the computer's connections


def fill_payload(payload, args):
    """The engine's part of the handshake payload: the features."""
    payload.features.extend(w for w in args.features.split(",") if w)


def device_id_of(ed_pub):
    return base64.b32encode(hashlib.sha256(ed_pub).digest()[:10]).decode()


def wake_info(pb, args):
    info = pb.WakeInfo()
    info.network_wake = args.network_wake
    for text in args.wake_info:
        parts = text.split(",")
        iface = info.interfaces.add()
        iface.name = parts[0]
        iface.mac = bytes.fromhex(parts[1].replace(":", ""))
        iface.hw_mac = iface.mac
        ip, _, prefix = parts[2].partition("/")
        iface.ipv4, iface.prefix = ip, int(prefix or 24)
        if len(parts) > 3:
            iface.broadcast = parts[3]
        iface.wifi = len(parts) > 4 and parts[4] == "wifi"
    return info


class EngineService:
    """Greets the device's engine once linked and records its requests."""

    def run(self):
        self.engine_greet()
        super().run()

    def engine_greet(self):
        for word in (w for w in self.args.announce.split(",") if w):
            self.send(self.control(**{word: self.engine_notice(word)}))
        if self.args.rename and "hello" not in self.args.announce.split(","):
            hello = self.pb.Hello()
            hello.device_name = self.args.rename
            self.send(self.control(hello=hello))
        if self.args.wake_info:
            self.send(self.control(wake_info=wake_info(self.pb, self.args)))
        if self.args.unpair_after is not None:
            self.engine_later(self.args.unpair_after, self.engine_unpair)
        if self.args.close_after is not None and not self.args.closed_once:
            self.args.closed_once = True
            self.engine_later(self.args.close_after, self.engine_close)

    def engine_notice(self, word):
        pb = self.pb
        if word == "hello":
            m = pb.Hello()
            m.device_name = self.args.rename or ""
            m.app_version = "9.9.9"
            m.features.append("notes")
        elif word == "error":
            m = pb.Error()
            m.code, m.message = 5, "disk full"
        elif word == "update_progress":
            m = pb.UpdateProgress()
            m.phase, m.version, m.received, m.total = "download", "9.9.9", 5, 10
        elif word == "wake_result":
            m = pb.WakeResult()
            m.sent = 2
        else:
            raise ValueError("no such notice: " + word)
        return m

    def engine_later(self, seconds, action):
        timer = threading.Timer(seconds, action)
        timer.daemon = True
        timer.start()

    def engine_close(self):
        self.say("CLOSING")
        self.cut_link()

    def engine_unpair(self):
        unpair = self.pb.Unpair()
        unpair.device_id = device_id_of(self.own_ed)
        self.send(self.control(unpair=unpair))
        self.say("UNPAIRSENT")
        self.cut_link()

    def send(self, env, counted=True):
        # A device that has gone may still have left messages to read (an
        # Unpair right before it closes): a failed answer must not end reading.
        try:
            super().send(env, counted)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def handle(self, env):
        body = env.WhichOneof("body")
        if env.stream == 0 and body == "wake_request":
            targets = env.wake_request.targets
            self.say("WAKEREQUEST", "targets=%d" % len(targets),
                     "macs=" + ",".join(t.mac.hex() for t in targets))
            return
        if env.stream == 0 and body == "unpair":
            self.say("UNPAIR", "device=" + env.unpair.device_id)
            return
        if env.stream == 0 and body == "restore_sessions":
            result = self.pb.RestoreResult()
            result.started.extend(env.restore_sessions.session_ids)
            self.send(self.control(restore_result=result))
            return
        if env.stream == 0 and body == "get_spawn_options":
            options = self.pb.SpawnOptions()
            options.allowed, options.default_cwd = True, "/home"
            self.send(self.control(spawn_options=options))
            return
        if env.stream == 0 and body == "spawn" and getattr(self, "host", None) is None:
            result = self.pb.SpawnResult()
            result.session_id = "spawned-1"
            self.send(self.control(spawn_result=result))
            return
        super().handle(env)
