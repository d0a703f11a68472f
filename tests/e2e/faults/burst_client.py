#!/usr/bin/python3
"""One client of the fault suite's command burst: burst_client.py raw|nocturoctl COUNT SEED [NOCTUROCTL].

raw sends COUNT calls straight over D-Bus, a mix of well-formed commands and malformed ones
(values of the wrong type, missing or extra arguments, a wrong signature, an unknown method);
nocturoctl runs the command-line client COUNT times with a similar mix. Every command must be
answered: a reply, or one of the application's errors (or D-Bus's own refusal of a call that does
not fit the interface). A time-out or a vanished application is a failure. Exit status 0 when
every one was answered."""

import subprocess
import sys

import dbus

NAME = "local.plenor.Nocturo"
PATH = "/local/plenor/Nocturo"
IFACE = "local.plenor.Nocturo.Scripting"
UNANSWERED = {
    "org.freedesktop.DBus.Error.NoReply",
    "org.freedesktop.DBus.Error.Timeout",
    "org.freedesktop.DBus.Error.TimedOut",
    "org.freedesktop.DBus.Error.Disconnected",
    "org.freedesktop.DBus.Error.ServiceUnknown",
    "org.freedesktop.DBus.Error.NameHasNoOwner",
}

RAW = [
    ("SessionStatus", "", []),
    ("SetScreenAwake", "v", [dbus.Boolean(False, variant_level=1)]),
    ("StartSession", "a{sv}", [dbus.Dictionary({"minutes": dbus.String("abc", variant_level=1)}, signature="sv")]),
    ("SetDrivesAwake", "v", [dbus.Boolean(False, variant_level=1)]),
    ("SetScreenAwake", "v", [dbus.String("maybe", variant_level=1)]),
    ("SetAutomaticTriggers", "v", [dbus.Array([dbus.Int32(1)], signature="i", variant_level=1)]),
    ("StartSession", "i", [dbus.Int32(5)]),
    ("SetScreenAwake", "", []),
    ("StopSession", "", []),
    ("NoSuchCommand", "", []),
    ("SessionStatus", "s", ["unexpected"]),
    ("StartSession", "a{sv}", [dbus.Dictionary({"minutes": dbus.Double(-3.5, variant_level=1)}, signature="sv")]),
]

CTL = [
    ["session status"],
    ["set screen awake false"],
    ["start session for minutes abc"],
    ["set drives awake", '"yes"'],
    ["stop session"],
    ["start", "session", "for", "minutes", "[1]"],
    ["set automatic triggers 3"],
    ["session status"],
]


def raw(count, seed):
    bus = dbus.SessionBus()
    answered = 0
    for i in range(count):
        method, signature, args = RAW[(i + seed) % len(RAW)]
        try:
            bus.call_blocking(NAME, PATH, IFACE, method, signature, args, timeout=10)
            answered += 1
        except dbus.DBusException as error:
            if error.get_dbus_name() in UNANSWERED:
                print("unanswered: %s: %s" % (method, error), flush=True)
            else:
                answered += 1
    return answered


def ctl(count, seed, program):
    answered = 0
    for i in range(count):
        words = CTL[(i + seed) % len(CTL)]
        try:
            run = subprocess.run([program] + words, stdin=subprocess.DEVNULL, capture_output=True, timeout=15)
        except subprocess.TimeoutExpired:
            print("unanswered (time-out): %s" % words, flush=True)
            continue
        # 0 reply, 1 the application's refusal, 64 a command the client could not form.
        if run.returncode in (0, 1, 64):
            answered += 1
        else:
            print("unanswered (%d): %s: %s" % (run.returncode, words, run.stderr.decode(errors="replace")), flush=True)
    return answered


def main():
    kind, count = sys.argv[1], int(sys.argv[2])
    seed = int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3].isdigit() else 0
    answered = raw(count, seed) if kind == "raw" else ctl(count, seed, sys.argv[4])
    print("%s client: %d of %d answered" % (kind, answered, count), flush=True)
    sys.exit(0 if answered == count else 1)


if __name__ == "__main__":
    main()
