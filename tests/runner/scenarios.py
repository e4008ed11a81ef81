"""desktop-runner in a real window under Xvfb, with a private session bus.

Run one scenario:  scenarios.py Class.test_name   (exit 77 when skipped)
List them:         scenarios.py --list
"""

import os
import struct
import subprocess
import sys
import time
import unittest
import urllib.parse
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ui_driver  # noqa: E402
from ui_driver import NOT_IMPLEMENTED, Session  # noqa: E402

DESKTOP = "quorlet/desktop"
ATTACH = "quorlet/attach"
PLUGINS = ["FileSelectorPlugin", "FlutterSecureStorageLinuxPlugin", "ScreenRetrieverLinuxPlugin",
           "TrayManagerPlugin", "UrlLauncherPlugin", "WindowManagerPlugin"]
COPY_TARGETS = ["x-special/gnome-copied-files", "text/uri-list", "UTF8_STRING",
                "text/plain;charset=utf-8", "STRING", "TEXT"]


def png(width, height, rgb=(255, 0, 0)):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    raw = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def bmp(width, height):
    row = b"\x00\x00\xff" * width
    row += b"\x00" * ((4 - len(row) % 4) % 4)
    pixels = row * height
    return (b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54)
            + struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
            + pixels)


def png_size(data):
    if not isinstance(data, bytes) or not data.startswith(b"\x89PNG\r\n\x1a\n"):
        return None
    return struct.unpack(">II", data[16:24])


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    width, height = int(fields[1]), int(fields[2])
    pixels = data[pos + 1:]
    return lambda x, y: tuple(pixels[(y * width + x) * 3:(y * width + x) * 3 + 3])


class RunnerTest(unittest.TestCase):
    def session(self, **kwargs):
        s = Session(**kwargs)
        self.addCleanup(s.close)
        return s

    def started(self, args=(), **kwargs):
        s = self.session(**kwargs)
        proc, link = s.start_runner(args)
        link.wait_start()
        return s, proc, link

    def shown(self, **kwargs):
        s, proc, link = self.started(**kwargs)
        self.assertIsNone(link.call("window_manager", "show"))
        return s, proc, link, s.window_info(proc.pid)

    def no_more(self, link, channel, method, count, wait=0.3):
        time.sleep(wait)
        self.assertEqual(len(link.received(channel, method)), count, method)


class Start(RunnerTest):
    def test_arguments_and_plugins_reach_the_view(self):
        args = ["--flag", "two words", "", "ünïcode", "--help", "-x=1"]
        s = self.session()
        proc, link = s.start_runner(args)
        self.assertEqual(link.wait_start(), {"args": args, "plugins": PLUGINS})
        # Realized, not shown: showing is the user interface's call.
        self.assertFalse(s.window_info(proc.pid, mapped=False)["mapped"])

    def test_binary_needs_the_core_library_beside_itself(self):
        runner = ui_driver.RUNNER
        dynamic = subprocess.run(["readelf", "-d", runner], capture_output=True, text=True).stdout
        self.assertIn("Shared library: [libtamba_ffi.so]", dynamic)
        runpath = [line for line in dynamic.splitlines() if "(RUNPATH)" in line]
        self.assertEqual(len(runpath), 1, dynamic)
        self.assertIn("$ORIGIN", runpath[0].split("[", 1)[1].rstrip("]").split(":"))
        beside = os.path.join(os.path.dirname(runner), "libtamba_ffi.so")
        self.assertTrue(os.path.exists(beside))
        env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
        resolved = subprocess.run(["ldd", runner], capture_output=True, text=True, env=env).stdout
        line = [l for l in resolved.splitlines() if "libtamba_ffi.so" in l][0]
        self.assertEqual(os.path.realpath(line.split("=>")[1].split("(")[0].strip()),
                         os.path.realpath(beside))


class Instances(RunnerTest):
    def test_second_instance_reopens_the_running_window(self):
        s, proc, link = self.started()
        self.assertEqual(link.received(DESKTOP, "reopen"), [])
        for n in (1, 2):
            second = s.run(ui_driver.RUNNER, "--another")
            self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
            self.assertEqual(len(link.expect(DESKTOP, "reopen", n)), n)
            self.assertEqual(link.received(DESKTOP, "reopen")[-1][1], None)
        # Presenting puts the window on screen.
        self.assertTrue(s.window_info(proc.pid)["mapped"])
        self.assertIsNone(proc.poll())

    def test_refused_registration_falls_back_to_non_unique(self):
        s, proc, link = self.started(deny_own="com.dastro.quorlet")
        log = s.runner_log()
        self.assertIn("Failed to register unique application (", log)
        self.assertIn("); falling back to non-unique", log)
        # A second instance runs on its own instead of reopening the first.
        other, other_link = s.start_runner(["second"])
        self.assertEqual(other_link.wait_start()["args"], ["second"])
        self.assertIsNone(other.poll())
        self.no_more(link, DESKTOP, "reopen", 0)


    def test_closing_the_window_ends_the_program(self):
        s, proc, link, info = self.shown()
        closed = s.run(ui_driver.HELPER, "close", str(info["id"]))
        self.assertEqual(closed.returncode, 0)
        self.assertEqual(proc.wait(20), 0, s.runner_log())
        self.assertNotIn("CRITICAL", s.runner_log())


class Window(RunnerTest):
    def test_geometry_title_background_and_screenshot(self):
        s, proc, link, info = self.shown()
        self.assertEqual((info["width"], info["height"]), (1240, 752))
        self.assertEqual(info["title"], "Ovrel")
        self.assertIsNone(info["motif_decorations"])

        shot = os.path.join(s.tmp, "window.png")
        ppm = os.path.join(s.tmp, "window.ppm")
        for path in (shot, ppm):
            taken = s.run("import", "-window", "root", "-depth", "8", path)
            self.assertEqual(taken.returncode, 0, taken.stderr)
        self.assertGreater(os.path.getsize(shot), 0)
        print("screenshot:", shot)
        pixel = read_ppm(ppm)
        x, y = info["x"], info["y"]
        self.assertEqual(pixel(x + 620, y + 376), (0, 0, 0))   # the view's background
        self.assertEqual(pixel(x + 1300, y + 900), (255, 255, 255))   # the bare root

    def test_title_bar_follows_the_window_manager(self):
        # A header bar means client-side decorations: none from the manager.
        for wm_name, decorations in [("GNOME Shell", 0), ("Openbox", None)]:
            with self.subTest(wm=wm_name):
                s = Session()
                try:
                    s.helper("fake-wm", wm_name).wait_ready()
                    proc, link = s.start_runner()
                    link.wait_start()
                    link.call("window_manager", "show")
                    info = s.window_info(proc.pid)
                    self.assertEqual(info["motif_decorations"], decorations)
                    self.assertEqual(info["title"], "Ovrel")
                finally:
                    s.close()


class Tray(RunnerTest):
    def tray(self, link):
        return link.call(DESKTOP, "hasSystemTray")

    def changes(self, link):
        return [args for _, args in link.received(DESKTOP, "trayAvailabilityChanged")]

    def test_no_watcher_and_no_tray_owner(self):
        s, proc, link = self.started()
        self.assertIs(self.tray(link), False)
        self.assertIs(self.tray(link), False)
        self.no_more(link, DESKTOP, "trayAvailabilityChanged", 0)

    def test_status_notifier_watcher_coming_and_going(self):
        s, proc, link = self.started()
        self.assertIs(self.tray(link), False)
        watcher = s.helper("sni-watcher").wait_ready()
        link.expect(DESKTOP, "trayAvailabilityChanged", 1)
        self.assertIs(self.tray(link), True)
        self.assertEqual(self.changes(link), [{"available": True}])
        watcher.stop()
        link.expect(DESKTOP, "trayAvailabilityChanged", 2)
        self.assertIs(self.tray(link), False)
        self.no_more(link, DESKTOP, "trayAvailabilityChanged", 2)
        self.assertEqual(self.changes(link), [{"available": True}, {"available": False}])

    def test_x11_tray_selection_owner(self):
        s, proc, link = self.started()
        owner = s.helper("tray-owner").wait_ready()
        # The selection is not watched: the change shows when asked, sent before the answer.
        self.assertIs(self.tray(link), True)
        self.assertEqual(self.changes(link), [{"available": True}])
        self.assertIs(self.tray(link), True)
        owner.stop()
        self.assertIs(self.tray(link), False)
        self.assertEqual(self.changes(link), [{"available": True}, {"available": False}])

    def test_without_a_session_bus_only_the_x11_tray_counts(self):
        s, proc, link = self.started(bus=False)
        self.assertIs(self.tray(link), False)
        owner = s.helper("tray-owner").wait_ready()
        self.assertIs(self.tray(link), True)
        owner.stop()
        self.assertIs(self.tray(link), False)
        self.assertEqual(self.changes(link), [{"available": True}, {"available": False}])

    def test_tray_present_at_start_is_not_announced(self):
        s = self.session()
        s.helper("tray-owner").wait_ready()
        proc, link = s.start_runner()
        link.wait_start()
        self.assertIs(self.tray(link), True)
        self.no_more(link, DESKTOP, "trayAvailabilityChanged", 0)


class Channels(RunnerTest):
    def test_unknown_methods_are_not_implemented(self):
        s, proc, link = self.started()
        for channel, method in [(DESKTOP, "frobnicate"), (ATTACH, "frobnicate"),
                                (DESKTOP, "clipboard"), (ATTACH, "hasSystemTray"),
                                ("window_manager", "frobnicate"), ("no/such/channel", "x")]:
            with self.subTest(channel=channel, method=method):
                self.assertIs(link.call(channel, method, {"a": 1}), NOT_IMPLEMENTED)
        # Bytes that are no method call get the empty answer too.
        ident = link.send_raw(DESKTOP, b"\x03\x01\x00\x00\x00\x00")
        self.assertEqual(link.response(ident), b"")
        self.assertIs(link.call(DESKTOP, "hasSystemTray"), False)


class Drag(RunnerTest):
    def source(self, s, info, types=None, uris=()):
        source = s.helper("xdnd", str(info["id"])).wait_ready()
        if types:
            self.assertEqual(source.ask("types " + " ".join(types)), "ok")
        if uris:
            self.assertEqual(source.ask("uris " + " ".join(uris)), "ok")
        return source

    def file_uris(self, s, names):
        paths = []
        for name in names:
            path = os.path.join(s.tmp, name)
            open(path, "w").close()
            paths.append(path)
        uris = ["file://" + urllib.parse.quote(path) for path in paths]
        return paths, uris

    def test_motion_and_one_delayed_leave(self):
        s, proc, link, info = self.shown()
        paths, uris = self.file_uris(s, ["a.txt"])
        source = self.source(s, info, uris=uris)
        source.ask("enter")
        points = [(10, 20), (300, 200), (1000, 700)]
        for x, y in points:
            self.assertEqual(source.ask("move %d %d" % (x, y)), "status 1 XdndActionCopy")
        overs = link.expect(ATTACH, "dragOver", 3)
        self.assertEqual([args for _, args in overs],
                         [{"x": float(x), "y": float(y)} for x, y in points])
        self.assertTrue(all(type(args["x"]) is float for _, args in overs))
        source.ask("leave")
        left_at = time.monotonic()
        (arrived, args), = link.expect(ATTACH, "dragLeft", 1)
        self.assertIsNone(args)
        # Measured from a little after the leave left: a delayed answer, not an immediate one.
        self.assertGreaterEqual(arrived - left_at, 0.04)
        self.no_more(link, ATTACH, "dragLeft", 1)

    def test_motion_soon_after_leave_cancels_it(self):
        s, proc, link, info = self.shown()
        paths, uris = self.file_uris(s, ["a.txt"])
        source = self.source(s, info, uris=uris)
        source.ask("enter")
        source.ask("move 50 50")
        link.expect(ATTACH, "dragOver", 1)
        sent = time.monotonic()
        self.assertEqual(source.ask_many("leave", "enter", "move 60 60"),
                         ["ok", "ok", "status 1 XdndActionCopy"])
        answered = time.monotonic()
        link.expect(ATTACH, "dragOver", 2)
        time.sleep(0.3)  # far past the leave delay
        with link.cond:
            order = [method for _, channel, method, _ in link.calls if channel == ATTACH]
        # The runner took the leave after `sent` and had cancelled its delay when it
        # answered the motion, before `answered`: within 80 ms the delay cannot have
        # run out in between, so no leave may be told at all.
        if answered - sent < 0.08:
            self.assertEqual(order, ["dragOver", "dragOver"])
        else:
            # A loaded run may take longer than the delay between the two; the leave
            # is then told before the new drag's motion, never after it.
            self.assertIn(order, (["dragOver", "dragOver"], ["dragOver", "dragLeft", "dragOver"]))

    def test_drops(self):
        cases = [
            ("three files", ["one.txt", "two words.txt", "thrée.txt"], [], True),
            ("a file and a link", ["only.txt"], ["https://example.com/page"], True),
            ("a link only", [], ["https://example.com/page"], False),
        ]
        for name, files, links, dropped in cases:
            with self.subTest(name):
                s, proc, link, info = self.shown()
                paths, uris = self.file_uris(s, files)
                source = self.source(s, info, uris=uris + links)
                source.ask("enter")
                source.ask("move 400 300")
                self.assertEqual(source.ask("drop"),
                                 "finished %d %s" % (dropped, "XdndActionCopy" if dropped else "none"))
                if dropped:
                    (_, args), = link.expect(ATTACH, "dropped")
                    self.assertEqual(args, {"x": 400.0, "y": 300.0, "paths": paths})
                    self.no_more(link, ATTACH, "dragLeft", 0)
                else:
                    link.expect(ATTACH, "dragLeft")
                    self.no_more(link, ATTACH, "dragLeft", 1)
                    self.assertEqual(link.received(ATTACH, "dropped"), [])
                s.close()

    def test_offer_without_uri_list_is_refused(self):
        s, proc, link, info = self.shown()
        source = self.source(s, info, types=["text/plain"])
        source.ask("enter")
        self.assertEqual(source.ask("move 100 100").split()[:2], ["status", "0"])
        self.assertEqual(source.ask("drop").split()[:2], ["finished", "0"])
        link.expect(ATTACH, "dragLeft")
        self.no_more(link, ATTACH, "dragLeft", 1)
        self.assertEqual(link.received(ATTACH, "dragOver"), [])
        self.assertEqual(link.received(ATTACH, "dropped"), [])


class Driver(unittest.TestCase):
    def test_answers_that_came_together_are_read_one_by_one_at_once(self):
        # A loaded driver finds all the answers to a batch of commands
        # already written when it reads the first.
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        os.write(write_end, "ok\nok\nstatus 1 XdndActionCopy\nthrée".encode())
        os.close(write_end)
        lines = ui_driver.Lines(read_end)
        started = time.monotonic()
        self.assertEqual([lines.line(5, "answer") for _ in range(5)],
                         ["ok\n", "ok\n", "status 1 XdndActionCopy\n", "thrée", ""])
        self.assertLess(time.monotonic() - started, 1)


class Clipboard(RunnerTest):
    def xclip_in(self, s, target, data):
        path = os.path.join(s.tmp, "clip-%d" % len(s.procs))
        with open(path, "wb") as f:
            f.write(data)
        proc = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", path],
                                env=s.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        s.procs.append(proc)
        self.wait_targets(s, target)

    def owner(self, s, targets):
        args = []
        for target, data in targets.items():
            path = os.path.join(s.tmp, "own-%d-%d" % (len(s.procs), len(args)))
            with open(path, "wb") as f:
                f.write(data)
            args.append("%s=%s" % (target, path))
        s.helper("clip-owner", *args).wait_ready()

    def wait_targets(self, s, target):
        deadline = time.monotonic() + 10
        while target not in self.targets(s):
            self.assertLess(time.monotonic(), deadline, "clipboard never offered " + target)
            time.sleep(0.05)

    def targets(self, s):
        got = s.run("xclip", "-o", "-selection", "clipboard", "-t", "TARGETS")
        return got.stdout.decode(errors="replace").split() if got.returncode == 0 else []

    def read(self, s, target):
        got = s.run("xclip", "-o", "-selection", "clipboard", "-t", target)
        self.assertEqual(got.returncode, 0, got.stderr)
        return got.stdout

    def test_reads(self):
        picture = png(3, 2)
        cases = [
            ("gnome copied files", {"x-special/gnome-copied-files":
                                    b"copy\nfile:///d/a%20b.txt\nfile:///d/%C3%A9"}, True,
             {"files": ["/d/a b.txt", "/d/é"]}),
            ("gnome cut files", {"x-special/gnome-copied-files": b"cut\nfile:///d/x"}, True,
             {"files": ["/d/x"]}),
            ("gnome list without files", {"x-special/gnome-copied-files": b"copy\n"}, True, None),
            ("uri list", {"text/uri-list": b"file:///d/a\r\nhttps://example.com/\r\n"}, True,
             {"files": ["/d/a"]}),
            ("two words", {"UTF8_STRING": b"two words"}, True, None),
            ("a link and no picture", {"UTF8_STRING": b"https://example.com/p.png"}, True, None),
            ("a link and a PNG", {"UTF8_STRING": b"  HTTPS://example.com/p.png\n",
                                  "image/png": picture}, False,
             {"image": picture, "ext": "png"}),
            ("a plain word and a PNG", {"UTF8_STRING": b"word", "image/png": picture}, False, None),
            ("web links and a PNG", {"text/uri-list": b"https://example.com/\r\n",
                                     "image/png": picture}, False,
             {"image": picture, "ext": "png"}),
        ]
        for name, targets, by_xclip, expected in cases:
            with self.subTest(name):
                s, proc, link = self.started()
                if by_xclip:
                    (target, data), = targets.items()
                    self.xclip_in(s, target, data)
                else:
                    self.owner(s, targets)
                self.assertEqual(link.call(ATTACH, "clipboard"), expected)
                s.close()

    def test_empty_clipboard_and_bitmap_as_png(self):
        s, proc, link = self.started()
        self.assertIsNone(link.call(ATTACH, "clipboard"))
        self.owner(s, {"image/bmp": bmp(5, 4)})
        result = link.call(ATTACH, "clipboard")
        self.assertEqual(result["ext"], "png")
        self.assertEqual(png_size(result["image"]), (5, 4))

    def test_requests_in_flight_together(self):
        s, proc, link = self.started()
        self.xclip_in(s, "text/uri-list", b"file:///d/a\r\n")
        idents = [link.send_raw(ATTACH, ui_driver.encode_method_call("clipboard", None))
                  for _ in range(3)]
        for ident in idents:
            self.assertEqual(ui_driver.decode_envelope(link.response(ident)), {"files": ["/d/a"]})

    def test_copy_files(self):
        s, proc, link = self.started()
        paths = ["/d/a b.txt", "relative.txt", 5, "/d/é"]
        self.assertIs(link.call(ATTACH, "copyFiles", {"paths": paths}), True)
        targets = self.targets(s)
        self.assertEqual([t for t in targets if t in COPY_TARGETS], COPY_TARGETS)
        self.assertEqual(self.read(s, "x-special/gnome-copied-files"),
                         b"copy\nfile:///d/a%20b.txt\nfile:///d/%C3%A9")
        self.assertEqual(self.read(s, "text/uri-list"),
                         b"file:///d/a%20b.txt\r\nfile:///d/%C3%A9\r\n")
        self.assertEqual(self.read(s, "UTF8_STRING"), "/d/a b.txt\n/d/é".encode())
        # Served as text, converted as the target asks: plain text ends lines with CRLF.
        self.assertEqual(self.read(s, "text/plain;charset=utf-8"), "/d/a b.txt\r\n/d/é".encode())
        self.assertEqual(link.call(ATTACH, "clipboard"), {"files": ["/d/a b.txt", "/d/é"]})

    def test_refused_copies_leave_the_clipboard(self):
        s, proc, link = self.started()
        self.xclip_in(s, "UTF8_STRING", b"keep me")
        refused = [
            ("copyFiles", {"paths": ["relative.txt"]}),
            ("copyFiles", {"paths": []}),
            ("copyFiles", {"paths": "/d/a"}),
            ("copyFiles", {"files": ["/d/a"]}),
            ("copyFiles", None),
            ("copyPicture", {"bytes": b"no picture at all"}),
            ("copyPicture", {"bytes": b""}),
            ("copyPicture", {"bytes": list(png(2, 2))}),
            ("copyPicture", {"picture": png(2, 2)}),
            ("copyPicture", png(2, 2)),
        ]
        for method, args in refused:
            with self.subTest(method=method, args=str(args)[:40]):
                self.assertIs(link.call(ATTACH, method, args), False)
        self.assertEqual(self.read(s, "UTF8_STRING"), b"keep me")

    def test_copy_picture(self):
        s, proc, link = self.started()
        self.assertIs(link.call(ATTACH, "copyPicture", {"bytes": bmp(6, 3)}), True)
        self.wait_targets(s, "image/png")
        self.assertEqual(png_size(self.read(s, "image/png")), (6, 3))
        self.assertIs(link.call(ATTACH, "copyPicture", {"bytes": b"garbage"}), False)
        self.assertEqual(png_size(self.read(s, "image/png")), (6, 3))
        result = link.call(ATTACH, "clipboard")
        self.assertEqual(png_size(result["image"]), (6, 3))


def names():
    loader = unittest.TestLoader()
    for case in (Start, Instances, Window, Tray, Channels, Drag, Driver, Clipboard):
        for name in loader.getTestCaseNames(case):
            yield "%s.%s" % (case.__name__, name)


if __name__ == "__main__":
    if sys.argv[1:] == ["--list"]:
        print(";".join(names()))
        sys.exit(0)
    suite = unittest.TestLoader().loadTestsFromNames(sys.argv[1:], sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.skipped and len(result.skipped) == result.testsRun else 0)
