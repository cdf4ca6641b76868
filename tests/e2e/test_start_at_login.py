#!/usr/bin/python3
"""Start at login as a Linux session sees it: the first run leaves an XDG autostart
entry, and a later login of the same user, whose session starts what the entry says,
brings the utility up; once the menu turns start at login off, the next login starts
nothing. A folder the entry cannot be written to keeps start at login off, and says so.

The session's side is `autostart_commands`: it reads the user's autostart folder and
undoes each Exec value as the Desktop Entry Specification tells a launcher to."""
import os
import shutil
import subprocess
import time
import unittest

import harness

harness.isolate()

ENTRY_NAME = "com.vantrel.app.desktop"
# Characters an Exec value must quote or escape, in the folder the utility runs from.
ODD_FOLDER = 'My Apps "q" \\b $HOME `id` 100% it\'s'
RESERVED = set(" \t\n\"'\\><~|&;$*?#()`")


def autostart_dir(env):
    config = env.get("XDG_CONFIG_HOME", "")
    if not os.path.isabs(config):
        config = os.path.join(env["HOME"], ".config")
    return os.path.join(config, "autostart")


def unescape_string(value):
    out, i = [], 0
    escapes = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
    while i < len(value):
        if value[i] == "\\":
            out.append(escapes[value[i + 1]])  # anything else is not a string escape
            i += 2
        else:
            out.append(value[i])
            i += 1
    return "".join(out)


def split_exec(command):
    """Arguments of an unescaped Exec value: quoting undone, then "%%" made "%"."""
    args, i = [], 0
    while i < len(command):
        if command[i] == " ":
            i += 1
            continue
        arg = []
        if command[i] == '"':
            i += 1
            while command[i] != '"':
                if command[i] == "\\":
                    i += 1
                    assert command[i] in '"`$\\', command
                else:
                    assert command[i] not in "`$", command
                arg.append(command[i])
                i += 1
            i += 1
        else:
            while i < len(command) and command[i] != " ":
                assert command[i] not in RESERVED, command
                arg.append(command[i])
                i += 1
        text = "".join(arg)
        assert "%" not in text.replace("%%", ""), text  # no field codes in this entry
        args.append(text.replace("%%", "%"))
    return args


def read_entry(path):
    """The keys of the entry's [Desktop Entry] group."""
    keys, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f.read().split("\n"):
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line:
                key, value = line.split("=", 1)
                keys[key.strip()] = value.strip()
    return keys


def autostart_commands(env):
    """What a session following the XDG autostart specification starts at login."""
    folder = autostart_dir(env)
    if not os.path.isdir(folder):
        return []
    commands = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".desktop"):
            continue
        keys = read_entry(os.path.join(folder, name))
        if keys.get("Type") != "Application" or keys.get("Hidden") == "true":
            continue
        if keys.get("X-GNOME-Autostart-enabled", "true") != "true":
            continue
        commands.append(split_exec(unescape_string(keys["Exec"])))
    return commands


class StartAtLoginTest(harness.E2ETestCase):
    def install(self):
        """The utility in a bundle whose folder needs every kind of quoting."""
        macos = os.path.join(self.desktop.home, "Applications", ODD_FOLDER, "Vantrel.app",
                             "Contents", "MacOS")
        os.makedirs(macos)
        exe = os.path.join(macos, "vantrel")
        try:
            os.link(harness.executable(), exe)
        except OSError:
            shutil.copy2(harness.executable(), exe)
        icons = os.path.join(os.path.dirname(harness.executable()), "icons")
        if os.path.isdir(icons):
            shutil.copytree(icons, os.path.join(macos, "icons"))
        return exe

    def login(self):
        """A fresh login of the same user: a new session bus and desktop, the same HOME,
        and whatever the autostart folder says, started as the session would."""
        desktop = harness.Desktop(home=self.desktop.home)
        self.addCleanup(desktop.close)
        env = desktop.env()
        apps = []
        for argv in autostart_commands(env):
            proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            app = harness.App(proc, desktop.bus_address)
            desktop.apps.append(app)
            apps.append(app)
        return desktop, apps

    def quit(self, app):
        try:
            app.menu().click("quit")
        except harness.GLib.Error:
            pass  # the process may end before it answers the click
        app.proc.wait(10)
        self.assertEqual(app.proc.returncode, 0)

    def test_a_later_login_starts_it_exactly_while_the_menu_says_so(self):
        exe = self.install()
        app = self.desktop.start_app(exe=exe)
        self.assertEqual(app.menu().find("auto_start")["props"].get("toggle-state"), 1)
        entry = os.path.join(self.desktop.home, ".config", "autostart", ENTRY_NAME)
        with open(entry, encoding="utf-8") as f:
            lines = f.read().split("\n")
        self.assertEqual(lines[:3] + lines[4:],
                         ["[Desktop Entry]", "Type=Application", "Name=Vantrel",
                          "X-GNOME-Autostart-enabled=true", "NoDisplay=true", ""])
        self.assertTrue(lines[3].startswith('Exec="'), lines[3])
        self.assertEqual(autostart_commands(self.desktop.env()), [[exe]])
        self.quit(app)

        desktop, started = self.login()
        self.assertEqual(len(started), 1)
        started[0].wait_for_stdout(harness.READY_LINE)
        menu = started[0].menu()
        self.assertEqual(menu.find("auto_start")["props"].get("toggle-state"), 1)
        self.assertEqual([r for r in desktop.recorded() if "notify" in r], [],
                         "a later login greets no more")

        menu.click("auto_start")
        self.assertTrue(harness.wait_until(
            lambda: menu.find("auto_start")["props"].get("toggle-state") == 0))
        self.assertFalse(os.path.exists(entry))
        self.quit(started[0])

        _, started = self.login()
        self.assertEqual(started, [])

    def test_an_unwritable_autostart_folder_keeps_start_at_login_off(self):
        capture = harness.CaptureServer()
        self.addCleanup(capture.close)
        folder = os.path.join(self.desktop.home, ".config", "autostart")
        os.makedirs(folder)
        # Read-only for everyone, root of this namespace included.
        subprocess.run(["mount", "--bind", folder, folder], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", folder], check=True)
        self.addCleanup(subprocess.run, ["umount", folder], check=False)

        app = self.desktop.start_app(ci=False)
        failed = [l for l in app.stdout_lines()
                  if l.startswith("❌ Couldn't enable start-at-login by default: ")]
        self.assertEqual(len(failed), 1, app.stdout_lines())
        self.assertTrue(failed[0].endswith("Read-only file system"), failed[0])
        notes = harness.wait_until(
            lambda: [r["notify"] for r in self.desktop.recorded() if "notify" in r])
        self.assertEqual(notes[0]["body"], "Vantrel is running in your menu bar — click the "
                         "red button.")
        menu = app.menu()
        self.assertEqual(menu.find("auto_start")["props"].get("toggle-state"), 0)
        agent = os.path.join(self.desktop.home, "Library", "LaunchAgents", "Vantrel.plist")
        self.assertFalse(os.path.exists(agent))

        menu.click("auto_start")
        app.wait_for_stdout("❌ Failed to enable auto-start: Read-only file system")
        notes = harness.wait_until(
            lambda: [r["notify"] for r in self.desktop.recorded() if "notify" in r][1:])
        self.assertEqual(notes, [{"app_name": "com.vantrel.app", "summary": "Vantrel",
                                  "body": "Couldn't enable start-at-login."}])
        self.assertEqual(menu.find("auto_start")["props"].get("toggle-state"), 0)
        self.assertFalse(os.path.exists(agent))
        harness.wait_until(lambda: [p for p in capture.events()
                                    if p["properties"].get("trigger") == "menu"])
        menu_events = [p["event"] for p in capture.events()
                       if p["properties"].get("trigger") == "menu"]
        self.assertEqual(menu_events, ["autostart_disabled"])
        self.assertNotIn("autostart_enabled", capture.event_names())
        self.assertEqual(autostart_commands(self.desktop.env()), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
