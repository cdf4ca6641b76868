#!/usr/bin/python3
"""A stand-in for the desktop's side of the session bus, for the demo and the tests.

It owns org.freedesktop.Notifications (every Notify is written as one JSON line to
--record, or standard output) and, unless --no-watcher is given,
org.kde.StatusNotifierWatcher (each registered item is recorded the same way). It
prints "ready" on standard output once both names are owned and runs until it gets
SIGTERM. The bus is the one DBUS_SESSION_BUS_ADDRESS names.
"""
import argparse
import json
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", help="file to append JSON lines to (default: stdout)")
    parser.add_argument("--no-watcher", action="store_true")
    args = parser.parse_args()

    out = open(args.record, "a", buffering=1) if args.record else sys.stdout
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    items = []
    next_id = [0]

    def record(entry):
        out.write(json.dumps(entry, ensure_ascii=False) + "\n")
        out.flush()

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method == "Notify":
            app_name, _, _, summary, body, _, _, _ = params.unpack()
            next_id[0] += 1
            record({"notify": {"app_name": app_name, "summary": summary, "body": body}})
            invocation.return_value(GLib.Variant("(u)", (next_id[0],)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("fake", "vantrel", "1", "1.2")))
        elif method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            if service.startswith("/"):
                service = sender + service
            items.append(service)
            record({"registered": service})
            conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                             "StatusNotifierItemRegistered", GLib.Variant("(s)", (service,)))
            invocation.return_value(None)
        else:
            invocation.return_value(None)

    def on_get(conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    bus.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)
    names = ["org.freedesktop.Notifications"]
    if not args.no_watcher:
        bus.register_object("/StatusNotifierWatcher", node.interfaces[1], on_call, on_get, None)
        names.append("org.kde.StatusNotifierWatcher")
    for name in names:
        bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "RequestName", GLib.Variant("(su)", (name, 4)), None,
                      Gio.DBusCallFlags.NONE, 2000, None)
    print("ready", flush=True)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
