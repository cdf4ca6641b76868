#!/usr/bin/python3
"""The harness's own promise: a test that leaves a process running fails, and the
process is ended by its pid, also when it detached itself the way a relaunched
instance does (a session of its own, its starter gone) and when it starts another
while being ended. A test that stops what it started, or whose detached process ends
by itself just after it, passes. And a run that is killed from outside, as a timeout
kills it, takes every process it started along."""
import os
import shutil
import subprocess
import tempfile
import unittest

import harness

harness.isolate()

SETSID = "/usr/bin/setsid"
SLEEP = "/bin/sleep"
# A run of its own that leaves a detached process behind and waits to be killed.
DETACHING_RUN = f"""import subprocess
import sys
sys.path.insert(0, {harness.HERE!r})
import harness
harness.isolate()
subprocess.run([{SETSID!r}, "--fork", {SLEEP!r}, "600"], check=True)
print("ready", flush=True)
sys.stdin.read()
"""


def detached(script, pid_dir):
    """Runs `script` in /bin/sh detached as a relaunch is: forked off into a session of
    its own by a starter that exits at once. The script has $PIDS (for pid files)."""
    subprocess.run([SETSID, "--fork", "/bin/sh", "-c", f"PIDS='{pid_dir}'\n{script}"],
                   check=True, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class HarnessTest(unittest.TestCase):

    class Inner(harness.E2ETestCase):
        """The tests the harness runs here; each leaves behind what its name says."""
        desktop_options = {"watcher": False, "notifications": False}
        pid_dir = None

        def wait_for_pids(self, count):
            self.assertTrue(harness.wait_until(lambda: len(os.listdir(self.pid_dir)) >= count))

        def test_nothing(self):
            proc = subprocess.Popen([SLEEP, "600"])
            self.addCleanup(harness._stop, proc)

        def test_a_detached_process_that_ends_by_itself(self):
            detached(f"echo $$ > \"$PIDS/1\"; exec {SLEEP} 0.3", self.pid_dir)
            self.wait_for_pids(1)

        def test_a_detached_process(self):
            detached(f"echo $$ > \"$PIDS/1\"; exec {SLEEP} 600", self.pid_dir)
            self.wait_for_pids(1)

        def test_a_detached_process_that_starts_another_when_asked_to_end(self):
            # As the utility may still start a helper as it quits: what starts while
            # the leftovers are being ended is ended too.
            detached(f"""trap '{SETSID} --fork {SLEEP} 600; exit 0' TERM
                     echo $$ > "$PIDS/1"
                     while :; do {SLEEP} 0.1; done""", self.pid_dir)
            self.wait_for_pids(1)

    def setUp(self):
        self.pid_dir = tempfile.mkdtemp(prefix="vtl-harness-")
        self.addCleanup(shutil.rmtree, self.pid_dir, ignore_errors=True)
        HarnessTest.Inner.pid_dir = self.pid_dir

    def pids(self):
        out = []
        for name in sorted(os.listdir(self.pid_dir)):
            with open(os.path.join(self.pid_dir, name), encoding="utf-8") as f:
                out.append(int(f.read()))
        return out

    def test_a_test_fails_for_what_it_leaves_running_and_that_is_ended(self):
        # (test, does it fail, pid files written)
        cases = [
            ("test_nothing", False, 0),
            ("test_a_detached_process_that_ends_by_itself", False, 1),
            ("test_a_detached_process", True, 1),
            ("test_a_detached_process_that_starts_another_when_asked_to_end", True, 1),
        ]
        for name, fails, written in cases:
            with self.subTest(name):
                for entry in os.listdir(self.pid_dir):
                    os.remove(os.path.join(self.pid_dir, entry))
                result = unittest.TestResult()
                HarnessTest.Inner(name).run(result)
                self.assertEqual(result.errors, [])
                pids = self.pids()
                self.assertEqual(len(pids), written)
                if fails:
                    self.assertEqual(len(result.failures), 1, result.failures)
                    message = result.failures[0][1]
                    for pid in pids:
                        self.assertIn(f"pid {pid} (", message)
                else:
                    self.assertEqual(result.failures, [])
                # Ended and waited for: no process, not even a zombie, is left. Looked
                # for within a bound, so that one its own parent reaps has the time.
                def listed():
                    return [pid for pid in pids if os.path.exists(f"/proc/{pid}")]
                harness.wait_until(lambda: not listed())
                self.assertEqual(listed(), [])
                self.assertEqual(harness.own_processes(), {})

    def test_a_run_killed_from_outside_takes_its_processes_along(self):
        script = os.path.join(self.pid_dir, "run.py")
        with open(script, "w", encoding="utf-8") as f:
            f.write(DETACHING_RUN)
        env = {key: value for key, value in os.environ.items() if key != "VANTREL_E2E_ISOLATED"}
        run = subprocess.Popen([harness.PYTHON, script], env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE)
        self.addCleanup(harness.end_leftovers, set())
        self.addCleanup(run.stdout.close)
        self.addCleanup(run.stdin.close)
        self.assertEqual(run.stdout.readline(), b"ready\n")
        sleep = os.path.realpath(SLEEP)
        # Started by a fork that `setsid` does not wait for.
        self.assertTrue(harness.wait_until(lambda: len(harness.processes_running(sleep)) == 1))
        run.kill()
        run.wait()
        self.assertTrue(harness.wait_until(lambda: not harness.processes_running(sleep)),
                        harness.processes_running(sleep))


if __name__ == "__main__":
    unittest.main()
