"""A StatusNotifierWatcher and a panel that shows its items, written for the
tests, on the private session bus of dbus-run-session.

The watcher can come and go (each one has a bus connection of its own, so
closing it is the watcher leaving), with or without a host registered. The
panel reads an item's properties and menu and clicks it the way KDE's and
GNOME's panels do. Everything that must run in a main loop (the watcher's
methods, signal subscriptions) runs in one loop thread; calls from the test go
straight over the bus.
"""

import os
import queue
import threading
import time

import gi

gi.require_version("GLib", "2.0")
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
  <signal name="StatusNotifierHostUnregistered"/>
</interface></node>"""


def bus_address():
    address = os.environ.get("DBUS_SESSION_BUS_ADDRESS", "")
    if not address or address.startswith("disabled"):
        raise AssertionError("these tests run under dbus-run-session")
    return address


def connect():
    flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
             | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    return Gio.DBusConnection.new_for_address_sync(bus_address(), flags, None, None)


class Loop:
    """A GLib main loop on its own thread; `run(fn)` calls fn there and waits."""

    def __init__(self):
        self.context = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.context, False)
        ready = threading.Event()
        self.thread = threading.Thread(target=self._main, args=(ready,), daemon=True)
        self.thread.start()
        ready.wait()

    def _main(self, ready):
        self.context.push_thread_default()
        ready.set()
        self.loop.run()
        self.context.pop_thread_default()

    def run(self, fn, *args):
        box = queue.Queue()

        def call(*_):
            try:
                box.put((True, fn(*args)))
            except Exception as e:  # noqa: BLE001 - handed to the caller's thread
                box.put((False, e))
            return False

        source = GLib.idle_source_new()
        source.set_callback(call)
        source.attach(self.context)
        ok, value = box.get(timeout=30)
        if not ok:
            raise value
        return value

    def stop(self):
        self.loop.quit()
        self.thread.join(timeout=5)


class Watcher:
    """org.kde.StatusNotifierWatcher, optionally also acting as the host."""

    def __init__(self, loop, host=True):
        self.loop = loop
        self.host = host
        self.items = []  # (bus name, object path), in the order registered
        self.registrations = []  # the service strings items sent
        self.lock = threading.Lock()
        self.conn = None

    def start(self):
        self.loop.run(self._start)
        return self

    def _start(self):
        self.conn = connect()
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self.conn.register_object(WATCHER_PATH, node.interfaces[0], self._call, self._get, None)
        reply = self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "RequestName",
                                    GLib.Variant("(su)", (WATCHER_NAME, 4)), None,
                                    Gio.DBusCallFlags.NONE, 5000, None)
        if reply.unpack()[0] != 1:
            raise AssertionError("another watcher owns the name")

    def _call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            # Items register with their bus name, or (like libappindicator) with
            # their object path, leaving the sender's unique name implied.
            item = (sender, service) if service.startswith("/") else (service,
                                                                       "/StatusNotifierItem")
            with self.lock:
                self.registrations.append(service)
                self.items.append(item)
            invocation.return_value(None)
            conn.emit_signal(None, WATCHER_PATH, WATCHER_NAME, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (item[0] + item[1],)))
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def _get(self, conn, sender, path, iface, name):
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", self.host)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        if name == "RegisteredStatusNotifierItems":
            with self.lock:
                return GLib.Variant("as", [n + p for n, p in self.items])
        return None

    def set_host(self, present):
        def change():
            self.host = present
            signal = "StatusNotifierHostRegistered" if present else "StatusNotifierHostUnregistered"
            self.conn.emit_signal(None, WATCHER_PATH, WATCHER_NAME, signal, None)
        self.loop.run(change)

    def registered(self):
        with self.lock:
            return list(self.items)

    def stop(self):
        """The watcher leaves the bus."""
        if self.conn:
            self.loop.run(lambda: self.conn.close_sync(None))
            self.conn = None


class Panel:
    """What a panel does with a registered item: read, click, open the menu."""

    def __init__(self, loop):
        self.loop = loop
        self.conn = connect()
        self.signals = queue.Queue()
        self._subs = []

    def call(self, name, path, iface, method, args=None, reply_type=None):
        reply = self.conn.call_sync(name, path, iface, method, args,
                                    GLib.VariantType(reply_type) if reply_type else None,
                                    Gio.DBusCallFlags.NONE, 10000, None)
        return reply.unpack() if reply is not None else None

    def properties(self, item):
        name, path = item
        return self.call(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                         GLib.Variant("(s)", (ITEM_IFACE,)), "(a{sv})")[0]

    def item_call(self, item, method, signature, *args):
        name, path = item
        return self.call(name, path, ITEM_IFACE, method, GLib.Variant(signature, args))

    def menu_path(self, item):
        return self.properties(item)["Menu"]

    def layout(self, item):
        """The menu's entries under the root: (id, properties) in order."""
        name, _ = item
        _, root = self.call(name, self.menu_path(item), MENU_IFACE, "GetLayout",
                            GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        return [(child[0], child[1]) for child in root[2]]

    def about_to_show(self, item, menu_id=0):
        name, _ = item
        return self.call(name, self.menu_path(item), MENU_IFACE, "AboutToShow",
                         GLib.Variant("(i)", (menu_id,)), "(b)")[0]

    def click(self, item, menu_id):
        name, _ = item
        self.call(name, self.menu_path(item), MENU_IFACE, "Event",
                  GLib.Variant("(isvu)", (menu_id, "clicked", GLib.Variant("i", 0),
                                          int(time.time()) & 0xFFFFFFFF)))

    def watch_menu(self, item):
        """Collects the menu's update signals from now on."""
        name, _ = item
        path = self.menu_path(item)

        def subscribe():
            conn = connect()  # its signals are delivered in this loop's thread
            sub = conn.signal_subscribe(name, MENU_IFACE, None, path, None,
                                        Gio.DBusSignalFlags.NONE, self._on_signal)
            self._subs.append((conn, sub))
        self.loop.run(subscribe)

    def _on_signal(self, conn, sender, path, iface, signal, params):
        self.signals.put((signal, params.unpack()))

    def wait_label(self, item, label, timeout=30):
        """Waits for an update signal after which the first entry reads `label`."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no menu update to {label!r}; menu: {self.layout(item)}")
            try:
                signal, _ = self.signals.get(timeout=left)
            except queue.Empty:
                continue
            if signal in ("ItemsPropertiesUpdated", "LayoutUpdated") and \
                    self.layout(item)[0][1].get("label") == label:
                return signal

    def close(self):
        for conn, sub in self._subs:
            self.loop.run(lambda c=conn, s=sub: (c.signal_unsubscribe(s), c.close_sync(None)))
        self._subs = []
        self.conn.close_sync(None)
