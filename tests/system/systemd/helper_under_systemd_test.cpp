// The helper as a user's machine runs it: installed by the real install script into a booted
// systemd (harness/systemd_container.h), serving the application's real client, taking its lock
// from the real logind, restarted by systemd after a crash, started again after a power cut, and
// removed by the real uninstall script. Every state is read twice: with the real tool (`-g`) and
// with logind's own lister (`systemd-inhibit --list`).

#include "install/helper_installer.h"

#include "harness/systemd_container.h"

#include <QCryptographicHash>
#include <QFile>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace nocturo {
namespace {

namespace fs = std::filesystem;
using test::SystemdContainer;
using namespace std::chrono_literals;

// The account the helper is installed for. The shell steps repeat the number in as_user and in
// PKEXEC_UID, so all three places must change together.
constexpr uid_t user = 1000;

// Shell functions every step starts with.
const std::string preamble = R"SH(
tool=/usr/local/libexec/local.plenor.vigilum.pmset
unit=local.plenor.vigilum.helper.service
marker=/var/lib/local.plenor.vigilum/lease
socket=/run/local.plenor.vigilum/control.sock
# The build tree may sit below a folder the user cannot enter.
/usr/bin/install -D -m 755 "$NOCTURO_BINARY_DIR/tests/system/systemd/helper_client_probe" /run/nocturo-test/probe
as_user() { /usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups -- "$@"; }
# The application's own client, as the allowed user.
ask() { as_user /run/nocturo-test/probe "$1"; }
# As pkexec runs what the application hands it: root, a cleared environment.
as_pkexec() {
    /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root USER=root LOGNAME=root SHELL=/bin/sh \
        PKEXEC_UID=1000 /bin/sh -c "$(/usr/bin/cat "/nocturo-step/$1")"
}
# The state under a name: the tool's reading, logind's locks, the holder the tool recorded.
state() {
    "$tool" -g >"$RESULTS/$1.tool" 2>&1 || echo "exit $?" >>"$RESULTS/$1.tool"
    /usr/bin/systemd-inhibit --list --no-pager --no-legend >"$RESULTS/$1.locks"
    /usr/bin/cat /run/local.plenor.vigilum.pmset/holder >"$RESULTS/$1.holder" 2>/dev/null || true
}
# Waits until the command succeeds, at most about 20 s.
until_true() {
    i=0
    until "$@"; do
        i=$((i + 1))
        [ "$i" -lt 400 ] || return 1
        /usr/bin/sleep 0.05
    done
}
serving() { [ "$(ask ping)" = "OK 2" ]; }
no_lock_of_ours() { ! /usr/bin/systemd-inhibit --list --no-pager --no-legend | /usr/bin/grep -q '^Nocturo 0 '; }
now() { /usr/bin/cut -d' ' -f1 /proc/uptime; }
)SH";

// A file that cannot be opened reads as empty text, the same as an empty file, so callers cannot
// tell the two apart.
std::string readFile(const fs::path &path) {
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll().toStdString();
}

// What pkexec would be handed for the install: the real script, for the built helper and tool.
std::string installCommand() {
    const fs::path libexec = fs::path(NOCTURO_STAGE_DIR) / "libexec" / "nocturo";
    // SHA-256 over the file's bytes as 64 lowercase hex digits. The digests are taken from the
    // same staged files whose paths the script receives.
    const auto digest = [](const fs::path &file) {
        return QString::fromLatin1(
            QCryptographicHash::hash(QByteArray::fromStdString(readFile(file)), QCryptographicHash::Sha256).toHex());
    };
    const fs::path helper = libexec / "local.plenor.vigilum.helper", tool = libexec / "pmset";
    // The unit text travels as Base64, which has no quotes, blanks or line breaks, so it can stand
    // inside the shell script as a single word whatever the unit contains.
    const QString script = HelperInstaller::installScript(
        QString::fromStdString(helper.string()), digest(helper), QString::fromStdString(tool.string()), digest(tool),
        QString::fromLatin1(HelperInstaller::jobDescription(user, HelperInstaller::documentationFor(InstallLayout{NOCTURO_STAGE_DIR})).toUtf8().toBase64()));
    return HelperInstaller::authorizationSource(script, QString::fromUtf8(HelperInstaller::installPrompt))
        .toStdString();
}

// Unlike the install, this needs no paths or digests: the script is the same for each machine, and
// only the prompt is joined to it.
std::string uninstallCommand() {
    return HelperInstaller::authorizationSource(HelperInstaller::uninstallScript(),
                                                QString::fromUtf8(HelperInstaller::uninstallPrompt))
        .toStdString();
}

// One line of `systemd-inhibit --list --no-legend`: WHO UID USER PID COMM WHAT WHY… MODE.
struct Lock {
    std::string who, uid, user, pid, comm, what, mode;
};

// WHY may be several words, so columns cannot be counted from the left to the end. The first six
// words fill the named fields; the words after them each overwrite mode, and the last one stays.
// With "… sleep:idle:handle-lid-switch Nocturo keeps this computer awake for a work session block"
// mode ends as "block". A WHO with a blank in it would shift the fields, so the locks in these
// tests use one-word names.
std::vector<Lock> locksIn(const std::string &listing) {
    std::vector<Lock> locks;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        Lock lock;
        // A line with fewer than six words, such as an empty one, is no lock entry and is passed
        // over.
        if (!(words >> lock.who >> lock.uid >> lock.user >> lock.pid >> lock.comm >> lock.what)) continue;
        for (std::string word; words >> word;) lock.mode = word;
        locks.push_back(lock);
    }
    return locks;
}

// Name and owner must both match: a lock named Nocturo held by uid 1000, or one of root's under
// another name, is not counted. The shell function no_lock_of_ours looks for the same pair at the
// start of a line.
std::vector<Lock> oursIn(const std::string &listing) {
    std::vector<Lock> ours;
    for (const Lock &lock : locksIn(listing))
        if (lock.who == "Nocturo" && lock.uid == "0") ours.push_back(lock);
    return ours;
}

// The tool's SleepDisabled value, or nothing when it printed none.
std::optional<bool> toolSays(const std::string &output) {
    // The first line that starts with the word SleepDisabled decides: "SleepDisabled 1" gives true
    // and "SleepDisabled 0" false. An output holding just an error text or the "exit 1" that
    // state() appends gives no value, which equals neither true nor false in the checks.
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key, value;
        if (words >> key >> value && key == "SleepDisabled") return value == "1";
    }
    return std::nullopt;
}

// Each test writes its readings to files under $RESULTS while the container runs and checks them
// afterwards through result(). The names given to state in a step must therefore match those given
// to expectNormal and expectHeld.
class HelperUnderSystemd : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so no body meets the m_machine that is
        // still empty here.
        if (const std::string why = SystemdContainer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The container is named after the first 20 characters of the test's name, for example
        // "TheInstallScriptInst". The names of the tests here already differ within that length,
        // and a new one should too.
        m_machine = std::make_unique<SystemdContainer>(name.substr(0, 20));
        // Both commands are added for each test. Inside the container as_pkexec finds them by
        // these file names below /nocturo-step.
        m_machine->addStepFile("install.sh", installCommand());
        m_machine->addStepFile("uninstall.sh", uninstallCommand());
    }

    // The functions come first in the same script, so a step can call them directly. The limit
    // covers the whole run; the test that waits for a lease to lapse asks for 150 s.
    SystemdContainer::Boot run(const std::string &step, std::chrono::seconds limit = 120s) {
        return m_machine->run(preamble + step, limit);
    }
    std::string result(const std::string &name) const { return m_machine->result(name); }

    // Normal sleep, read both ways, under a name the step gave with `state`.
    void expectNormal(const std::string &name) {
        // The comparison is with an optional, so a tool that printed no SleepDisabled line fails
        // here instead of counting as normal sleep.
        EXPECT_EQ(toolSays(result(name + ".tool")), false) << name << ": " << result(name + ".tool");
        EXPECT_TRUE(oursIn(result(name + ".locks")).empty()) << name << ": " << result(name + ".locks");
    }
    // Sleep disabled: the tool says so and logind lists exactly one block lock of ours, by root,
    // held by the holder the tool recorded.
    void expectHeld(const std::string &name) {
        EXPECT_EQ(toolSays(result(name + ".tool")), true) << name << ": " << result(name + ".tool");
        const auto ours = oursIn(result(name + ".locks"));
        // This guards the uses of ours[0] below. It returns from expectHeld, not from the calling
        // test, which goes on with its next check.
        ASSERT_EQ(ours.size(), 1u) << name << ": " << result(name + ".locks");
        EXPECT_EQ(ours[0].what, "sleep:idle:handle-lid-switch");
        EXPECT_EQ(ours[0].mode, "block");
        EXPECT_EQ(ours[0].user, "root");
        EXPECT_EQ(ours[0].comm, "pmset-holder");
        // The holder file is read up to its first blank, which is the pid; without a blank the
        // whole text is taken. A lock left by some other process would give a different pid.
        EXPECT_EQ(result(name + ".holder").substr(0, result(name + ".holder").find(' ')), ours[0].pid)
            << name << ": the lock is held by the holder the tool recorded";
    }
    // Empty when no lock of ours is listed. Two empty pids would compare equal, so the caller
    // checks with expectHeld that there is a lock in each reading.
    std::string holderPid(const std::string &name) {
        const auto ours = oursIn(result(name + ".locks"));
        return ours.empty() ? "" : ours[0].pid;
    }

    std::unique_ptr<SystemdContainer> m_machine;
};

TEST_F(HelperUnderSystemd, TheInstallScriptInstallsEnablesAndStartsTheHelper) {
    const auto boot = run(R"SH(
as_pkexec install.sh >"$RESULTS/install.out" 2>&1
/usr/bin/systemctl is-enabled "$unit" >"$RESULTS/enabled"
/usr/bin/systemctl is-active "$unit" >"$RESULTS/active"
until_true serving
/usr/bin/stat -c '%u %a %F' "$socket" >"$RESULTS/socket"
/usr/bin/stat -c '%u %a' /run/local.plenor.vigilum /var/lib/local.plenor.vigilum >"$RESULTS/folders"
ask status >"$RESULTS/status"
state installed
)SH");
    ASSERT_TRUE(boot.passed()) << boot.report() << result("install.out");
    EXPECT_EQ(result("enabled"), "enabled\n");
    // is-active was asked right after the install script, before the wait for an answer on the
    // socket: the script itself must leave the unit started.
    EXPECT_EQ(result("active"), "active\n");
    // Owner, mode and type as stat prints them. The socket belongs to the allowed user with mode
    // 600, while the folder it lies in stays root's, so that user can connect but not replace the
    // socket.
    EXPECT_EQ(result("socket"), "1000 600 socket\n");
    EXPECT_EQ(result("folders"), "0 755\n0 755\n");
    EXPECT_EQ(result("status"), "OK normal\n");
    expectNormal("installed");
    // The duration is printed for the reader and not checked, since it depends on the machine.
    std::printf("one boot with the install: %lld ms\n", static_cast<long long>(boot.duration.count()));
}

// One boot takes a lease through its whole life: granted, renewed, given back, taken again and
// left to lapse. The state is saved after each stage, so the stages can be checked separately
// afterwards.
TEST_F(HelperUnderSystemd, ALeaseHoldsOneBlockLockUntilGivenBackOrSixtySecondsWithoutRenewal) {
    const auto boot = run(R"SH(
as_pkexec install.sh
until_true serving
# Other services of the machine (udisks2, for one) may start polkit at boot; with polkit stopped
# and masked, a lease that is still granted shows logind never asked it.
/usr/bin/systemctl mask --runtime --now polkit.service >/dev/null 2>&1 || true
ask lease >"$RESULTS/lease"
state leased
if /usr/bin/grep -q '/system.slice/local.plenor.vigilum.helper.service$' \
    "/proc/$(/usr/bin/cut -d' ' -f1 "$RESULTS/leased.holder")/cgroup"; then
    echo in-service >"$RESULTS/holder-cgroup"
fi
/usr/bin/systemctl is-active polkit.service >"$RESULTS/polkit" || true
ask lease >"$RESULTS/renewed"
state renewed
ask normal >"$RESULTS/normal"
state given-back
ask lease >/dev/null
renewal=$(now)
state left
i=0
until no_lock_of_ours; do
    i=$((i + 1))
    [ "$i" -lt 1600 ] || break
    /usr/bin/sleep 0.05
done
echo "$renewal $(now)" >"$RESULTS/expiry"
state expired
)SH",
                          150s);
    ASSERT_TRUE(boot.passed()) << boot.report();
    EXPECT_EQ(result("lease"), "OK awake\n");
    expectHeld("leased");
    // The step writes this file only when the cgroup of the recorded holder ends in the helper's
    // service, so a holder running elsewhere leaves the result without "in-service".
    EXPECT_EQ(result("holder-cgroup"), "in-service\n") << "the holder runs in the helper's service";
    EXPECT_EQ(result("polkit"), "inactive\n") << "logind grants root's lock without asking polkit";
    EXPECT_EQ(result("renewed"), "OK awake\n");
    expectHeld("renewed");
    // expectHeld has shown one lock in each reading, but that could be a new one. The same pid in
    // both shows that the holder was kept and sleep was not allowed for a moment in between.
    EXPECT_EQ(holderPid("renewed"), holderPid("leased")) << "a renewal keeps the one lock";
    EXPECT_EQ(result("normal"), "OK normal\n");
    expectNormal("given-back");
    expectHeld("left");
    // Two readings of /proc/uptime in seconds: one after the last lease request was answered, one
    // after the lock was gone. Uptime does not jump when the wall clock is set.
    std::istringstream expiry(result("expiry"));
    double renewed = 0, gone = 0;
    ASSERT_TRUE(expiry >> renewed >> gone) << result("expiry");
    EXPECT_GE(gone - renewed, 60.0);
    // The two seconds above the sixty leave room for the lapse to be acted on and for the 0.05 s
    // polling to see it. The loop in the step gives up after about 80 s (1600 rounds of 0.05 s),
    // so a lock that never goes fails this bound instead of hanging the step.
    EXPECT_LE(gone - renewed, 62.0);
    std::printf("the lock went %.2f s after the last renewal\n", gone - renewed);
    expectNormal("expired");
}

// Each foreign lock matches ours in one half: one has the name Nocturo but uid 1000, the other has
// uid 0 but the name Other. What they block and their mode are the same as ours, so neither of
// these can tell the locks apart.
TEST_F(HelperUnderSystemd, LookAlikeLocksOfOthersNeitherReadAsTheSettingNorBlockAChange) {
    // Another user may take the same lock only where polkit lets it: here a rule does, for the
    // account the step adds.
    const auto boot = run(R"SH(
echo 'nocturo-other:x:1000:1000::/nonexistent:/usr/sbin/nologin' >>/etc/passwd
/usr/bin/install -d -m 755 /etc/polkit-1/rules.d
/usr/bin/cat >/etc/polkit-1/rules.d/50-nocturo-test.rules <<'EOF'
polkit.addRule(function(action, subject) {
    if (action.id.indexOf("org.freedesktop.login1.inhibit-") == 0 && subject.user == "nocturo-other")
        return polkit.Result.YES;
});
EOF
as_pkexec install.sh
until_true serving
why="Nocturo keeps this computer awake for a work session"
as_user /usr/bin/systemd-inhibit --what=sleep:idle:handle-lid-switch --who=Nocturo --why="$why" --mode=block \
    /usr/bin/sleep infinity &
/usr/bin/systemd-inhibit --what=sleep:idle:handle-lid-switch --who=Other --why="another program" --mode=block \
    /usr/bin/sleep infinity &
until_true sh -c '[ "$(/usr/bin/systemd-inhibit --list --no-pager --no-legend | /usr/bin/wc -l)" -eq 2 ]'
state others
ask status >"$RESULTS/status"
ask lease >"$RESULTS/lease"
state leased
ask normal >"$RESULTS/normal"
state normal
)SH");
    ASSERT_TRUE(boot.passed()) << boot.report();
    const auto others = locksIn(result("others.locks"));
    ASSERT_EQ(others.size(), 2u) << result("others.locks");
    std::set<std::string> owners;
    // Collected in a set, because the order in which logind lists the locks does not matter here.
    for (const Lock &lock : others) owners.insert(lock.who + " " + lock.uid + " " + lock.what + " " + lock.mode);
    EXPECT_EQ(owners, (std::set<std::string>{"Nocturo 1000 sleep:idle:handle-lid-switch block",
                                             "Other 0 sleep:idle:handle-lid-switch block"}))
        << result("others.locks");
    expectNormal("others");
    EXPECT_EQ(result("status"), "OK normal\n");
    EXPECT_EQ(result("lease"), "OK awake\n");
    expectHeld("leased");
    // The two foreign locks and our own. After the lease is given back the count must return to
    // two, so neither taking nor releasing ours touches the others.
    EXPECT_EQ(locksIn(result("leased.locks")).size(), 3u) << result("leased.locks");
    EXPECT_EQ(result("normal"), "OK normal\n");
    expectNormal("normal");
    EXPECT_EQ(locksIn(result("normal.locks")).size(), 2u) << "the others' locks are left alone\n"
                                                          << result("normal.locks");
}

// SIGKILL goes to the main process alone and gives it no chance to tidy up. The wait then looks
// for a main pid that is neither 0, which systemd reports while nothing runs, nor the old one.
TEST_F(HelperUnderSystemd, AHelperKilledUnderALeaseIsRestartedAndRestoresSleepBeforeItServes) {
    const auto boot = run(R"SH(
as_pkexec install.sh
until_true serving
ask lease >"$RESULTS/lease"
state leased
old=$(/usr/bin/systemctl show -p MainPID --value "$unit")
killed=$(now)
/usr/bin/systemctl kill --kill-whom=main --signal=SIGKILL "$unit"
/usr/bin/test -e "$marker" && echo present >"$RESULTS/marker-after-kill"
restarted() {
    pid=$(/usr/bin/systemctl show -p MainPID --value "$unit")
    [ "$pid" != 0 ] && [ "$pid" != "$old" ]
}
until_true restarted
echo "$killed $(now)" >"$RESULTS/restart"
until_true serving
/usr/bin/test -e "$marker" || echo gone >"$RESULTS/marker-after-restart"
ask status >"$RESULTS/status"
/usr/bin/systemctl show -p NRestarts --value "$unit" >"$RESULTS/restarts"
state restarted
)SH");
    ASSERT_TRUE(boot.passed()) << boot.report();
    EXPECT_EQ(result("lease"), "OK awake\n");
    expectHeld("leased");
    // Without this the later check for a missing marker would prove nothing: the marker must
    // outlive the killed process for the next one to restore from it.
    EXPECT_EQ(result("marker-after-kill"), "present\n");
    std::istringstream restart(result("restart"));
    double killed = 0, again = 0;
    ASSERT_TRUE(restart >> killed >> again) << result("restart");
    // RestartSec=5; the margin is for a loaded machine.
    EXPECT_GE(again - killed, 5.0);
    EXPECT_LE(again - killed, 10.0);
    std::printf("systemd restarted the helper %.2f s after SIGKILL\n", again - killed);
    // NRestarts counts systemd's automatic restarts. One means the first new process stayed up; a
    // helper that failed again while restoring would show more.
    EXPECT_EQ(result("restarts"), "1\n");
    EXPECT_EQ(result("marker-after-restart"), "gone\n") << "restored from the marker before the first answer";
    EXPECT_EQ(result("status"), "OK normal\n");
    expectNormal("restarted");
}

// The kept folder is what links the two boots: the first leaves the marker in it, the second must
// find and clear it.
TEST_F(HelperUnderSystemd, AfterAPowerCutUnderALeaseTheHelperRestoresSleepBeforeItServes) {
    m_machine->keep("/var/lib/local.plenor.vigilum");
    const auto first = run(R"SH(
as_pkexec install.sh
until_true serving
ask lease >"$RESULTS/lease"
state leased
echo 0 >"$RESULTS/step.status"
/usr/bin/sync
# A power cut: no service is stopped, so the helper cannot give the lease back.
/usr/bin/systemctl poweroff --force --force
)SH");
    // The forced power-off cuts the step short, so the run is asked whether it ended. The step
    // writes its own status and syncs beforehand, because nothing after the power-off is sure to
    // run or to reach the disk.
    ASSERT_TRUE(first.ended) << first.report();
    EXPECT_EQ(result("lease"), "OK awake\n");
    expectHeld("leased");
    ASSERT_TRUE(fs::exists(m_machine->keptFolder("/var/lib/local.plenor.vigilum") / "lease"))
        << "the marker survives the power cut";

    // Nothing is installed in this step. The unit enabled in the first boot must come up by
    // itself, and the marker is looked at once the helper has answered a ping.
    const auto second = run(R"SH(
until_true serving
/usr/bin/test -e "$marker" || echo gone >"$RESULTS/marker"
ask status >"$RESULTS/status"
/usr/bin/journalctl -b -u "$unit" --no-pager -o cat >"$RESULTS/journal"
state booted
)SH");
    ASSERT_TRUE(second.passed()) << second.report();
    EXPECT_EQ(result("marker"), "gone\n") << "restored from the marker before the first answer";
    EXPECT_EQ(result("status"), "OK normal\n");
    expectNormal("booted");
}

// The orderly counterpart of the SIGKILL test: the helper is told to stop and can give the lease
// back itself. The state is read while the unit is down, so it shows what the stop did and not a
// later start.
TEST_F(HelperUnderSystemd, SystemctlStopUnderALeaseGivesSleepBackRemovesTheSocketAndExitsCleanly) {
    const auto boot = run(R"SH(
as_pkexec install.sh
until_true serving
ask lease >"$RESULTS/lease"
state leased
/usr/bin/systemctl stop "$unit"
/usr/bin/systemctl show -p ExecMainStatus -p ExecMainCode -p Result "$unit" >"$RESULTS/exit"
/usr/bin/test -e "$socket" || echo gone >"$RESULTS/socket"
state stopped
# The stop gives the lease back and removes the marker, unless the tool's restore failed there
# (logind slow to drop the dying holder's lock on a loaded machine): then the next start
# restores from it before it serves.
/usr/bin/systemctl start "$unit"
until_true serving
/usr/bin/test -e "$marker" || echo gone >"$RESULTS/marker"
state started
)SH");
    ASSERT_TRUE(boot.passed()) << boot.report();
    EXPECT_EQ(result("lease"), "OK awake\n");
    expectHeld("leased");
    // ExecMainCode 1 is CLD_EXITED: the helper exited by itself, with status 0.
    EXPECT_EQ(result("exit"), "Result=success\nExecMainCode=1\nExecMainStatus=0\n");
    // Read before the unit is started again; the new process would put a socket back in the same
    // place.
    EXPECT_EQ(result("socket"), "gone\n");
    expectNormal("stopped");
    EXPECT_EQ(result("marker"), "gone\n");
    expectNormal("started");
}

// The uninstall runs while a lease is held, so it has to end a held lock as well as remove the
// files.
TEST_F(HelperUnderSystemd, TheUninstallScriptLeavesNothingOfOursBehind) {
    const auto boot = run(R"SH(
as_pkexec install.sh
until_true serving
ask lease >"$RESULTS/lease"
as_pkexec uninstall.sh >"$RESULTS/uninstall.out" 2>&1
/usr/bin/systemctl is-active "$unit" >"$RESULTS/active" || true
/usr/bin/systemctl is-enabled "$unit" >"$RESULTS/enabled" 2>&1 || true
for path in /etc/systemd/system/"$unit" /usr/local/libexec/local.plenor.vigilum.helper "$tool" \
    /var/lib/local.plenor.vigilum /run/local.plenor.vigilum /run/local.plenor.vigilum.pmset; do
    if /usr/bin/test -e "$path"; then echo "$path" >>"$RESULTS/left"; fi
done
/usr/bin/find /etc/systemd/system -name "$unit" >>"$RESULTS/left"
/usr/bin/pgrep -a -f 'local.plenor.vigilum|pmset-holder' >>"$RESULTS/left" || true
/usr/bin/systemd-inhibit --list --no-pager --no-legend >"$RESULTS/locks"
"$NOCTURO_STAGE_DIR/libexec/nocturo/pmset" -g >"$RESULTS/after.tool"
)SH");
    ASSERT_TRUE(boot.passed()) << boot.report() << result("uninstall.out");
    EXPECT_EQ(result("lease"), "OK awake\n");
    EXPECT_EQ(result("active"), "inactive\n");
    // The unit is gone, so the output may be an error text whose wording is systemctl's own. Only
    // the word "enabled" is ruled out, and "disabled" does not contain it.
    EXPECT_EQ(result("enabled").find("enabled"), std::string::npos) << result("enabled");
    // Leftover files, unit links and processes are all appended to this one file, so a failure
    // prints by name what stayed behind.
    EXPECT_EQ(result("left"), "");
    EXPECT_EQ(result("locks"), "");
    // The installed tool has been removed by now, so the step takes this reading with the built
    // one from the stage folder.
    EXPECT_EQ(toolSays(result("after.tool")), false) << result("after.tool");
}

// The unit exactly as the install script writes it, scored by systemd's own measure.
TEST(HelperUnit, ScoresTwoOrLowerOnSystemdsExposureMeasure) {
    // The process number in the name keeps test runs at the same time out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("nocturo-unit-score." + std::to_string(getpid()));
    fs::create_directories(folder);
    const fs::path unit = folder / "local.plenor.vigilum.helper.service";
    {
        // The inner block ends the life of the QFile, which flushes and closes it. Without that
        // the analysis below could read a file that is still empty.
        QFile file(QString::fromStdString(unit.string()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(HelperInstaller::jobDescription(user, HelperInstaller::documentationFor(InstallLayout{"/opt/nocturo"})).toUtf8());
    }
    const std::string command = "/usr/bin/systemd-analyze security --offline=true --no-pager '" + unit.string() + "' 2>&1";
    std::string output;
    // If the command cannot be started, output stays empty and the search for the score line fails
    // the test. Errors of the command itself arrive through 2>&1 and are printed with that
    // failure.
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
        pclose(pipe);
    }
    // Removed before the checks, because a failing ASSERT returns at once and would leave the
    // folder behind.
    fs::remove_all(folder);
    const std::string lead = "Overall exposure level for local.plenor.vigilum.helper.service: ";
    const auto at = output.find(lead);
    ASSERT_NE(at, std::string::npos) << output;
    // stod reads the number at the start and stops at the first character that does not belong to
    // it, so a text such as "1.4 OK" after the lead gives 1.4.
    const double score = std::stod(output.substr(at + lead.size()));
    EXPECT_LE(score, 2.0) << output;
    std::printf("exposure %.1f\n", score);
}

}  // namespace
}  // namespace nocturo
