#!/usr/bin/python3
"""Calls the scripting object as an outside script would, with values typed by dbus-python.

Arguments: the bus address, then a JSON list of [name, interface.method, signature, arguments],
where arguments is a Python expression over the dbus module giving the argument list. Prints one
JSON object per call: {"name", "reply"} or {"name", "error", "message"}.
"""
import json
import sys

import dbus


def main():
    bus = dbus.bus.BusConnection(sys.argv[1])
    target = bus.get_object("local.plenor.Nocturo", "/local/plenor/Nocturo", introspect=False)
    for name, member, signature, expression in json.loads(sys.argv[2]):
        interface, method = member.rsplit(".", 1)
        arguments = eval(expression, {"dbus": dbus})
        try:
            reply = target.get_dbus_method(method, interface)(*arguments, signature=signature)
            print(json.dumps({"name": name, "reply": str(reply) if reply is not None else ""}), flush=True)
        except dbus.exceptions.DBusException as error:
            print(json.dumps({"name": name, "error": error.get_dbus_name(), "message": error.get_dbus_message()}),
                  flush=True)


main()
