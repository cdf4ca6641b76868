#!/usr/bin/python3
""""Check for Updates…" clicked through the tray's menu, as a desktop sends it, against
a loopback HTTPS feed server: the outcomes in the item's title, the update error log,
the events, the bundle replaced in place and the relaunch from the new bundle, also
when the bundle was moved after start-up. The feeds and archives are signed here with
the test keys the loopback build trusts."""
import hashlib
import os
import stat
import unittest

import harness
from release_feed import ARCHIVE_PATH, InstalledBundleTestCase

harness.isolate()

LABEL = "Check for Updates…"
LOG = os.path.join("Library", "Logs", "com.vantrel.app", "update-error.log")
NEW_VERSION = "0.5.0"
# The new bundle's executable only leaves a mark: which file was started, so the test
# sees the relaunch come from the replaced bundle without a second utility running.
RELAUNCHED = """#!/bin/sh
printf '%s\\n' "$0" > "$HOME/relaunched"
"""


def tree_digest(root):
    """Every path under `root` with its mode and content digest, for comparing bundles."""
    out = []
    for base, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files) + dirs:
            path = os.path.join(base, name)
            info = os.lstat(path)
            digest = ""
            if stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            out.append((os.path.relpath(path, root), stat.S_IMODE(info.st_mode), digest))
    return sorted(out)


def wait_for_line_starting(app, prefix, timeout):
    found = harness.wait_until(
        lambda: any(line.startswith(prefix) for line in app.stdout_lines()) or not app.alive(),
        timeout)
    if not found or not any(line.startswith(prefix) for line in app.stdout_lines()):
        raise AssertionError(f"no line starting {prefix!r}; stdout={app.stdout_lines()!r}")


class ManualUpdateTest(InstalledBundleTestCase):

    # ---- helpers ----

    def start(self):
        """Starts the utility from its bundle and lets the launch check pass with the
        feed down, so that the clicks below are the only checks that find anything."""
        self.feed.set_routes({})
        app = self.desktop.start_app(exe=self.exe, ci=False)
        wait_for_line_starting(app, "ℹ️ Update check (launch)", timeout=60)
        return app

    def serve(self, version, **options):
        """Serves a release of `version` (see `serve_release`) whose executable only
        marks its start."""
        self.serve_release(version, programs={"vantrel": RELAUNCHED}, **options)

    def click(self, app):
        app.menu().click("check_updates")

    def wait_title(self, app, title, timeout=60):
        got = harness.wait_until(lambda: app.menu().label("check_updates") == title, timeout)
        self.assertTrue(got, f"title {app.menu().label('check_updates')!r}, want {title!r}; "
                             f"stdout={app.stdout_lines()!r}")

    def log_lines(self):
        path = os.path.join(self.desktop.home, LOG)
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()

    def archive_requests(self):
        return [p for p in self.feed.paths_asked() if p.startswith(ARCHIVE_PATH)]

    def relaunched_as(self, app):
        """Waits until the old instance has ended, then for the new bundle's
        executable to start; returns the path it was started as."""
        app.proc.wait(90)
        self.assertEqual(app.proc.returncode, 0, app.stderr_lines())
        marker = os.path.join(self.desktop.home, "relaunched")
        self.assertTrue(harness.wait_until(lambda: os.path.exists(marker), 30),
                        ("the new bundle was not started", app.stderr_lines()))
        with open(marker, encoding="utf-8") as f:
            return f.read().splitlines()[0]

    def assert_refused_as_unstartable(self, app, before, word):
        """After a click on a signed, listed release whose executable cannot start
        here: the install is refused naming it and `word` (why), reported, the bundle
        kept file for file with nothing left beside it, and the utility runs on."""
        wait_for_line_starting(app, "📝 User-friendly error: ", timeout=60)

        lines = app.stdout_lines()
        self.assertIn("🔍 Error type: Archive", lines)
        failed = [line for line in lines if line.startswith("❌ Update installation failed: ")]
        self.assertEqual(len(failed), 1, lines)
        self.assertIn("Vantrel.app/Contents/MacOS/vantrel ", failed[0])
        self.assertIn(word, failed[0])
        self.assertNotIn("🔄 Restarting to apply v0.5.0...", lines)
        log = self.log_lines()
        self.assertEqual(len(log), 1, log)
        self.assertIn(" | Details: Archive(", log[0])
        event = self.capture.wait_for_event("update_failed", timeout=15)
        self.assertEqual(event["properties"]["category"], "not_found")

        self.assertEqual(len(self.archive_requests()), 1)
        self.assertEqual(tree_digest(self.bundle), before)
        self.assertEqual(sorted(os.listdir(self.apps)), ["Vantrel.app"])
        # Still running, and its menu answers: the item is back for the next check.
        self.wait_title(app, f"{LABEL} (Update file not found)")
        self.assertTrue(app.alive())

    # ---- the outcomes ----

    def test_no_newer_version_gives_the_label_back(self):
        app = self.start()
        self.serve("0.4.19")
        self.click(app)
        app.wait_for_stdout("✅ You are on the latest version (v0.4.19)", timeout=60)
        self.wait_title(app, LABEL)

        lines = app.stdout_lines()
        start = lines.index("🔍 Checking for updates...")
        self.assertEqual(lines[start + 1:start + 3],
                         ["📦 Current version: v0.4.19", "ℹ️ Update check initiated in background"])
        self.assertIn("🔍 Running under Rosetta: ", lines)
        rosetta = lines.index("🔍 Running under Rosetta: ")
        self.assertEqual(lines[rosetta + 3], "🔍 Expected platform identifier: darwin-x86_64")
        self.assertIn("🌐 Checking update feeds: https://127.0.0.1:18444/u/latest.json", lines)
        self.capture.wait_for_event("update_check")
        manual = [p for p in self.capture.events()
                  if p["event"] == "update_check" and p["properties"].get("trigger") == "manual"]
        self.assertEqual(len(manual), 1, self.capture.event_names())
        self.assertEqual(self.archive_requests(), [])
        self.assertEqual(self.log_lines(), [])

    def test_a_failed_check_says_network_error(self):
        app = self.start()
        self.feed.set_routes({})  # every manifest URL answers 404
        self.click(app)
        app.wait_for_stdout("📝 User-friendly error: Network error", timeout=60)
        self.wait_title(app, f"{LABEL} (Network error)")
        self.assertIn("❌ Update check failed: Could not fetch a valid release JSON from the remote",
                      app.stdout_lines())
        self.assertNotIn("update_failed", self.capture.event_names())
        self.assertEqual(self.log_lines(), [])

    def test_a_version_without_a_signed_record_is_not_downloaded(self):
        app = self.start()
        self.serve(NEW_VERSION, record=False)
        self.click(app)
        app.wait_for_stdout("⚠️ v0.5.0 is not backed by a signed release record; ignored.",
                            timeout=60)
        self.wait_title(app, f"{LABEL} (Network error)")
        self.assertEqual(self.archive_requests(), [])
        self.assertNotIn("update_failed", self.capture.event_names())

    def test_a_failed_install_twice_logs_two_lines_and_keeps_the_bundle(self):
        before = tree_digest(self.bundle)
        app = self.start()
        self.serve(NEW_VERSION, tamper=True)
        for attempt in (1, 2):
            self.click(app)
            self.assertTrue(harness.wait_until(lambda: len(self.log_lines()) == attempt, 60),
                            app.stdout_lines())
            self.wait_title(app, f"{LABEL} (Signature verification failed)")
            # The flag is back: the next click starts a new check.
            self.assertTrue(harness.wait_until(lambda: app.stdout_lines().count(
                "📝 User-friendly error: Signature verification failed") == attempt, 10))

        lines = self.log_lines()
        self.assertEqual(len(lines), 2, lines)
        for line in lines:
            self.assertTrue(line.startswith("Update failed: "), line)
            self.assertIn(" | Details: Signature(", line)
        self.assertIn("🔍 Error type: Signature", app.stdout_lines())
        self.assertEqual(len(self.archive_requests()), 2)
        self.assertEqual(tree_digest(self.bundle), before)

        # Each event goes out on its own, so the two kinds may arrive in any order.
        harness.wait_until(lambda: self.capture.event_names().count("$exception") == 2 and
                           self.capture.event_names().count("update_failed") == 2, 15)
        failed = [p for p in self.capture.events() if p["event"] == "update_failed"]
        self.assertEqual(len(failed), 2, self.capture.event_names())
        for payload in failed:
            own = list(payload["properties"])
            self.assertEqual(own[0], "category")
            self.assertEqual(own[1], "$process_person_profile")
            self.assertEqual(payload["properties"]["category"], "signature_invalid")
        exceptions = [p for p in self.capture.events() if p["event"] == "$exception"]
        self.assertEqual(len(exceptions), 2)
        self.assertTrue(app.alive())

    def test_a_release_built_against_a_newer_c_library_is_refused(self):
        # Signed and listed, but its executable needs a C library symbol version this
        # machine lacks: once installed, nothing could start it.
        before = tree_digest(self.bundle)
        app = self.start()
        self.serve_release(NEW_VERSION, newer_libc=("vantrel",))
        self.click(app)
        self.assert_refused_as_unstartable(app, before, "GLIBC_2.99")

    def test_a_release_needing_a_library_function_missing_here_is_refused(self):
        # Signed and listed, but its executable calls a GLib function no GLib here
        # defines; GLib names no symbol versions, so only the function's name tells.
        before = tree_digest(self.bundle)
        app = self.start()
        self.serve_release(NEW_VERSION, missing_function=("vantrel",))
        self.click(app)
        self.assert_refused_as_unstartable(app, before, "g_main_loop_vtl")

    def test_a_successful_install_replaces_the_bundle_and_relaunches(self):
        app = self.start()
        self.serve(NEW_VERSION)
        self.click(app)
        app.wait_for_stdout("🔄 Restarting to apply v0.5.0...", timeout=60)
        lines = app.stdout_lines()
        self.assertIn("✨ Update found: v0.5.0 (current: v0.4.19)", lines)
        self.assertIn("✅ Update downloaded and installed successfully!", lines)

        self.assertEqual(os.path.realpath(self.relaunched_as(app)), os.path.realpath(self.exe))
        with open(os.path.join(self.bundle, "Contents", "Resources", "release.txt")) as f:
            self.assertEqual(f.read(), NEW_VERSION + "\n")
        self.assertEqual(sorted(os.listdir(self.apps)), ["Vantrel.app"])

        notes = [r["notify"] for r in self.desktop.recorded() if "notify" in r]
        self.assertIn({"app_name": "com.vantrel.app", "summary": "Vantrel updated",
                       "body": "Updated to v0.5.0. Restarting…"}, notes)
        installed = self.capture.wait_for_event("update_installed")
        self.assertEqual(list(installed["properties"])[:2],
                         ["to_version", "$process_person_profile"])
        self.assertEqual(installed["properties"]["to_version"], "0.5.0")
        self.assertEqual(self.log_lines(), [])

    def test_an_install_into_a_moved_bundle_relaunches_it_where_it_now_is(self):
        app = self.start()
        # Once the utility runs, the folder that holds its bundle is renamed: nothing is
        # left at the path it was started from.
        moved_apps = os.path.join(self.desktop.dir, "Moved Applications")
        os.rename(self.apps, moved_apps)
        self.serve(NEW_VERSION)
        self.click(app)
        app.wait_for_stdout("🔄 Restarting to apply v0.5.0...", timeout=60)
        moved_exe = os.path.join(moved_apps, "Vantrel.app", "Contents", "MacOS", "vantrel")
        self.assertEqual(os.path.realpath(self.relaunched_as(app)), os.path.realpath(moved_exe))
        with open(os.path.join(moved_apps, "Vantrel.app", "Contents", "Resources",
                               "release.txt")) as f:
            self.assertEqual(f.read(), NEW_VERSION + "\n")
        self.assertFalse(os.path.exists(self.apps))

    def test_a_second_click_while_a_check_runs_is_refused(self):
        app = self.start()
        self.feed.set_routes({"/u/latest.json": {"hang": True}})
        self.click(app)
        app.wait_for_stdout("🔍 Expected platform identifier: darwin-x86_64", timeout=30)
        self.wait_title(app, "Checking for updates…")
        self.click(app)
        app.wait_for_stdout("ℹ️ An update check is already running.", timeout=15)
        self.assertEqual(app.stdout_lines().count("ℹ️ Update check initiated in background"), 1)
        self.assertEqual(app.menu().label("check_updates"), "Checking for updates…")


if __name__ == "__main__":
    unittest.main()
