"""End-to-end harness: runs the built utility as a user would, shut off from the world.

A test module calls `isolate()` first: the process re-executes itself in a user,
mount, network and process-id namespace with loopback only (`unshare -rmnp`, `lo`
up), so nothing it or the utility does can leave the machine, and no process of the
run outlives it. Inside, `Desktop` gives each test its own HOME, its own session bus,
a fake notification server and status-item watcher (fake_desktop.py), optionally an
Xvfb display, and starts the utility with `Desktop.start_app`. `MenuClient` reads the
status item and its menu over dbusmenu and clicks items by their "x-vantrel-id".
Everything started is stopped by its pid.

The test process adopts every process its descendants leave behind (a relaunch
detaches the new instance from the one that started it), so all a test caused stays
below it. Once a test's own clean-ups have run, `E2ETestCase` ends whatever of that
is still running, by pid, and fails the test for it.

Usage from a test module:

    import harness
    harness.isolate()
    class MyTest(harness.E2ETestCase):
        def test_something(self):
            app = self.desktop.start_app()
            app.wait_for_stdout("✅ Vantrel started successfully!")
            self.assertEqual(app.menu().label("quit"), "Quit")
"""
import ctypes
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
    """Re-executes the running script inside a loopback-only namespace, once.

    The script runs as the first process of a process-id namespace of its own: when it
    ends, however it ends (a CTest timeout kills the unshare above it, which takes it
    along), the kernel ends every process left in the namespace."""
    if os.environ.get("VANTREL_E2E_ISOLATED") == "1":
        return
    env = dict(os.environ, VANTREL_E2E_ISOLATED="1")
    script = 'ip link set lo up || exit 97; exec "$0" "$@"'
    os.execve("/usr/bin/unshare",
              ["unshare", "-rmn", "--pid", "--kill-child", "--mount-proc", "/bin/sh", "-c",
               script, PYTHON, *sys.argv], env)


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


# prctl(2) option: orphans below this process are handed to it, not to init.
PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Makes this process adopt what its descendants leave behind: the detached
    instance a relaunch starts, a helper whose parent has ended."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(ctypes.c_int(PR_SET_CHILD_SUBREAPER), ctypes.c_ulong(1), ctypes.c_ulong(0),
                  ctypes.c_ulong(0), ctypes.c_ulong(0)) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


def _read_stat(pid):
    """(parent pid, state letter, start time in clock ticks) of `pid`; None once it is
    gone. The start time tells a process from a later one given the same pid."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return None
    # The command name before these fields is in parentheses and may hold ")" itself.
    fields = stat[stat.rindex(b")") + 2:].split()
    return int(fields[1]), fields[0].decode(), int(fields[19])


def _is_running(state):
    return state not in ("Z", "X")


def own_processes():
    """{(pid, start time): state letter} of every process below this one."""
    for _ in range(20):
        table = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                stat = _read_stat(int(entry))
                if stat is not None:
                    table[int(entry)] = stat
        # A parent that ended while the table was read leaves its children naming a pid
        # no longer listed, on their way to a new parent: read again.
        if all(ppid == 0 or ppid in table for ppid, _, _ in table.values()):
            break
    children = {}
    for pid, (ppid, _, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    found = {}
    todo = [os.getpid()]
    while todo:
        for pid in children.get(todo.pop(), []):
            _, state, start = table[pid]
            if (pid, start) not in found:
                found[(pid, start)] = state
                todo.append(pid)
    return found


def _still_running(key):
    stat = _read_stat(key[0])
    return stat is not None and stat[2] == key[1] and _is_running(stat[1])


def _executable(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def _describe(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            command = f.read().rstrip(b"\0").replace(b"\0", b" ").decode("utf-8", "replace")
    except OSError:
        command = ""
    return f"pid {pid} ({command or _executable(pid) or '?'})"


def _signal(key, sig):
    pid, start = key
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return
    try:
        # Checked once the descriptor holds the process: a pid taken over by a new
        # process since the scan is left alone.
        stat = _read_stat(pid)
        if stat is not None and stat[2] == start:
            signal.pidfd_send_signal(fd, sig)
    except ProcessLookupError:
        pass
    finally:
        os.close(fd)


def _end(keys, timeout):
    """SIGTERM to each of `keys` ((pid, start time)), SIGKILL to those still running
    `timeout` seconds later; waits at most as long again for them to end."""
    def running():
        return [key for key in keys if _still_running(key)]

    for key in keys:
        _signal(key, signal.SIGTERM)
    if wait_until(lambda: not running(), timeout):
        return
    for key in running():
        _signal(key, signal.SIGKILL)
    wait_until(lambda: not running(), timeout)


def processes_running(exe):
    """Process ids of the running processes below this one whose executable is `exe`."""
    return [pid for (pid, _), state in own_processes().items()
            if _is_running(state) and _executable(pid) == exe]


def stop_running(exe, timeout=10.0):
    """Stops the processes below this one whose executable is `exe` (such as an
    instance a relaunch started), each by its pid."""
    _end([(pid, start) for (pid, start), state in own_processes().items()
          if _is_running(state) and _executable(pid) == exe], timeout)


def _reap_ended_children():
    for (pid, _), state in own_processes().items():
        if not _is_running(state):
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass  # a grandchild: its own parent waits for it


def end_leftovers(before, grace=3.0, timeout=5.0):
    """Ends, each by its pid, the processes below this one that are not in `before`
    (keys of `own_processes`) and still run `grace` seconds after the call, also those
    they start while being ended; returns a description of each. Also waits for every
    child that has ended, the adopted ones included, so none stays a zombie."""
    def left():
        _reap_ended_children()
        return {key for key, state in own_processes().items()
                if _is_running(state) and key not in before}

    described = []
    # A relaunch that was handed over just before the end may still be on its way out.
    if not wait_until(lambda: not left(), grace):
        seen = set()
        deadline = time.monotonic() + 4 * timeout
        while (targets := left()) and time.monotonic() < deadline:
            described += [_describe(pid) for pid, _ in sorted(targets - seen)]
            seen |= targets
            _end(targets, timeout)
        described += [f"{_describe(pid)} could not be ended" for pid, _ in sorted(left())]
    # What ended between the last reaping and the last look is a zombie still.
    _reap_ended_children()
    return described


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
        become_subreaper()
        # Added first, so it runs after every clean-up the test adds later.
        self.addCleanup(self._end_leftovers, set(own_processes()))
        self.desktop = Desktop(**self.desktop_options)
        self.addCleanup(self.desktop.close)

    def _end_leftovers(self, before):
        left = end_leftovers(before)
        if left:
            self.fail("processes the test left running, now ended: " + "; ".join(left))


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
