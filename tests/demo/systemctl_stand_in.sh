#!/bin/sh
# A stand-in for systemctl, for the headless demonstration (there is no systemd in its namespace).
# It keeps one service the way the installed unit asks: `start` runs the unit's ExecStart as root
# and starts it again 5 seconds after every exit (Restart=always, RestartSec=5); `stop` sends
# SIGTERM to it and waits. The service runs in the demonstration's own mount namespace (that of
# the polkit stand-in, NOCTURO_DEMO_AGENT), not in the install script's.
set -eu
state=/run/nocturo-demo/service
log() { /usr/bin/printf '%s\n' "[systemd stand-in] systemctl $*"; }

case "${1:-}" in
daemon-reload | enable | disable)
    log "$@"
    ;;
start)
    unit=/etc/systemd/system/$2
    command=$(/usr/bin/sed -n 's/^ExecStart=//p' "$unit")
    if [ -f "$state.pid" ] && /bin/kill -0 "$(/bin/cat "$state.pid")" 2>/dev/null; then
        log "$@" "(already running)"
        exit 0
    fi
    /bin/rm -f "$state.pid"
    /usr/bin/nsenter --mount="/proc/$NOCTURO_DEMO_AGENT/ns/mnt" -- /usr/bin/setsid /bin/sh -c \
        "echo \$\$ > $state.pid; while :; do $command; /bin/sleep 5; done" </dev/null >>"$state.log" 2>&1 &
    i=0
    while [ ! -s "$state.pid" ] && [ $i -lt 100 ]; do /bin/sleep 0.05; i=$((i + 1)); done
    log "$@" "-> $command (restarted 5 s after it exits)"
    ;;
stop)
    if [ -s "$state.pid" ]; then
        group=$(/bin/cat "$state.pid")
        /bin/kill -TERM -- "-$group" 2>/dev/null || true
        i=0
        while /bin/kill -0 -- "-$group" 2>/dev/null && [ $i -lt 100 ]; do /bin/sleep 0.05; i=$((i + 1)); done
        /bin/kill -KILL -- "-$group" 2>/dev/null || true
        /bin/rm -f "$state.pid"
    fi
    log "$@"
    ;;
*)
    log "$@" "(not supported by the stand-in)"
    exit 1
    ;;
esac
