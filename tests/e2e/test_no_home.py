#!/usr/bin/python3
"""The utility without a home directory: HOME unset and no home in the user database.

It still starts and works, keeps nothing on disk and takes no single-instance lock, so
a second start runs beside the first."""
import os
import pwd
import subprocess
import unittest

import harness
from gi.repository import GLib

harness.isolate()


class NoHomeTest(harness.E2ETestCase):
    def setUp(self):
        super().setUp()
        # This test's mount namespace only: the user database without a home for us.
        passwd = os.path.join(self.desktop.dir, "passwd")
        uid = os.getuid()
        with open("/etc/passwd", encoding="utf-8") as src, open(passwd, "w",
                                                                encoding="utf-8") as dst:
            for line in src:
                fields = line.rstrip("\n").split(":")
                if len(fields) == 7 and fields[2] == str(uid):
                    fields[5] = ""
                dst.write(":".join(fields) + "\n")
        subprocess.run(["mount", "--bind", passwd, "/etc/passwd"], check=True)
        self.addCleanup(subprocess.run, ["umount", "/etc/passwd"], check=False)
        self.assertEqual(pwd.getpwuid(uid).pw_dir, "")

    def test_starts_keeps_nothing_and_takes_no_lock(self):
        no_home = {"HOME": None}
        first = self.desktop.start_app(extra_env=no_home)
        second = self.desktop.start_app(extra_env=no_home)
        for app in (first, second):
            self.assertIn(harness.STARTED_LINE, app.stdout_lines())
            self.assertEqual(app.stderr_lines(), [])
            self.assertTrue(app.alive())
        self.assertEqual(first.menu().label("version_info"), "Version: v0.4.19")
        self.assertEqual(os.listdir(self.desktop.home), [])

        try:
            first.menu().click("quit")
        except GLib.GError as e:
            # The process may end before the bus delivers its reply to the click.
            self.assertIn("NoReply", e.message)
        first.proc.wait(10)
        self.assertEqual(first.proc.returncode, 0)
        self.assertTrue(second.alive())


if __name__ == "__main__":
    unittest.main(verbosity=2)
