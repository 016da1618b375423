// The gateway's one page.
#include "gateway/http_server.h"

// Shows each listed channel as a live video tile. refresh polls /channels.json, adds and removes
// tiles, and runs again 500 ms after each pass. Each tile's WebSocket names the codec in a text
// message, which opens a MediaSource; binary messages carry a 10-byte header and a payload. pump
// appends one payload at a time, since a SourceBuffer refuses more while updating, and its
// updateend event runs appended, which steers playback and pumps on. tile.spans links appended
// frames to watchFrames for measuring latency. A closed socket reconnects after a second. The raw
// string ends at its PAGE delimiter, which the text must not contain.
const char kGatewayPage[] = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>mobilestream gateway</title>
<style>
  body { font-family: sans-serif; background: #1b1d21; color: #e8e8e8; margin: 12px; }
  h1 { font-size: 18px; font-weight: normal; margin: 0 0 12px; }
  #tiles { display: flex; flex-wrap: wrap; gap: 12px; }
  .tile { background: #2a2d33; padding: 8px; border-radius: 6px; }
  .tile h2 { font-size: 15px; margin: 0 0 6px; }
  .tile video { display: block; width: 352px; height: 288px; background: #000; }
  .tile .info { font-size: 13px; margin: 6px 0 0; font-variant-numeric: tabular-nums; }
  .tile.lost .info { color: #ff8a80; }
  .tile.waiting .info { color: #ffd180; }
  .tile.idle .info { color: #b0b0b0; }
</style>
</head>
<body>
<h1>mobilestream gateway</h1>
<div id="tiles"></div>
<script>
"use strict";
// Everything the page knows, for a look from the console or a test.
window.gateway = { tiles: {} };
const kHeader = 10;        // kind, flags, time received (f64, ms)
const kFlagKey = 1;
const kFlagHeld = 2;       // held since the key frame, sent on joining
// Each frame lasts until the next one came, so the video plays at the
// pace of the camera at normal speed. It plays a cushion of two frame gaps
// behind the newest frame, so that an arrival a little late does not stall
// it; after a stall at the newest frame it holds still for a cushion to build
// one again. Once it is more than kBehind behind, it skips to the next key
// frame, where the decoder needs nothing before it.
const kCushionLeast = 0.1;
const kBehind = 0.6;
const kKeepBuffered = 10;  // seconds of played video kept in the buffer

function makeTile(status) {
  const el = document.createElement("div");
  el.className = "tile waiting";
  el.id = "tile-" + status.id;
  const title = document.createElement("h2");
  title.textContent = status.label;
  const video = document.createElement("video");
  video.muted = true;
  video.autoplay = true;
  video.playsInline = true;
  const info = document.createElement("p");
  info.className = "info";
  el.append(title, video, info);
  document.getElementById("tiles").append(el);
  const tile = { id: status.id, el, video, info, status,
                 appended: 0, skipsToLive: 0, waits: 0, gap: 0, holdUntil: 0, appendLatency: [], displayLatency: [],
                 spans: [] };
  window.gateway.tiles[status.id] = tile;
  video.addEventListener("waiting", () => {
    tile.waits++;
    const ranges = video.buffered;
    if (video.seeking || !ranges.length || ranges.end(ranges.length - 1) - video.currentTime > 0.05) return;
    const hold = cushion(tile);
    tile.holdUntil = performance.now() + 1000 * hold;
    video.pause();
    setTimeout(() => video.play().catch(() => {}), 1000 * hold);
  });
  watchFrames(tile);
  connect(tile);
  return tile;
}

// Seconds behind the newest frame the video plays: two of its gaps.
function cushion(tile) {
  return Math.max(kCushionLeast, 2 * tile.gap);
}

function describe(tile) {
  const s = tile.status;
  const size = s.width ? s.width + "\u00d7" + s.height : "size unknown";
  const since = s.sinceLastFrameMs < 0 ? "no frame yet"
      : s.sinceLastFrameMs < 1000 ? Math.round(s.sinceLastFrameMs) + " ms since last frame"
      : (s.sinceLastFrameMs / 1000).toFixed(1) + " s since last frame";
  const state = s.state === "live" ? "" : s.state + (s.reason ? " (" + s.reason + ")" : "") + " \u00b7 ";
  tile.info.textContent = state + size + " \u00b7 " + s.fps.toFixed(1) + " fps \u00b7 " + since;
  tile.el.className = "tile " + s.state;
}

// A tile the gateway no longer lists (a relay gone for a while) leaves the page.
function removeTile(tile) {
  tile.removed = true;
  if (tile.ws) tile.ws.close();
  tile.el.remove();
  delete window.gateway.tiles[tile.id];
}

function connect(tile) {
  if (tile.removed) return;
  const scheme = location.protocol === "https:" ? "wss://" : "ws://";
  const ws = new WebSocket(scheme + location.host + "/stream/" + encodeURIComponent(tile.id));
  tile.ws = ws;
  ws.binaryType = "arraybuffer";
  let source = null, buffer = null, codec = null, queue = [], current = null, lastHeld = false;

  function pump() {
    if (!buffer || buffer.updating || queue.length === 0) return;
    current = queue.shift();
    // Where the frame lands: the frames follow one another in the buffer.
    const ranges = buffer.buffered;
    current.before = ranges.length ? ranges.end(ranges.length - 1) : 0;
    try {
      buffer.appendBuffer(current.payload);
    } catch (e) {
      ws.close();  // a full or broken buffer: start afresh
    }
  }

  function appended() {
    const item = current;
    current = null;
    const v = tile.video, ranges = buffer.buffered;
    if (item && !item.init && ranges.length) {
      const end = ranges.end(ranges.length - 1);
      if (!item.held) tile.spans.push({ start: item.before, end, wall: item.wall });
      if (tile.spans.length > 300) tile.spans.shift();
      if (!item.held) {
        tile.appendLatency.push(Date.now() - item.wall);
        if (tile.appendLatency.length > 2000) tile.appendLatency.shift();
      }
      tile.appended++;
      const lasts = end - item.before;
      if (lasts > 0 && lasts < 2) tile.gap = tile.gap ? 0.8 * tile.gap + 0.2 * lasts : lasts;
      const start = ranges.start(ranges.length - 1);
      if (v.currentTime < start || (!item.held && item.afterHeld)) {
        v.currentTime = Math.max(start, end - cushion(tile));  // joining, or past a hole
        tile.skipsToLive++;
      } else if (item.key && !item.held && item.before - v.currentTime > kBehind) {
        v.currentTime = item.before;
        tile.skipsToLive++;
      }
      if (v.currentTime - ranges.start(0) > 2 * kKeepBuffered && !buffer.updating) {
        buffer.remove(0, v.currentTime - kKeepBuffered);
        return;  // the removal's own end pumps on
      }
      if (v.paused && performance.now() >= tile.holdUntil) v.play().catch(() => {});
    }
    pump();
  }

  function open(newCodec) {
    codec = newCodec;
    source = new MediaSource();
    tile.video.src = URL.createObjectURL(source);
    source.addEventListener("sourceopen", () => {
      buffer = source.addSourceBuffer('video/mp4; codecs="' + codec + '"');
      // Frames follow one another whatever their times, so a jump to the
      // next key frame or a new track leaves no hole to stall on.
      buffer.mode = "sequence";
      buffer.addEventListener("updateend", appended);
      pump();
    }, { once: true });
  }

  ws.onmessage = (event) => {
    if (typeof event.data === "string") {
      const message = JSON.parse(event.data);
      if (!source) open(message.codec);
      else if (message.codec !== codec && buffer && buffer.changeType) {
        buffer.changeType('video/mp4; codecs="' + message.codec + '"');
        codec = message.codec;
      }
      return;
    }
    const view = new DataView(event.data);
    const kind = view.getUint8(0);
    const held = (view.getUint8(1) & kFlagHeld) !== 0;
    const key = (view.getUint8(1) & kFlagKey) !== 0;
    const wall = view.getFloat64(2, true);
    const payload = new Uint8Array(event.data, kHeader);
    // The first live frame after the held ones: time to join the live edge.
    const afterHeld = !held && lastHeld;
    lastHeld = held;
    queue.push({ init: kind === 1, held, key, afterHeld, wall, payload, before: 0 });
    pump();
  };
  ws.onclose = () => {
    if (source && source.readyState === "open") {
      try { source.endOfStream(); } catch (e) {}
    }
    setTimeout(() => connect(tile), 1000);
  };
}

// What the screen shows, and how long after the gateway had each frame.
function watchFrames(tile) {
  const v = tile.video;
  if (!v.requestVideoFrameCallback) return;
  const onFrame = (now, meta) => {
    for (let i = tile.spans.length - 1; i >= 0; i--) {
      const span = tile.spans[i];
      if (meta.mediaTime >= span.start - 0.001 && meta.mediaTime < span.end) {
        tile.displayLatency.push(performance.timeOrigin + meta.presentationTime - span.wall);
        if (tile.displayLatency.length > 2000) tile.displayLatency.shift();
        break;
      }
    }
    v.requestVideoFrameCallback(onFrame);
  };
  v.requestVideoFrameCallback(onFrame);
}

async function refresh() {
  try {
    // From the origin, not the page's address, which may hold a password
    // that fetch refuses to see in a URL.
    const response = await fetch(location.origin + "/channels.json", { cache: "no-store" });
    const list = await response.json();
    for (const status of list) {
      const tile = window.gateway.tiles[status.id] || makeTile(status);
      tile.status = status;
      describe(tile);
    }
    const listed = new Set(list.map((status) => status.id));
    for (const tile of Object.values(window.gateway.tiles)) {
      if (!listed.has(tile.id)) removeTile(tile);
    }
  } catch (e) {}
  setTimeout(refresh, 500);
}
refresh();
</script>
</body>
</html>
)PAGE";
