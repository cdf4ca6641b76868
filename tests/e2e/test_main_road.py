#!/usr/bin/python3
"""The main road as a person walks it: a first start greets and turns start at login
on, one click on "💀 Kill All Apps" closes the desktop's applications and says how
many, the menu's other items act, a second instance is turned away, and quit ends the
process. Events go to the loopback capture endpoint, as they would to the service."""
import os
import subprocess
import threading
import time
import unittest

import harness

harness.isolate()

X_TEST_CLIENT = os.environ.get("VTL_X_TEST_CLIENT")
GREETING = ("Vantrel is running in your menu bar — click the red button. It also starts at "
            "login from now on, so it's always one click away — turn that off from the menu "
            "any time.")


class MainRoadTest(harness.E2ETestCase):
    desktop_options = {"display": True}

    def setUp(self):
        super().setUp()
        self.capture = harness.CaptureServer()
        self.addCleanup(self.capture.close)
        self.data_dir = os.path.join(self.desktop.home, "Library", "Application Support",
                                     "com.vantrel.app")
        self.agent = os.path.join(self.desktop.home, "Library", "LaunchAgents", "Vantrel.plist")
        self.entry = os.path.join(self.desktop.home, ".config", "autostart",
                                  "com.vantrel.app.desktop")

    def notifications(self):
        return [r["notify"] for r in self.desktop.recorded() if "notify" in r]

    def start_x_client(self, *args):
        if not X_TEST_CLIENT:
            self.skipTest("VTL_X_TEST_CLIENT is not set")
        proc = subprocess.Popen([X_TEST_CLIENT, *args], env=self.desktop.env(),
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(harness._stop, proc)
        self.assertEqual(proc.stdout.readline().strip(), b"ready")
        proc.stdout.close()
        # Reaped the moment it ends: a zombie would still count as running.
        threading.Thread(target=proc.wait, daemon=True).start()
        return proc

    def quit(self, app):
        app.menu().click("quit")
        started = time.monotonic()
        app.proc.wait(10)
        return app.proc.returncode, time.monotonic() - started

    def test_first_start_greets_once_and_quit_reports(self):
        app = self.desktop.start_app(ci=False)
        lines = app.stdout_lines()
        self.assertIn("📦 Running version: v0.4.19", lines)
        self.assertIn("🌍 Detected language: en", lines)
        self.assertLess(lines.index("🌍 Detected language: en"),
                        lines.index("✅ Vantrel started successfully!"))

        greeting = harness.wait_until(self.notifications)
        self.assertEqual(greeting, [{"app_name": "com.vantrel.app", "summary": "Vantrel",
                                     "body": GREETING}])
        self.assertTrue(os.path.exists(self.agent))
        self.assertTrue(os.path.exists(self.entry))
        with open(os.path.join(self.data_dir, "first_run_done"), "rb") as f:
            self.assertEqual(f.read(), b"1")
        self.assertEqual(app.menu().find("auto_start")["props"].get("toggle-state"), 1)
        self.assertEqual(app.menu().label("version_info"), "Version: v0.4.19")

        for name in ("app_launched", "app_installed", "autostart_enabled"):
            self.capture.wait_for_event(name)
        events = self.capture.events()
        names = [p["event"] for p in events]
        for name in ("app_launched", "app_installed", "autostart_enabled"):
            self.assertEqual(names.count(name), 1, names)
        by_name = {p["event"]: p for p in events}
        # Captured in this order (the stamps have millisecond resolution; they may tie).
        stamps = [by_name[n]["timestamp"]
                  for n in ("app_launched", "app_installed", "autostart_enabled")]
        self.assertEqual(stamps, sorted(stamps))
        self.assertEqual(by_name["autostart_enabled"]["properties"]["trigger"], "first_run")
        self.assertEqual(by_name["app_launched"]["properties"]["locale"], "en")
        self.assertEqual(by_name["app_launched"]["properties"]["app_version"], "0.4.19")
        # The code-signature check cannot run on Linux: every event says so.
        self.assertEqual({p["properties"]["signed_state"] for p in events}, {"unknown"})
        with open(os.path.join(self.data_dir, "telemetry-id")) as f:
            self.assertEqual(by_name["app_launched"]["distinct_id"], f.read())

        status, seconds = self.quit(app)
        self.assertEqual(status, 0)
        self.assertLess(seconds, 5)
        self.assertIn("app_quit", self.capture.event_names())

        # A later start greets no more and leaves start at login alone.
        os.remove(self.agent)
        again = self.desktop.start_app(ci=False)
        time.sleep(0.5)
        self.assertEqual(len(self.notifications()), 1)
        self.assertFalse(os.path.exists(self.agent))
        self.assertFalse(os.path.exists(self.entry), "the session entry follows the agent file")
        self.assertEqual(self.capture.event_names().count("app_installed"), 1)
        self.assertEqual(again.menu().find("auto_start")["props"].get("toggle-state"), 0)

    def test_a_second_instance_is_turned_away_and_reports_the_first_ones_age(self):
        first = self.desktop.start_app(ci=False)
        second = self.desktop.start_app(ci=False, wait=False)
        second.proc.wait(10)
        self.assertEqual(second.proc.returncode, 0)
        time.sleep(0.1)
        self.assertEqual(second.stdout_lines(), ["Vantrel is already running."])
        blocked = self.capture.wait_for_event("second_instance_blocked")
        self.assertEqual(blocked["properties"]["first_instance_age"], "under_10s")
        self.assertTrue(first.alive())
        self.assertEqual(first.menu().label("quit"), "Quit")

    def test_kill_all_closes_the_desktops_applications_and_says_how_many(self):
        polite = self.start_x_client("--instance", "editor", "--class", "Editor")
        stubborn = self.start_x_client("--instance", "stuck", "--class", "Stuck",
                                       "--on-delete", "ignore", "--ignore-term")
        finder = self.start_x_client("--instance", "finder", "--class", "FINDER")
        app = self.desktop.start_app(lang="de_DE.UTF-8", ci=False)
        harness.wait_until(self.notifications)  # the greeting
        app.menu().click("kill_all")
        notes = harness.wait_until(lambda: self.notifications()[1:], timeout=15)
        self.assertEqual(notes, [{"app_name": "com.vantrel.app", "summary": "Vantrel",
                                  "body": "2 Anwendung(en) geschlossen."}])
        self.assertIn(polite.wait(5), (0, -15))  # close request or SIGTERM, whichever came first
        stubborn.wait(5)
        self.assertEqual(stubborn.returncode, -9)
        self.assertIsNone(finder.poll(), "an excluded application is left alone")
        self.assertTrue(app.alive())
        lines = app.stderr_lines()
        self.assertEqual(lines[0], "🚨 KILLING ALL APPLICATIONS! 🚨")
        self.assertIn(f"   🔪 Force killing PID {stubborn.pid}", lines)
        self.assertEqual(lines[-1], "✅ Complete. Closed 2 application(s).")
        sweep = self.capture.wait_for_event("kill_sweep")["properties"]
        self.assertEqual((sweep["closed_count"], sweep["force_closed"]), (2, 1))

    def test_language_and_start_at_login_items(self):
        app = self.desktop.start_app(ci=False)
        menu = app.menu()
        menu.click("lang_de")
        self.assertTrue(harness.wait_until(lambda: menu.label("quit") == "Beenden"))
        self.assertEqual(menu.label("kill_all"), "💀 Alle Apps Beenden")
        self.assertEqual(menu.label("auto_start"), "Beim Anmelden starten")
        self.assertEqual(menu.label("check_updates"), "Nach Updates Suchen…")
        self.assertEqual(menu.label("send_feedback"), "Feedback senden…")
        self.assertEqual(menu.label("version_info"), "Version: v0.4.19")
        self.assertEqual(menu.find("lang_de")["props"].get("toggle-state"), 1)
        self.assertEqual(menu.find("lang_en")["props"].get("toggle-state"), 0)
        with open(os.path.join(self.data_dir, "language"), "rb") as f:
            self.assertEqual(f.read(), b"de")
        self.assertEqual(
            self.capture.wait_for_event("language_changed")["properties"]["locale"], "de")

        self.assertTrue(os.path.exists(self.agent))  # turned on by the first run
        menu.click("auto_start")
        self.assertTrue(harness.wait_until(
            lambda: menu.find("auto_start")["props"].get("toggle-state") == 0))
        self.assertFalse(os.path.exists(self.agent))
        self.assertFalse(os.path.exists(self.entry))
        menu.click("auto_start")
        self.assertTrue(harness.wait_until(
            lambda: menu.find("auto_start")["props"].get("toggle-state") == 1))
        self.assertTrue(os.path.exists(self.agent))
        self.assertTrue(os.path.exists(self.entry))
        harness.wait_until(lambda: len([p for p in self.capture.events()
                                        if p["properties"].get("trigger") == "menu"]) == 2)
        triggers = [p["event"] for p in self.capture.events()
                    if p["properties"].get("trigger") == "menu"]
        self.assertEqual(triggers, ["autostart_disabled", "autostart_enabled"])

        # The persisted choice is applied at the next start.
        app.menu().click("quit")
        app.proc.wait(10)
        again = self.desktop.start_app(lang="en_US.UTF-8")
        self.assertIn("🌍 Detected language: de", again.stdout_lines())
        self.assertEqual(again.menu().label("quit"), "Beenden")


class SimultaneousStartsTest(harness.E2ETestCase):
    def test_twenty_simultaneous_starts_leave_one_running(self):
        apps = [self.desktop.start_app(wait=False) for _ in range(20)]
        harness.wait_until(lambda: sum(a.alive() for a in apps) == 1, timeout=20)
        time.sleep(0.5)
        running = [a for a in apps if a.alive()]
        self.assertEqual(len(running), 1)
        for a in apps:
            if a is not running[0]:
                self.assertEqual(a.proc.returncode, 0)
                self.assertEqual(a.stdout_lines(), ["Vantrel is already running."])
        running[0].wait_for_stdout(harness.READY_LINE)


if __name__ == "__main__":
    unittest.main(verbosity=2)
