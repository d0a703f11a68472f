#!/usr/bin/python3
"""Clicks the entry labelled LABEL in a tray item's menu (com.canonical.dbusmenu), as a panel
does when the user picks it: dbusmenu_click.py BUS_NAME ITEM_PATH LABEL. With --activate instead
of a label it sends the item's Activate, a left click on the icon."""

import sys
import time

import dbus


def find(layout, label):
    ident, properties, children = layout
    if properties.get("label", "").replace("_", "") == label:
        return int(ident)
    for child in children:
        found = find(child, label)
        if found is not None:
            return found
    return None


def main():
    name, path, label = sys.argv[1:4]
    bus = dbus.SessionBus()
    item = bus.get_object(name, path)
    if label == "--activate":
        item.Activate(0, 0, dbus_interface="org.kde.StatusNotifierItem")
        return
    menu_path = item.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    menu = dbus.Interface(bus.get_object(name, menu_path), "com.canonical.dbusmenu")
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    ident = find(layout, label)
    if ident is None:
        sys.exit("no menu entry labelled %r" % label)
    menu.Event(ident, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time())))


if __name__ == "__main__":
    main()
