#!/usr/bin/python3
"""The update road as a user meets it: the utility runs from its bundle, finds a
signed newer version on its feed, installs it in place, says so, and starts again
from the same bundle through the relaunch script and the opener. Also the roads that
must not install: an archive whose signature does not verify and a version that no
signed release record backs; and the relaunch self-test, which relaunches once.

Everything runs in the harness's loopback-only namespace: the feed is a loopback
HTTPS server on the loopback build's primary update port, with the same test CA as
the capture server (bind-mounted over the system bundle); archives, release records
and archive signatures are signed with the test keys the loopback build trusts."""
import base64
import hashlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness

harness.isolate()

SOURCE_DIR = harness.SOURCE_DIR
KEYS = os.path.join(SOURCE_DIR, "tests", "keys")
RELEASE_ARCHIVE = os.path.join(SOURCE_DIR, "scripts", "release-archive")
FEED_PORT = 18444  # the loopback build's primary update URL: https://127.0.0.1:18444/u/latest.json
NEW_VERSION = "0.4.20"
INSTALLING = f"✨ Update check (launch): v{NEW_VERSION} available (current v0.4.19); installing."
HANDED_OVER = "🔄 Relaunch handed to a detached helper; exiting."
STARTING = "🚀 Starting Vantrel..."


def bundle_source():
    bundle = os.environ.get("VANTREL_E2E_BUNDLE")
    if not bundle or not os.path.isdir(bundle):
        raise unittest.SkipTest("VANTREL_E2E_BUNDLE is not set")
    return bundle


def sign(path, key):
    """The base64 of the minisign signature file of `path`, made with a test key."""
    sig = path + ".minisig"
    if os.path.exists(sig):
        os.remove(sig)
    subprocess.run(["/usr/bin/minisign", "-S", "-s", os.path.join(KEYS, key), "-m", path,
                    "-x", sig, "-t", "e2e"], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)
    with open(sig, "rb") as f:
        return base64.b64encode(f.read()).decode()


def processes_running(exe):
    """Process ids whose executable is `exe`."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") == exe:
                pids.append(int(entry))
        except OSError:
            pass
    return pids


class UpdateFeed:
    """The loopback build's primary feed: a second capture_server.py on FEED_PORT that
    uses the certificates of the running capture server, so the one CA bundle
    mounted over the system's serves both."""

    def __init__(self, capture):
        self.dir = tempfile.mkdtemp(prefix="vtl-feed-")
        for name in ("ca.pem", "ca.key", "server.pem", "server.key"):
            shutil.copy(os.path.join(capture.dir, name), self.dir)
        self.proc = subprocess.Popen(
            [harness.PYTHON, harness.CAPTURE_SERVER, "--dir", self.dir, "--port", str(FEED_PORT),
             "--answer", "404"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not harness.wait_until(lambda: os.path.exists(os.path.join(self.dir, "port")), 30):
            self.close()
            raise RuntimeError("feed server did not start")

    def url(self, path):
        return f"https://127.0.0.1:{FEED_PORT}{path}"

    def set_routes(self, routes):
        tmp = os.path.join(self.dir, "routes.json.tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(routes, f)
        os.replace(tmp, os.path.join(self.dir, "routes.json"))

    def requests(self):
        path = os.path.join(self.dir, "requests.jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def paths_asked(self):
        return [r["path"] for r in self.requests()]

    def user_agents(self):
        return [value for r in self.requests() for name, value in r["headers"]
                if name.lower() == "user-agent"]

    def close(self):
        harness._stop(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


class InstalledBundleTestCase(harness.E2ETestCase):
    """A loopback feed and capture server, and the bundle installed where a user would
    keep it: a folder of this test."""

    def setUp(self):
        super().setUp()
        self.capture = harness.CaptureServer()
        self.addCleanup(self.capture.close)
        self.feed = UpdateFeed(self.capture)
        self.addCleanup(self.feed.close)
        self.apps = os.path.join(self.desktop.dir, "Applications")
        self.bundle = os.path.join(self.apps, "Vantrel.app")
        shutil.copytree(bundle_source(), self.bundle, symlinks=True)
        self.exe = os.path.join(self.bundle, "Contents", "MacOS", "vantrel")
        self.work = os.path.join(self.desktop.dir, "release")
        os.makedirs(self.work)


class UpdateRoadTest(InstalledBundleTestCase):
    def setUp(self):
        super().setUp()
        with open(os.path.join(self.bundle, "Contents", "old-only.txt"), "w") as f:
            f.write("0.4.19\n")
        # Runs before the desktop closes: the relaunched instance is not the
        # harness's child, so it is stopped here by its pid.
        self.addCleanup(self.stop_relaunched)

    def stop_relaunched(self):
        for pid in processes_running(self.exe):
            os.kill(pid, signal.SIGTERM)
        harness.wait_until(lambda: not processes_running(self.exe), timeout=10)

    def make_release(self, archive_key="test-key-1.key", record_version=NEW_VERSION,
                     fetch_helper=None):
        """Serves a manifest for NEW_VERSION with an archive of the bundle plus a marker
        file, and a release record signed with test key no. 1. With `fetch_helper`, the
        new bundle's vantrel-fetch is that script."""
        stage = os.path.join(self.work, "stage", "Vantrel.app")
        shutil.copytree(bundle_source(), stage, symlinks=True)
        if fetch_helper is not None:
            helper = os.path.join(stage, "Contents", "MacOS", "vantrel-fetch")
            os.remove(helper)
            with open(helper, "w", encoding="utf-8") as f:
                f.write(fetch_helper)
            os.chmod(helper, 0o755)
        os.makedirs(os.path.join(stage, "Contents", "Resources"))
        with open(os.path.join(stage, "Contents", "Resources", "release.txt"), "w") as f:
            f.write(NEW_VERSION + "\n")
        archive = os.path.join(self.work, "Vantrel.app.tar.gz")
        subprocess.run([RELEASE_ARCHIVE, stage, archive], check=True)
        archive_signature = sign(archive, archive_key)
        with open(archive, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        issued = int(time.strftime("%Y%m%d%H", time.gmtime()))
        record_text = os.path.join(self.work, "release.txt")
        with open(record_text, "w", encoding="utf-8") as f:
            f.write(f"vtl-release-v1\n{issued}\n{record_version}\nVantrel.app.tar.gz {digest}")
        manifest = {
            "version": NEW_VERSION,
            "notes": "e2e",
            "pub_date": "2026-12-16T00:00:00Z",
            "platforms": {"darwin-x86_64": {"url": self.feed.url("/u/Vantrel.app.tar.gz"),
                                            "signature": archive_signature}},
            "release": {"issued": issued, "version": record_version,
                        "files": {"Vantrel.app.tar.gz": digest},
                        "signature": sign(record_text, "test-key-1.key")},
        }
        self.feed.set_routes({
            "/u/latest.json": {"body": json.dumps(manifest), "content_type": "application/json"},
            "/u/Vantrel.app.tar.gz": {"body_file": archive},
        })

    def start(self, **kwargs):
        return self.desktop.start_app(exe=self.exe, ci=False, **kwargs)

    def bundle_file(self, *parts):
        return os.path.join(self.bundle, "Contents", *parts)

    def test_signed_update_installs_and_relaunches_from_the_same_bundle(self):
        self.make_release()
        app = self.start()
        app.wait_for_stdout(INSTALLING, timeout=60)
        # The manifest is read; from now on the feed has nothing, so the new instance
        # finds no update (it runs the same version) and does not install again.
        self.feed.set_routes({"/u/Vantrel.app.tar.gz": self.feed_archive_route()})
        app.wait_for_stdout(HANDED_OVER, timeout=60)
        self.assertEqual(app.proc.wait(30), 0)

        event = self.capture.wait_for_event("update_installed", timeout=15)
        self.assertEqual(list(event["properties"])[:2], ["to_version", "trigger"])
        self.assertEqual(event["properties"]["to_version"], NEW_VERSION)
        self.assertEqual(event["properties"]["trigger"], "launch")
        notes = [r["notify"] for r in self.desktop.recorded() if "notify" in r]
        self.assertIn("Vantrel updated", [n.get("summary") for n in notes], notes)

        # The bundle holds exactly the archive's contents, in place.
        self.assertTrue(os.path.exists(self.bundle_file("Resources", "release.txt")))
        self.assertFalse(os.path.exists(self.bundle_file("old-only.txt")))
        self.assertTrue(os.access(self.exe, os.X_OK))
        self.assertEqual(sorted(os.listdir(self.apps)), ["Vantrel.app"])

        # The script waited for the old process, then the opener started the bundle's
        # executable at the same path; its lines come on the same console.
        self.assertTrue(harness.wait_until(lambda: processes_running(self.exe), timeout=40),
                        (app.stdout_lines(), app.stderr_lines()))
        harness.wait_until(lambda: app.stdout_lines().count(STARTING) >= 2, timeout=20)
        lines = app.stdout_lines()
        self.assertEqual(lines.count(STARTING), 2, lines)
        self.assertEqual(lines[lines.index(INSTALLING) + 1], HANDED_OVER)
        new_pid = processes_running(self.exe)[0]
        self.assertNotEqual(new_pid, app.pid)

    def test_the_old_process_reports_its_install_through_its_own_helper(self):
        # The new version's helper makes no request and notes which process started it.
        runs = os.path.join(self.desktop.dir, "new-helper-runs")
        self.make_release(fetch_helper=f"#!/bin/sh\necho \"$@\" >> '{runs}'\nexit 1\n")
        app = self.start()
        app.wait_for_stdout(INSTALLING, timeout=60)
        self.feed.set_routes({"/u/Vantrel.app.tar.gz": self.feed_archive_route()})
        app.wait_for_stdout(HANDED_OVER, timeout=60)
        self.assertEqual(app.proc.wait(30), 0)

        # Sent after the new bundle took the old one's place, through the helper the old
        # process opened when it started.
        event = self.capture.wait_for_event("update_installed", timeout=15)
        self.assertEqual(event["properties"]["to_version"], NEW_VERSION)
        started_by = []
        if os.path.exists(runs):
            with open(runs, encoding="utf-8") as f:
                started_by = [line.split()[2] for line in f if line.startswith("post --parent ")]
        self.assertNotIn(str(app.pid), started_by)

    def feed_archive_route(self):
        return {"body_file": os.path.join(self.work, "Vantrel.app.tar.gz")}

    def test_archive_with_a_bad_signature_changes_nothing(self):
        self.make_release(archive_key="test-key-2.key")
        app = self.start()
        app.wait_for_stdout(INSTALLING, timeout=60)
        event = self.capture.wait_for_event("update_failed", timeout=60)
        self.assertEqual(event["properties"]["category"], "signature_invalid")
        self.assertEqual(event["properties"]["trigger"], "launch")
        failed = [line for line in app.stdout_lines()
                  if line.startswith("❌ Background update install failed: ")]
        self.assertEqual(len(failed), 1, app.stdout_lines())
        self.assertIn("signature", failed[0])
        self.capture.wait_for_event("$exception", timeout=15)
        self.assertTrue(app.alive())
        self.assertTrue(os.path.exists(self.bundle_file("old-only.txt")))
        self.assertFalse(os.path.exists(self.bundle_file("Resources", "release.txt")))
        self.assertEqual(sorted(os.listdir(self.apps)), ["Vantrel.app"])
        self.assertNotIn(HANDED_OVER, app.stdout_lines())

    def test_version_without_a_signed_record_is_ignored(self):
        self.make_release(record_version="0.4.21")
        app = self.start()
        app.wait_for_stdout(f"⚠️ Update check (launch): v{NEW_VERSION} is not backed by a signed "
                            "release record; ignored.", timeout=60)
        self.assertNotIn(INSTALLING, app.stdout_lines())
        self.assertNotIn("/u/Vantrel.app.tar.gz", self.feed.paths_asked())
        self.assertTrue(app.alive())
        self.assertTrue(os.path.exists(self.bundle_file("old-only.txt")))


class MovedBundleTest(InstalledBundleTestCase):
    def test_events_still_go_out_after_the_running_bundle_is_moved(self):
        app = self.desktop.start_app(exe=self.exe, ci=False)
        self.capture.wait_for_event("app_launched")
        # Nothing is left at the paths the utility was started from.
        os.rename(self.bundle, os.path.join(self.apps, "Moved.app"))
        app.menu().click("lang_de")
        app.wait_for_stdout("🌍 Language switched to: de")
        event = self.capture.wait_for_event("language_changed")
        self.assertEqual(event["properties"]["locale"], "de")

    def test_a_bundle_moved_before_any_request_still_reaches_its_feed(self):
        # With CI set no event goes out: the first request is the update check's, 3 s
        # after the start, and the bundle has moved by then.
        self.desktop.start_app(exe=self.exe)
        os.rename(self.bundle, os.path.join(self.apps, "Moved.app"))
        asked = harness.wait_until(
            lambda: [ua for ua in self.feed.user_agents() if ua == "Vantrel/0.4.19"], timeout=60)
        self.assertTrue(asked, self.feed.user_agents())


class SelfTestTest(harness.E2ETestCase):
    def test_self_test_relaunches_exactly_once(self):
        apps = os.path.join(self.desktop.dir, "Applications")
        bundle = os.path.join(apps, "Vantrel.app")
        shutil.copytree(bundle_source(), bundle, symlinks=True)
        exe = os.path.join(bundle, "Contents", "MacOS", "vantrel")

        def stop_relaunched():
            for pid in processes_running(exe):
                os.kill(pid, signal.SIGTERM)
            harness.wait_until(lambda: not processes_running(exe), timeout=10)

        self.addCleanup(stop_relaunched)
        app = self.desktop.start_app(exe=exe, extra_env={"VTL_RELAUNCH_SELFTEST": "1"})
        app.wait_for_stdout("🧪 Relaunch self-test: relaunching in 3 s.")
        app.wait_for_stdout(HANDED_OVER, timeout=30)
        self.assertEqual(app.proc.wait(30), 0)
        self.assertTrue(harness.wait_until(
            lambda: app.stdout_lines().count(harness.READY_LINE) >= 2, timeout=40))
        # Well past the 3 s a second self-test would take: the new instance runs on.
        time.sleep(8)
        lines = app.stdout_lines()
        self.assertEqual(lines.count("🧪 Relaunch self-test: relaunching in 3 s."), 1, lines)
        self.assertEqual(lines.count(HANDED_OVER), 1, lines)
        self.assertEqual(len(processes_running(exe)), 1)


if __name__ == "__main__":
    unittest.main()
