# The Debian package's life on a real systemd, run as root inside the test container:
#   package_lifecycle.sh DEB
# Each row writes what it saw into $RESULTS/<row>.* and stops the script with a line naming the
# row at the first thing that does not hold.
deb=$1
user=worker
uid=4321
unit=/etc/systemd/system/local.plenor.vigilum.helper.service
here=$(dirname "$0")

fail() {
    echo "$row: $*" >&2
    exit 1
}

as_user() {
    setpriv --reuid=$uid --regid=$uid --init-groups "$@"
}

# What the helper answers the user, as the application's client would ask.
ask() {
    as_user /usr/bin/python3 "$here/helper_client.py" "$1"
}

# Our processes: the helper, the tool and its lock holder, the setup program.
our_processes() {
    ps -eo comm=,args= | grep -E 'local\.plenor|pmset|setup-helper' | grep -v grep || true
}

# The container has fewer groups than the machine whose package database it sees; dpkg must not
# stop at an override for a group that only the machine has.
: >/var/lib/dpkg/statoverride
useradd --create-home --uid $uid $user
# apt works from the package database alone here; it only needs its own folders.
mkdir -p /var/cache/apt/archives/partial /var/lib/apt/lists/partial

# The stand-in for the administrator's approval in the dialog (no one can type a password here):
# polkit approves Nocturo's install action for this user and nothing else. pkexec picks the
# action by the program and its first argument; had it picked its generic "run as root" action,
# nothing would approve it and pkexec would fail.
mkdir -p /etc/polkit-1/rules.d
cat >/etc/polkit-1/rules.d/50-test-approval.rules <<RULES
polkit.addRule(function(action, subject) {
    if (action.id == "local.plenor.vigilum.helper.install" && subject.user == "$user")
        return polkit.Result.YES;
});
RULES

install_package() {
    dpkg -i "$deb" >"$RESULTS/$row.dpkg" 2>&1 || fail "dpkg -i failed: $(cat "$RESULTS/$row.dpkg")"
    for file in /usr/bin/nocturo /usr/bin/nocturoctl \
        /usr/libexec/nocturo/local.plenor.vigilum.helper /usr/libexec/nocturo/pmset \
        /usr/libexec/nocturo/setup-helper \
        /usr/share/applications/local.plenor.Nocturo.desktop \
        /usr/share/dbus-1/services/local.plenor.Nocturo.service \
        /etc/xdg/autostart/local.plenor.Nocturo.desktop \
        /usr/share/polkit-1/actions/local.plenor.vigilum.helper.policy \
        /usr/share/doc/nocturo/copyright /usr/share/doc/nocturo/changelog.Debian.gz \
        /usr/share/icons/hicolor/scalable/apps/local.plenor.Nocturo.svg; do
        [ -f "$file" ] || fail "$file is not installed"
    done
    # Every desktop entry and metainfo file the package installed, as the desktop reads them.
    for entry in $(dpkg -L nocturo | grep '\.desktop$'); do
        desktop-file-validate "$entry" >"$RESULTS/$row.desktop-file-validate" 2>&1 ||
            fail "desktop-file-validate $entry: $(cat "$RESULTS/$row.desktop-file-validate")"
        echo "$entry" >>"$RESULTS/$row.validated"
    done
    for metainfo in $(dpkg -L nocturo | grep '\.metainfo\.xml$'); do
        appstreamcli validate --no-net "$metainfo" >"$RESULTS/$row.appstreamcli" 2>&1 ||
            fail "appstreamcli validate $metainfo: $(cat "$RESULTS/$row.appstreamcli")"
        echo "$metainfo" >>"$RESULTS/$row.validated"
    done
    as_user /usr/bin/nocturoctl --version >"$RESULTS/$row.version" 2>&1 ||
        fail "nocturoctl --version: $(cat "$RESULTS/$row.version")"
    pkaction --action-id local.plenor.vigilum.helper.install --verbose >"$RESULTS/$row.action" 2>&1 ||
        fail "polkit does not know the install action: $(cat "$RESULTS/$row.action")"
}

# First-run setup as the application asks for it: pkexec, the setup program, the verb, the uid.
set_up_helper() {
    as_user /usr/bin/pkexec /usr/libexec/nocturo/setup-helper install $uid >"$RESULTS/$row.setup" 2>&1 ||
        fail "setup through pkexec failed: $(cat "$RESULTS/$row.setup")"
    systemctl is-enabled --quiet local.plenor.vigilum.helper.service || fail "the unit is not enabled"
    systemctl is-active --quiet local.plenor.vigilum.helper.service || fail "the unit is not active"
    cp "$unit" "$RESULTS/$row.unit"
    await_helper
}

# The helper starts within moments of its setup; it answers once its socket is there.
await_helper() {
    tries=0
    until [ -S /var/run/local.plenor.vigilum/control.sock ]; do
        tries=$((tries + 1))
        [ $tries -le 100 ] || fail "the helper made no socket"
        sleep 0.1
    done
    [ "$(ask ping)" = "OK 2" ] || fail "the helper does not answer the user"
}

take_lease() {
    [ "$(ask awake)" = "OK awake" ] || fail "the lease was refused"
    systemd-inhibit --list --no-pager >"$RESULTS/$row.locks"
}

row=install
install_package

row=setup
set_up_helper
take_lease

row=upgrade
# Installing over the installed package (what an upgrade does) sets the helper up again for the
# same user, so the helper the package now ships runs.
before=$(systemctl show --property=MainPID --value local.plenor.vigilum.helper.service)
dpkg -i "$deb" >"$RESULTS/$row.dpkg" 2>&1 || fail "dpkg -i over the installed package failed: $(cat "$RESULTS/$row.dpkg")"
after=$(systemctl show --property=MainPID --value local.plenor.vigilum.helper.service)
[ "$after" != "$before" ] && [ "$after" != 0 ] || fail "the helper was not started anew ($before, then $after)"
cmp -s "$unit" "$RESULTS/setup.unit" || fail "the unit changed: $(cat "$unit")"
await_helper
take_lease

row=remove
# Under the lease taken above.
apt-get remove -y nocturo >"$RESULTS/$row.apt" 2>&1 || fail "apt-get remove failed: $(cat "$RESULTS/$row.apt")"
systemd-inhibit --list --no-pager >"$RESULTS/$row.locks"
[ ! -e "$unit" ] || fail "the unit file is left"
[ ! -e /etc/systemd/system/multi-user.target.wants/local.plenor.vigilum.helper.service ] || fail "the unit is still enabled"
! systemctl is-active --quiet local.plenor.vigilum.helper.service || fail "the helper still runs"
[ ! -e /var/run/local.plenor.vigilum ] || fail "the runtime folder is left"
[ ! -e /var/lib/local.plenor.vigilum/lease ] || fail "the lease marker is left"
our_processes >"$RESULTS/$row.processes"
[ ! -s "$RESULTS/$row.processes" ] || fail "processes of ours are left: $(cat "$RESULTS/$row.processes")"

row=purge
apt-get purge -y nocturo >"$RESULTS/$row.apt" 2>&1 || fail "apt-get purge failed: $(cat "$RESULTS/$row.apt")"
dpkg-query -W -f='${Status}' nocturo >"$RESULTS/$row.status" 2>&1 || true
# Everything the package, its setup and its helper ever wrote, by name...
for path in /usr/bin/nocturo /usr/bin/nocturoctl /usr/libexec/nocturo /usr/share/doc/nocturo \
    /usr/share/nocturo /usr/share/applications/local.plenor.Nocturo.desktop \
    /usr/share/dbus-1/services/local.plenor.Nocturo.service \
    /usr/share/polkit-1/actions/local.plenor.vigilum.helper.policy \
    /usr/share/metainfo/local.plenor.Nocturo.metainfo.xml \
    /usr/share/bash-completion/completions/nocturoctl \
    /etc/xdg/autostart/local.plenor.Nocturo.desktop "$unit" \
    /etc/systemd/system/multi-user.target.wants/local.plenor.vigilum.helper.service \
    /var/lib/local.plenor.vigilum /var/run/local.plenor.vigilum /run/local.plenor.vigilum \
    /usr/local/libexec/local.plenor.vigilum.helper /usr/local/libexec/local.plenor.vigilum.pmset; do
    [ ! -e "$path" ] && [ ! -L "$path" ] || echo "$path" >>"$RESULTS/$row.left"
done
# ... and a sweep of every folder of the system for our names (the dpkg database included).
find /etc /usr /var /run /tmp /root /home \( -path /var/log/journal -o -path "$NOCTURO_SOURCE_DIR" -o \
    -path "$NOCTURO_BINARY_DIR" \) -prune -o \
    \( -iname '*nocturo*' -o -name '*vigilum*' -o -name 'local.plenor*' \) -print 2>/dev/null |
    grep -v 'nocturo-step' >>"$RESULTS/$row.left" || true  # the test's own step unit
[ ! -s "$RESULTS/$row.left" ] || fail "files of ours are left: $(cat "$RESULTS/$row.left")"
our_processes >"$RESULTS/$row.processes"
[ ! -s "$RESULTS/$row.processes" ] || fail "processes of ours are left: $(cat "$RESULTS/$row.processes")"

row=reinstall
install_package
set_up_helper
take_lease
[ "$(ask normal)" = "OK normal" ] || fail "the lease was not given back"
systemd-inhibit --list --no-pager >"$RESULTS/$row.locks-after"
echo done >"$RESULTS/done"
