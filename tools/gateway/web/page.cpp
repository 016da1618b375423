// The gateway's one page.
#include "gateway/web/page.h"

// Shows the tiles as live videos fed over one WebSocket. refresh polls /channels.json, half a
// second after the last poll ended, and adds, updates or removes tiles; connect keeps the socket
// and opens it again a second after a close. A text message brings a tile's codec and starts its
// MediaSource player; binary ones go through take into the player's queue, and pump and appended
// move them into the SourceBuffer one by one. connect and refresh may finish in either order:
// watch sends nothing before the socket is open, and onopen then watches every tile present.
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
window.gateway = { tiles: {}, link: null };
// One WebSocket carries every tile: the page names each tile with a slot
// ("watch SLOT ID"), and each message comes marked with it.
const kHeader = 12;        // kind, flags, time received (f64, ms), slot (u16)
const kFlagKey = 1;
const kFlagHeld = 2;       // held since the key frame, sent on joining
// Each frame lasts until the next one came, so the video plays at the
// pace of the camera at normal speed. It plays a cushion behind the newest
// frame, three frame gaps to begin with, so that neither an arrival a little
// late nor a decoder that another program slows stalls it. A stall grows the
// cushion by a gap (up to kCushionMost), and one at the newest frame holds
// the video still for a cushion to build again; after kCalmMs without a
// stall the cushion shrinks by a gap. More than a gap over its cushion, the
// video plays a little faster until it is back, and half a gap under it, a
// little slower; more than kBehind over, it skips to the next key frame,
// where the decoder needs nothing before it.
const kCushionGaps = 3;
const kCushionLeast = 0.1;
const kCushionMost = 1.0;
const kCalmMs = 20000;
const kFaster = 1.1;       // the playback rates that steer to the cushion
const kSlower = 0.9;
const kBehind = 0.6;       // seconds over the cushion
const kKeepBuffered = 10;  // seconds of played video kept in the buffer
const bySlot = new Map();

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
  // The lowest slot free: tiles come and go, the gateway takes slots below 512.
  let slot = 0;
  while (bySlot.has(slot)) slot++;
  const tile = { id: status.id, slot, el, video, info, status, player: null,
                 appended: 0, skipsToLive: 0, waits: 0, stalls: 0, gap: 0, extra: 0,
                 calmSince: performance.now(), holdUntil: 0, appendLatency: [],
                 displayLatency: [], spans: [] };
  window.gateway.tiles[status.id] = tile;
  bySlot.set(tile.slot, tile);
  video.addEventListener("waiting", () => {
    tile.waits++;
    const p = tile.player, ranges = video.buffered;
    if (!p || video.seeking || !ranges.length) return;
    if (p.primed) {
      tile.stalls++;
      if (cushion(tile) < kCushionMost) tile.extra++;
      tile.calmSince = performance.now();
    }
    // At the newest frame: still until there is a cushion again. Behind
    // it, the decoder lags, and the slower rate builds the cushion.
    if (ranges.end(ranges.length - 1) - video.currentTime <= 0.05) hold(tile, cushion(tile));
  });
  watchFrames(tile);
  watch(tile);
  return tile;
}

// Seconds behind the newest frame the video plays.
function cushion(tile) {
  return Math.min(kCushionMost, Math.max(kCushionLeast, (kCushionGaps + tile.extra) * tile.gap));
}

// Holds the video still for a while: frames come on meanwhile.
function hold(tile, seconds) {
  const v = tile.video;
  tile.holdUntil = performance.now() + 1000 * seconds;
  v.pause();
  setTimeout(() => {
    if (performance.now() >= tile.holdUntil) v.play().catch(() => {});
  }, 1000 * seconds);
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

function send(text) {
  const ws = window.gateway.link;
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(text);
}

// The tile's stream from its start: the gateway sends its codec, its init
// segment and the frames since its key frame.
function watch(tile) {
  send("watch " + tile.slot + " " + tile.id);
}

// A tile the gateway no longer lists (a relay gone for a while) leaves the page.
function removeTile(tile) {
  send("leave " + tile.slot);
  stopPlayer(tile);
  bySlot.delete(tile.slot);
  tile.el.remove();
  delete window.gateway.tiles[tile.id];
}

function connect() {
  const scheme = location.protocol === "https:" ? "wss://" : "ws://";
  const ws = new WebSocket(scheme + location.host + "/streams");
  window.gateway.link = ws;
  ws.binaryType = "arraybuffer";
  ws.onopen = () => {
    for (const tile of Object.values(window.gateway.tiles)) watch(tile);
  };
  ws.onmessage = (event) => {
    if (typeof event.data === "string") {
      const message = JSON.parse(event.data);
      const tile = bySlot.get(message.slot);
      if (tile) takeCodec(tile, message.codec);
      return;
    }
    const view = new DataView(event.data);
    const tile = bySlot.get(view.getUint16(10, true));
    if (tile && tile.player) take(tile.player, view, event.data);
  };
  ws.onclose = () => {
    for (const tile of Object.values(window.gateway.tiles)) stopPlayer(tile);
    window.gateway.link = null;
    setTimeout(connect, 1000);
  };
}

// A tile's MediaSource and what waits for its SourceBuffer, from the codec
// message on; a new one for each time the tile is watched afresh.
function startPlayer(tile, codec) {
  // primed: the video had its cushion once, so that a stall tells of
  // late frames, not of the start.
  const p = { source: new MediaSource(), buffer: null, codec, queue: [], current: null,
              lastHeld: false, primed: false, url: null };
  tile.player = p;
  p.url = URL.createObjectURL(p.source);
  tile.video.src = p.url;
  p.source.addEventListener("sourceopen", () => {
    if (tile.player !== p) return;
    p.buffer = p.source.addSourceBuffer('video/mp4; codecs="' + codec + '"');
    // Frames follow one another whatever their times, so a jump to the
    // next key frame or a new track leaves no hole to stall on.
    p.buffer.mode = "sequence";
    p.buffer.addEventListener("updateend", () => appended(tile, p));
    pump(p);
  }, { once: true });
}

function stopPlayer(tile) {
  const p = tile.player;
  if (!p) return;
  tile.player = null;
  if (p.source.readyState === "open") {
    try { p.source.endOfStream(); } catch (e) {}
  }
  URL.revokeObjectURL(p.url);
}

function takeCodec(tile, codec) {
  const p = tile.player;
  if (!p) {
    startPlayer(tile, codec);
  } else if (codec !== p.codec && p.buffer && p.buffer.changeType) {
    p.buffer.changeType('video/mp4; codecs="' + codec + '"');
    p.codec = codec;
  }
}

function take(p, view, data) {
  const kind = view.getUint8(0);
  const held = (view.getUint8(1) & kFlagHeld) !== 0;
  const key = (view.getUint8(1) & kFlagKey) !== 0;
  const wall = view.getFloat64(2, true);
  const payload = new Uint8Array(data, kHeader);
  // The first live frame after the held ones: time to join the live edge.
  const afterHeld = !held && p.lastHeld;
  p.lastHeld = held;
  p.queue.push({ init: kind === 1, held, key, afterHeld, wall, payload, before: 0 });
  pump(p);
}

function pump(p) {
  if (!p.buffer || p.buffer.updating || p.queue.length === 0) return;
  p.current = p.queue.shift();
  // Where the frame lands: the frames follow one another in the buffer.
  const ranges = p.buffer.buffered;
  p.current.before = ranges.length ? ranges.end(ranges.length - 1) : 0;
  try {
    p.buffer.appendBuffer(p.current.payload);
  } catch (e) {
    restart(p);
  }
}

// A full or broken buffer: the tile starts afresh, the others play on.
function restart(p) {
  for (const tile of Object.values(window.gateway.tiles)) {
    if (tile.player !== p) continue;
    stopPlayer(tile);
    watch(tile);
  }
}

function appended(tile, p) {
  if (tile.player !== p) return;
  const item = p.current;
  p.current = null;
  const v = tile.video, ranges = p.buffer.buffered;
  if (item && !item.init && ranges.length) {
    const end = ranges.end(ranges.length - 1);
    if (!item.held) {
      tile.spans.push({ start: item.before, end, wall: item.wall });
      if (tile.spans.length > 300) tile.spans.shift();
      tile.appendLatency.push(Date.now() - item.wall);
      if (tile.appendLatency.length > 2000) tile.appendLatency.shift();
    }
    tile.appended++;
    const lasts = end - item.before;
    if (lasts > 0 && lasts < 2) tile.gap = tile.gap ? 0.8 * tile.gap + 0.2 * lasts : lasts;
    const now = performance.now();
    if (tile.extra > 0 && now - tile.calmSince > kCalmMs) {
      tile.extra--;
      tile.calmSince = now;
    }
    const start = ranges.start(ranges.length - 1);
    const ahead = end - v.currentTime, wanted = cushion(tile);
    if (v.currentTime < start || (!item.held && item.afterHeld)) {
      v.currentTime = Math.max(start, end - wanted);  // joining, or past a hole
      tile.skipsToLive++;
      p.primed = true;
    } else if (item.key && !item.held && item.before - v.currentTime > wanted + kBehind) {
      // At the key frame, with what it lasts for the start of a cushion.
      v.currentTime = item.before;
      tile.skipsToLive++;
      hold(tile, Math.max(0, wanted - lasts));
    } else if (!item.held && !p.primed) {
      // The start: still until the cushion is there.
      if (ahead >= wanted) {
        p.primed = true;
      } else {
        tile.holdUntil = now + 1000 * (wanted - ahead);
        v.pause();
      }
    } else if (!item.held) {
      const gap = Math.max(tile.gap, 0.02), rate = v.playbackRate;
      v.playbackRate = ahead > wanted + gap ? kFaster : ahead < wanted - gap / 2 ? kSlower
                     : (rate > 1 && ahead <= wanted) || (rate < 1 && ahead >= wanted) ? 1 : rate;
    }
    if (v.currentTime - ranges.start(0) > 2 * kKeepBuffered && !p.buffer.updating) {
      p.buffer.remove(0, v.currentTime - kKeepBuffered);
      return;  // the removal's own end pumps on
    }
    if (v.paused && now >= tile.holdUntil) v.play().catch(() => {});
  }
  pump(p);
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
connect();
refresh();
</script>
</body>
</html>
)PAGE";
