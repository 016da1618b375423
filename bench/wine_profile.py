#!/usr/bin/env python3
"""Where the threads of a process under Wine spend their time, from what
bench/fanout_wine.sh records with FANOUT_WINE_PERF=1.

  wine_profile.py samples PERF.DATA --pe DLL=BASE [--pe EXE=BASE] [--threads K]
  wine_profile.py syscalls RAW.DATA [--threads K]

samples: perf's samples of each of the K busiest threads, every sample put
under one heading: the system call it is in (the outermost kernel function
of its call chain), else the function of the DLL or program it is in (perf
cannot read a PE file's symbols, so they come from the file's own table at
the base where it was loaded), else the shared object.

syscalls: every system call's entry and exit (perf's raw_syscalls events),
summed per thread and call and, for reads and writes, per descriptor: how
many and how long in all, which for a thread that waits on the wineserver
is most of its time.
"""
import argparse
import bisect
import collections
import re
import subprocess
import sys


def pe_symbols(path, base):
    """The functions of a PE file as (start, name) sorted, at its load base."""
    out = subprocess.run(["i686-w64-mingw32-nm", "-C", "--defined-only", path],
                         capture_output=True, text=True, check=True).stdout
    head = subprocess.run(["i686-w64-mingw32-objdump", "-p", path],
                          capture_output=True, text=True, check=True).stdout
    image_base = int(re.search(r"ImageBase\s+([0-9a-fA-F]+)", head).group(1), 16)
    size = int(re.search(r"SizeOfImage\s+([0-9a-fA-F]+)", head).group(1), 16)
    table = []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in ("t", "T"):
            table.append((int(parts[0], 16) - image_base + base, parts[2]))
    table.sort()
    return base, base + size, table


def name_of(pes, ip):
    for lo, hi, table, label in pes:
        if lo <= ip < hi:
            i = bisect.bisect_right(table, (ip, "\uffff")) - 1
            name = table[i][1] if i >= 0 else "?"
            name = re.sub(r"\(anonymous namespace\)::", "", name)
            return f"{label}: {name.split('(')[0]}"
    return None


# The kernel's entry functions of system calls as they show in a call chain.
SYSCALL = re.compile(r"^(?:__ia32_sys_|__ia32_compat_sys_|__x64_sys_|__sys_|ksys_|do_sys_)(\w+)$")


def samples(args):
    pes = []
    for given in args.pe:
        path, base = given.rsplit("=", 1)
        lo, hi, table = pe_symbols(path, int(base, 0))
        pes.append((lo, hi, table, path.rsplit("/", 1)[-1]))
    script = subprocess.run(["perf", "script", "-i", args.data, "-F", "tid,ip,sym,dso"],
                            capture_output=True, text=True).stdout
    per_thread = collections.defaultdict(collections.Counter)
    chain = []
    tid = None

    def flush():
        if tid is None or not chain:
            return
        heading = None
        # The outermost system call: frames run from the leaf outward.
        for ip, sym, dso in chain:
            m = SYSCALL.match(sym)
            if m and "kernel" in dso and m.group(1) not in ("socketcall", "call"):
                heading = "syscall " + m.group(1)
        if heading is None:
            ip, sym, dso = chain[0]
            if "kernel" in dso:
                heading = "kernel: " + sym
            else:
                heading = name_of(pes, ip) or (dso.rsplit("/", 1)[-1] + (
                    "" if sym in ("[unknown]", "") else ": " + sym))
        per_thread[tid][heading] += 1

    for line in script.splitlines():
        if not line.strip():
            flush()
            chain, tid = [], None
            continue
        if re.match(r"^\s*\d+\s*$", line):  # a sample's thread; its frames follow
            flush()
            chain = []
            tid = line.split()[0]
            continue
        m = re.match(r"\s*([0-9a-f]+)\s+(.*?)\s+\((.*)\)\s*$", line)
        if m:
            sym = re.sub(r"\+0x[0-9a-f]+$", "", m.group(2))
            chain.append((int(m.group(1), 16), sym, m.group(3)))
    flush()
    busiest = sorted(per_thread.items(), key=lambda kv: -sum(kv[1].values()))[: args.threads]
    total = sum(sum(c.values()) for c in per_thread.values())
    print(f"# {total} samples in {len(per_thread)} threads; the {len(busiest)} busiest:")
    for tid, counter in busiest:
        n = sum(counter.values())
        print(f"\nthread {tid}: {n} samples ({100.0 * n / total:.1f} % of all)")
        groups = collections.Counter()
        for heading, k in counter.items():
            groups[heading.split(" ")[0].rstrip(":")] += k
        print("  by kind: " + ", ".join(f"{g} {100.0 * k / n:.1f} %"
                                         for g, k in groups.most_common(6)))
        for heading, k in counter.most_common(args.rows):
            print(f"  {100.0 * k / n:5.1f} %  {heading}")


# A 32-bit process's system calls by number, and socketcall's sub-calls.
UNISTD_32 = "/usr/include/x86_64-linux-gnu/asm/unistd_32.h"
SOCKETCALLS = {1: "socket", 2: "bind", 3: "connect", 4: "listen", 5: "accept",
               9: "send", 10: "recv", 11: "sendto", 12: "recvfrom", 13: "shutdown",
               14: "setsockopt", 15: "getsockopt", 16: "sendmsg", 17: "recvmsg"}
RAW = re.compile(r"^\s*(\d+)\s+([\d.]+):\s+raw_syscalls:sys_(enter|exit):\s+NR (\d+) (.*)$")


def syscall_names():
    names = {}
    with open(UNISTD_32) as f:
        for line in f:
            m = re.match(r"#define __NR_(\w+) (\d+)", line)
            if m:
                names[int(m.group(2))] = m.group(1)
    return names


def syscalls(args):
    names = syscall_names()
    per = collections.defaultdict(lambda: collections.defaultdict(lambda: [0, 0.0]))
    open_calls = {}
    span = [None, None]
    script = subprocess.run(["perf", "script", "-i", args.data, "-F", "tid,time,event,trace"],
                            capture_output=True, text=True).stdout
    for line in script.splitlines():
        m = RAW.match(line)
        if not m:
            continue
        tid, t, kind, nr, rest = m.group(1), float(m.group(2)), m.group(3), int(m.group(4)), m.group(5)
        span[0] = t if span[0] is None else span[0]
        span[1] = t
        if kind == "enter":
            # "(a0, a1, ...)": the first argument is the descriptor of a
            # read or write, and socketcall's sub-call.
            first = int(rest.strip("()").split(",")[0], 16)
            name = names.get(nr, f"nr{nr}")
            if name == "socketcall":
                name = SOCKETCALLS.get(first, f"socketcall{first}")
            elif name in ("read", "write", "close", "writev", "readv"):
                name = f"{name} fd {first}"
            open_calls[tid] = (name, t)
        elif tid in open_calls:
            name, t0 = open_calls.pop(tid)
            cell = per[tid][name]
            cell[0] += 1
            cell[1] += (t - t0) * 1000.0
    seconds = span[1] - span[0] if span[0] is not None else 0
    print(f"# {seconds:.1f} s recorded; per thread, its calls by the time spent inside them")
    busiest = sorted(per.items(), key=lambda kv: -sum(c[0] for c in kv[1].values()))
    for tid, calls in busiest[: args.threads]:
        n = sum(c[0] for c in calls.values())
        ms = sum(c[1] for c in calls.values())
        print(f"\nthread {tid}: {n} calls, {n / max(seconds, 1e-9):.0f} a second, "
              f"{ms:.0f} ms inside them ({ms / 10.0 / max(seconds, 1e-9):.0f} % of the time)")
        for key, (k, t) in sorted(calls.items(), key=lambda kv: -kv[1][1])[: args.rows]:
            print(f"  {key:20s} {k:9d} calls {k / max(seconds, 1e-9):8.0f}/s "
                  f"{t:9.1f} ms  {1000.0 * t / k:7.1f} us each")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=("samples", "syscalls"))
    parser.add_argument("data")
    parser.add_argument("--pe", action="append", default=[])
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--rows", type=int, default=14)
    args = parser.parse_args()
    (samples if args.mode == "samples" else syscalls)(args)


if __name__ == "__main__":
    sys.exit(main())
