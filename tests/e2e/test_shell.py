#!/usr/bin/python3
"""The utility as a user starts it: console, status item and menu, exit requests."""
import os
import stat
import time
import unittest

import harness

harness.isolate()

BANNER = ["🚀 Starting Vantrel..."]
SUCCESS = [
    "✅ Vantrel started successfully!",
    "📱 Look for the red button icon in your system tray",
    "💡 Click (or right-click) the icon to access the menu",
]
MENU_ORDER = ["kill_all", "separator", "auto_start", "check_updates", "submenu",
              "send_feedback", "separator", "version_info", "separator", "quit"]


class StartUpTest(harness.E2ETestCase):
    def test_console_lines_come_in_order_and_the_item_is_registered(self):
        app = self.desktop.start_app(lang="en_US.UTF-8")
        lines = app.stdout_lines()
        self.assertEqual(lines[:2], BANNER + ["🌍 Language: en"])
        self.assertEqual(lines[-3:], SUCCESS)
        self.assertEqual(app.stderr_lines(), [])

        menu = app.menu()
        self.assertEqual([key for key, _, _ in menu.entries()], MENU_ORDER)
        self.assertEqual(menu.item_property("ToolTip")[2], "Vantrel")
        self.assertTrue(menu.item_property("ItemIsMenu"))
        version = menu.find("version_info")["props"]
        self.assertFalse(version["enabled"])
        # Setup writes the version once it has run.
        self.assertIn(version["label"], ["Version: Loading...", "Version: v0.4.19"])
        registered = harness.wait_until(
            lambda: [r["registered"] for r in self.desktop.recorded() if "registered" in r])
        self.assertEqual(registered, [f"org.kde.StatusNotifierItem-{app.pid}-1"])

    def test_german_locale_gives_german_titles(self):
        app = self.desktop.start_app(lang="de_DE.UTF-8")
        self.assertEqual(app.stdout_lines()[1], "🌍 Language: de")
        menu = app.menu()
        self.assertEqual(menu.label("kill_all"), "💀 Alle Apps Beenden")
        self.assertEqual(menu.label("auto_start"), "Beim Anmelden starten")
        self.assertEqual(menu.label("check_updates"), "Nach Updates Suchen…")
        self.assertEqual(menu.label("send_feedback"), "Feedback senden…")
        self.assertEqual(menu.label("quit"), "Beenden")
        self.assertIn(menu.label("version_info"), ["Version: Loading...", "Version: v0.4.19"])
        submenu = menu.submenu()
        self.assertEqual(submenu["props"]["label"], "Sprache")
        self.assertEqual([c["props"]["label"] for c in submenu["children"]][:3],
                         ["English", "Deutsch", "Español"])

    def test_state_files_planted_as_fifos_and_devices_neither_hang_nor_stop_the_start(self):
        data = os.path.join(self.desktop.home, "Library", "Application Support",
                            "com.vantrel.app")
        os.makedirs(data)
        os.mkfifo(os.path.join(data, "instance.lock"))
        os.mkfifo(os.path.join(data, "language"))
        os.mkfifo(os.path.join(data, ".id.fifo"))
        os.symlink(os.path.join(data, ".id.fifo"), os.path.join(data, "telemetry-id"))
        os.symlink("/dev/zero", os.path.join(data, "sweeps"))
        with open(os.path.join(data, "first_run_done"), "w", encoding="utf-8") as f:
            f.write("1")
        app = self.desktop.start_app(lang="de_DE.UTF-8")
        self.assertEqual(app.stdout_lines()[1], "🌍 Language: de")
        menu = app.menu()
        self.assertEqual(menu.label("quit"), "Beenden")
        # A choice made now replaces the FIFO with the file that keeps it.
        menu.click("lang_fr")
        self.assertTrue(
            harness.wait_until(lambda: "🌍 Language switched to: fr" in app.stdout_lines()))
        language = os.path.join(data, "language")
        self.assertTrue(stat.S_ISREG(os.lstat(language).st_mode))
        with open(language, encoding="utf-8") as f:
            self.assertEqual(f.read(), "fr")

    def test_a_locale_that_is_not_installed_still_starts(self):
        app = self.desktop.start_app(lang="xx_YY.ISO-8859-15")
        self.assertEqual(app.stdout_lines()[1], "🌍 Language: en")

    def test_without_a_session_bus_one_line_on_stderr_and_it_runs_on(self):
        app = self.desktop.start_app(bus=False)
        self.assertEqual(app.stdout_lines()[-3:], SUCCESS)
        time.sleep(0.3)
        self.assertEqual(len(app.stderr_lines()), 1, app.stderr_lines())
        self.assertIn("status item", app.stderr_lines()[0])
        self.assertTrue(app.alive())


class ClosedConsoleTest(harness.E2ETestCase):
    def test_a_console_nobody_reads_does_not_end_the_utility(self):
        import subprocess
        proc = subprocess.Popen([harness.executable()], env=self.desktop.env(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.stdout.close()  # every line it writes now meets a closed pipe
        proc.stderr.close()
        self.addCleanup(harness._stop, proc)
        menu = harness.MenuClient(self.desktop.bus_address,
                                  f"org.kde.StatusNotifierItem-{proc.pid}-1")
        self.addCleanup(menu.close)
        self.assertEqual(menu.label("quit"), "Quit")
        time.sleep(0.3)
        self.assertIsNone(proc.poll())


class ExitRequestTest(harness.E2ETestCase):
    def test_exit_requests_are_refused_and_the_menu_keeps_answering(self):
        app = self.desktop.start_app()
        menu = app.menu()
        menu.request_exit()
        menu.close_window("main")  # the last window: the shell asks to exit again
        menu.request_exit()
        time.sleep(0.5)
        self.assertTrue(app.alive())
        self.assertEqual(menu.label("quit"), "Quit")
        self.assertEqual(len(menu.entries()), 10)


class MenuTest(harness.E2ETestCase):
    def test_a_click_on_the_disabled_version_item_is_not_delivered(self):
        app = self.desktop.start_app()
        menu = app.menu()
        menu.click("version_info")
        time.sleep(0.5)
        self.assertTrue(app.alive())
        self.assertFalse([l for l in app.stdout_lines() if l.startswith("📦 Current version")])


if __name__ == "__main__":
    unittest.main(verbosity=2)
