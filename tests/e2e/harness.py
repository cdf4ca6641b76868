"""End-to-end harness: runs the built utility as a user would, shut off from the world.

A test module calls `isolate()` first: the process re-executes itself in a user,
mount and network namespace with loopback only (`unshare -rmn`, `lo` up), so nothing
it or the utility does can leave the machine. Inside, `Desktop` gives each test its
own HOME, its own session bus, a fake notification server and status-item watcher
(fake_desktop.py), optionally an Xvfb display, and starts the utility with
`Desktop.start_app`. `MenuClient` reads the status item and its menu over dbusmenu
and clicks items by their "x-vantrel-id". Everything started is stopped by its pid.

Usage from a test module:

    import harness
    harness.isolate()
    class MyTest(harness.E2ETestCase):
        def test_something(self):
            app = self.desktop.start_app()
            app.wait_for_stdout("✅ Vantrel started successfully!")
            self.assertEqual(app.menu().label("quit"), "Quit")
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.normpath(os.path.join(HERE, "..", ".."))
BUS_CONFIG = os.path.join(SOURCE_DIR, "scripts", "private-bus.conf")
FAKE_DESKTOP = os.path.join(HERE, "fake_desktop.py")
CAPTURE_SERVER = os.path.join(SOURCE_DIR, "tests", "support", "capture_server.py")
# Where the loopback build sends its events (tests/CMakeLists.txt).
CAPTURE_PORT = 18443
SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
PYTHON = "/usr/bin/python3"
STARTED_LINE = "✅ Vantrel started successfully!"
# The last line of a normal start.
READY_LINE = "💡 Click (or right-click) the icon to access the menu"


def isolate():
    """Re-executes the running script inside a loopback-only namespace, once."""
    if os.environ.get("VANTREL_E2E_ISOLATED") == "1":
        return
    env = dict(os.environ, VANTREL_E2E_ISOLATED="1")
    script = 'ip link set lo up || exit 97; exec "$0" "$@"'
    os.execvpe("unshare", ["unshare", "-rmn", "/bin/sh", "-c", script, PYTHON, *sys.argv], env)


def executable():
    """The binary under test: VANTREL_E2E_EXE (set by CTest)."""
    exe = os.environ.get("VANTREL_E2E_EXE")
    if not exe:
        raise unittest.SkipTest("VANTREL_E2E_EXE is not set")
    return exe


def _stop(proc, timeout=5.0):
    if proc is None or proc.poll() is not None:
        if proc is not None:
            proc.wait()
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class App:
    """The utility, running; its console lines are collected as they come."""

    def __init__(self, proc, bus_address):
        self.proc = proc
        self.pid = proc.pid
        self.bus_address = bus_address
        self._lines = {"stdout": [], "stderr": []}
        self._cond = threading.Condition()
        self._readers = [
            threading.Thread(target=self._read, args=(proc.stdout, "stdout"), daemon=True),
            threading.Thread(target=self._read, args=(proc.stderr, "stderr"), daemon=True),
        ]
        for reader in self._readers:
            reader.start()
        self._menu = None

    def _read(self, stream, name):
        for raw in iter(stream.readline, b""):
            with self._cond:
                self._lines[name].append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        stream.close()

    def stdout_lines(self):
        with self._cond:
            return list(self._lines["stdout"])

    def stderr_lines(self):
        with self._cond:
            return list(self._lines["stderr"])

    def wait_for_stdout(self, line, timeout=15.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while line not in self._lines["stdout"]:
                left = deadline - time.monotonic()
                ended = self.proc.poll() is not None and not any(r.is_alive() for r in self._readers)
                if left <= 0 or ended:
                    raise AssertionError(
                        f"no line {line!r}; stdout={self._lines['stdout']!r} "
                        f"stderr={self._lines['stderr']!r} exit={self.proc.poll()}")
                self._cond.wait(min(left, 0.2))

    def alive(self):
        return self.proc.poll() is None

    def menu(self):
        if self._menu is None:
            self._menu = MenuClient(self.bus_address, f"org.kde.StatusNotifierItem-{self.pid}-1")
        return self._menu

    def stop(self):
        _stop(self.proc)
        for reader in self._readers:
            reader.join(5)
        if self._menu is not None:
            self._menu.close()


class MenuClient:
    """The status item and its dbusmenu menu, as a desktop sees them."""

    def __init__(self, address, service):
        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                 | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        self.conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        self.service = service

    def close(self):
        self.conn.close_sync(None)

    def _call(self, path, iface, method, args, reply_type=None, timeout_ms=3000):
        return self.conn.call_sync(self.service, path, iface, method, args,
                                   GLib.VariantType(reply_type) if reply_type else None,
                                   Gio.DBusCallFlags.NO_AUTO_START, timeout_ms, None)

    def layout(self, timeout=10.0):
        """The whole menu: {"id", "props", "children"} nodes; waits until it is exported."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                reply = self._call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
                break
            except GLib.Error:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

        def convert(node):
            item_id, props, children = node
            return {"id": item_id, "props": props, "children": [convert(c) for c in children]}

        return convert(reply.unpack()[1])

    def entries(self):
        """The top-level entries: (x-vantrel-id or kind, label, props) in order."""
        out = []
        for child in self.layout()["children"]:
            props = child["props"]
            key = props.get("x-vantrel-id") or props.get("type") or props.get("children-display")
            out.append((key, props.get("label", ""), props))
        return out

    def find(self, vantrel_id, node=None):
        node = node or self.layout()
        if node["props"].get("x-vantrel-id") == vantrel_id:
            return node
        for child in node["children"]:
            found = self.find(vantrel_id, child)
            if found:
                return found
        return None

    def label(self, vantrel_id):
        node = self.find(vantrel_id)
        return node["props"].get("label") if node else None

    def submenu(self):
        for child in self.layout()["children"]:
            if child["props"].get("children-display") == "submenu":
                return child
        return None

    def click(self, vantrel_id):
        node = self.find(vantrel_id)
        if node is None:
            raise AssertionError(f"no menu item {vantrel_id!r}")
        self._call("/MenuBar", "com.canonical.dbusmenu", "Event",
                   GLib.Variant("(isvu)", (node["id"], "clicked", GLib.Variant("i", 0), 0)))

    def item_property(self, name):
        reply = self._call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)")
        return reply.unpack()[0]

    def _call_shell(self, method, args, timeout=10.0):
        # The shell exports its object once its bus connection is up, which can come
        # after the start-up lines; wait for it as `layout` waits for the menu.
        deadline = time.monotonic() + timeout
        while True:
            try:
                return self._call("/com/vantrel/Shell", "com.vantrel.Shell", method, args)
            except GLib.Error:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def request_exit(self):
        """Asks the shell to end the process, as a desktop's quit request would."""
        self._call_shell("RequestExit", None)

    def close_window(self, label):
        self._call_shell("CloseWindow", GLib.Variant("(s)", (label,)))


class Desktop:
    """One test's private world: a HOME, a session bus, a fake desktop, maybe a display."""

    def __init__(self, watcher=True, notifications=True, display=False, home=None):
        """With `home`, a later login of the same user: that HOME is used, not removed."""
        self.dir = tempfile.mkdtemp(prefix="vtl-e2e-")
        self.home = home or os.path.join(self.dir, "home")
        os.makedirs(self.home, exist_ok=True)
        # Not where the bus socket is: GLib looks for "$XDG_RUNTIME_DIR/bus" when no
        # address is given, and a test without a bus must find none.
        self.runtime_dir = os.path.join(self.dir, "run")
        os.makedirs(self.runtime_dir, mode=0o700)
        self.record = os.path.join(self.dir, "desktop.jsonl")
        self._procs = []
        self.apps = []
        self.display = None
        self.bus_address = self._start_bus()
        if notifications or watcher:
            self._start_fake_desktop(watcher)
        if display:
            self.display = self._start_xvfb()

    def _spawn(self, argv, **kwargs):
        proc = subprocess.Popen(argv, **kwargs)
        self._procs.append(proc)
        return proc

    def _start_bus(self):
        proc = self._spawn(["dbus-daemon", f"--config-file={BUS_CONFIG}",
                            f"--address=unix:path={self.dir}/bus", "--nofork",
                            "--print-address=1"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
        address = proc.stdout.readline().decode().strip()
        proc.stdout.close()
        if not address:
            raise RuntimeError("dbus-daemon did not start")
        return address

    def _start_fake_desktop(self, watcher):
        argv = [PYTHON, FAKE_DESKTOP, "--record", self.record]
        if not watcher:
            argv.append("--no-watcher")
        proc = self._spawn(argv, env=self.env(), stdout=subprocess.PIPE)
        if proc.stdout.readline().strip() != b"ready":
            raise RuntimeError("fake desktop did not start")
        proc.stdout.close()

    def _start_xvfb(self):
        read_fd, write_fd = os.pipe()
        self._spawn(["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-screen", "0",
                     "1024x768x24"], pass_fds=(write_fd,), stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        return f":{number}"

    def env(self, lang="en_US.UTF-8", bus=True, extra=None, ci=True):
        env = {
            "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": self.home,
            "LANG": lang,
            "XDG_RUNTIME_DIR": self.runtime_dir,
        }
        if ci:
            env["CI"] = "1"
        if bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        if self.display:
            env["DISPLAY"] = self.display
        env.update(extra or {})
        # A value of None in `extra` leaves that variable out.
        return {key: value for key, value in env.items() if value is not None}

    def start_app(self, exe=None, lang="en_US.UTF-8", bus=True, extra_env=None, wait=True,
                  ci=True):
        """Starts the utility; with ci=False it sends its events (see CaptureServer)."""
        proc = subprocess.Popen([exe or executable()], env=self.env(lang, bus, extra_env, ci),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        app = App(proc, self.bus_address)
        self.apps.append(app)
        if wait:
            app.wait_for_stdout(READY_LINE)
        return app

    def recorded(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def close(self):
        for app in self.apps:
            app.stop()
        for proc in reversed(self._procs):
            _stop(proc)
        shutil.rmtree(self.dir, ignore_errors=True)


class CaptureServer:
    """The capture endpoint of the loopback build, inside this test's namespace.

    It listens on 127.0.0.1:CAPTURE_PORT with a certificate from a test CA, and that
    CA is bind-mounted over the system's CA bundle (this mount namespace only), so the
    utility reaches it exactly as it would reach the real service."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vtl-capture-")
        self.proc = subprocess.Popen(
            [PYTHON, CAPTURE_SERVER, "--dir", self.dir, "--port", str(CAPTURE_PORT)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        port_file = os.path.join(self.dir, "port")
        if not wait_until(lambda: os.path.exists(port_file), timeout=30):
            self.close()
            raise RuntimeError("capture server did not start")
        try:
            subprocess.run(["mount", "--bind", os.path.join(self.dir, "ca.pem"),
                            SYSTEM_CA_BUNDLE], check=True)
        except subprocess.CalledProcessError:
            self.close()
            raise
        self._mounted = True

    def requests(self):
        return recorded_requests(self.dir)

    def events(self):
        """The payloads received, ordered by the time each event was captured."""
        payloads = [json.loads(r["body"]) for r in self.requests()]
        return sorted(payloads, key=lambda p: p.get("timestamp", ""))

    def event_names(self):
        return [p["event"] for p in self.events()]

    def wait_for_event(self, name, timeout=15.0):
        found = wait_until(lambda: [p for p in self.events() if p["event"] == name], timeout)
        if not found:
            raise AssertionError(f"no event {name!r}; got {self.event_names()!r}")
        return found[0]

    def close(self):
        if getattr(self, "_mounted", False):
            # Detached at once even while a request of the utility (a helper or a curl
            # that is still running) has the bundle open, so the next server mounts its
            # own CA over the system's path and not over this one's.
            subprocess.run(["umount", "--lazy", SYSTEM_CA_BUNDLE], check=False)
            self._mounted = False
        _stop(self.proc)
        if self.proc.stderr is not None:
            self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class E2ETestCase(unittest.TestCase):
    """A test case with a fresh `self.desktop`; override `desktop_options` to change it."""

    desktop_options = {}

    def setUp(self):
        self.desktop = Desktop(**self.desktop_options)
        self.addCleanup(self.desktop.close)


def recorded_requests(server_dir):
    """The requests a capture_server.py started with `--dir server_dir` has recorded."""
    path = os.path.join(server_dir, "requests.jsonl")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def wait_until(predicate, timeout=10.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()
