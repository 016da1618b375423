#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the host simulator
# (libx264), the phone client (libavcodec, libswscale) and the gateway need; does nothing
# when they are all there. Run as root.
set -euo pipefail

packages=(cmake make g++ clang pkg-config libgtest-dev googletest libbenchmark-dev
          libx264-dev libavcodec-dev libavutil-dev libswscale-dev
          g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine32 wine)
# The gateway (libavformat's muxers, Boost.Beast, OpenSSL for its TLS) and its test: headless
# Chromium with its WebDriver, nginx with the RTMP module, Python for the
# script that drives them.
packages+=(libavformat-dev libboost-dev libssl-dev openssl chromium chromium-driver nginx libnginx-mod-rtmp python3)
# The gateway's RTSP outlet (gst-rtsp-server with an appsrc, h264parse from
# plugins-bad, rtph264pay from plugins-good) and the players its test and
# benchmark point at it: ffprobe, and GStreamer's rtspsrc with avdec_h264.
packages+=(libgstrtspserver-1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base
           gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav gstreamer1.0-tools
           ffmpeg)
# The network lab (tests/netlab/): namespaces, rate limits and pings,
# nftables for loss, cuts and NAT, vde_switch and wirefilter for delay and
# jitter (the kernel has no netem), matplotlib for its plots.
packages+=(iproute2 iputils-ping nftables vde2 python3-matplotlib)
# The fuzz targets: Clang's libFuzzer and sanitizer runtimes.
packages+=(libclang-rt-14-dev)
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    need_update=1
fi
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ] || [ -n "${need_update:-}" ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    if [ "${#missing[@]}" -gt 0 ]; then
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
fi
