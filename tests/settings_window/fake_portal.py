# SPDX-License-Identifier: MIT
"""A stand-in for the desktop's settings portal on a private session bus:
org.freedesktop.portal.Settings with the one key the settings window reads,
org.freedesktop.appearance color-scheme (0 no preference, 1 dark, 2 light).
It prints "ready" once it owns its name; each line "dark" or "light" on its
standard input changes the scheme and emits SettingChanged, as the portal does.
"""
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.portal.Settings">
<method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
<method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
<signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
</interface></node>"""
PATH = "/org/freedesktop/portal/desktop"
scheme = {"value": 2}
connection = None


def on_call(conn, sender, path, interface, method, parameters, invocation):
    group, key = parameters.unpack()
    if group != "org.freedesktop.appearance" or key != "color-scheme":
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such key")
        return
    value = GLib.Variant("u", scheme["value"])
    # Read hands the value back wrapped once more, ReadOne as it is.
    out = GLib.Variant("v", value) if method == "Read" else value
    invocation.return_value(GLib.Variant.new_tuple(GLib.Variant("v", out)))


def on_line(channel, condition):
    line = channel.readline().strip()
    if not line:
        loop.quit()
        return False
    scheme["value"] = 1 if line == "dark" else 2
    connection.emit_signal(None, PATH, "org.freedesktop.portal.Settings", "SettingChanged",
                           GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme",
                                                  GLib.Variant("u", scheme["value"]))))
    print("set " + line, flush=True)
    return True


def on_bus(conn, name):
    global connection
    connection = conn
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    conn.register_object(PATH, info, on_call, None, None)


def on_name(conn, name):
    print("ready", flush=True)


loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 lambda *a: loop.quit())
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_line)
loop.run()
