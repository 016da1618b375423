#!/usr/bin/env python3
"""What the gateway's viewers cost it: the gateway's CPU and memory with its
cameras open and nobody watching, then with N WebSocket viewers (the page's
streams), then with N RTSP clients (GStreamer's rtspsrc, half over TCP, half
over UDP), spread over the cameras. All on loopback; every phase ends by
itself.

usage: gateway_clients.py [BUILD_DIR] [--clients N] [--cameras C] [--seconds S]
BUILD_DIR defaults to build/release (tools/host_sim and tools/gateway in it).
"""
import argparse
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

WAIT = 60  # seconds any one start may take


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def memory_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def await_line(path, pattern, proc):
    end = time.monotonic() + WAIT
    while time.monotonic() < end:
        with open(path, errors="replace") as f:
            match = re.search(pattern, f.read())
        if match:
            return match
        if proc.poll() is not None:
            sys.exit("%s ended before '%s'" % (path, pattern))
        time.sleep(0.1)
    sys.exit("no '%s' in %s" % (pattern, path))


def tcp_bytes_sent(port):
    """What the gateway's TCP connections on the port have had acknowledged."""
    out = subprocess.run(["ss", "-tinH", "state", "established", "( sport = :%d )" % port],
                         capture_output=True, text=True).stdout
    return sum(int(n) for n in re.findall(r"bytes_acked:(\d+)", out))


def measure(gateway, seconds, drain=None):
    """The gateway's CPU (share of a core) and resident memory over the
    window; drain reads what the load clients are sent meanwhile."""
    start_cpu, start = cpu_seconds(gateway.pid), time.monotonic()
    received = 0
    while time.monotonic() - start < seconds:
        if drain:
            received += drain(0.2)
        else:
            time.sleep(0.2)
    wall = time.monotonic() - start
    return {"cpu": (cpu_seconds(gateway.pid) - start_cpu) / wall,
            "rss": memory_kb(gateway.pid, "VmRSS") / 1024.0,
            "rate": received / wall}


def websocket_viewers(http_port, cameras, count):
    sockets = []
    for i in range(count):
        # 40 from each address: one client's share of the server is 64.
        s = socket.create_connection(("127.0.0.1", http_port), timeout=WAIT,
                                     source_address=("127.0.2.%d" % (1 + i // 40), 0))
        s.sendall(("GET /stream/%d HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" % (i % cameras)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(1)
        if not head.startswith(b"HTTP/1.1 101"):
            sys.exit("viewer %d: %r" % (i, head[:60]))
        s.setblocking(False)
        sockets.append(s)

    def drain(timeout):
        got = 0
        ready, _, _ = select.select(sockets, [], [], timeout)
        for s in ready:
            try:
                while True:
                    chunk = s.recv(262144)
                    if not chunk:
                        break
                    got += len(chunk)
            except BlockingIOError:
                pass
        return got
    return sockets, drain


def rtsp_clients(rtsp_port, cameras, count, work):
    """One gst-launch per camera, its share of rtspsrc elements in it."""
    processes = []
    for camera in range(cameras):
        branches = []
        for i in range(camera, count, cameras):
            protocol = "tcp" if (i // cameras) % 2 == 0 else "udp"
            branches += ["rtspsrc", "location=rtsp://127.0.0.1:%d/%d" % (rtsp_port, camera),
                         "protocols=" + protocol, "latency=0", "!", "fakesink", "sync=false"]
        out = open(os.path.join(work, "rtspsrc-%d.out" % camera), "w")
        processes.append(subprocess.Popen(["gst-launch-1.0", "-q"] + branches, stdout=out,
                                          stderr=subprocess.STDOUT, start_new_session=True))
    return processes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--clients", type=int, default=200)
    parser.add_argument("--cameras", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=20)
    args = parser.parse_args()
    host_sim = os.path.abspath(os.path.join(args.build, "tools/host_sim"))
    gateway_bin = os.path.abspath(os.path.join(args.build, "tools/gateway"))
    if not shutil.which("gst-launch-1.0"):
        sys.exit("no gst-launch-1.0 (gstreamer1.0-tools)")

    work = tempfile.mkdtemp(prefix="gateway-clients.")
    children = []
    try:
        env = dict(os.environ)
        env["MOBILESTREAM_REGISTRY"] = os.path.join(work, "registry.ini")
        env["MOBILESTREAM_SHARED_BLOCK"] = "/gw-bench-%d" % os.getpid()
        run_for = str(int(4 * args.seconds + 120))
        host_out = os.path.join(work, "host.out")
        host = subprocess.Popen([host_sim, "--channels", str(args.cameras), "--dir", "host",
                                 "--port", "0", "--seconds", run_for], cwd=work, env=env,
                                stdout=open(host_out, "w"), stderr=subprocess.STDOUT)
        children.append(host)
        port = int(await_line(host_out, r"serving phones on port (\d+)", host).group(1))
        gw_out = os.path.join(work, "gateway.out")
        every = ",".join(str(c) for c in range(args.cameras))
        gateway = subprocess.Popen([gateway_bin, "--connect", "127.0.0.1:%d" % port,
                                    "--channels", every, "--always", every,
                                    "--http", "127.0.0.1:0", "--rtsp", "127.0.0.1:0",
                                    "--seconds", run_for], cwd=work,
                                   stdout=open(gw_out, "w"), stderr=subprocess.STDOUT)
        children.append(gateway)
        http_port = int(await_line(gw_out, r"http listening on 127\.0\.0\.1:(\d+)", gateway).group(1))
        rtsp_port = int(await_line(gw_out, r"rtsp listening on 127\.0\.0\.1:(\d+)", gateway).group(1))
        for camera in range(args.cameras):
            await_line(gw_out, r"source: channel %d: streaming" % camera, gateway)
        time.sleep(2)  # the sources' first second

        rows = [("cameras open, no viewer", 0, measure(gateway, args.seconds))]

        sockets, drain = websocket_viewers(http_port, args.cameras, args.clients)
        drain(2)
        rows.append(("WebSocket viewers", args.clients, measure(gateway, args.seconds, drain)))
        for s in sockets:
            s.close()
        time.sleep(2)

        players = rtsp_clients(rtsp_port, args.cameras, args.clients, work)
        children += players
        end = time.monotonic() + WAIT
        while time.monotonic() < end:
            with open(gw_out, errors="replace") as f:
                log = f.read()
            # The log writes the first few and counts the rest.
            playing = len(re.findall(r"rtsp: \S+ plays /", log)) + sum(
                int(n) for n in re.findall(r"rtsp: (\d+) clients that play left out", log))
            if playing >= args.clients:
                break
            time.sleep(0.2)
        if playing < args.clients:
            sys.exit("only %d of %d RTSP clients play" % (playing, args.clients))
        time.sleep(2)
        sent = tcp_bytes_sent(rtsp_port)
        rtsp = measure(gateway, args.seconds)
        rtsp["rate"] = (tcp_bytes_sent(rtsp_port) - sent) / args.seconds
        rows.append(("RTSP clients (half TCP, half UDP)", args.clients, rtsp))
        peak = memory_kb(gateway.pid, "VmHWM") / 1024.0

        base = rows[0][2]
        print("gateway with %d cameras of 352x288 from host_sim, %.0f s windows:" % (
            args.cameras, args.seconds))
        print("| | clients | CPU (of a core) | resident memory | per client over no viewer |")
        print("|---|---|---|---|---|")
        for name, count, m in rows:
            extra = ""
            if count:
                extra = "%.2f %% CPU, %.0f KB" % (100 * (m["cpu"] - base["cpu"]) / count,
                                                   1024 * (m["rss"] - base["rss"]) / count)
            rate = " (%.1f MB/s to %s)" % (m["rate"] / 1e6, "the TCP ones" if "RTSP" in name else
                                            "them") if m["rate"] else ""
            print("| %s%s | %d | %.1f %% | %.1f MB | %s |" % (name, rate, count, 100 * m["cpu"],
                                                             m["rss"], extra))
        print("peak resident memory: %.1f MB" % peak)
        return 0
    finally:
        for child in reversed(children):
            if child.poll() is None:
                try:
                    os.killpg(child.pid, signal.SIGTERM) if child in children[2:] else child.terminate()
                    child.wait(10)
                except (subprocess.TimeoutExpired, ProcessLookupError):
                    child.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
