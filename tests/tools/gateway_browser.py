#!/usr/bin/env python3
"""The gateway end to end, in a real browser and against a real media server.

Two host simulators on loopback: host A serves channels 0 to 2 to the
gateway's phone source; host B pushes its channel 0 to the gateway's relay
endpoint. The gateway publishes every tile to nginx's RTMP module. Headless
Chromium, driven through chromium-driver, opens the page; for each of the
four tiles the video must decode at least 25 frames, its currentTime must
advance, and its picture must show the simulator's channel label; in 30 s
of steady play each may drop at most 5 % of its frames. So must every tile
of a page of 16, from a third host and gateway, whose page takes one
WebSocket for them all.
nginx's RTMP stream of channel 0, and its HLS output, are played back with
libavformat and decoded frame for frame, again after nginx is reloaded
(the gateway must push again to the new worker), and so is a second
gateway's RTSP push of it, taken by libavformat's RTSP listener; a third
gateway serves the page over HTTPS, whose tile must decode over WSS. The time from the gateway's receipt
of a frame to the page's SourceBuffer holding it is printed, not asserted.

usage: gateway_browser.py HOST_SIM GATEWAY STREAM_CHECK [--screenshot FILE.png]
Exit 0 passed, 1 failed, 77 skipped (a dependency that cannot run here).
"""
import base64
import json
import os
import pwd
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib

SKIP = 77
WAIT = 60  # seconds: the longest any one step may take on a loaded machine
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"  # the W3C element reference key

# The host simulator's 5x7 glyphs (one byte per row, the high five bits),
# drawn at 2 px per dot from (2, height - 16) on a 352x288 picture.
GLYPHS = {
    "C": [0x70, 0x88, 0x80, 0x80, 0x80, 0x88, 0x70],
    "H": [0x88, 0x88, 0x88, 0xF8, 0x88, 0x88, 0x88],
    "0": [0x70, 0x88, 0x98, 0xA8, 0xC8, 0x88, 0x70],
    "1": [0x20, 0x60, 0x20, 0x20, 0x20, 0x20, 0x70],
    "2": [0x70, 0x88, 0x08, 0x10, 0x20, 0x40, 0xF8],
}


class Failed(Exception):
    pass


class Skipped(Exception):
    pass


def free_port():
    """A free port below the system's range for outgoing connections."""
    for _ in range(200):
        port = random.randint(20000, 31999)
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise Failed("no free port")


class Process:
    def __init__(self, name, args, work, env=None):
        self.name = name
        self.out_path = os.path.join(work, name + ".out")
        self.out = open(self.out_path, "w")
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT, cwd=work,
                                     env=env, start_new_session=True)
        self.started = time.monotonic()

    def text(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def await_line(self, pattern, timeout=WAIT):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            match = re.search(pattern, self.text())
            if match:
                return match
            if self.proc.poll() is not None:
                raise Failed("%s ended (%s) before '%s':\n%s" % (self.name, self.proc.returncode,
                                                                  pattern, self.text()))
            time.sleep(0.1)
        raise Failed("no '%s' from %s in %d s:\n%s" % (pattern, self.name, timeout, self.text()))

    def stop(self, timeout=10):
        """SIGTERM, then SIGKILL after timeout; returns the exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.out.close()
        return self.proc.returncode


class WebDriver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def call(self, method, path, body=None, timeout=WAIT):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"null").get("value")
        except urllib.error.HTTPError as e:
            raise Failed("webdriver %s %s: %s" % (method, path, e.read()[:500]))

    def start(self, chromium, profile, window="1180,600"):
        args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, "--window-size=" + window,
                "--force-device-scale-factor=1", "--autoplay-policy=no-user-gesture-required",
                "--hide-scrollbars",
                # The HTTPS page's certificate is the test's own, trusted by nobody.
                "--ignore-certificate-errors"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # root cannot use the sandbox; users are not root
        value = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "browserName": "chrome", "goog:chromeOptions": {"binary": chromium, "args": args}}}})
        self.session = value["sessionId"]

    def s(self, path):
        return "/session/%s%s" % (self.session, path)

    def run(self, script, *args):
        return self.call("POST", self.s("/execute/sync"), {"script": script, "args": list(args)})

    def element_png(self, css):
        found = self.call("POST", self.s("/element"), {"using": "css selector", "value": css})
        if not isinstance(found, dict) or ELEMENT not in found:
            raise Failed("no element %s: %s" % (css, found))
        return base64.b64decode(self.call("GET", self.s("/element/%s/screenshot" % found[ELEMENT])))

    def quit(self):
        if self.session:
            try:
                self.call("DELETE", self.s(""), timeout=10)
            except Exception:
                pass


def decode_png(data):
    """(width, height, rows of RGB(A) bytes) of an 8-bit truecolour PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise Failed("not a PNG")
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    if depth != 8 or colour not in (2, 6):
        raise Failed("PNG of depth %d colour %d" % (depth, colour))
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prior = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prior[i]
            c = prior[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prior = line
    return width, height, rows, bpp


def label_mismatches(png, text):
    """Dots of the label text that the picture gets wrong (of 35 per glyph)."""
    width, height, rows, bpp = decode_png(png)
    sx, sy = width / 352.0, height / 288.0
    wrong = 0
    for index, char in enumerate(text):
        for row in range(7):
            for col in range(5):
                x = int((2 + index * 12 + col * 2 + 1) * sx)
                y = int((288 - 16 + row * 2 + 1) * sy)
                r, g, b = rows[y][x * bpp:x * bpp + 3]
                bright = (299 * r + 587 * g + 114 * b) // 1000 > 128
                if bright != bool(GLYPHS[char][row] & (0x80 >> col)):
                    wrong += 1
    return wrong


def peak_rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return " ".join(line.split()[1:])
    return "unknown"


def figures(values):
    if not values:
        return "none"
    values = sorted(values)
    pick = lambda q: values[min(len(values) - 1, int(q * len(values)))]
    return "p50 %.0f ms, p95 %.0f ms, max %.0f ms over %d frames" % (
        pick(0.5), pick(0.95), values[-1], len(values))


def read_ws_messages(sock, seconds):
    """The server's WebSocket messages (opcode, payload) for a while."""
    sock.settimeout(0.5)
    data, messages, end = b"", [], time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        data += chunk
        while len(data) >= 2:
            opcode, length, at = data[0] & 15, data[1] & 127, 2
            if length == 126:
                if len(data) < 4:
                    break
                length, at = struct.unpack(">H", data[2:4])[0], 4
            elif length == 127:
                if len(data) < 10:
                    break
                length, at = struct.unpack(">Q", data[2:10])[0], 10
            if len(data) < at + length:
                break
            messages.append((opcode, data[at:at + length]))
            data = data[at + length:]
    return messages


def check_slow_viewer(http_port, tile, stall):
    """A viewer that stops reading skips to a key frame when it reads again."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(WAIT)
    sock.connect(("127.0.0.1", http_port))
    sock.sendall(("GET /stream/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" % tile).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(1)
    if not head.startswith(b"HTTP/1.1 101"):
        raise Failed("no WebSocket for tile %s: %r" % (tile, head))
    first = read_ws_messages(sock, 1.0)
    time.sleep(stall)
    later = read_ws_messages(sock, 3.0)
    sock.close()
    # Fragments carry their moof's sequence number (mfhd) behind the header.
    fragments = [(m[1] & 1, struct.unpack(">I", m[10 + 20:10 + 24])[0])
                 for op, m in first + later if op == 2 and m[0] == 2 and m[14:18] == b"moof"]
    if not first or first[0][0] != 1 or b'"codec":"avc1.' not in first[0][1]:
        raise Failed("tile %s: the stream does not open with its codec" % tile)
    if not fragments or not fragments[0][0]:
        raise Failed("tile %s: a joiner does not start at a key frame" % tile)
    jumps = [(a, b) for a, b in zip(fragments, fragments[1:]) if b[1] != a[1] + 1]
    if not jumps:
        raise Failed("tile %s: a reader stalled for %d s skipped nothing" % (tile, stall))
    for _, after in jumps:
        if not after[0]:
            raise Failed("tile %s: after a skip, fragment %d is no key frame" % (tile, after[1]))
    print("slow viewer of tile %s: %d fragments, %d skips, each to a key frame" % (
        tile, len(fragments), len(jumps)))


def nginx_config(work, port):
    module = "/usr/lib/nginx/modules/ngx_rtmp_module.so"
    if not os.path.exists(module):
        raise Skipped("no %s (libnginx-mod-rtmp)" % module)
    os.makedirs(os.path.join(work, "hls"))
    path = os.path.join(work, "nginx.conf")
    with open(path, "w") as f:
        f.write("""load_module %(module)s;
daemon off;
master_process on;
user %(user)s;
worker_processes 1;
pid %(work)s/nginx.pid;
error_log %(work)s/nginx-error.log info;
events { worker_connections 64; }
rtmp {
    server {
        listen 127.0.0.1:%(port)d;
        application live {
            live on;
            record off;
            wait_key on;
            hls on;
            hls_path %(work)s/hls;
            hls_fragment 1s;
            hls_playlist_length 6s;
        }
    }
}
""" % {"module": module, "work": work, "port": port, "user": pwd.getpwuid(os.getuid()).pw_name})
    return path


def play_back(stream_check, url, frames, what, gw):
    """Decodes the stream's first frames with libavformat (stream_check)."""
    check = subprocess.run([stream_check, url, "--frames", str(frames), "--seconds", str(WAIT)],
                           capture_output=True, text=True, timeout=WAIT + 10)
    print("%s: %s" % (what, check.stdout.strip() or check.stderr.strip()))
    if check.returncode != 0:
        raise Failed("%s failed: %s %s\n%s" % (what, check.stdout, check.stderr, gw.text()))


STEADY = 30  # seconds of steady play watched for dropped frames


def check_steady_play(webdriver, tiles, gw):
    """Over STEADY seconds of play every tile of the page decodes at least
    8 frames a second and drops at most 5 % of them."""
    probe = """
        const out = {};
        for (const [id, t] of Object.entries(window.gateway.tiles)) {
          const q = t.video.getVideoPlaybackQuality();
          out[id] = {total: q.totalVideoFrames, dropped: q.droppedVideoFrames, waits: t.waits,
                     stalls: t.stalls, skips: t.skipsToLive, cushion: cushion(t)};
        }
        return out;"""
    before = webdriver.run(probe)
    time.sleep(STEADY)
    after = webdriver.run(probe)
    rough = []
    for id in tiles:
        total = after[id]["total"] - before[id]["total"]
        dropped = after[id]["dropped"] - before[id]["dropped"]
        print("tile %-18s steady %d s: %d frames, %d dropped (%.1f %%), %d waits, %d stalls, "
              "%d skips, cushion %.0f ms" % (
                  id, STEADY, total, dropped, 100.0 * dropped / max(total, 1),
                  after[id]["waits"] - before[id]["waits"],
                  after[id]["stalls"] - before[id]["stalls"],
                  after[id]["skips"] - before[id]["skips"], 1000 * after[id]["cushion"]))
        if total < 8 * STEADY or dropped > 0.05 * total:
            rough.append(id)
    if rough:
        raise Failed("%d of %d tiles do not play smoothly (%s): %s then %s\n%s" % (
            len(rough), len(tiles), ", ".join(rough), before[rough[0]], after[rough[0]],
            gw.text()[-4000:]))


def await_decoding(webdriver, tiles, gw, frames=25):
    """Waits for every tile to decode the frames; their state then."""
    end = time.monotonic() + WAIT
    state = {}
    while time.monotonic() < end:
        state = webdriver.run("""
            const out = {};
            for (const [id, t] of Object.entries(window.gateway.tiles)) {
              const q = t.video.getVideoPlaybackQuality();
              out[id] = {decoded: q.totalVideoFrames - q.droppedVideoFrames,
                         total: q.totalVideoFrames, time: t.video.currentTime,
                         appended: t.appended, info: t.info.textContent};
            }
            return out;""")
        if all(id in state and state[id]["decoded"] >= frames for id in tiles):
            return state
        time.sleep(0.5)
    for id in tiles:
        if id not in state or state[id]["decoded"] < frames:
            raise Failed("tile %s decoded too little: %s\n%s" % (id, json.dumps(state), gw.text()))


def check_many_tiles(webdriver, gateway, host_sim, env, work, processes, count):
    """A page of count tiles from one recorder plays every one smoothly,
    over one WebSocket."""
    env = dict(env)
    env["MOBILESTREAM_SHARED_BLOCK"] = "/gw-many-%d" % os.getpid()
    host = Process("host_many", [host_sim, "--channels", str(count), "--dir", "host_many",
                                 "--port", "0", "--seconds", "150"], work, env)
    processes.append(host)
    port = int(host.await_line(r"serving phones on port (\d+)").group(1))
    gw = Process("gateway_many", [gateway, "--connect", "127.0.0.1:%d" % port,
                                  "--http", "127.0.0.1:0", "--seconds", "150"], work)
    processes.append(gw)
    http_port = int(gw.await_line(r"http listening on 127\.0\.0\.1:(\d+)").group(1))
    webdriver.call("POST", webdriver.s("/url"), {"url": "http://127.0.0.1:%d/" % http_port})
    tiles = [str(channel) for channel in range(count)]
    await_decoding(webdriver, tiles, gw)
    check_steady_play(webdriver, tiles, gw)
    sockets = len(re.findall(r'"GET /streams HTTP/1\.1" 101', gw.text()))
    if sockets != 1 or "GET /stream/" in gw.text():
        raise Failed("a page of %d tiles opened %d page WebSockets:\n%s" % (count, sockets, gw.text()))
    print("a page of %d tiles: one WebSocket" % count)


def check_tls_page(webdriver, gateway, port_a, work, processes):
    """The page over HTTPS and its stream over WSS, in the browser, from a
    gateway that serves TLS with a certificate made here."""
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost"],
                   check=True, capture_output=True, timeout=WAIT)
    secure = Process("gateway_tls", [gateway, "--connect", "127.0.0.1:%d" % port_a,
                                     "--channels", "0", "--http", "127.0.0.1:0",
                                     "--tls-cert", cert, "--tls-key", key, "--seconds", "150"],
                     work)
    processes.append(secure)
    port = int(secure.await_line(r"http listening on 127\.0\.0\.1:(\d+) \(TLS\)").group(1))
    webdriver.call("POST", webdriver.s("/url"), {"url": "https://127.0.0.1:%d/" % port})
    end = time.monotonic() + WAIT
    state = None
    while time.monotonic() < end:
        state = webdriver.run("""
            const t = window.gateway && window.gateway.tiles["0"];
            if (!t) return null;
            const q = t.video.getVideoPlaybackQuality();
            return {decoded: q.totalVideoFrames - q.droppedVideoFrames,
                    protocol: location.protocol};""")
        if state and state["decoded"] >= 25:
            break
        time.sleep(0.5)
    if not state or state["decoded"] < 25 or state["protocol"] != "https:":
        raise Failed("the HTTPS page's tile decoded too little: %s\n%s" % (state, secure.text()))
    if " 101" not in secure.text():
        raise Failed("no WebSocket over TLS in the log:\n%s" % secure.text())
    print("https page, tile 0 over wss: %d frames decoded" % state["decoded"])


def main():
    args = sys.argv[1:]
    screenshot = None
    if "--screenshot" in args:
        at = args.index("--screenshot")
        screenshot = os.path.abspath(args[at + 1])
        del args[at:at + 2]
    if len(args) != 3:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    host_sim, gateway, stream_check = (os.path.abspath(a) for a in args)
    chromium = os.environ.get("GATEWAY_CHROMIUM") or shutil.which("chromium")
    driver = os.environ.get("GATEWAY_CHROMEDRIVER") or shutil.which("chromedriver")
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    for name, found in (("chromium", chromium), ("chromedriver", driver), ("nginx", nginx)):
        if not found:
            print("SKIPPED: no %s on PATH" % name)
            return SKIP

    work = tempfile.mkdtemp(prefix="gateway-browser.")
    processes, webdriver = [], None
    try:
        env = dict(os.environ)
        env["MOBILESTREAM_REGISTRY"] = os.path.join(work, "registry.ini")
        env["MOBILESTREAM_SHARED_BLOCK"] = "/gw-%d" % os.getpid()

        rtmp_port = free_port()
        conf = nginx_config(work, rtmp_port)
        server = Process("nginx", [nginx, "-p", work, "-e", os.path.join(work, "nginx-error.log"),
                                   "-c", conf], work)
        processes.append(server)
        end = time.monotonic() + WAIT
        while True:
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", rtmp_port)) == 0:
                    break
            if server.proc.poll() is not None or time.monotonic() > end:
                raise Failed("nginx does not listen: %s" % server.text())
            time.sleep(0.1)

        host_a = Process("host_a", [host_sim, "--channels", "3", "--dir", "host_a", "--port", "0",
                                    "--seconds", "150"], work, env)
        processes.append(host_a)
        port_a = int(host_a.await_line(r"serving phones on port (\d+)").group(1))

        gw = Process("gateway", [gateway, "--connect", "127.0.0.1:%d" % port_a,
                                 "--relay-port", "0", "--relay-bind", "127.0.0.1",
                                 "--http", "127.0.0.1:0",
                                 "--publish", "rtmp://127.0.0.1:%d/live/{channel}" % rtmp_port,
                                 "--seconds", "150"], work)
        processes.append(gw)
        http_port = int(gw.await_line(r"http listening on 127\.0\.0\.1:(\d+)").group(1))
        relay_port = int(gw.await_line(r"relay endpoint listening on 127\.0\.0\.1:(\d+)").group(1))

        env_b = dict(env)
        env_b["MOBILESTREAM_SHARED_BLOCK"] = "/gw-b-%d" % os.getpid()
        host_b = Process("host_b", [host_sim, "--channels", "1", "--dir", "host_b", "--port", "0",
                                    "--relay", "127.0.0.1:%d:0" % relay_port, "--seconds", "150"],
                         work, env_b)
        processes.append(host_b)
        gw.await_line(r"relay: channel 0 from 127\.0\.0\.1")

        check_slow_viewer(http_port, "1", 8)

        driver_port = free_port()
        chromedriver = Process("chromedriver", [driver, "--port=%d" % driver_port], work)
        processes.append(chromedriver)
        chromedriver.await_line(r"started successfully|ChromeDriver was started")
        webdriver = WebDriver(driver_port)
        # Room for 16 tiles of 352 x 288: Chromium paints no video off the
        # screen, and counts its frames dropped.
        webdriver.start(chromium, os.path.join(work, "profile"), "1560,1500")
        webdriver.call("POST", webdriver.s("/url"), {"url": "http://127.0.0.1:%d/" % http_port})

        tiles = {"0": "CH0", "1": "CH1", "2": "CH2", "relay-127.0.0.1-0": "CH0"}
        state = await_decoding(webdriver, tiles, gw)
        end = time.monotonic() + WAIT
        while True:
            later = webdriver.run(
                "const o = {}; for (const [id, t] of Object.entries(window.gateway.tiles))"
                " o[id] = t.video.currentTime; return o;")
            stuck = [id for id in tiles if not later[id] > state[id]["time"]]
            if not stuck:
                break
            if time.monotonic() > end:
                raise Failed("tile %s: currentTime %s then %s" % (
                    stuck[0], state[stuck[0]]["time"], later[stuck[0]]))
            time.sleep(0.2)

        check_steady_play(webdriver, tiles, gw)

        for id, label in tiles.items():
            png = webdriver.element_png('[id="tile-%s"] video' % id)
            wrong = label_mismatches(png, label)
            if wrong > 6:
                kept = os.path.join(tempfile.gettempdir(), "gateway-tile-%s-%d.png" % (id, os.getpid()))
                with open(kept, "wb") as f:
                    f.write(png)
                print("the tile's picture: " + kept)
                raise Failed("tile %s: %d of %d dots of '%s' wrong" % (id, wrong, 35 * len(label), label))
            print("tile %-8s label '%s': %d of %d dots differ" % (id, label, wrong, 35 * len(label)))
        if screenshot:
            with open(screenshot, "wb") as f:
                f.write(base64.b64decode(webdriver.call("GET", webdriver.s("/screenshot"))))

        latency = webdriver.run(
            "const o = {}; for (const [id, t] of Object.entries(window.gateway.tiles))"
            " o[id] = {append: t.appendLatency, display: t.displayLatency, skips: t.skipsToLive};"
            " return o;")
        for id in tiles:
            print("tile %-8s %s: gateway to SourceBuffer %s; to screen %s; %d jumps to live" % (
                id, state[id]["info"], figures(latency[id]["append"]),
                figures(latency[id]["display"]), latency[id]["skips"]))

        check_many_tiles(webdriver, gateway, host_sim, env, work, processes, 16)

        # nginx's RTMP and HLS outputs, decoded frame for frame.
        rtmp_url = "rtmp://127.0.0.1:%d/live/0" % rtmp_port
        play_back(stream_check, rtmp_url, 50, "nginx rtmp live/0", gw)
        playlist = os.path.join(work, "hls", "0.m3u8")
        end = time.monotonic() + WAIT
        while not os.path.exists(playlist) and time.monotonic() < end:
            time.sleep(0.2)
        play_back(stream_check, playlist, 25, "nginx hls 0.m3u8", gw)

        # nginx reloaded: its old worker keeps the push but serves no new
        # player, so the gateway must notice and connect again.
        subprocess.run([nginx, "-p", work, "-e", os.path.join(work, "nginx-error.log"), "-c", conf,
                        "-s", "reload"], check=True, capture_output=True, timeout=WAIT)
        push = r"publish: rtmp://127\.0\.0\.1:%d/live/0: " % rtmp_port
        gw.await_line(push + r"a new player gets nothing[\s\S]*" + push + "connected")
        play_back(stream_check, rtmp_url, 25, "nginx rtmp live/0 after a reload", gw)

        # RTSP push, taken by libavformat's own RTSP listener, from a second
        # gateway that watches host A's channel 0; it retries until the
        # listener is up.
        rtsp_port = free_port()
        rtsp_url = "rtsp://127.0.0.1:%d/live/0" % rtsp_port
        listener = subprocess.Popen([stream_check, rtsp_url, "--frames", "50", "--seconds",
                                     str(WAIT), "--listen"], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
        pusher = Process("gateway_rtsp", [gateway, "--connect", "127.0.0.1:%d" % port_a,
                                          "--channels", "0", "--http", "127.0.0.1:0",
                                          "--publish", "rtsp://127.0.0.1:%d/live/{channel}" % rtsp_port,
                                          "--seconds", "150"], work)
        processes.append(pusher)
        try:
            out, err = listener.communicate(timeout=WAIT + 10)
        except subprocess.TimeoutExpired:
            listener.kill()
            out, err = listener.communicate()
        print("rtsp push live/0: " + (out.strip() or err.strip()))
        if listener.returncode != 0:
            raise Failed("RTSP push failed: %s %s\n%s" % (out, err, pusher.text()))

        check_tls_page(webdriver, gateway, port_a, work, processes)

        webdriver.quit()
        webdriver = None
        with open("/proc/%d/stat" % gw.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        cpu = (int(fields[11]) + int(fields[12])) / ticks
        alive = time.monotonic() - gw.started
        print("gateway CPU: %.2f s in %.0f s (%.1f%% of a core) for 4 tiles, a browser and the"
              " RTMP pushes; peak memory %s" % (cpu, alive, 100 * cpu / alive, peak_rss(gw.proc.pid)))
        code = gw.stop()
        if code != 0 or "gateway stopped" not in gw.text():
            raise Failed("gateway ended with %s on SIGTERM:\n%s" % (code, gw.text()))
        print("ok")
        return 0
    except Skipped as e:
        print("SKIPPED: %s" % e)
        return SKIP
    except Failed as e:
        print("FAILED: %s" % e, file=sys.stderr)
        return 1
    finally:
        if webdriver:
            webdriver.quit()
        for p in reversed(processes):
            p.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
