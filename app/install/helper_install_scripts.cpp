// The root shell scripts that install and remove the helper. Every command is named by its
// absolute path (as Debian's packages ship it) so that nothing on root's PATH can stand in for it.

#include "install/helper_installer.h"

#include <QHash>

namespace nocturo {

namespace {

// Values are spliced in with shellQuote, in one pass, so a value that happens to contain a
// placeholder is never expanded again.
QString splice(const QString &text, const QHash<QString, QString> &values) {
    // Throughout the loop, result holds the finished form of everything in text before at, and at
    // only moves forward, so the loop ends.
    QString result;
    qsizetype at = 0;
    for (;;) {
        // A placeholder is a name between two '@' signs. With fewer than two left, close is -1 and
        // the rest of the text is copied as it stands.
        const qsizetype open = text.indexOf(QLatin1Char('@'), at);
        const qsizetype close = open < 0 ? -1 : text.indexOf(QLatin1Char('@'), open + 1);
        if (close < 0) break;
        const QString name = text.mid(open + 1, close - open - 1);
        if (!values.contains(name)) {
            // For an unknown name the closing '@' is not consumed, because it may open the next
            // placeholder. In "a@b@SOURCE@" the first pass finds the name "b", copies "a@b" and
            // moves at to 3; the second pass starts on that '@' and finds SOURCE.
            result += text.mid(at, close - at);
            at = close;
            continue;
        }
        // The quotes come from shellQuote, so a placeholder must stand bare in the template. A
        // value such as it's arrives as 'it'\''s', which the shell reads as one word.
        result += text.mid(at, open - at) + HelperInstaller::shellQuote(values.value(name));
        at = close + 1;
    }
    // Copies what follows the last replaced placeholder, including a lone '@' that never found its
    // partner.
    return result + text.mid(at);
}

// The digests are taken of the copies in the stage folder, which mktemp makes private to root, and
// those same copies are installed; a source that changed after install() hashed it fails the
// comparison. The order of the flags matters: backups come first, replaced=1 precedes the first
// overwrite and installed=1 is last, so cleanup rolls back when a command between them fails. HUP,
// INT and TERM become an exit so that the EXIT trap runs. The folder check reads the mode as
// octal: 775 becomes 0775 & 022 = 020 and is refused, while 755 gives 0.
const char *const installTemplate = R"SCRIPT(set -eu
umask 077

label=local.plenor.vigilum.helper
unit=local.plenor.vigilum.helper.service
helper=/usr/local/libexec/local.plenor.vigilum.helper
tool=/usr/local/libexec/local.plenor.vigilum.pmset
unitfile=/etc/systemd/system/local.plenor.vigilum.helper.service

fail() {
    /usr/bin/printf '%s\n' "$1" >&2
    exit 1
}

# Without a running systemd the helper could be copied but never started; nothing is touched.
if [ ! -d /run/systemd/system ]; then
    fail "This computer is not running systemd, so the helper cannot be started."
fi

for dir in /usr/local/libexec /etc/systemd/system /var/lib/local.plenor.vigilum; do
    if [ -L "$dir" ]; then
        fail "An installation folder is a symbolic link."
    fi
    if [ ! -d "$dir" ]; then
        /usr/bin/install -d -o root -g root -m 755 "$dir"
    fi
    owner=$(/usr/bin/stat -c %u "$dir")
    if [ "$owner" != 0 ]; then
        fail "An installation folder is not owned by root."
    fi
    mode=$(/usr/bin/stat -c %a "$dir")
    if [ $((0$mode & 022)) -ne 0 ]; then
        fail "An installation folder is writable by other users."
    fi
done

for file in "$helper" "$tool" "$unitfile"; do
    if [ -L "$file" ]; then
        fail "An installation file is a symbolic link."
    fi
    if [ -e "$file" ]; then
        if [ ! -f "$file" ]; then
            fail "An existing installation file is not a root-owned regular file."
        fi
        owner=$(/usr/bin/stat -c %u "$file")
        if [ "$owner" != 0 ]; then
            fail "An existing installation file is not a root-owned regular file."
        fi
    fi
done

stage=$(/bin/mktemp -d /tmp/vigilum-install.XXXXXX)
installed=0
replaced=0

# Once the old installation has been replaced, any failure puts it back (or, for a first
# installation, removes the new files), so the machine is never left half-installed.
cleanup() {
    status=$?
    set +e
    if [ "$replaced" = 1 ] && [ "$installed" = 0 ]; then
        /bin/systemctl stop "$unit" >/dev/null 2>&1
        /bin/systemctl disable "$unit" >/dev/null 2>&1
        /bin/rm -f "$helper" "$tool" "$unitfile"
        if [ -f "$stage/previous-helper" ]; then
            /usr/bin/install -o root -g root -m 755 "$stage/previous-helper" "$helper"
        fi
        if [ -f "$stage/previous-tool" ]; then
            /usr/bin/install -o root -g root -m 755 "$stage/previous-tool" "$tool"
        fi
        if [ -f "$stage/previous.service" ]; then
            /usr/bin/install -o root -g root -m 644 "$stage/previous.service" "$unitfile"
        fi
        /bin/systemctl daemon-reload >/dev/null 2>&1
        if [ -f "$unitfile" ]; then
            /bin/systemctl enable "$unit" >/dev/null 2>&1
            /bin/systemctl start "$unit" >/dev/null 2>&1
        fi
    fi
    /bin/rm -rf "$stage"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

/usr/bin/install -o root -g root -m 755 @SOURCE@ "$stage/helper"
digest=$(/usr/bin/sha256sum "$stage/helper")
if [ "${digest%% *}" != @DIGEST@ ]; then
    fail "The helper changed during setup. Try again."
fi
/usr/bin/install -o root -g root -m 755 @TOOL_SOURCE@ "$stage/tool"
digest=$(/usr/bin/sha256sum "$stage/tool")
if [ "${digest%% *}" != @TOOL_DIGEST@ ]; then
    fail "The helper changed during setup. Try again."
fi

/usr/bin/printf %s @UNIT@ >"$stage/unit.base64"
/usr/bin/base64 -d "$stage/unit.base64" >"$stage/$unit"

if [ -f "$helper" ]; then
    /bin/cp -p "$helper" "$stage/previous-helper"
fi
if [ -f "$tool" ]; then
    /bin/cp -p "$tool" "$stage/previous-tool"
fi
if [ -f "$unitfile" ]; then
    /bin/cp -p "$unitfile" "$stage/previous.service"
    /bin/systemctl stop "$unit"
fi

replaced=1
/usr/bin/install -o root -g root -m 755 "$stage/helper" "$helper"
/usr/bin/install -o root -g root -m 755 "$stage/tool" "$tool"
/usr/bin/install -o root -g root -m 644 "$stage/$unit" "$unitfile"
# Checked in place: systemd-analyze insists that the helper it names already exists.
if [ -x /usr/bin/systemd-analyze ]; then
    /usr/bin/systemd-analyze verify --recursive-errors=no "$unitfile"
fi
/bin/systemctl daemon-reload
/bin/systemctl enable "$unit"
/bin/systemctl start "$unit"
installed=1
)SCRIPT";

// Checks come before changes and removal comes last: when normal sleep cannot be confirmed, the
// script exits with the tool, marker and setting still in place, so removal can be tried again.
// The awk test accepts a reading whose SleepDisabled value is 0, or one with no such row but a
// known header; "SleepDisabled 1" fails, and so does empty output, which proves nothing. rm -f
// tolerates files that are already gone. Folders go by rmdir, so a file not listed here is kept,
// and set -e then ends the script with a failure.
const char *const uninstallText = R"SCRIPT(set -eu

label=local.plenor.vigilum.helper
unit=local.plenor.vigilum.helper.service
helper=/usr/local/libexec/local.plenor.vigilum.helper
tool=/usr/local/libexec/local.plenor.vigilum.pmset
unitfile=/etc/systemd/system/local.plenor.vigilum.helper.service
state=/var/lib/local.plenor.vigilum
marker=/var/lib/local.plenor.vigilum/lease
setting=/var/lib/local.plenor.vigilum/sleep-setting
runtime=/var/run/local.plenor.vigilum
# Where the tool records the holder of its lock; the tool makes it again whenever it runs, as it
# does below, after the service (whose folder it is) has stopped.
toolruntime=/run/local.plenor.vigilum.pmset

fail() {
    /usr/bin/printf '%s\n' "$1" >&2
    exit 1
}

# The marker and the setting live in this folder; a link here would send the checks below and
# the removal elsewhere.
if [ -L "$state" ]; then
    fail "The helper state folder is a symbolic link."
fi
if [ -e "$state" ]; then
    if [ ! -d "$state" ]; then
        fail "The helper state folder is not owned by root."
    fi
    owner=$(/usr/bin/stat -c %u "$state")
    if [ "$owner" != 0 ]; then
        fail "The helper state folder is not owned by root."
    fi
fi

for file in "$helper" "$tool" "$unitfile" "$marker" "$setting"; do
    if [ -L "$file" ]; then
        fail "An installation file is a symbolic link."
    fi
    if [ -e "$file" ]; then
        if [ ! -f "$file" ]; then
            fail "An installation file is not a root-owned regular file."
        fi
        owner=$(/usr/bin/stat -c %u "$file")
        if [ "$owner" != 0 ]; then
            fail "An installation file is not a root-owned regular file."
        fi
    fi
done

for folder in "$runtime" "$toolruntime"; do
    if [ -L "$folder" ]; then
        fail "The helper runtime folder is a symbolic link."
    fi
    if [ -e "$folder" ]; then
        if [ ! -d "$folder" ]; then
            fail "The helper runtime folder is not owned by root."
        fi
        owner=$(/usr/bin/stat -c %u "$folder")
        if [ "$owner" != 0 ]; then
            fail "The helper runtime folder is not owned by root."
        fi
    fi
done

# Stopped first, so the helper can no longer change the setting behind our back.
if [ -f "$unitfile" ]; then
    /bin/systemctl stop "$unit"
    /bin/systemctl disable "$unit"
fi

# Only the installed tool can have disabled sleep. Without it there is nothing to restore when
# nothing else is installed either (a machine that never had the helper); otherwise the setting
# cannot be verified.
if [ -e "$tool" ]; then
    if ! "$tool" -a disablesleep 0; then
        fail "Could not verify normal sleep. Removal stopped; try again."
    fi
    if ! reading=$("$tool" -g 2>&1); then
        fail "Could not verify normal sleep. Removal stopped; try again."
    fi
    if ! /usr/bin/printf '%s\n' "$reading" | /usr/bin/awk '
        $1 == "SleepDisabled" { seen = 1; if ($2 != "0") bad = 1 }
        index($0, "System-wide power settings:") || index($0, "Currently in use:") { header = 1 }
        END { exit (bad || (!seen && !header)) ? 1 : 0 }'; then
        fail "Could not verify normal sleep. Removal stopped; try again."
    fi
elif [ -e "$helper" ] || [ -e "$unitfile" ] || [ -e "$marker" ] || [ -e "$setting" ]; then
    fail "Could not verify normal sleep. Removal stopped; try again."
fi

/bin/rm -f "$helper" "$tool" "$unitfile" "$runtime/control.sock" "$marker" "$setting" \
    "$toolruntime/holder" "$toolruntime/change.lock"
if [ -d /run/systemd/system ]; then
    /bin/systemctl daemon-reload
fi
if [ -d "$state" ]; then
    /bin/rmdir "$state"
fi
for folder in "$runtime" "$toolruntime"; do
    if [ -d "$folder" ]; then
        /bin/rmdir "$folder"
    fi
done
)SCRIPT";

}  // namespace

// Callers pass raw values, since splice does the quoting. Both digests must be lower-case hex, as
// sha256Hex makes them: the script cuts sha256sum's line at its first space and compares what
// precedes it as text. An empty digest becomes '' and fails that comparison instead of breaking
// the shell syntax. The unit text must already be base64, because the script decodes it into the
// stage folder before installing it. authorizationSource later quotes the whole result once more
// for the nested shell.
QString HelperInstaller::installScript(const QString &source, const QString &digest, const QString &toolSource,
                                       const QString &toolDigest, const QString &unitBase64) {
    // Each key is a placeholder's name without its '@' signs and must match the template exactly;
    // a misspelt one would leave the literal @NAME@ in the script.
    return splice(QString::fromUtf8(installTemplate), {{QStringLiteral("SOURCE"), source},
                                                       {QStringLiteral("DIGEST"), digest},
                                                       {QStringLiteral("TOOL_SOURCE"), toolSource},
                                                       {QStringLiteral("TOOL_DIGEST"), toolDigest},
                                                       {QStringLiteral("UNIT"), unitBase64}});
}

// Nothing is spliced in, because the script names only fixed paths. It therefore has to list the
// same helper, tool and unit paths as the install template; a path changed in one must be changed
// in the other.
QString HelperInstaller::uninstallScript() {
    return QString::fromUtf8(uninstallText);
}

}  // namespace nocturo
