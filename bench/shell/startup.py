"""Start-up, resident memory and threads of the utility beside a minimal bus program.

Run through run.sh, which puts it in a loopback-only namespace. Two phases, each on
one private bus with a fake desktop:

1. Start-up (CI=1, nothing sent): each program is started `runs` times, alternating.
   The time is from spawn to its ready line; the memory (VmRSS, Pss) is read the
   moment that line arrives; the threads are counted half a second later, at rest.
2. Settled (CI unset): the loopback build of the utility, whose events go to a
   loopback capture server, and the minimal program are started side by side
   `settled_runs` times; VmRSS and threads are read `settle` seconds after the start,
   once the first events (and the first update check, which finds no server) have
   gone out. The number of events captured is printed with it. The threads are those
   at rest after that work when `settle` exceeds the first update check (3 s after
   start) plus the 10 s an idle thread of the async runtime waits for more work.
"""
import os
import select
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "e2e"))
import harness  # noqa: E402

REST_SECONDS = 0.5
# Far beyond any start-up measured here; only a program that hangs meets it.
READY_TIMEOUT_SECONDS = 30.0


def memory_kib(pid):
    rss = pss = None
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def threads(pid):
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


def wait_for_line(proc, argv, ready_line, timeout=READY_TIMEOUT_SECONDS):
    """Reads the program's output until `ready_line`. A program that neither prints it
    nor ends within `timeout` seconds is killed (by its pid) and the run fails."""
    fd = proc.stdout.fileno()
    deadline = time.monotonic() + timeout
    pending = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            proc.kill()
            proc.wait()
            raise RuntimeError(f"{argv[0]} printed no {ready_line!r} within {timeout:g} s")
        readable, _, _ = select.select([fd], [], [], left)
        if not readable:
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            raise RuntimeError(f"{argv[0]} ended before {ready_line!r}")
        # Only whole lines count; the last piece waits for the rest of its line.
        *lines, pending = (pending + chunk).split(b"\n")
        if any(line.decode("utf-8", "replace") == ready_line for line in lines):
            return


def stop(proc):
    harness._stop(proc)  # SIGTERM, then SIGKILL after 5 s
    proc.stdout.close()


def measure_startup(desktop, argv, ready_line):
    """(start-up s, RSS KiB at the line, Pss KiB at the line, threads at rest, names)"""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=desktop.env(), stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    try:
        wait_for_line(proc, argv, ready_line)
        elapsed = time.perf_counter() - start
        rss, pss = memory_kib(proc.pid)
        time.sleep(REST_SECONDS)
        names = threads(proc.pid)
        return elapsed, rss, pss, len(names), names
    finally:
        stop(proc)


def spread(values, fmt):
    return (f"median {fmt.format(statistics.median(values))}  "
            f"min {fmt.format(min(values))}  max {fmt.format(max(values))}")


def startup_summary(label, samples):
    times = [s[0] * 1000 for s in samples]
    rss = [s[1] for s in samples]
    pss = [s[2] for s in samples if s[2] is not None]
    counts = [s[3] for s in samples]
    print(f"{label}")
    print(f"  start-up ms          {spread(times, '{:8.2f}')}")
    print(f"  RSS KiB at the line  {spread(rss, '{:8.0f}')}")
    if pss:
        print(f"  PSS KiB at the line  {spread(pss, '{:8.0f}')}")
    print(f"  threads at rest      {spread(counts, '{:8.0f}')}")
    last = sorted(samples[-1][4])
    print(f"  threads (last run)   {', '.join(last)}")
    return statistics.median(times), statistics.median(rss), statistics.median(counts)


def startup_phase(app, minimal, runs):
    desktop = harness.Desktop()
    try:
        app_samples, minimal_samples = [], []
        for _ in range(runs):
            app_samples.append(measure_startup(desktop, [app], harness.STARTED_LINE))
            minimal_samples.append(measure_startup(desktop, [minimal], "ready"))
    finally:
        desktop.close()
    print(f"== start-up: {runs} runs each, alternating, private bus, CI=1")
    t_app, m_app, n_app = startup_summary("vantrel", app_samples)
    t_min, m_min, n_min = startup_summary("minimal bus program", minimal_samples)
    print(f"ratio (medians)        start-up {t_app / t_min:.2f}x   RSS {m_app / m_min:.2f}x   "
          f"threads {n_app:.0f} vs {n_min:.0f}")


def settled_phase(loopback_app, minimal, runs, settle):
    app_rss, app_threads, min_rss, min_threads, events = [], [], [], [], []
    last_names = []
    for _ in range(runs):
        capture = harness.CaptureServer()
        desktop = harness.Desktop()
        try:
            app = subprocess.Popen([loopback_app], env=desktop.env(ci=False),
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            base = subprocess.Popen([minimal], env=desktop.env(), stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL)
            start = time.monotonic()
            try:
                wait_for_line(app, [loopback_app], harness.STARTED_LINE)
                wait_for_line(base, [minimal], "ready")
                time.sleep(max(0.0, settle - (time.monotonic() - start)))
                app_rss.append(memory_kib(app.pid)[0])
                last_names = threads(app.pid)
                app_threads.append(len(last_names))
                min_rss.append(memory_kib(base.pid)[0])
                min_threads.append(len(threads(base.pid)))
                events.append(len(capture.requests()))
            finally:
                stop(app)
                stop(base)
        finally:
            desktop.close()
            capture.close()
    print(f"== settled: {runs} runs, RSS and threads {settle:g} s after start, CI unset, "
          f"events to a loopback capture server")
    print("vantrel (loopback build)")
    print(f"  RSS KiB              {spread(app_rss, '{:8.0f}')}")
    print(f"  threads at rest after events {spread(app_threads, '{:8.0f}')}")
    print(f"  threads (last run)   {', '.join(sorted(last_names))}")
    print(f"  events captured      {spread(events, '{:8.0f}')}")
    print("minimal bus program")
    print(f"  RSS KiB              {spread(min_rss, '{:8.0f}')}")
    print(f"  threads at rest after events {spread(min_threads, '{:8.0f}')}")
    rss_ratio = statistics.median(app_rss) / statistics.median(min_rss)
    print(f"ratio (medians)        RSS {rss_ratio:.2f}x   threads at rest after events "
          f"{statistics.median(app_threads):.0f} vs {statistics.median(min_threads):.0f}")


def main():
    app, loopback_app, minimal = sys.argv[1], sys.argv[2], sys.argv[3]
    runs, settled_runs, settle = int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
    startup_phase(app, minimal, runs)
    if settled_runs > 0 and not os.path.exists(loopback_app):
        print(f"== settled: skipped, {loopback_app} is not built (tests are off)")
    elif settled_runs > 0:
        settled_phase(loopback_app, minimal, settled_runs, settle)


if __name__ == "__main__":
    main()
