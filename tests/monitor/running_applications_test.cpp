/*
 * Checks how desktop entries are parsed and how running processes are matched to them. The parser
 * tests pass text to DesktopEntryIndex::parse() and compare the fields it returns. The RunningApps
 * fixture lays out processes and entries in a fixture tree, builds a SystemMonitor over it and
 * reads the list from the snapshot after a refresh; tests change files between two refreshes to
 * see what is read again. The scope tests ask LinuxRunningApplications directly, without a
 * monitor.
 */
#include "fakes/manual_clock.h"
#include "harness/await.h"
#include "monitor/desktop_entry_index.h"
#include "monitor/drm_displays.h"
#include "monitor/fixture_tree.h"
#include "monitor/linux_running_applications.h"
#include "monitor/monitor_fakes.h"
#include "monitor/printers.h"
#include "monitor/proc_fixture.h"
#include "monitor/system_monitor.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace nocturo;
using namespace nocturo::test;

namespace {

// ---- Desktop entry files --------------------------------------------------------------------

struct ExecCase {
    const char *name;
    QByteArray exec;
    QString program;
    // What is left after the program once field codes such as %U are taken out.
    QStringList arguments;
    // True when the line has a code for files or URLs, such as %U or %f; the literal %% does not
    // count.
    bool takesFiles;
    // True for programs such as python3 and sh, which run many different things, so that the
    // program alone does not tell which application it is.
    bool generic;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name
// rather than the bytes of the struct.
void PrintTo(const ExecCase &c, std::ostream *os) {
    *os << c.name;
}

class ExecLine : public testing::TestWithParam<ExecCase> {};

TEST_P(ExecLine, SplitsIntoProgramAndLiteralArguments) {
    const auto &c = GetParam();
    const auto entry = DesktopEntryIndex::parse("[Desktop Entry]\nType=Application\nName=X\nExec=" + c.exec + "\n",
                                                QStringLiteral("x.desktop"), QStringLiteral("C"));
    // The NoExec case, whose line is a bare Exec=, must get past this too: an entry without a
    // program is still an entry.
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->program, c.program);
    EXPECT_EQ(entry->arguments, c.arguments);
    EXPECT_EQ(entry->takesFiles, c.takesFiles);
    EXPECT_EQ(entry->genericProgram, c.generic);
}

// Unescaping has two stages, first the escapes of the file's strings, then the quoting of the Exec
// line. In the quoted case \\"b\\" becomes \"b\" and then "b", inside one argument. In tool\sname
// the first stage already yields a space, so the second splits the text into two words. For env,
// the command itself and the assignments after it are skipped until gnome-calculator is reached.
INSTANTIATE_TEST_SUITE_P(
    DesktopEntry, ExecLine,
    testing::Values(
        ExecCase{"FieldCodeOnly", "gnome-text-editor %U", QStringLiteral("gnome-text-editor"), {}, true, false},
        ExecCase{"QuotedProgramAndArguments",
                 R"("/opt/My App/run" --profile "a \\"b\\"" %f)",
                 QStringLiteral("/opt/My App/run"),
                 {QStringLiteral("--profile"), QStringLiteral("a \"b\"")},
                 true,
                 false},
        ExecCase{"EnvironmentPrefix",
                 "env GTK_THEME=Adwaita:dark LANG=C gnome-calculator",
                 QStringLiteral("gnome-calculator"),
                 {},
                 false,
                 false},
        ExecCase{"Interpreter",
                 "python3 /usr/share/foo/foo.py",
                 QStringLiteral("python3"),
                 {QStringLiteral("/usr/share/foo/foo.py")},
                 false,
                 true},
        ExecCase{"Shell",
                 R"(sh -c "exec run-thing")",
                 QStringLiteral("sh"),
                 {QStringLiteral("-c"), QStringLiteral("exec run-thing")},
                 false,
                 true},
        ExecCase{"PercentSign", "printf 100%%", QStringLiteral("printf"), {QStringLiteral("100%")}, false, false},
        ExecCase{"EscapedSpaceStillSeparates",
                 R"(tool\sname)",
                 QStringLiteral("tool"),
                 {QStringLiteral("name")},
                 false,
                 false},
        ExecCase{"NoExec", "", QString(), {}, false, false}));

struct NameCase {
    const char *name;
    // Written like the LANG variable; an encoding such as .UTF-8 has no influence on the match.
    QString locale;
    QString expected;
};

void PrintTo(const NameCase &c, std::ostream *os) {
    *os << c.name;
}

class LocalizedName : public testing::TestWithParam<NameCase> {};

TEST_P(LocalizedName, FollowsTheLocaleRules) {
    // The text holds several names that must not win: an empty Name[fr], a second plain Name, and
    // the Name and Name[de] of a later group. For de_AT the result is therefore Dateien and not
    // Neues Fenster.
    const QByteArray file =
        "[Desktop Entry]\nType=Application\nExec=x\n"
        "Name=Files\nName[de]=Dateien\nName[de_DE@euro]=Dateien (Euro)\n"
        "Name[sr@latin]=Datoteke\nName[pt_BR]=Arquivos\nName[pt]=Ficheiros\nName[fr]=\n"
        "Name=Ignored second Name\n"
        "[Desktop Action window]\nName=New Window\nName[de]=Neues Fenster\n";
    const auto entry = DesktopEntryIndex::parse(file, QStringLiteral("files.desktop"), GetParam().locale);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->name, GetParam().expected);
}

// The most specific key wins. de_DE.UTF-8@euro loses its encoding and matches de_DE@euro exactly;
// sr_RS@latin has no key of its own and falls to sr@latin; pt_BR is taken before pt; de_AT falls
// to de. fr_FR does reach Name[fr], but as that is empty the plain name is used.
INSTANTIATE_TEST_SUITE_P(
    DesktopEntry, LocalizedName,
    testing::Values(NameCase{"CLocale", QStringLiteral("C"), QStringLiteral("Files")},
                    NameCase{"LanguageOnly", QStringLiteral("de_AT.UTF-8"), QStringLiteral("Dateien")},
                    NameCase{"CountryAndModifier", QStringLiteral("de_DE.UTF-8@euro"),
                             QStringLiteral("Dateien (Euro)")},
                    NameCase{"LanguageAndModifier", QStringLiteral("sr_RS@latin"), QStringLiteral("Datoteke")},
                    NameCase{"CountryBeatsLanguage", QStringLiteral("pt_BR"), QStringLiteral("Arquivos")},
                    NameCase{"EmptyTranslationFallsBack", QStringLiteral("fr_FR"), QStringLiteral("Files")},
                    NameCase{"Untranslated", QStringLiteral("ja_JP.UTF-8"), QStringLiteral("Files")}));

TEST(DesktopEntry, OnlyApplicationsThatAreNotHiddenCount) {
    bool hidden = false;
    EXPECT_FALSE(DesktopEntryIndex::parse("[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.org\n",
                                          QStringLiteral("site.desktop"), QStringLiteral("C"), &hidden));
    // Both a link and a hidden entry return nothing; the flag tells them apart. Only the hidden
    // one may suppress an entry with the same ID in another folder.
    EXPECT_FALSE(hidden);
    EXPECT_FALSE(DesktopEntryIndex::parse("[Desktop Entry]\nType=Application\nName=Gone\nExec=gone\nHidden=true\n",
                                          QStringLiteral("gone.desktop"), QStringLiteral("C"), &hidden));
    EXPECT_TRUE(hidden);
    // Three things at once: carriage returns at the line ends, blanks around the equals sign, and
    // an escaped space. The doubled backslash is C++ only; the parser sees Two\sWords.
    const auto escaped = DesktopEntryIndex::parse("[Desktop Entry]\r\nType=Application\r\nName = Two\\sWords\r\n",
                                                  QStringLiteral("w.desktop"), QStringLiteral("C"));
    ASSERT_TRUE(escaped.has_value());
    EXPECT_EQ(escaped->name, QStringLiteral("Two Words"));
    EXPECT_TRUE(escaped->program.isEmpty());
}

// ---- Running applications through the monitor -----------------------------------------------

class RunningApps : public testing::Test {
protected:
    // The folder names below are relative to this tree; tree.path() gives the path that the
    // listing opens.
    FixtureTree tree;
    const QString proc = QStringLiteral("proc");
    const QString systemApps = QStringLiteral("share/applications");
    // Not created by SetUp(), so a listing starts with one of its folders absent. It is passed
    // ahead of the system folder, whose entries it can override.
    const QString userApps = QStringLiteral("home/.local/share/applications");
    ManualClock clock;

    void SetUp() override {
        // With the uptime at 5000 seconds, the default start time of 100 ticks makes a process
        // old: at 100 ticks a second it began one second after boot.
        setUptime(tree, proc, 5000);
        tree.mkdir(systemApps);
    }

    void entry(const QString &folder, const QString &file, const QByteArray &content) {
        tree.write(folder + QLatin1Char('/') + file, content);
    }

    void process(FixtureProcess p) { addProcess(tree, proc, p); }

    std::unique_ptr<SystemMonitor> monitor(LinuxRunningApplications **applications = nullptr) {
        SystemMonitor::Parts parts;
        parts.reader = std::make_unique<HardwareReader>(
            std::make_unique<FixedPowerSources>(), std::make_unique<SteppingTicks>(), std::make_unique<FakeWiFi>());
        // The German locale is what turns Text Editor into Texteditor in the expected list. The
        // user ID limits the listing to processes of the user who runs the tests.
        auto listing = std::make_unique<LinuxRunningApplications>(
            tree.path(proc), QStringList{tree.path(userApps), tree.path(systemApps)}, QStringLiteral("de_DE.UTF-8"),
            ::getuid());
        // Must be taken before the move below, which empties the unique_ptr. The monitor owns the
        // listing, so a test may use this pointer only while the monitor lives.
        if (applications != nullptr) *applications = listing.get();
        parts.applications = std::move(listing);
        parts.displays = std::make_unique<DrmDisplays>(tree.path(QStringLiteral("sys")));
        parts.location = std::make_unique<FakeLocation>(LocationAuthorizationStatus::authorizedAlways);
        // Only the address is handed over; the clock belongs to the fixture and outlives the
        // monitors that the tests keep as local variables.
        parts.clock = &clock;
        return std::make_unique<SystemMonitor>(std::move(parts));
    }

    static QList<RunningApp> refreshed(SystemMonitor &monitor) {
        // The snapshot is read only once the refresh has finished; before that it could still hold
        // the previous list. Calling this again on the same monitor keeps whatever the listing
        // remembers, which the later tests depend on.
        await(monitor.refresh());
        return monitor.snapshot().runningApps;
    }
};

// Each entry stands for one rule of matching, ordering or leaving out, all seen in a single
// reading. Of the twelve entries eight are expected; Gone, Zombie, Worker and the nameless one
// stay out although a process bears the name of each one's program.
TEST_F(RunningApps, ListsDesktopApplicationsOncePerIdentifierInFileBrowserOrder) {
    entry(systemApps, QStringLiteral("org.gnome.TextEditor.desktop"),
          desktopEntry(QStringLiteral("Text Editor"), QStringLiteral("gnome-text-editor %U"), "Name[de]=Texteditor\n"));
    entry(systemApps, QStringLiteral("firefox-esr.desktop"),
          desktopEntry(QStringLiteral("Firefox ESR"), QStringLiteral("/usr/lib/firefox-esr/firefox-esr %u")));
    entry(systemApps, QStringLiteral("app10.desktop"), desktopEntry(QStringLiteral("App 10"), QStringLiteral("app10")));
    entry(systemApps, QStringLiteral("app9.desktop"), desktopEntry(QStringLiteral("App 9"), QStringLiteral("app9")));
    entry(systemApps, QStringLiteral("app1.desktop"), desktopEntry(QStringLiteral("app 1"), QStringLiteral("app1")));
    // An entry's ID is its path below the applications folder with slashes turned into dashes, so
    // this one becomes kde4-konsole.desktop.
    entry(systemApps, QStringLiteral("kde4/konsole.desktop"),
          desktopEntry(QStringLiteral("Konsole"), QStringLiteral("konsole")));
    // As sh is a generic program, the arguments must agree too: pid 302 runs sh -c run-thing and
    // counts, while pid 301 runs sh -c make and does not.
    entry(systemApps, QStringLiteral("shellthing.desktop"),
          desktopEntry(QStringLiteral("Shell Thing"), QStringLiteral(R"(sh -c "run-thing")")));
    entry(systemApps, QStringLiteral("mytool.desktop"),
          desktopEntry(QStringLiteral("My Tool"), QStringLiteral("mytool")));
    entry(systemApps, QStringLiteral("org.example.Gone.desktop"),
          desktopEntry(QStringLiteral("Gone"), QStringLiteral("gone")));
    // Same ID as the system's entry and in the folder that comes first, so it hides that one, even
    // without a Type or an Exec line. Pid 600 then has no entry left to match.
    entry(userApps, QStringLiteral("org.example.Gone.desktop"), "[Desktop Entry]\nHidden=true\n");
    entry(systemApps, QStringLiteral("zombie.desktop"),
          desktopEntry(QStringLiteral("Zombie"), QStringLiteral("zombie")));
    // The Exec line names kworker, just like pid 800, which has no command line. A match by
    // process name alone would list it.
    entry(systemApps, QStringLiteral("worker.desktop"),
          desktopEntry(QStringLiteral("Worker"), QStringLiteral("kworker")));
    // Without a Name there is nothing to show, so pid 901 is not listed although it runs this
    // program.
    entry(systemApps, QStringLiteral("nameless.desktop"), "[Desktop Entry]\nType=Application\nExec=nameless\n");

    const QString appScope = QStringLiteral("/user.slice/user-1000.slice/user@1000.service/app.slice/");
    // The kernel cuts process names to 15 bytes, so gnome-text-editor appears as gnome-text-edit.
    // The name alone would not match the entry; the scope, command line and executable carry the
    // full identity.
    process({.pid = 100,
             .name = QStringLiteral("gnome-text-edit"),
             .argv = {QStringLiteral("gnome-text-editor")},
             .executable = QStringLiteral("/usr/bin/gnome-text-editor"),
             .cgroup = appScope + QStringLiteral("app-gnome-org.gnome.TextEditor-4242.scope")});
    // Two processes of one application must still give one line in the list.
    for (int pid : {200, 201}) {
        process({.pid = pid,
                 .name = QStringLiteral("firefox-esr"),
                 .argv = {QStringLiteral("/usr/lib/firefox-esr/firefox-esr")},
                 .executable = QStringLiteral("/usr/lib/firefox-esr/firefox-esr")});
    }
    process({.pid = 300,
             .name = QStringLiteral("grep"),
             .argv = {QStringLiteral("grep"), QStringLiteral("-r"), QStringLiteral("x")},
             .executable = QStringLiteral("/usr/bin/grep")});
    process({.pid = 301,
             .name = QStringLiteral("sh"),
             .argv = {QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("make")},
             .executable = QStringLiteral("/usr/bin/dash")});
    process({.pid = 302,
             .name = QStringLiteral("sh"),
             .argv = {QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("run-thing")},
             .executable = QStringLiteral("/usr/bin/dash")});
    process({.pid = 400,
             .name = QStringLiteral("app10"),
             .argv = {QStringLiteral("app10")},
             .executable = QStringLiteral("/opt/app10")});
    process({.pid = 401,
             .name = QStringLiteral("app9"),
             .argv = {QStringLiteral("app9")},
             .executable = QStringLiteral("/opt/app9")});
    // The entry says only app1, while the process was started by its full path; the folder must
    // not prevent the match.
    process({.pid = 402,
             .name = QStringLiteral("app1"),
             .argv = {QStringLiteral("/opt/apps/app1")},
             .executable = QStringLiteral("/opt/apps/app1")});
    // The scope names the entry even though nothing else about the process does.
    process({.pid = 500,
             .name = QStringLiteral("kdeinit5"),
             .argv = {QStringLiteral("kdeinit5")},
             .executable = QStringLiteral("/usr/bin/kdeinit5"),
             .cgroup = appScope + QStringLiteral("app-kde4\\x2dkonsole-77.scope")});
    process({.pid = 600,
             .name = QStringLiteral("gone"),
             .argv = {QStringLiteral("gone")},
             .executable = QStringLiteral("/usr/bin/gone")});
    process({.pid = 700, .name = QStringLiteral("zombie"), .argv = {}, .state = 'Z'});
    process({.pid = 800, .name = QStringLiteral("kworker"), .argv = {}, .flags = 0x04208040});
    // A script started through its interpreter line: the process name is the script's, but the
    // executable and the first argument belong to python3. Only the name and the second argument
    // lead to the entry.
    process({.pid = 900,
             .name = QStringLiteral("mytool"),
             .argv = {QStringLiteral("/usr/bin/python3"), QStringLiteral("/usr/bin/mytool")},
             .executable = QStringLiteral("/usr/bin/python3.11")});
    process({.pid = 901, .name = QStringLiteral("nameless"), .argv = {QStringLiteral("nameless")}});

    auto m = monitor();
    // Sorted by shown name, ignoring case and comparing digits as numbers: app 1, App 9, App 10,
    // where a plain text sort would put App 10 before App 9. The ID does not decide the order, or
    // org.gnome.TextEditor would come before shellthing.
    const QList<RunningApp> expected{
        {QStringLiteral("app1.desktop"), QStringLiteral("app 1")},
        {QStringLiteral("app9.desktop"), QStringLiteral("App 9")},
        {QStringLiteral("app10.desktop"), QStringLiteral("App 10")},
        {QStringLiteral("firefox-esr.desktop"), QStringLiteral("Firefox ESR")},
        {QStringLiteral("kde4-konsole.desktop"), QStringLiteral("Konsole")},
        {QStringLiteral("mytool.desktop"), QStringLiteral("My Tool")},
        {QStringLiteral("shellthing.desktop"), QStringLiteral("Shell Thing")},
        {QStringLiteral("org.gnome.TextEditor.desktop"), QStringLiteral("Texteditor")},
    };
    EXPECT_EQ(refreshed(*m), expected);
}

TEST_F(RunningApps, AProcessIsTakenForTheEntryWhoseArgumentsItRuns) {
    // Two entries run the same program; the one whose literal arguments the process was started
    // with wins, and otherwise the one without arguments.
    entry(systemApps, QStringLiteral("a-viewer.desktop"),
          desktopEntry(QStringLiteral("Viewer Classic"), QStringLiteral("viewer")));
    entry(systemApps, QStringLiteral("b-viewer.desktop"),
          desktopEntry(QStringLiteral("Viewer"), QStringLiteral("viewer --new")));
    // Both entries fit this process, as a-viewer asks for no arguments at all. The one with the
    // matching --new is more specific and must win, although its file name sorts second.
    process({.pid = 20, .name = QStringLiteral("viewer"), .argv = {QStringLiteral("viewer"), QStringLiteral("--new")}});
    auto m = monitor();
    EXPECT_EQ(refreshed(*m), (QList<RunningApp>{{QStringLiteral("b-viewer.desktop"), QStringLiteral("Viewer")}}));

    // photo.jpg is not --new, which rules out b-viewer and leaves the entry without arguments. Pid
    // 20 goes on running, so both applications now show.
    process(
        {.pid = 30, .name = QStringLiteral("viewer"), .argv = {QStringLiteral("viewer"), QStringLiteral("photo.jpg")}});
    // Viewer comes before Viewer Classic by name, the reverse of the order of their IDs.
    const QList<RunningApp> expected{{QStringLiteral("b-viewer.desktop"), QStringLiteral("Viewer")},
                                     {QStringLiteral("a-viewer.desktop"), QStringLiteral("Viewer Classic")}};
    EXPECT_EQ(refreshed(*m), expected);
}

TEST_F(RunningApps, OtherUsersProcessesAreNotListed) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a fixture file to another user needs root";
    entry(systemApps, QStringLiteral("app9.desktop"), desktopEntry(QStringLiteral("App 9"), QStringLiteral("app9")));
    process({.pid = 10, .name = QStringLiteral("app9"), .argv = {QStringLiteral("app9")}});
    // The kernel shows the process's owner on its folder and on the files in it alike.
    for (const QString &path : {QStringLiteral("/10"), QStringLiteral("/10/stat")})
        ASSERT_EQ(::chown(QFile::encodeName(tree.path(proc + path)).constData(), 65534, 65534), 0);
    // The process would match app9 by name and command line, so an empty list can only come from
    // its owner: the listing was given this test's own user ID, not 65534.
    auto m = monitor();
    EXPECT_TRUE(refreshed(*m).isEmpty());
}

TEST_F(RunningApps, DesktopEntriesAreReadAgainOnlyWhenTheirFoldersChange) {
    entry(systemApps, QStringLiteral("app9.desktop"), desktopEntry(QStringLiteral("App 9"), QStringLiteral("app9")));
    process({.pid = 10, .name = QStringLiteral("app9"), .argv = {QStringLiteral("app9")}});
    // Runs from the start but has no entry yet, so the first readings find one application; it
    // appears as soon as its entry does, without any change to the process.
    process({.pid = 11, .name = QStringLiteral("newapp"), .argv = {QStringLiteral("newapp")}});
    LinuxRunningApplications *applications = nullptr;
    auto m = monitor(&applications);
    EXPECT_EQ(refreshed(*m).size(), 1);
    EXPECT_EQ(refreshed(*m).size(), 1);
    // buildCount() tells how often the entries were read in: two refreshes over unchanged folders
    // must share one build.
    EXPECT_EQ(applications->desktopEntries().buildCount(), 1);

    // The user's folder did not exist at first; creating it with an entry is a change.
    entry(userApps, QStringLiteral("newapp.desktop"),
          desktopEntry(QStringLiteral("New App"), QStringLiteral("newapp")));
    EXPECT_EQ(refreshed(*m).size(), 2);
    EXPECT_EQ(applications->desktopEntries().buildCount(), 2);
    EXPECT_EQ(refreshed(*m).size(), 2);
    EXPECT_EQ(applications->desktopEntries().buildCount(), 2);

    // An entry below a subfolder counts too.
    entry(systemApps, QStringLiteral("vendor/tool.desktop"),
          desktopEntry(QStringLiteral("Tool"), QStringLiteral("tool")));
    // The list itself does not matter here, as no process runs tool; only the build count shows
    // that the new subfolder was noticed.
    refreshed(*m);
    EXPECT_EQ(applications->desktopEntries().buildCount(), 3);
    tree.remove(systemApps + QStringLiteral("/app9.desktop"));
    // Pid 10 still runs unchanged, so a match remembered from an earlier reading must not outlive
    // the entry it points to.
    EXPECT_EQ(refreshed(*m), (QList<RunningApp>{{QStringLiteral("newapp.desktop"), QStringLiteral("New App")}}));
    EXPECT_EQ(applications->desktopEntries().buildCount(), 4);
}

TEST_F(RunningApps, ProcessesAreExaminedAgainWhileYoungAndAfterAnExec) {
    // The process calls itself editor and not editor-launcher, so nothing but its scope can lead
    // to this entry.
    entry(systemApps, QStringLiteral("org.example.Editor.desktop"),
          desktopEntry(QStringLiteral("Editor"), QStringLiteral("editor-launcher")));
    entry(systemApps, QStringLiteral("app9.desktop"), desktopEntry(QStringLiteral("App 9"), QStringLiteral("app9")));
    // Started a second ago, not yet moved into its scope by the launcher.
    FixtureProcess young{.pid = 10,
                         .name = QStringLiteral("editor"),
                         .argv = {QStringLiteral("editor")},
                         .startTime = (5000 - 1) * std::uint64_t(::sysconf(_SC_CLK_TCK))};
    // The start time is in clock ticks: at 100 ticks a second it is 4999 * 100 = 499900, which
    // makes the process one second old at an uptime of 5000.
    process(young);
    // Keeps the default start time and so counts as long settled, the kind of process whose result
    // may be remembered between readings.
    FixtureProcess shell{.pid = 20, .name = QStringLiteral("bash"), .argv = {QStringLiteral("bash")}};
    process(shell);
    auto m = monitor();
    // Neither matches yet: the editor is still in the default session scope, and no entry runs
    // bash. This reading gives the listing its chance to remember both as no application.
    EXPECT_TRUE(refreshed(*m).isEmpty());

    young.cgroup =
        QStringLiteral("/user.slice/user-0.slice/user@0.service/app.slice/app-gnome-org.example.Editor-99.scope");
    // Only the cgroup differs, while pid, start time, name and command line stay the same. The
    // uptime has not moved either, so the process is still young and must be looked at again.
    process(young);
    // The settled shell replaces itself with an application.
    shell.name = QStringLiteral("app9");
    shell.argv = {QStringLiteral("app9")};
    // An exec keeps the pid and the start time, so those two cannot reveal it; the new name and
    // command line can.
    process(shell);
    const QList<RunningApp> expected{{QStringLiteral("app9.desktop"), QStringLiteral("App 9")},
                                     {QStringLiteral("org.example.Editor.desktop"), QStringLiteral("Editor")}};
    EXPECT_EQ(refreshed(*m), expected);
}

struct ScopeCase {
    const char *name;
    // The whole content of the cgroup file, which may hold several lines, one for each hierarchy.
    QByteArray cgroupFile;
    QString expected;  // the desktop file ID the process is taken for; empty for none
};

void PrintTo(const ScopeCase &c, std::ostream *os) {
    *os << c.name;
}

class AppScope : public testing::TestWithParam<ScopeCase> {};

TEST_P(AppScope, NamesTheDesktopEntry) {
    FixtureTree tree;
    setUptime(tree, QStringLiteral("proc"), 5000);
    for (const char *id : {"org.gnome.Terminal", "org.kde.konsole", "org.mozilla.firefox",
                           "org.gnome.Evolution-alarm-notify", "org.kde.kate", "editor"}) {
        // The entries all run editor, which the process below does not, so a match can come only
        // from the cgroup.
        tree.write(QStringLiteral("apps/") + QLatin1String(id) + QStringLiteral(".desktop"),
                   desktopEntry(QLatin1String(id), QStringLiteral("editor")));
    }
    addProcess(tree, QStringLiteral("proc"),
               {.pid = 10, .name = QStringLiteral("unrelated"), .argv = {QStringLiteral("unrelated")}});
    // Has to follow addProcess(), which writes the default session scope into the same file.
    tree.write(QStringLiteral("proc/10/cgroup"), GetParam().cgroupFile);
    LinuxRunningApplications listing(tree.path(QStringLiteral("proc")), {tree.path(QStringLiteral("apps"))},
                                     QStringLiteral("C"));
    const auto apps = listing.runningApplications();
    if (GetParam().expected.isEmpty()) {
        EXPECT_TRUE(apps.isEmpty());
    } else {
        ASSERT_EQ(apps.size(), 1);
        // The identifier is the desktop file ID with its .desktop ending, although the scope names
        // it without.
        EXPECT_EQ(apps.first().bundleIdentifier, GetParam().expected);
    }
}

// Ends in a slash, so a case adds just the name of its scope or service.
const QByteArray slice = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";

// A unit name is app, perhaps a launcher, the entry's ID and a part that differs per start, joined
// by dashes; a service may carry that part after an @ instead. Dashes inside an ID are therefore
// escaped: Evolution\x2dalarm\x2dnotify gives Evolution-alarm-notify. In the hybrid case the line
// starting with 0:: holds only a slash, so the name has to come from the name=systemd line. The
// last two cases give nothing: one scope names an entry that does not exist, the other is no
// application scope.
INSTANTIATE_TEST_SUITE_P(
    RunningApps, AppScope,
    testing::Values(
        ScopeCase{"LauncherAndRandomPart", slice + "app-gnome-org.gnome.Terminal-1234.scope\n",
                  QStringLiteral("org.gnome.Terminal.desktop")},
        ScopeCase{"NoLauncher", slice + "app-org.kde.konsole-5678.scope\n", QStringLiteral("org.kde.konsole.desktop")},
        ScopeCase{"Flatpak", slice + "app-flatpak-org.mozilla.firefox-99.scope\n",
                  QStringLiteral("org.mozilla.firefox.desktop")},
        ScopeCase{"EscapedDashesInAnAutostartService",
                  slice + "app-gnome-org.gnome.Evolution\\x2dalarm\\x2dnotify-autostart.service\n",
                  QStringLiteral("org.gnome.Evolution-alarm-notify.desktop")},
        ScopeCase{"ServiceInstance", slice + "app-org.kde.kate@0f2a9c.service\n",
                  QStringLiteral("org.kde.kate.desktop")},
        ScopeCase{"HybridHierarchy",
                  "12:pids:/user.slice\n1:name=systemd:/user.slice/user-1000.slice/user@1000.service/app.slice/"
                  "app-gnome-org.gnome.Terminal-77.scope\n0::/\n",
                  QStringLiteral("org.gnome.Terminal.desktop")},
        ScopeCase{"UnknownScopeNoExecMatch", slice + "app-gnome-org.example.Missing-12.scope\n", QString()},
        ScopeCase{"SessionScopeIsNoApp", "0::/user.slice/user-1000.slice/session-2.scope\n", QString()}));

TEST_F(RunningApps, WithoutAProcessFolderNothingIsListed) {
    entry(systemApps, QStringLiteral("app9.desktop"), desktopEntry(QStringLiteral("App 9"), QStringLiteral("app9")));
    // Built by hand because monitor() gives the listing the fixture's own proc folder, which
    // SetUp() has created.
    SystemMonitor::Parts parts;
    parts.reader = std::make_unique<HardwareReader>(std::make_unique<FixedPowerSources>(),
                                                    std::make_unique<SteppingTicks>(), std::make_unique<FakeWiFi>());
    parts.applications = std::make_unique<LinuxRunningApplications>(
        tree.path(QStringLiteral("missing")), QStringList{tree.path(systemApps)}, QStringLiteral("C"));
    parts.displays = std::make_unique<DrmDisplays>(tree.path(QStringLiteral("sys")));
    parts.location = std::make_unique<FakeLocation>(LocationAuthorizationStatus::authorizedAlways);
    SystemMonitor m(std::move(parts));
    // An entry is there to be matched, so the empty list comes from the absent process folder, and
    // the refresh must still finish.
    EXPECT_TRUE(refreshed(m).isEmpty());
}

}  // namespace
