#!/usr/bin/python3
"""The update road as a user meets it: the utility runs from its bundle, finds a
signed newer version on its feed, installs it in place, says so, and starts again
from the same bundle through the relaunch script and the opener. Also the roads that
must not install: an archive whose signature does not verify, a signed archive that
the signed release record does not list, and a version that no signed release record
backs; an install into a bundle whose folder was renamed after start-up, which
relaunches from where the bundle now is; an install into a bundle whose folder's name
is not UTF-8, which relaunches from there and never from the folder named with that
byte replaced; and the relaunch self-test, which relaunches once.

Everything runs in the harness's loopback-only namespace: the feed is a loopback
HTTPS server on the loopback build's primary update port, with the same test CA as
the capture server (bind-mounted over the system bundle); archives, release records
and archive signatures are signed with the test keys the loopback build trusts."""
import os
import shutil
import time
import unittest

import harness
from harness import processes_running
from release_feed import ARCHIVE_PATH, InstalledBundleTestCase, bundle_source

harness.isolate()

NEW_VERSION = "0.4.20"
INSTALLING = f"✨ Update check (launch): v{NEW_VERSION} available (current v0.4.19); installing."
HANDED_OVER = "🔄 Relaunch handed to a detached helper; exiting."
STARTING = "🚀 Starting Vantrel..."


class UpdateRoadTest(InstalledBundleTestCase):
    def setUp(self):
        super().setUp()
        with open(os.path.join(self.bundle, "Contents", "old-only.txt"), "w") as f:
            f.write("0.4.19\n")
        # The relaunched instance is no App of the desktop: it is stopped by its pid.
        self.addCleanup(harness.stop_running, self.exe)

    def start(self, **kwargs):
        return self.desktop.start_app(exe=self.exe, ci=False, **kwargs)

    def bundle_file(self, *parts):
        return os.path.join(self.bundle, "Contents", *parts)

    def install_and_hand_over(self, after_start=None, relaunched_exe=None, **release):
        """Serves a release of NEW_VERSION (options as `serve_release`'s), starts the
        utility, runs `after_start` (before the launch check, 3 s after the start) and
        lets its launch check install it. Returns the old instance, ended after it
        handed over, once the new one runs from `relaunched_exe` (the executable it was
        started from when none), and the "update_installed" event."""
        relaunched_exe = relaunched_exe or self.exe
        self.serve_release(NEW_VERSION, **release)
        app = self.start()
        if after_start:
            after_start()
        app.wait_for_stdout(INSTALLING, timeout=60)
        # The manifest is read; from now on the feed has nothing, so the new instance
        # finds no update (it runs the same version) and does not install again.
        self.feed.set_routes({ARCHIVE_PATH: self.feed_archive_route()})
        app.wait_for_stdout(HANDED_OVER, timeout=60)
        self.assertEqual(app.proc.wait(30), 0)
        # The new instance is there to be stopped once the test ends.
        self.assertTrue(harness.wait_until(lambda: processes_running(relaunched_exe), timeout=40),
                        (app.stdout_lines(), app.stderr_lines()))
        return app, self.capture.wait_for_event("update_installed", timeout=15)

    def test_signed_update_installs_and_relaunches_from_the_same_bundle(self):
        app, event = self.install_and_hand_over()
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
        harness.wait_until(lambda: app.stdout_lines().count(STARTING) >= 2, timeout=20)
        lines = app.stdout_lines()
        self.assertEqual(lines.count(STARTING), 2, lines)
        self.assertEqual(lines[lines.index(INSTALLING) + 1], HANDED_OVER)
        new_pid = processes_running(self.exe)[0]
        self.assertNotEqual(new_pid, app.pid)

    def test_an_update_into_a_moved_bundle_relaunches_from_where_it_now_is(self):
        moved_apps = os.path.join(self.desktop.dir, "Moved Applications")
        moved_exe = os.path.join(moved_apps, "Vantrel.app", "Contents", "MacOS", "vantrel")
        self.addCleanup(harness.stop_running, moved_exe)
        # The folder that holds the bundle is renamed once the utility runs: nothing is
        # left at the path it was started from.
        app, event = self.install_and_hand_over(
            after_start=lambda: os.rename(self.apps, moved_apps), relaunched_exe=moved_exe)
        self.assertEqual(event["properties"]["to_version"], NEW_VERSION)
        moved_bundle = os.path.join(moved_apps, "Vantrel.app", "Contents")
        self.assertTrue(os.path.exists(os.path.join(moved_bundle, "Resources", "release.txt")))
        self.assertFalse(os.path.exists(os.path.join(moved_bundle, "old-only.txt")))
        self.assertEqual(sorted(os.listdir(moved_apps)), ["Vantrel.app"])
        self.assertFalse(os.path.exists(self.apps))

        # The updated utility started from the moved bundle, on the same console.
        harness.wait_until(lambda: app.stdout_lines().count(STARTING) >= 2, timeout=20)
        self.assertEqual(app.stdout_lines().count(STARTING), 2, app.stdout_lines())
        self.assertNotEqual(processes_running(moved_exe)[0], app.pid)

    def test_a_bundle_in_a_folder_named_outside_utf8_comes_back_from_there(self):
        # "caf" and the Latin-1 byte of "é"; beside it, at the name that folder has with
        # the byte replaced by U+FFFD, a decoy whose programs leave a mark when run.
        folder = os.path.join(self.desktop.dir, os.fsdecode(b"caf\xe9"))
        decoy = os.path.join(self.desktop.dir, "caf\ufffd", "Vantrel.app")
        os.rename(self.apps, folder)
        self.apps = folder
        self.bundle = os.path.join(folder, "Vantrel.app")
        self.exe = os.path.join(self.bundle, "Contents", "MacOS", "vantrel")
        self.addCleanup(harness.stop_running, self.exe)
        shutil.copytree(bundle_source(), decoy, symlinks=True)
        marks = os.path.join(self.desktop.dir, "decoy-ran")
        for name in ("vantrel", "vantrel-open"):
            program = os.path.join(decoy, "Contents", "MacOS", name)
            os.remove(program)
            with open(program, "w", encoding="utf-8") as f:
                f.write(f"#!/bin/sh\necho \"$0 $*\" >> '{marks}'\n")
            os.chmod(program, 0o755)

        app, event = self.install_and_hand_over()
        self.assertEqual(event["properties"]["to_version"], NEW_VERSION)
        self.assertTrue(os.path.exists(self.bundle_file("Resources", "release.txt")))
        self.assertFalse(os.path.exists(self.bundle_file("old-only.txt")))
        harness.wait_until(lambda: app.stdout_lines().count(STARTING) >= 2, timeout=20)
        lines = app.stdout_lines()
        self.assertEqual(lines.count(STARTING), 2, lines)
        new_pid = processes_running(self.exe)[0]
        self.assertNotEqual(new_pid, app.pid)
        self.assertFalse(os.path.exists(marks), "the decoy was started")

        # The bus carries only UTF-8, so the icon's theme path cannot go on it: a tray
        # host that asks for it gets none, and the pixmap, from a utility that runs on.
        tray = harness.MenuClient(self.desktop.bus_address,
                                  f"org.kde.StatusNotifierItem-{new_pid}-1")
        self.addCleanup(tray.close)
        tray.layout()
        self.assertEqual(tray.item_property("IconThemePath"), "")
        self.assertTrue(tray.item_property("IconPixmap"))
        self.assertEqual(processes_running(self.exe), [new_pid])

        # Start at login would name the decoy: the first run refuses it, says why, and
        # writes nothing.
        shown = os.path.realpath(self.exe).replace("\udce9", "\ufffd")
        self.assertIn("❌ Couldn't enable start-at-login by default: app path is not UTF-8: "
                      + shown, lines)
        for record in (".config/autostart", "Library/LaunchAgents"):
            records = os.path.join(self.desktop.home, record)
            self.assertEqual(os.listdir(records) if os.path.isdir(records) else [], [], record)

    def test_the_old_process_reports_its_install_through_its_own_helper(self):
        # The new version's helper makes no request and notes which process started it;
        # without arguments it answers as the built helper does, as the install asks.
        runs = os.path.join(self.desktop.dir, "new-helper-runs")
        app, event = self.install_and_hand_over(programs={
            "vantrel-fetch": "#!/bin/sh\n"
                             "[ $# -gt 0 ] || { echo 'usage: vantrel-fetch ...' >&2; exit 2; }\n"
                             f"echo \"$@\" >> '{runs}'\nexit 1\n"})
        # Sent after the new bundle took the old one's place, through the helper the old
        # process opened when it started.
        self.assertEqual(event["properties"]["to_version"], NEW_VERSION)
        started_by = []
        if os.path.exists(runs):
            with open(runs, encoding="utf-8") as f:
                started_by = [line.split()[2] for line in f if line.startswith("post --parent ")]
        self.assertNotIn(str(app.pid), started_by)

    def feed_archive_route(self):
        return {"body_file": os.path.join(self.work, "Vantrel.app.tar.gz")}

    def assert_refused_as_signature_invalid(self, **release):
        """Serves a release of NEW_VERSION (options as `serve_release`'s) and checks
        that the launch check refuses it as a signature failure, changing nothing."""
        self.serve_release(NEW_VERSION, **release)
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

    def test_archive_with_a_bad_signature_changes_nothing(self):
        self.assert_refused_as_signature_invalid(archive_key="test-key-2.key")

    def test_a_signed_archive_the_record_does_not_list_changes_nothing(self):
        # Signed with the release key, as an older release's archive is, but not the
        # archive the accepted record names.
        self.assert_refused_as_signature_invalid(listed=False)

    def test_version_without_a_signed_record_is_ignored(self):
        self.serve_release(NEW_VERSION, record_version="0.4.21")
        app = self.start()
        app.wait_for_stdout(f"⚠️ Update check (launch): v{NEW_VERSION} is not backed by a signed "
                            "release record; ignored.", timeout=60)
        self.assertNotIn(INSTALLING, app.stdout_lines())
        self.assertNotIn(ARCHIVE_PATH, self.feed.paths_asked())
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
        self.addCleanup(harness.stop_running, exe)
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
