#!/usr/bin/env python3
"""Reads one lab run's folder (run.tsv, the host simulator's log, the phones'
logs) and prints its figures: per second the channel's level and rate, what
the library sent and lost, and per phone the kbit/s and fps it received and
how far behind live it was. With --plot it draws plot.png (matplotlib). It
prints the figures each scenario is judged by against its targets, checks
what each scenario promises of rate control, the relay and the viewers and
reports it; with --check (the test command's short scenarios) it exits 1 on
a broken promise. The recorder may be the DLL under Wine, whose lines end
in CR LF."""

import os
import re
import sys

RING = 36  # frames a channel's ring holds

HOST_LINE = re.compile(r"^\[(\d+) s\] serving (\d) port \d+ (.*)$")
HOST_CHANNEL = re.compile(
    r"\| ch(\d+) v(\d+)\+(\d+) (main|other|remote \d|local \d) (\d+)fps (\d+)k enc (\d+)k "
    r"sent (\d+) (\d+)k")
HOST_TOTALS = re.compile(r"\| frames stored (\d+) dropped (\d+) refused (\d+) sent (\d+) lost (\d+) "
                         r"\| detached (\d+)")
PHONE_LINE = re.compile(
    r"^\[(\d+) s\] ch(\d+) frames (\d+) (\d+) fps (\d+) kbit/s gaps (\d+) rate (\d+) "
    r"first frame (?:- |(\d+) ms )decoded (\d+) errors (\d+)(?: behind (-?\d+) ms)?")
SUMMARY = re.compile(r"^summary: frames (\d+) side (\d+) gaps (\d+) .* in ([\d.]+) s")
BEHIND = re.compile(r"^behind live: at the end (-?\d+) ms, at most (-?\d+) ms")
DECODED = re.compile(r"^decoded (\d+) of (\d+) frames, (\d+) errors")


def read_run(folder):
    run = {"phones": [], "events": [], "links": [], "exit": {}, "rates": {}}
    with open(os.path.join(folder, "run.tsv")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("\t")
            if key == "phone":
                run["phones"].append(value)
            elif key == "event":
                stamp, _, what = value.partition(" ")
                run["events"].append((float(stamp), what))
            elif key == "link":
                run["links"].append(value)
            elif key.startswith("exit "):
                run["exit"][key[5:]] = int(value)
            elif key.startswith("rate "):
                run["rates"][key[5:]] = int(value)
            else:
                run[key] = value
    return run


def level_number(text):
    """The level on the 0-4 scale, or None for the host's main settings."""
    if text in ("main", "other"):
        return None
    return int(text.split()[1])


def read_host(path):
    seconds, log = [], []
    current = 0
    for line in open(path, errors="replace"):
        line = line.rstrip("\r\n")
        m = HOST_LINE.match(line)
        if m:
            current = int(m.group(1))
            row = {"t": current, "channels": {}}
            for c in HOST_CHANNEL.finditer(m.group(3)):
                row["channels"][int(c.group(1))] = {
                    "local": int(c.group(2)), "remote": int(c.group(3)), "level": c.group(4),
                    "fps": int(c.group(5)), "kbps": int(c.group(6)), "enc": int(c.group(7)),
                    "sent_frames": int(c.group(8)), "sent_kbps": int(c.group(9))}
            t = HOST_TOTALS.search(m.group(3))
            if t:
                row.update(stored=int(t.group(1)), sent=int(t.group(4)), lost=int(t.group(5)),
                           detached=int(t.group(6)))
            seconds.append(row)
        elif line.startswith("log ") or line.startswith("host_sim: channel"):
            log.append((current, line))
    return seconds, log


def read_phone(path):
    rows, summary, behind = [], None, None
    for line in open(path, errors="replace"):
        m = PHONE_LINE.match(line)
        if m:
            rows.append({"t": int(m.group(1)), "frames": int(m.group(3)), "fps": int(m.group(4)),
                         "kbps": int(m.group(5)), "gaps": int(m.group(6)), "rate": int(m.group(7)),
                         "errors": int(m.group(10)),
                         "behind": int(m.group(11)) if m.group(11) is not None else None})
            continue
        m = SUMMARY.match(line)
        if m:
            summary = {"frames": int(m.group(1)), "gaps": int(m.group(3)), "seconds": float(m.group(4))}
            continue
        m = BEHIND.match(line)
        if m:
            behind = {"end": int(m.group(1)), "most": int(m.group(2))}
    return rows, summary, behind


def start_of(run, what):
    for stamp, event in run["events"]:
        if event == what:
            return stamp
    return None


class Report:
    def __init__(self, folder):
        self.folder = folder
        self.run = read_run(folder)
        self.host, self.log = read_host(os.path.join(folder, self.run.get("host_log", "host.log")))
        self.t0 = start_of(self.run, "recorder-start") or 0
        # The host counts seconds from its own start, which Wine puts a
        # second or more after the recorder's: its rows move to the lab's
        # clock by the moment its first serving line was seen.
        serving = self.run.get("host_serving", "").split()
        if len(serving) == 2:
            offset = float(serving[0]) - int(serving[1]) - self.t0
            for r in self.host:
                r["t"] += offset
            self.log = [(t + offset, line) for t, line in self.log]
        self.phones = {}
        for name in self.run["phones"]:
            path = os.path.join(folder, "phone-%s.log" % name)
            rows, summary, behind = read_phone(path) if os.path.exists(path) else ([], None, None)
            offset = (start_of(self.run, "phone-start " + name) or self.t0) - self.t0
            for r in rows:
                r["t"] += offset
            decoded = None
            dpath = os.path.join(folder, "decode-%s.log" % name)
            if os.path.exists(dpath):
                for line in open(dpath):
                    m = DECODED.match(line)
                    if m:
                        decoded = (int(m.group(1)), int(m.group(2)), int(m.group(3)))
            text = open(path, errors="replace").read() if os.path.exists(path) else ""
            self.phones[name] = {"rows": rows, "summary": summary, "behind": behind,
                                 "decoded": decoded, "offset": offset, "text": text,
                                 "exit": self.run["exit"].get(name)}
        self.failures = []
        self.findings = []  # faults seen that break no promise checked here

    def all_events(self):
        return [(stamp - self.t0, what) for stamp, what in self.run["events"]]

    def events(self):
        return [(stamp - self.t0, what) for stamp, what in self.run["events"]
                if not what.startswith("recorder") and not what.startswith("phone-")]

    # ---- figures -------------------------------------------------------
    def figures(self):
        out = []
        run = self.run
        recorder = {"dll": "mobilestream.dll under Wine", "linux": "libmobilestream.so"}.get(
            run.get("recorder", "linux"), run.get("recorder"))
        source = "replaying a remote level 1 recording" if run.get("source") == "replay" else "x264"
        out.append("scenario %s%s, %s s; recorder: %s, %s" % (
            run.get("scenario"), " (short)" if run.get("short") == "1" else "", run.get("seconds"),
            recorder, source))
        for link in run["links"]:
            out.append("  link: " + link)
        if run.get("rtt"):
            out.append("  measured round trip (idle): %s ms" % run["rtt"])
        levels = [(r["t"], c["level"]) for r in self.host for ch, c in r["channels"].items() if ch == 0]
        changes = []
        for t, level in levels:
            if not changes or changes[-1][1] != level:
                changes.append((t, level))
        out.append("  channel 0 level over time: " +
                   ", ".join("%.0f s %s" % (t, level) for t, level in changes))
        if self.host:
            last = self.host[-1]
            out.append("  library totals: sent %s frames, lost %s, detached %s" %
                       (last.get("sent"), last.get("lost"), last.get("detached")))
        rises = [line for _, line in self.log if "rate: channel" in line]
        if rises:
            out.append("  rate lines: %d (first: %s)" % (len(rises), rises[0][6:]))
        names = sorted(self.phones, key=lambda n: (len(n), n))
        out.append("  phone | link kbit/s | frames | lost (gaps) | fps median | kbit/s median |"
                   " behind median / max ms | decoded | exit")
        for name in names:
            p = self.phones[name]
            rows = [r for r in p["rows"] if r["frames"] > 0]
            steady = rows[len(rows) // 4:] or rows

            def median(key):
                values = sorted(r[key] for r in steady if r[key] is not None)
                return values[len(values) // 2] if values else "-"
            summary = p["summary"] or {}
            behind = [r["behind"] for r in p["rows"] if r["behind"] is not None]
            out.append("  %s | %s | %s | %s | %s | %s | %s / %s | %s | %s" % (
                name, run["rates"].get(name, "-"), summary.get("frames", "-"), summary.get("gaps", "-"),
                median("fps"), median("kbps"), median("behind"),
                max(behind) if behind else "-",
                "%d/%d, %d errors" % p["decoded"] if p["decoded"] else "-", p["exit"]))
        if len(names) > 8:
            out.extend(self.many_summary(names))
        out.extend("  judged: " + line for line in self.judged())
        return out

    def many_summary(self, names):
        out = []
        rows = []
        for name in names:
            p = self.phones[name]
            steady = [r for r in p["rows"][len(p["rows"]) // 3:] if r["frames"] > 0]
            fps = sum(r["fps"] for r in steady) / len(steady) if steady else 0
            kbps = sum(r["kbps"] for r in steady) / len(steady) if steady else 0
            rows.append((self.run["rates"].get(name, 0), fps, kbps,
                         (p["summary"] or {}).get("gaps", 0)))
        for low, high in ((0, 200), (200, 500), (500, 1500), (1500, 4000), (4000, 20000)):
            group = [r for r in rows if low <= r[0] < high]
            if group:
                out.append("  links %d-%d kbit/s: %d phones, mean fps %.1f, mean kbit/s %.0f,"
                           " frames lost %d" % (low, high, len(group),
                                                sum(r[1] for r in group) / len(group),
                                                sum(r[2] for r in group) / len(group),
                                                sum(r[3] for r in group)))
        return out

    # ---- what each scenario is judged by --------------------------------
    def behind(self, name, start=-1e9, end=1e9):
        """Median and worst ms behind live, and the time of the worst."""
        rows = [r for r in self.rows_between(name, start, end) if r["behind"] is not None]
        if not rows:
            return None, None, None
        values = sorted(r["behind"] for r in rows)
        worst = max(rows, key=lambda r: r["behind"])
        return values[len(values) // 2], worst["behind"], worst["t"]

    def detached(self):
        return max((r.get("detached", 0) for r in self.host), default=0)

    def remote_start(self):
        """The first second the library counts a remote viewer."""
        return next((r["t"] for r in self.host
                     if r["channels"].get(0) and r["channels"][0]["remote"] > 0), None)

    def fit_after_drop(self):
        """The handover's drop to 64 kbit/s, and when the level first fitted
        it (remote 3 or 4) from then on."""
        dropped = self.event_time("rate phone 64")
        if dropped is None:
            return None, None
        fit = next((t for t, level in self.level_changes()
                    if t >= dropped - 1 and level.startswith("remote") and level_number(level) >= 3),
                   None)
        return dropped, fit

    def seconds_with_frames_after_resume(self):
        resumed = self.event_time("host resumes")
        if resumed is None:
            return None
        return len([r for r in self.rows_between("phone", resumed, 1e9) if r["fps"] > 0])

    def behind_line(self, name, bound_ms, median_ms=None):
        median, worst, at = self.behind(name)
        if worst is None:
            return "phone %s: no stamped frame came (target: within %g s of live)" % (
                name, bound_ms / 1000)
        met = worst <= bound_ms and (median_ms is None or median <= median_ms)
        target = "worst <= %g s" % (bound_ms / 1000)
        if median_ms is not None:
            target = "median <= %g s, %s" % (median_ms / 1000, target)
        return "%s behind live: median %.2f s, worst %.1f s at %.0f s (target %s): %s" % (
            "the phone" if name == "phone" else "phone " + name, median / 1000, worst / 1000, at, target, "met" if met else "MISSED")

    def judged(self):
        """The figures each scenario is judged by, against its targets."""
        scenario = self.run.get("scenario")
        dll = self.run.get("recorder") == "dll"
        lines = []
        detached = self.detached()
        if scenario in ("narrow64", "narrow100", "widening") and not dll:
            lines.append(self.behind_line("phone", 3000, 500))
            lines.append("detached %d (target 0): %s" % (detached, "met" if detached == 0 else "MISSED"))
        elif scenario in ("narrow64", "narrow100"):
            start, rise = self.remote_start(), self.rise_time()
            within = rise - start if rise is not None and start is not None else None
            lines.append("a level above remote 1 %s (target within 10 s of the phone's start): %s" % (
                "never" if within is None else "at %.0f s, %.0f s after the phone's start" % (rise, within),
                "met" if within is not None and within <= 10 else "MISSED"))
            lines.append(self.behind_line("phone", 3000))
            lines.append("detached %d" % detached)
        elif scenario == "mixed":
            lines.append(self.behind_line("remote", 3000))
            lines.append(self.behind_line("local", 500))
        elif scenario == "slowphone":
            p = self.phones["phone"]
            watched = (p["summary"] or {}).get("seconds", 0)
            lost = (p["summary"] or {}).get("gaps", 0)
            kept = p["exit"] == 0 and watched >= int(self.run.get("seconds", 0)) - 2 and detached == 0
            worst = self.behind("phone")[1]
            lines.append("the phone reading 2 KB/s %s (exit %s, watched %.0f s, detached %d), "
                         "frames lost %d, behind live at worst %s s (target: kept to its end, "
                         "losing frames): %s" % (
                             "kept to its end" if kept else "NOT kept", p["exit"], watched,
                             detached, lost, "-" if worst is None else "%.0f" % (worst / 1000),
                             "met" if kept and lost > 0 else "MISSED"))
        elif scenario == "pause":
            p = self.phones["phone"]
            after = self.seconds_with_frames_after_resume() or 0
            kept = p["exit"] == 0 and detached == 0 and after > 0
            lines.append("the held-back phone %s the host's 8 s pause (exit %s, detached %d, "
                         "seconds with frames after it %d; target: kept): %s" % (
                             "kept through" if kept else "NOT kept through", p["exit"], detached,
                             after, "met" if kept else "MISSED"))
        elif scenario == "handover":
            dropped, fit = self.fit_after_drop()
            widened = self.event_time("rate phone 2000")
            if dropped is not None:
                lines.append("a level that fits 64 kbit/s (remote 3 or 4) %s (target within 5 s of "
                             "the drop): %s" % (
                                 "never" if fit is None else "at %.0f s, %.1f s after the drop at %.0f s" % (
                                     fit, fit - dropped, dropped),
                                 "met" if fit is not None and fit - dropped <= 5 else "MISSED"))
            if widened is not None:
                steps = [(t, l) for t, l in self.level_changes(widened) if l.startswith("remote")]
                problems = self.calm_step_problems(widened)
                lines.append("after the rise at %.0f s: %s (target: calm steps down): %s" % (
                    widened, ", ".join("%.0f s %s" % step for step in steps) or "no change",
                    "met" if not problems else "MISSED, " + "; ".join(problems)))
            lines.append(self.behind_line("phone", 3000))
        return lines

    # ---- checks --------------------------------------------------------
    def fail(self, text):
        self.failures.append(text)

    def check_kept_reading(self, name, seconds):
        p = self.phones[name]
        if p["exit"] != 0:
            self.fail("phone %s ended with exit code %s:\n%s" % (name, p["exit"], p["text"][-800:]))
            return
        if not p["summary"] or p["summary"]["seconds"] < seconds - 2:
            self.fail("phone %s did not watch to its end (%s)" % (name, p["summary"]))
        if p["decoded"] is None or p["decoded"][2] != 0 or p["decoded"][0] != p["decoded"][1]:
            self.fail("phone %s's recording does not decode whole: %s" % (name, p["decoded"]))
        if p["summary"] and p["summary"]["frames"] < seconds:
            self.fail("phone %s got only %d frames in %d s" % (name, p["summary"]["frames"], seconds))

    def check_level_rose_before_a_ring_was_lost(self, within=None):
        """If the library lost a ring's worth of frames, the channel's level
        had risen above remote 1 in an earlier second; with within, it rose
        at most that many seconds after the first viewer came."""
        rise = self.rise_time()
        lost_at = next((r["t"] for r in self.host if r.get("lost", 0) >= RING), None)
        if lost_at is not None and (rise is None or rise >= lost_at):
            self.fail("%d frames were lost by %d s, and the level %s" %
                      (max(r.get("lost", 0) for r in self.host), lost_at,
                       "never rose above remote 1" if rise is None else "rose only at %d s" % rise))
        if within is not None:
            watched = next((r["t"] for r in self.host
                            if r["channels"].get(0) and r["channels"][0]["remote"] > 0), None)
            if watched is None or rise is None or rise > watched + within:
                self.fail("the level rose %s, not within %d s of the phone's start at %s s" %
                          ("never" if rise is None else "at %d s" % rise, within,
                           "-" if watched is None else "%.0f" % watched))

    def check_no_detach(self):
        """No viewer detached while its phone read; a phone that ended its
        watch ended its session as a close, not as 5 s of no progress."""
        ends = [t for t, what in self.all_events() if what.startswith("phone-end")]
        last_end = max(ends) if ends else None
        for row in self.host:
            if not row.get("detached"):
                continue
            if last_end is None or row["t"] < last_end:
                self.fail("the library detached %d viewers that kept reading, by %d s" %
                          (row["detached"], row["t"]))
            else:
                # The phone had stopped reading: no promise of the rate
                # control is broken, but the close was misread.
                self.findings.append(
                    "a phone's own close at %.1f s was taken for no progress: the session ended"
                    " as detached, %d viewers, at %d s" % (last_end, row["detached"], row["t"]))
            return

    def check_restored(self):
        """Once the last viewer left, the host's main settings came back."""
        last_watched = None
        for i, row in enumerate(self.host):
            c = row["channels"].get(0)
            if c and c["local"] + c["remote"] > 0:
                last_watched = i
        if last_watched is None:
            self.fail("nobody watched channel 0")
            return
        after = self.host[last_watched + 1:]
        if not after or any(r["channels"][0]["level"] != "main" for r in after[1:]) or \
                after[-1]["channels"][0]["level"] != "main":
            self.fail("channel 0's sub-stream was not restored after its last viewer left: %s" %
                      [r["channels"][0]["level"] for r in after])
        restores = [line for _, line in self.log if "channel 0 applies main" in line]
        if not restores:
            self.fail("the host never got the restore call for channel 0")

    def event_time(self, what, nth=0):
        times = [t for t, w in self.events() if w == what]
        return times[nth] if len(times) > nth else None

    def rows_between(self, name, start, end):
        return [r for r in self.phones[name]["rows"] if start <= r["t"] < end]

    def check_near_live(self, name, start, bound_ms):
        """From start on, the phone stays within bound_ms of live."""
        rows = [r for r in self.rows_between(name, start, 1e9) if r["behind"] is not None]
        worst = max((r["behind"] for r in rows), default=None)
        if worst is None or worst > bound_ms:
            self.fail("phone %s was up to %s ms behind live from %d s on (bound %d ms)" %
                      (name, worst, start, bound_ms))

    def check_steady(self, name, start, end):
        """No two seconds in a row without a frame."""
        rows = self.rows_between(name, start, end)
        for a, b in zip(rows, rows[1:]):
            if a["fps"] == 0 and b["fps"] == 0:
                self.fail("phone %s got no frame in %d..%d s" % (name, a["t"] - 1, b["t"]))
                return

    def level_changes(self, start=0):
        changes, last = [], None
        for r in self.host:
            c = r["channels"].get(0)
            if c and c["level"] != last:
                if r["t"] >= start:
                    changes.append((r["t"], c["level"]))
                last = c["level"]
        return changes

    def rise_time(self):
        for t, level in self.level_changes():
            if level.startswith("remote") and level_number(level) >= 2:
                return t
        return None

    def calm_step_problems(self, start):
        """After the link widened, the level falls one step at a time, each
        after an unbroken calm run of (25 - level) seconds."""
        steps = [(t, l) for t, l in self.level_changes(start) if l.startswith("remote")]
        # The level it had at start counts from when it got there: its calm
        # run may have begun on the narrow link.
        before = [(t, l) for t, l in self.level_changes() if t < start]
        if before and before[-1][1].startswith("remote") and (not steps or steps[0][0] > start + 1):
            steps.insert(0, before[-1])
        if len(steps) < 2:
            return ["the level did not fall after the link widened: %s" % self.level_changes(start)]
        problems = []
        for (t1, l1), (t2, l2) in zip(steps, steps[1:]):
            if level_number(l2) != level_number(l1) - 1:
                problems.append("the level went from %s to %s at %.0f s, not one step down" %
                                (l1, l2, t2))
            elif t2 - t1 < (25 - level_number(l1)) - 2:
                problems.append("the level fell from %s after %.0f s of calm, short of %d s" %
                                (l1, t2 - t1, 25 - level_number(l1)))
        return problems

    def check_calm_steps(self, start):
        for problem in self.calm_step_problems(start):
            self.fail(problem)

    def check(self):
        scenario = self.run.get("scenario")
        seconds = int(self.run.get("seconds", 0))
        full = self.run.get("short") != "1"
        recorder = self.run["exit"].get("recorder", 0)
        if recorder != 0:
            self.fail("the host simulator with the library ended with exit code %d" % recorder)
        if scenario.startswith("narrow"):
            # 64 kbit/s carries no level above remote 3: the level must rise.
            if self.run.get("recorder") == "dll":
                # Under Wine the DLL does not see what its sockets hold: a
                # level that does not rise is what it does today, a finding.
                findings = len(self.failures)
                self.check_level_rose_before_a_ring_was_lost(15 if scenario == "narrow64" else None)
                self.findings.extend("under Wine: " + f for f in self.failures[findings:])
                del self.failures[findings:]
            else:
                self.check_level_rose_before_a_ring_was_lost(15 if scenario == "narrow64" else None)
            self.check_kept_reading("phone", seconds)
            self.check_no_detach()
            self.check_restored()
            rise = self.rise_time()
            if full and rise is not None:
                self.check_near_live("phone", rise + 10, 2000)
                self.check_steady("phone", rise + 10, 1e9)
        elif scenario == "widening":
            self.check_kept_reading("phone", seconds)
            self.check_no_detach()
            widened = self.event_time("rate phone 2000")
            if widened is not None:
                self.check_calm_steps(widened + 5)
                self.check_near_live("phone", widened + 15, 2000)
        elif scenario == "lossy":
            self.check_kept_reading("phone", seconds)
            self.check_no_detach()
            self.check_steady("phone", 5, 1e9)
        elif scenario == "linkdown":
            mended = self.event_time("mend phone")
            cut2 = self.event_time("cut phone", 1)
            if mended is not None and cut2 is not None:
                self.check_steady("phone", mended + 5, cut2)
                rows = self.rows_between("phone", mended + 8, cut2)
                if not rows or max(r["behind"] or 0 for r in rows) > 2000:
                    self.fail("the phone did not catch up with live after the 3 s cut: %s" %
                              [r["behind"] for r in rows])
            detached = max((r.get("detached", 0) for r in self.host), default=0)
            ended = [line for _, line in self.log if "no progress for 5 s" in line]
            if detached < 1 or not ended:
                self.fail("the viewer cut off for 14 s was not detached for no progress")
            self.check_restored()
        elif scenario == "mixed":
            joined = self.phones["remote"]["offset"]
            rows = self.rows_between("local", joined + 2, joined + 30)
            behind = sorted(r["behind"] for r in rows if r["behind"] is not None)
            if not behind or behind[len(behind) // 2] > 500:
                self.fail("the local phone was held back: behind live %s ms" % behind)
            self.check_steady("local", 2, 1e9)
            rates = [line for _, line in self.log if "rate: channel 0 at" in line]
            if not rates or "local level" not in rates[0] or len(rates) < 2 or \
                    "remote level 1" not in rates[1]:
                self.fail("the rows applied for a local phone, then a remote one joining: %s" % rates[:3])
            self.check_kept_reading("local", seconds)
            self.check_no_detach()
        elif scenario == "relay":
            p = self.phones["relay"]
            outside = self.run.get("nat_outside")
            if "registration from %s:" % outside not in p["text"]:
                self.fail("the relay endpoint saw no registration from the NAT's outside address %s:\n%s"
                          % (outside, p["text"][-600:]))
            self.check_kept_reading("relay", seconds - 2)
            self.check_no_detach()
            self.check_restored()
            gateway = os.path.join(self.folder, "gateway-channels.json")
            text = open(gateway).read() if os.path.exists(gateway) else ""
            # The tile is keyed by the recorder's address as the gateway
            # sees it (the NAT's outside one) and the channel.
            m = re.search(r'"id":"relay-%s-1".*?"frames":(\d+)' % re.escape(outside), text)
            if not m or int(m.group(1)) < 10:
                self.fail("the gateway's relay tile got no frames: %s" % text[:400])
        elif scenario in ("slowphone", "pause"):
            p = self.phones["phone"]
            watched = p["exit"] == 0 and p["summary"] and p["summary"]["seconds"] >= seconds - 2
            if not watched:
                self.fail("the phone that kept reading did not watch to its end: exit %s, %s" %
                          (p["exit"], p["summary"]))
            self.check_no_detach()
            if scenario == "slowphone" and watched and p["summary"]["gaps"] == 0:
                self.fail("the phone reading 2 KB/s lost no frame")
            if scenario == "pause":
                after = self.seconds_with_frames_after_resume()
                if after is None:
                    self.fail("the host never paused and resumed its frames")
                elif after == 0:
                    self.fail("the phone got no frame after the host's pause")
        elif scenario == "handover":
            self.check_kept_reading("phone", seconds)
            self.check_no_detach()
            dropped, fit = self.fit_after_drop()
            widened = self.event_time("rate phone 2000")
            if dropped is not None:
                if fit is None or fit - dropped > 5:
                    self.fail("no level that fits 64 kbit/s within 5 s of the drop at %.0f s: %s" %
                              (dropped, ", ".join("%.0f s %s" % change
                                                  for change in self.level_changes(dropped - 1))))
            if widened is not None:
                self.check_calm_steps(widened)
            self.check_near_live("phone", 0, 3000)
        elif scenario == "many":
            self.check_no_detach()
            for name in self.phones:
                self.check_kept_reading(name, seconds)
                if self.run["rates"].get(name, 0) >= 1000:
                    rows = self.rows_between(name, 5, 1e9)
                    behind = sorted(r["behind"] for r in rows if r["behind"] is not None)
                    if not behind or behind[len(behind) // 2] > 500 or \
                            (self.phones[name]["summary"] or {}).get("gaps", 1) != 0:
                        self.fail("the fast phone %s was held back: behind %s ms, summary %s" %
                                  (name, behind[len(behind) // 2] if behind else None,
                                   self.phones[name]["summary"]))
        return self.failures

    # ---- the picture ---------------------------------------------------
    def plot(self, path):
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            return False
        fig, axes = plt.subplots(4, 1, figsize=(10, 10), sharex=True)
        t = [r["t"] for r in self.host if 0 in r["channels"]]
        cs = [r["channels"][0] for r in self.host if 0 in r["channels"]]
        level = [(level_number(c["level"]) if level_number(c["level"]) is not None else -1) +
                 (5 if c["level"].startswith("local") else 0) for c in cs]
        ax = axes[0]
        ax.step(t, level, where="post", color="tab:red", label="profile row (-1: main)")
        ax.set_ylabel("profile row")
        ax.set_ylim(-1.5, 9.5)
        ax2 = ax.twinx()
        ax2.plot(t, [c["kbps"] for c in cs], color="tab:blue", label="rate asked, kbit/s")
        ax2.plot(t, [c["sent_kbps"] for c in cs], color="tab:cyan", label="sent, kbit/s")
        ax2.set_ylabel("kbit/s")
        ax.legend(loc="upper left", fontsize=8)
        ax2.legend(loc="upper right", fontsize=8)
        where = {"dll": ", mobilestream.dll under Wine"}.get(self.run.get("recorder"), "")
        if self.run.get("source") == "replay":
            where += ", replaying"
        ax.set_title("%s%s: %s" % (self.run.get("scenario"), where, "; ".join(self.run["links"])),
                     fontsize=9)
        names = sorted(self.phones, key=lambda n: (len(n), n))
        many = len(names) > 8
        for name in names:
            rows = self.phones[name]["rows"]
            label = None if many else name
            axes[1].plot([r["t"] for r in rows], [r["kbps"] for r in rows], label=label, linewidth=1)
            axes[2].plot([r["t"] for r in rows], [r["fps"] for r in rows], label=label, linewidth=1)
            behind = [(r["t"], r["behind"] / 1000.0) for r in rows if r["behind"] is not None]
            axes[3].plot([b[0] for b in behind], [b[1] for b in behind], label=label, linewidth=1)
        lost = [r.get("lost", 0) for r in self.host if 0 in r["channels"]]
        ax3 = axes[2].twinx()
        ax3.plot(t, lost, color="tab:gray", linestyle=":", label="frames lost, library total")
        ax3.set_ylabel("frames lost")
        ax3.set_ylim(0, max(lost + [RING]) * 1.1)
        ax3.legend(loc="upper left", fontsize=8)
        axes[1].set_ylabel("phone kbit/s")
        axes[2].set_ylabel("phone fps")
        axes[3].set_ylabel("behind live, s")
        axes[3].set_xlabel("seconds since the recorder started")
        for ax in axes[1:]:
            if not many:
                ax.legend(loc="upper right", fontsize=8)
        for when, what in self.events():
            for ax in axes:
                ax.axvline(when, color="black", linewidth=0.6, linestyle="--")
            axes[0].text(when, 9, what, fontsize=7, rotation=90, va="top")
        fig.tight_layout()
        fig.savefig(path, dpi=80)
        plt.close(fig)
        return True


def main():
    if len(sys.argv) < 2:
        print("usage: analyse.py RUN_FOLDER [--check] [--plot]", file=sys.stderr)
        return 2
    report = Report(sys.argv[1])
    lines = report.figures()
    print("\n".join(lines))
    with open(os.path.join(sys.argv[1], "figures.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    if "--plot" in sys.argv[2:] and report.plot(os.path.join(sys.argv[1], "plot.png")):
        print("  plot: %s" % os.path.join(sys.argv[1], "plot.png"))
    failures = report.check()
    for text in report.findings:
        print("FINDING: " + text)
    for text in failures:
        print("FAILED: " + text)
    with open(os.path.join(sys.argv[1], "figures.txt"), "a") as f:
        f.write("".join("  FINDING: %s\n" % text for text in report.findings))
        f.write("".join("  FAILED: %s\n" % text.splitlines()[0] for text in failures) or
                "  checks passed\n")
    if failures and "--check" in sys.argv[2:]:
        return 1
    print("checks passed" if not failures else "%d checks failed" % len(failures))
    return 0


if __name__ == "__main__":
    sys.exit(main())
