"""Measures start-up and resident memory of the utility and of a minimal bus program.

Run through run.sh, which puts it in a loopback-only namespace. Each program is
started `runs` times, alternating, on one private bus with a fake desktop; the time
is from spawn to its ready line, the memory is VmRSS and Pss half a second later.
"""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "e2e"))
import harness  # noqa: E402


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


def measure(desktop, argv, ready_line):
    env = desktop.env()
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        for raw in iter(proc.stdout.readline, b""):
            if raw.decode("utf-8", "replace").rstrip("\n") == ready_line:
                break
        else:
            raise RuntimeError(f"{argv[0]} ended before {ready_line!r}")
        elapsed = time.perf_counter() - start
        time.sleep(0.5)
        rss, pss = memory_kib(proc.pid)
        return elapsed, rss, pss
    finally:
        proc.terminate()
        proc.wait()
        proc.stdout.close()


def summary(label, samples):
    times = [s[0] * 1000 for s in samples]
    rss = [s[1] for s in samples]
    pss = [s[2] for s in samples if s[2] is not None]
    print(f"{label:<22} start-up ms: median {statistics.median(times):7.2f}  "
          f"min {min(times):7.2f}  max {max(times):7.2f}   "
          f"RSS KiB: median {statistics.median(rss):7.0f}"
          + (f"   PSS KiB: median {statistics.median(pss):7.0f}" if pss else ""))
    return statistics.median(times), statistics.median(rss)


def main():
    app, minimal, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    desktop = harness.Desktop()
    try:
        app_samples, minimal_samples = [], []
        for _ in range(runs):
            app_samples.append(measure(desktop, [app], harness.STARTED_LINE))
            minimal_samples.append(measure(desktop, [minimal], "ready"))
        print(f"runs: {runs} each, alternating, private bus, CI=1")
        t_app, m_app = summary("vantrel", app_samples)
        t_min, m_min = summary("minimal bus program", minimal_samples)
        print(f"{'difference':<22} start-up ms: {t_app - t_min:+.2f}   RSS KiB: {m_app - m_min:+.0f}")
    finally:
        desktop.close()


if __name__ == "__main__":
    main()
