#!/usr/bin/env python3
"""End-to-end tests of the real programs: qarn-service with the sample catalog on an ephemeral loopback port,
and qarn under X (Xvfb), driven only as a person would: xdotool keys and clicks at the controls' places, the X
clipboard read with xclip, screenshots read with ImageMagick. Every process a test starts is stopped by PID.

Run one test:  QARN_BUILD_DIR=build python3 tests/e2e/e2e.py StartupTest
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request
from html import escape as html_escape

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.abspath(os.environ.get("QARN_BUILD_DIR", os.path.join(SOURCE, "build")))
BIN = os.path.join(BUILD, "bin")
WINDOW_TITLE = "青梧强力搜索桌面版V1.0"
NOTICE_TITLE = "消息"

# Window-relative places of the controls (client pixels).
KEYWORD_EDIT = (11 + 100, 24 + 15)
LOADING_LABEL = (392, 326, 257, 29)
HOTWORDS_ROW = (116, 74, 1018 - 116, 26)
PAGE_TOP = 105          # the page control starts below the top panel
TAB_HEIGHT = 30
ROW_HEIGHT = 36


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


# The test running now; a timeout also tells what its client was doing.
CURRENT_TEST = None


def wait_for(predicate, timeout, what, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            state = ""
            if CURRENT_TEST is not None and getattr(CURRENT_TEST, "client", None) is not None:
                state = "\n" + CURRENT_TEST.client_state()
            raise AssertionError(f"timed out after {timeout} s waiting for {what}{state}")
        time.sleep(interval)


class Processes:
    """Starts processes and stops every one of them by PID."""

    def __init__(self):
        self.started = []

    def start(self, args, **kw):
        p = subprocess.Popen(args, **kw)
        self.started.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.started):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.started.clear()


class Catalog:
    """The sample catalog, imported once for the whole run."""
    path = None

    @classmethod
    def get(cls, tmp):
        if cls.path is None:
            cls.path = os.path.join(tmp, "sample.db")
            run([os.path.join(BIN, "qarn-service"), "import", "--db", cls.path,
                 os.path.join(SOURCE, "data", "sample-links.txt")])
        return cls.path


class DelayProxy:
    """A loopback TCP proxy that holds every connection's request for `delay` seconds before passing it on,
    so that the window's busy state can be seen."""

    def __init__(self, target_port, delay):
        self.target_port = target_port
        self.delay = delay
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        time.sleep(self.delay)
        upstream = socket.create_connection(("127.0.0.1", self.target_port))

        def pump(a, b):
            try:
                while True:
                    data = a.recv(65536)
                    if not data:
                        break
                    b.sendall(data)
            except OSError:
                pass
            finally:
                try:
                    b.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        t = threading.Thread(target=pump, args=(client, upstream), daemon=True)
        t.start()
        pump(upstream, client)
        t.join(5)
        client.close()
        upstream.close()

    def close(self):
        self.closed = True
        self.listener.close()


class Screen:
    """Pixels of a window, read with ImageMagick."""

    def __init__(self, wid):
        raw = subprocess.run(["import", "-silent", "-window", str(wid), "-depth", "8", "rgb:-"],
                             check=True, capture_output=True).stdout
        geometry = run(["xdotool", "getwindowgeometry", "--shell", str(wid)])
        g = dict(line.split("=", 1) for line in geometry.split())
        self.width, self.height = int(g["WIDTH"]), int(g["HEIGHT"])
        if len(raw) != self.width * self.height * 3:
            raise AssertionError(f"screenshot of {len(raw)} bytes for a {self.width}x{self.height} window")
        self.raw = raw

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return self.raw[i], self.raw[i + 1], self.raw[i + 2]

    def count(self, region, predicate):
        x0, y0, w, h = region
        n = 0
        for y in range(y0, min(y0 + h, self.height)):
            for x in range(x0, min(x0 + w, self.width)):
                if predicate(*self.pixel(x, y)):
                    n += 1
        return n


def is_red(r, g, b):
    return r > 180 and g < 90 and b < 90


def is_yellow(r, g, b):
    return r > 180 and g > 180 and b < 90


def is_fuchsia(r, g, b):
    return r > 180 and g < 90 and b > 180


def is_light(r, g, b):
    return r > 140 and g > 140 and b > 140


class E2E(unittest.TestCase):
    tmp = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qarn-e2e-")
        for tool in ("xdotool", "xclip", "import", "xdpyinfo"):
            if shutil.which(tool) is None:
                raise AssertionError(f"{tool} is not installed")
        if not os.environ.get("DISPLAY"):
            raise AssertionError("no X display: run under xvfb-run -a")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        global CURRENT_TEST
        CURRENT_TEST = self
        self.client = None
        self.procs = Processes()
        self.wid = None
        self.addCleanup(self.procs.stop_all)
        self.home = tempfile.mkdtemp(prefix="home-", dir=self.tmp)
        self.browser_record = self.install_browser_recorder()

    def install_browser_recorder(self):
        """Makes a recorder the web browser of the client's private home, whatever browsers the machine has:
        xdg-open asks the desktop's default for http(s) before it looks at $BROWSER (with Debian's chromium
        installed, that default is chromium). Returns the file the recorder appends each address to."""
        record = os.path.join(self.home, "opened.txt")
        recorder = os.path.join(self.home, "browser.sh")
        with open(recorder, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{record}'\n")
        os.chmod(recorder, 0o755)
        apps = os.path.join(self.home, ".local", "share", "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "qarn-test-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test browser\n"
                    f"Exec={recorder} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        defaults = ("[Default Applications]\nx-scheme-handler/http=qarn-test-browser.desktop\n"
                    "x-scheme-handler/https=qarn-test-browser.desktop\n")
        config = os.path.join(self.home, ".config")
        os.makedirs(config, exist_ok=True)
        for folder in (config, apps):
            with open(os.path.join(folder, "mimeapps.list"), "w") as f:
                f.write(defaults)
        self.browser = recorder
        return record

    # --- the service -------------------------------------------------------------------------------------
    def start_service(self, **config):
        config.setdefault("pages_dir", os.path.join(SOURCE, "data"))
        with open(os.path.join(SOURCE, "data", "qarn-service.conf"), encoding="utf-8") as f:
            lines = f.readlines()
        keys = {k for k in config}
        text = "".join(l for l in lines if l.split("=", 1)[0].strip() not in keys)
        text += "".join(f"{k} = {v}\n" for k, v in config.items())
        conf = os.path.join(self.home, "service.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(text)
        p = self.procs.start([os.path.join(BIN, "qarn-service"), "serve", "--db", Catalog.get(self.tmp),
                              "--config", conf, "--listen", "127.0.0.1:0"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = wait_for(p.stdout.readline, 10, "the service's address")
        m = re.search(r"127\.0\.0\.1:(\d+)", line)
        self.assertIsNotNone(m, f"unexpected first line from qarn-service: {line!r}")
        ready = wait_for(p.stdout.readline, 30, "the service's catalog to load")
        self.assertEqual(ready.strip(), "ready")
        return int(m.group(1))

    def cli(self, port, *args):
        env = dict(os.environ, QARN_SERVICE_HOST=f"127.0.0.1:{port}")
        return run([os.path.join(BIN, "qarn-cli"), *args], env=env)

    def first_hotword(self, port):
        return next(line.split("\t", 1)[1] for line in self.cli(port, "startup").splitlines()
                    if line.startswith("hotword\t"))

    # --- the client --------------------------------------------------------------------------------------
    def start_client(self, port, extra_env=None, wait_window=True):
        """Starts qarn against the service on `port`; port None leaves QARN_SERVICE_HOST out of the
        environment (the settings file or the build's default then names the service)."""
        env = dict(os.environ)
        env.pop("QARN_SERVICE_HOST", None)
        env.update({
            "QARN_AD1_URL": f"http://127.0.0.1:{port}" if port is not None else "http://127.0.0.1:9",
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "QT_LOGGING_RULES": "qt.webenginecontext.info=false",
        })
        if port is not None:
            env["QARN_SERVICE_HOST"] = f"127.0.0.1:{port}"
        if os.getuid() == 0:
            env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        env["BROWSER"] = self.browser
        env.update(extra_env or {})
        env.pop("QT_QPA_PLATFORM", None)
        self.client_log = os.path.join(self.home, "client.stderr")
        # Under xvfb-run the X server has now and then refused a new client (which then ends at once:
        # "could not connect to display"). That is the test machine's display, not the client: wait until
        # the display answers, and start the client again if it was refused all the same; say so.
        for attempt in range(6):
            self.wait_display(env)
            with open(self.client_log, "wb") as log:
                self.client = self.procs.start([os.path.join(BIN, "qarn")], env=env,
                                               stdout=subprocess.DEVNULL, stderr=log)
            if not self.display_refused(self.client):
                break
            sys.stderr.write(f"e2e: the X server refused the client (attempt {attempt + 1}): "
                             f"{self.display_state(env)}\n")
            time.sleep(2)
        if wait_window:
            self.wid = wait_for(lambda: self.find_window(WINDOW_TITLE), 20, "the main window")
        return self.client

    def display_refused(self, client):
        """True when the client ended because it could not reach the X server. A refused client ends
        within 0.3 s (0.1 s in a normal build), so one that runs for 0.6 s got through."""
        try:
            client.wait(timeout=0.6)
        except subprocess.TimeoutExpired:
            return False
        with open(self.client_log, "rb") as f:
            return b"could not connect to display" in f.read()

    def wait_display(self, env):
        deadline = time.monotonic() + 30
        while subprocess.run(["xdpyinfo"], env=env, capture_output=True).returncode != 0:
            if time.monotonic() > deadline:
                raise AssertionError(f"the X server does not answer: {self.display_state(env)}")
            sys.stderr.write(f"e2e: waiting for the X server: {self.display_state(env)}\n")
            time.sleep(1)

    @staticmethod
    def display_state(env):
        probe = subprocess.run(["xdpyinfo"], env=env, capture_output=True, text=True)
        sockets = sorted(os.listdir("/tmp/.X11-unix")) if os.path.isdir("/tmp/.X11-unix") else []
        return (f"DISPLAY={env.get('DISPLAY')} XAUTHORITY={env.get('XAUTHORITY')} sockets={sockets} "
                f"xdpyinfo exit {probe.returncode} {probe.stderr.strip()[:200]!r}")

    def client_state(self):
        """What the client is doing, for a failure message: alive or not, its windows, its last output."""
        status = self.client.poll()
        windows = subprocess.run(["xdotool", "search", "--pid", str(self.client.pid), "--name", ""],
                                 capture_output=True, text=True).stdout.split()
        described = []
        for wid in windows:
            name = subprocess.run(["xdotool", "getwindowname", wid], capture_output=True, text=True).stdout.strip()
            geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True,
                                      text=True).stdout.split()
            described.append(f"{wid} {name!r} {' '.join(g for g in geometry if g.startswith(('WIDTH', 'HEIGHT')))}")
        with open(self.client_log, "rb") as f:
            tail = f.read()[-3000:].decode("utf-8", "replace")
        return (f"client {'running' if status is None else f'exited with {status}'}; windows: {described}\n"
                f"client stderr (tail):\n{tail}")

    def find_window(self, title, pid=None):
        pid = pid or self.client.pid
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", title],
                             capture_output=True, text=True).stdout.split()
        out = [w for w in out if self.is_main_window(w)]
        return out[-1] if out else None

    def find_box(self, title):
        """A top-level box of the client other than the main window."""
        out = self.boxes(title)
        return out[-1] if out else None

    def screen(self):
        return Screen(self.wid)

    def click(self, x, y, wid=None):
        wid = wid or self.wid
        subprocess.run(["xdotool", "mousemove", "--window", str(wid), str(x), str(y), "click", "1"], check=True)

    def keys(self, *keys, wid=None):
        wid = wid or self.wid
        subprocess.run(["xdotool", "windowfocus", "--sync", str(wid)], check=False)
        subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], check=True)

    def type_text(self, text):
        subprocess.run(["xdotool", "windowfocus", "--sync", str(self.wid)], check=False)
        subprocess.run(["xdotool", "type", "--delay", "30", text], check=True)

    def clipboard(self):
        # Bytes, not text mode: text mode would turn the notice's CR characters into line feeds.
        return subprocess.run(["xclip", "-o", "-selection", "clipboard"],
                              capture_output=True).stdout.decode("utf-8")

    def boxes(self, title):
        """Visible top-level boxes of the client with this caption, other than the main window."""
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.client.pid), "--name",
                              "^" + re.escape(title) + "$"], capture_output=True, text=True).stdout.split()
        # The search may also name the main window: keep it out by its size, so that no key meant for a box
        # reaches the keyword edit (Return there would start a search).
        return [w for w in out if w != self.wid and not self.is_main_window(w)] or None

    @staticmethod
    def is_main_window(wid):
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(wid)], capture_output=True,
                                  text=True).stdout
        return "WIDTH=1018" in geometry.split() and "HEIGHT=739" in geometry.split()

    def box_text(self, title, timeout=10):
        """The window and text of the client's box with this caption, copied with Ctrl+C as on every desktop
        message box. Every visible box of that caption is asked (a box under a nested modal box does not
        answer), and again until one answers: a box that has just appeared may not take keys yet."""
        subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=b"", stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

        def copied():
            for wid in self.boxes(title) or []:
                subprocess.run(["xdotool", "key", "--window", str(wid), "ctrl+c"], check=False)
                time.sleep(0.3)
                text = self.clipboard()
                if text:
                    return wid, text
            return None
        return wait_for(copied, timeout, f"the text of a box '{title}' on the clipboard", interval=0.2)

    def close_one_box(self, title):
        """Presses Return in the boxes of this caption until one closes (only the top modal one takes it)."""
        before = len(self.boxes(title) or [])

        def closed():
            for wid in self.boxes(title) or []:
                self.keys("Return", wid=wid)
                time.sleep(0.3)
                if len(self.boxes(title) or []) < before:
                    return True
            return len(self.boxes(title) or []) < before
        wait_for(closed, 10, f"a box '{title}' to close")

    def wait_ready(self):
        # Ready: the hot words (red) stand in the top panel and the home tab (its fuchsia caption) is shown.
        wait_for(lambda: self.screen().count(HOTWORDS_ROW, is_red) > 30, 20, "hot words in the top panel")
        wait_for(lambda: self.screen().count((19, PAGE_TOP + TAB_HEIGHT + 72, 976, 33), is_fuchsia) > 30, 10,
                 "the home tab")

    def result_row_region(self, row):
        top = PAGE_TOP + TAB_HEIGHT + row * ROW_HEIGHT
        return (20, top, 570, ROW_HEIGHT)

    def shown_rows(self, shot=None):
        """The result rows on screen, counted as bands of yellow subtitle text in the list area (rows are 36
        pixels apart; the text of one row is one band)."""
        shot = shot or self.screen()
        bands, last = 0, None
        for y in range(PAGE_TOP + TAB_HEIGHT, min(shot.height, 739)):
            if shot.count((20, y, 570, 1), is_yellow) > 0:
                if last is None or y - last > 10:
                    bands += 1
                last = y
        return bands

    def copy_first_row(self):
        self.click(890 + 50, PAGE_TOP + TAB_HEIGHT + 7 + 14)
        return wait_for(lambda: self.find_box(NOTICE_TITLE), 10, "the copy notice")


class StartupTest(E2E):
    def test_window_starts_busy_then_shows_the_services_hot_words(self):
        port = self.start_service()
        proxy = DelayProxy(port, delay=3.0)
        self.addCleanup(proxy.close)
        self.start_client(proxy.port)
        # The proxy holds the start-up exchange for 3 s: the first painted frames show the busy window.
        busy = wait_for(lambda: (lambda s: s if s.count(LOADING_LABEL, is_light) > 20 else None)(self.screen()),
                        2.5, "the loading text of the busy window")
        self.assertEqual(busy.count(HOTWORDS_ROW, is_red), 0, "no hot words while busy")
        self.assertEqual(busy.count((19, PAGE_TOP + TAB_HEIGHT + 72, 976, 33), is_fuchsia), 0,
                         "no tabs while busy")
        self.wait_ready()

        # The hot words are the service's: the first one, clicked, searches for exactly that word.
        first_hotword = self.first_hotword(port)
        expected = self.cli(port, "search", first_hotword).splitlines()[0].split("\t")[2]
        self.click(HOTWORDS_ROW[0] + 8, HOTWORDS_ROW[1] + 12)
        wait_for(lambda: self.screen().count(self.result_row_region(0), is_yellow) > 20, 15,
                 "a result tab for the hot word")
        notice = self.copy_first_row()
        self.assertEqual(self.clipboard(), expected)
        self.keys("Return", wid=notice)
        wait_for(lambda: self.find_box(NOTICE_TITLE) is None, 5, "the notice to close")


class SearchTest(E2E):
    def test_enter_searches_and_copy_puts_the_first_link_on_the_clipboard(self):
        port = self.start_service()
        self.start_client(port)
        self.wait_ready()
        # The hot words as the window got them: asked before any search adds to the service's query log.
        first_hotword = self.first_hotword(port)
        keyword = "Sintel"
        hits = [line.split("\t") for line in self.cli(port, "search", keyword).splitlines()]
        self.assertTrue(hits, "the sample catalog has hits for the keyword")

        self.click(*KEYWORD_EDIT)
        self.type_text(keyword)
        self.keys("Return")
        wait_for(lambda: self.screen().count(self.result_row_region(0), is_yellow) > 20, 15, "a result tab")
        # The size is drawn in the same pass as the subtitle, but a slow build may show the screen between
        # the two.
        wait_for(lambda: self.screen().count((610, PAGE_TOP + TAB_HEIGHT, 80, ROW_HEIGHT), is_red) > 5, 5,
                 "the size in red")

        notice = self.copy_first_row()
        self.assertEqual(self.clipboard(), hits[0][2], "the clipboard holds exactly the first hit's link")
        notice, text = self.box_text(NOTICE_TITLE)
        self.assertIn("\n" + hits[0][2] + "\n\r\n\r已经成功复制到剪切板\n", text)
        self.keys("Return", wid=notice)
        wait_for(lambda: self.find_box(NOTICE_TITLE) is None, 5, "the notice to close")

        # A hot word gives a second result tab, next to the first.
        expected = self.cli(port, "search", first_hotword).splitlines()[0].split("\t")[2]
        self.click(HOTWORDS_ROW[0] + 8, HOTWORDS_ROW[1] + 12)
        wait_for(lambda: self.screen().count(self.result_row_region(0), is_yellow) > 20, 15,
                 "the second result tab")
        notice = self.copy_first_row()
        self.assertEqual(self.clipboard(), expected)
        self.keys("Return", wid=notice)


def client_url_encode(text):
    """The client's encoding of the cloud-play link, written out independently: each UTF-16 code unit, letters,
    digits, "-", "." and "_" as they are, a space as "+", any other unit as "%" and its value in upper-case
    hex, two digits up to 0xFF, three up to 0xFFF, four above."""
    plain = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._")
    data = text.encode("utf-16-le")
    out = []
    for i in range(0, len(data), 2):
        unit = data[i] | (data[i + 1] << 8)
        if unit == 0x20:
            out.append("+")
        elif chr(unit) in plain:
            out.append(chr(unit))
        else:
            out.append("%" + format(unit, "02X" if unit <= 0xFF else "03X" if unit <= 0xFFF else "04X"))
    return "".join(out)


class CloudPlayTest(E2E):
    def test_cloud_play_opens_the_services_page_of_the_link(self):
        port = self.start_service()
        self.start_client(port, extra_env={"QARN_CLOUDPLAY_URL": f"http://127.0.0.1:{port}"})
        self.wait_ready()
        keyword = "720P 2008"
        hits = [line.split("\t") for line in self.cli(port, "search", keyword).splitlines()]
        self.assertTrue(hits, "the sample catalog has hits for the keywords")
        link = hits[0][2]
        self.assertIn("|开源动画电影大雄兔", link, "the best hit has a Chinese name")
        self.click(*KEYWORD_EDIT)
        self.type_text(keyword)
        self.keys("Return")
        wait_for(lambda: self.screen().count(self.result_row_region(0), is_yellow) > 20, 15, "a result tab")

        # 迅雷云播 on the first row: the browser gets the address exactly as the client's encoding writes it
        # ("%5F00%6E90", never the "_00n90" a URL parser makes of it).
        self.click(790 + 50, PAGE_TOP + TAB_HEIGHT + 7 + 14)
        record = self.browser_record

        def recorded():
            if not os.path.exists(record):
                return None
            with open(record) as f:
                text = f.read()
            return text if text.endswith("\n") else None
        address = wait_for(recorded, 15, "the browser to be started").rstrip("\n")
        self.assertEqual(address, f"http://127.0.0.1:{port}/home.html?playurl={client_url_encode(link)}")
        self.assertIn("%5F00%6E90", address)

        # The service's page at that address shows the link's file.
        with urllib.request.urlopen(address, timeout=10) as page:
            self.assertEqual(page.status, 200)
            html = page.read().decode("utf-8")
        name = link.split("|")[2]
        self.assertIn(f"<h1>{html_escape(name)}</h1>", html)
        self.assertIn(f'href="{html_escape(link)}"', html)


class FeaturesTest(E2E):
    def test_settings_file_search_filter_and_close_by_keyboard(self):
        port = self.start_service()
        # The service is named in the settings file only; one value in it cannot be used.
        config = os.path.join(self.home, ".config", "Qarn")
        os.makedirs(config, exist_ok=True)
        settings = os.path.join(config, "qarn.conf")
        with open(settings, "w", encoding="utf-8") as f:
            f.write(f"; written by the end-to-end test\nQARN_SERVICE_HOST=127.0.0.1:{port}\n"
                    "QARN_REPLY_TIMEOUT_MS=soon\n")
        self.start_client(None, extra_env={"QARN_AD1_URL": f"http://127.0.0.1:{port}"}, wait_window=False)
        wait_for(lambda: self.boxes("Qarn"), 20, "the box about the settings")
        box, text = self.box_text("Qarn")
        self.assertIn(f"QARN_REPLY_TIMEOUT_MS in {settings}: \"soon\" is not a whole number", text)
        self.close_one_box("Qarn")
        self.wid = wait_for(lambda: self.find_window(WINDOW_TITLE), 20, "the main window")
        with open(self.client_log, encoding="utf-8", errors="replace") as f:
            self.assertIn(f"qarn: QARN_REPLY_TIMEOUT_MS in {settings}:", f.read())
        self.wait_ready()  # the hot words came from the service the file names

        keyword, words = "Sintel", "720p -mp4"
        hits = [line.split("\t") for line in self.cli(port, "search", keyword).splitlines()]
        include, exclude = "720p", "mp4"

        def title(link):
            return urllib.parse.unquote(link.split("|")[2])

        expected = [h for h in hits if include in (h[0] + "\n" + title(h[2])).lower()
                    and exclude not in (h[0] + "\n" + title(h[2])).lower()]
        self.assertTrue(0 < len(expected) < 10 < len(hits), f"{len(expected)} of {len(hits)} hits")

        self.click(*KEYWORD_EDIT)
        self.type_text(keyword)
        self.keys("Return")
        wait_for(lambda: self.shown_rows() >= 10, 15, "the result tab")
        all_rows = self.shown_rows()

        self.keys("ctrl+f")
        self.type_text(words)
        wait_for(lambda: self.shown_rows() == len(expected), 5, f"{len(expected)} rows after the filter")
        self.save_shot("filter")
        self.keys("Escape")
        wait_for(lambda: self.shown_rows() == all_rows, 5, "every row again after Esc")

        # Ctrl+W closes the result tab (the shopping tab, now last, comes forward); Ctrl+Tab goes round to
        # the home tab.
        self.keys("ctrl+w")
        wait_for(lambda: self.shown_rows() == 0, 10, "no result rows after Ctrl+W")
        self.keys("ctrl+Tab")
        wait_for(lambda: self.screen().count((19, PAGE_TOP + TAB_HEIGHT + 72, 976, 33), is_fuchsia) > 30, 10,
                 "the home tab after Ctrl+Tab")

    def save_shot(self, name):
        """Keeps a picture of the window when QARN_E2E_SHOTS names a folder (for a person to look at)."""
        folder = os.environ.get("QARN_E2E_SHOTS")
        if folder:
            os.makedirs(folder, exist_ok=True)
            subprocess.run(["import", "-silent", "-window", str(self.wid), os.path.join(folder, name + ".png")],
                           check=False)


class UpdateTest(E2E):
    def test_update_demand_hands_the_address_to_the_browser_and_ends(self):
        record = self.browser_record
        port = self.start_service(latest_version="2.0",
                                  download_url="http://127.0.0.1:9/qarn-2.0.zip")
        # The notice may come up before the main window is mapped: it is looked for on its own.
        client = self.start_client(port, wait_window=False)
        wait_for(lambda: self.find_box(NOTICE_TITLE), 20, "the update notice")
        notice, text = self.box_text(NOTICE_TITLE)
        self.assertIn("\n程序需要升级才能使用，点击确定开始下载新版本！\n", text)
        self.keys("Return", wid=notice)
        client.wait(timeout=15)
        wait_for(lambda: os.path.exists(record), 10, "the browser to be started")
        with open(record) as f:
            self.assertEqual(f.read().strip(), "http://127.0.0.1:9/qarn-2.0.zip")


class ServiceDownTest(E2E):
    def test_refused_connection_is_reported_and_the_window_stays_busy(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()  # nothing listens there now: connections are refused
        # A refused connection fails at once: the first box may come up before the main window is mapped
        # (the window shows once the boxes are closed), so the boxes are not looked for through it.
        self.start_client(port, wait_window=False)
        # Both start-up exchanges (start-up data and update check) fail: one box each, the second opened
        # inside the first one's loop. Each says the connection was refused.
        for _ in range(2):
            wait_for(lambda: self.boxes("Qarn"), 20, "a network-error box")
            box, text = self.box_text("Qarn")
            self.assertIn("\n网络通讯失败！错误为：Socket Error # 10061\r\nConnection refused.\n", text)
            self.close_one_box("Qarn")
        time.sleep(1)
        self.assertIsNone(self.boxes("Qarn"), "no further box")
        self.wid = wait_for(lambda: self.find_window(WINDOW_TITLE), 20, "the main window")
        shot = self.screen()
        self.assertGreater(shot.count(LOADING_LABEL, is_light), 20, "still busy: the loading text stays")
        self.assertEqual(shot.count(HOTWORDS_ROW, is_red), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
