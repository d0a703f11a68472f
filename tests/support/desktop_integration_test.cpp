/*
 * Tests how an installation recognises the desktop files that belong to it: the menu entry, its
 * icon, the D-Bus activation file and the autostart entry. Table-driven tests first check that the
 * program path is recovered from an Exec value, under each file type's quoting rules. The fixture
 * then builds a throwaway folder tree with one bundle and two data folders, and the tests list,
 * remove or switch files in it. The final test sets the XDG variables and checks which folders are
 * searched.
 */
#include "support/desktop_integration.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

using namespace nocturo;
namespace fs = std::filesystem;

namespace {

// An Exec value as it stands in the file and the program expected from it; nullopt means that no
// program can be taken from the value.
struct ProgramRow {
    const char *name;
    std::string exec;
    std::optional<std::string> program;
};

// Lets GoogleTest show the row's name instead of the bytes of the struct.
void PrintTo(const ProgramRow &row, std::ostream *out) {
    *out << row.name;
}

class DesktopEntryProgramTest : public ::testing::TestWithParam<ProgramRow> {};
class ActivationFileProgramTest : public ::testing::TestWithParam<ProgramRow> {};

// Two layers are undone in order: first the file's value escapes, then the quoting of the command.
// An unquoted \s thus becomes a blank that ends the word, so /a\sb/bin/nocturo gives /a, while the
// same text in double quotes gives a path with a blank in it. %% stands for one percent sign, but
// a field code such as %f inside the program gives nullopt.
TEST_P(DesktopEntryProgramTest, UndoesTheEntrysQuoting) {
    EXPECT_EQ(desktopEntryProgram(GetParam().exec), GetParam().program) << GetParam().exec;
}

TEST_P(ActivationFileProgramTest, UndoesTheShellQuoting) {
    EXPECT_EQ(activationFileProgram(GetParam().exec), GetParam().program) << GetParam().exec;
}

// Shared by both tables; GoogleTest wants names that are unique within a table and made of
// letters, digits and underscores.
const auto rowName = [](const auto &info) { return std::string(info.param.name); };

// The rows are written as they stand in the file: the value's own escaping doubles every
// backslash of the quoted form.
INSTANTIATE_TEST_SUITE_P(
    Rows, DesktopEntryProgramTest,
    ::testing::Values(ProgramRow{"plain", "/opt/nocturo/bin/nocturo", "/opt/nocturo/bin/nocturo"},
                      ProgramRow{"fieldCodeAfter", "/opt/nocturo/bin/nocturo %U", "/opt/nocturo/bin/nocturo"},
                      ProgramRow{"leadingBlank", "  /a/bin/nocturo", "/a/bin/nocturo"},
                      ProgramRow{"quotedSpace", "\"/home/a b/bin/nocturo\" --x", "/home/a b/bin/nocturo"},
                      ProgramRow{"quotedSpecials", R"("/x/\\"q\\" \\$HOME \\`id\\` \\\\ it's/bin/nocturo")",
                                 R"(/x/"q" $HOME `id` \ it's/bin/nocturo)"},
                      ProgramRow{"valueEscapeSpaceQuoted", "\"/a\\sb/bin/nocturo\"", "/a b/bin/nocturo"},
                      ProgramRow{"valueEscapeSpaceEndsTheWord", "/a\\sb/bin/nocturo", "/a"},
                      ProgramRow{"doubledPercent", "/100%%/bin/nocturo", "/100%/bin/nocturo"},
                      ProgramRow{"fieldCodeInProgram", "/a%f/bin/nocturo", std::nullopt},
                      ProgramRow{"unclosedQuote", "\"/a b/bin/nocturo", std::nullopt},
                      ProgramRow{"empty", "", std::nullopt}, ProgramRow{"blank", "   ", std::nullopt}),
    rowName);

// After the value escapes are undone, shell rules apply. In embeddedSingleQuote the text becomes
// '/home/it'\''s/bin/nocturo': the quote closes, an escaped quote follows, and a new quote opens,
// which joins into /home/it's/bin/nocturo. Inside single quotes a backslash and a dollar sign are
// ordinary characters. A quote left open gives nullopt, not a partial path.
INSTANTIATE_TEST_SUITE_P(
    Rows, ActivationFileProgramTest,
    ::testing::Values(ProgramRow{"plain", "/opt/nocturo/bin/nocturo", "/opt/nocturo/bin/nocturo"},
                      ProgramRow{"argumentsAfter", "'/opt/n/bin/nocturo' --x", "/opt/n/bin/nocturo"},
                      ProgramRow{"singleQuotedSpecials", R"('/x/"q" $HOME \\ a b/bin/nocturo')",
                                 R"(/x/"q" $HOME \ a b/bin/nocturo)"},
                      ProgramRow{"embeddedSingleQuote", R"('/home/it'\\''s/bin/nocturo')", "/home/it's/bin/nocturo"},
                      ProgramRow{"doubleQuoted", R"("/a b/\\"q\\"/\\$x/bin/nocturo")", R"(/a b/"q"/$x/bin/nocturo)"},
                      ProgramRow{"backslashSpace", R"(/a\\ b/bin/nocturo)", "/a b/bin/nocturo"},
                      ProgramRow{"unclosedSingle", "'/a/bin/nocturo", std::nullopt},
                      ProgramRow{"unclosedDouble", "\"/a/bin/nocturo", std::nullopt},
                      ProgramRow{"empty", "", std::nullopt}),
    rowName);

class DesktopIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/nocturo-desktop-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        bundle = root / "opt" / "nocturo";
        data = root / "home" / ".local" / "share";
        other = root / "usr" / "share";
        // The folder alone is enough: no program file is ever put in it, since these tests work
        // with its path.
        fs::create_directories(bundle / "bin");
    }
    void TearDown() override {
        // The error_code form does not throw, so a failed clean-up cannot hide the result of the
        // test.
        std::error_code error;
        fs::remove_all(root, error);
    }

    static void write(const fs::path &file, const std::string &text) {
        fs::create_directories(file.parent_path());
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the next call reads it. An existing file is replaced.
        std::ofstream(file, std::ios::binary) << text;
    }
    fs::path entryIn(const fs::path &folder) const { return folder / "applications" / desktopEntryName; }
    fs::path serviceIn(const fs::path &folder) const { return folder / "dbus-1" / "services" / activationFileName; }
    fs::path iconIn(const fs::path &folder) const {
        return folder / "icons" / "hicolor" / "scalable" / "apps" / "local.plenor.Nocturo.svg";
    }
    // What an installation writes into `folder` for a bundle whose program is `program`.
    void install(const fs::path &folder, const fs::path &program) {
        write(iconIn(folder), "<svg/>");
        write(entryIn(folder), "[Desktop Entry]\nType=Application\nName=Nocturo\nExec=" + program.string() +
                                   "\nIcon=" + iconIn(folder).string() + "\n");
        write(serviceIn(folder), "[D-BUS Service]\nName=local.plenor.Nocturo\nExec=" + program.string() + "\n");
    }
    // The order of the folders decides the order of the result, which the tests compare exactly.
    std::vector<fs::path> listed() const { return desktopIntegrationFiles(bundle, {data, other}); }

    fs::path root, bundle, data, other;
};

TEST_F(DesktopIntegrationTest, ListsTheThreeFilesThatPointIntoTheBundle) {
    install(data, bundle / "bin" / "nocturo");
    // Another installation's files, in another data folder, and one in a folder that only shares
    // the bundle's name as a prefix.
    install(other, root / "opt" / "nocturo-old" / "bin" / "nocturo");
    // /opt/nocturo-old starts with the same characters as /opt/nocturo, so paths have to be
    // compared by whole components and not as text. The entry comes first, then its icon, then the
    // service file.
    EXPECT_EQ(listed(), (std::vector<fs::path>{entryIn(data), iconIn(data), serviceIn(data)}));
    // Gone already (the bundle is judged by its path alone): still listed, so a stale leftover goes too.
    fs::remove_all(bundle);
    EXPECT_EQ(listed().size(), 3u);
}

TEST_F(DesktopIntegrationTest, NothingInstalledListsNothing) {
    EXPECT_TRUE(listed().empty());
}

// In each row the icon exists and the entry names it, yet nothing may be listed: an icon counts
// only through an entry whose program is in the bundle.
TEST_F(DesktopIntegrationTest, LeavesOutFilesThatDoNotPointIntoIt) {
    struct Row {
        const char *name;
        std::string entry;
        std::string service;
    };
    const std::string program = (bundle / "bin" / "nocturo").string();
    const std::string icon = iconIn(data).string();
    const std::string otherIcon = (data / "icons" / "mine.svg").string();
    const std::string bundleIcon = (bundle / "share" / "local.plenor.Nocturo.svg").string();
    // In dotDotOutOfTheBundle the path begins with the bundle's, but its three steps up lead from
    // bin/nocturo to opt, so it ends at opt/x. The otherGroup row has a right Exec under a wrong
    // group or bus name. A key with a language suffix, such as Exec[de], does not stand in for the
    // plain key.
    const std::vector<Row> rows{
        {"programElsewhere", "[Desktop Entry]\nExec=/usr/bin/nocturo\nIcon=" + icon,
         "[D-BUS Service]\nName=local.plenor.Nocturo\nExec=/usr/bin/nocturo"},
        {"relativeProgram", "[Desktop Entry]\nExec=nocturo\nIcon=" + icon,
         "[D-BUS Service]\nName=local.plenor.Nocturo\nExec=nocturo"},
        {"dotDotOutOfTheBundle", "[Desktop Entry]\nExec=" + program + "/../../../x\nIcon=" + icon,
         "[D-BUS Service]\nName=local.plenor.Nocturo\nExec=" + program + "/../../../x"},
        {"otherGroup", "[Desktop Action x]\nExec=" + program + "\nIcon=" + icon,
         "[D-BUS Service]\nName=local.plenor.Other\nExec=" + program},
        {"localisedKeysOnly", "[Desktop Entry]\nExec[de]=" + program + "\nIcon=" + icon,
         "[D-BUS Service]\nName[de]=local.plenor.Nocturo\nExec=" + program},
        {"unclosedQuote", "[Desktop Entry]\nExec=\"" + program + "\nIcon=" + icon,
         "[D-BUS Service]\nName=local.plenor.Nocturo\nExec='" + program},
    };
    for (const Row &row : rows) {
        write(iconIn(data), "<svg/>");
        write(entryIn(data), row.entry + "\n");
        write(serviceIn(data), row.service + "\n");
        EXPECT_TRUE(listed().empty()) << row.name;
    }
    // An entry that is ours keeps an icon only when it is the application's, outside the bundle.
    for (const std::string &iconValue : {otherIcon, bundleIcon, std::string("local.plenor.Nocturo")}) {
        // The bare icon name has no folder to write to, so a dummy file is written for it instead.
        write(iconValue.front() == '/' ? fs::path(iconValue) : data / "x", "<svg/>");
        write(entryIn(data), "[Desktop Entry]\nExec=" + program + "\nIcon=" + iconValue + "\n");
        // The service file from the loop above is taken away so that the entry is the one file
        // that can be listed.
        fs::remove(serviceIn(data));
        EXPECT_EQ(listed(), std::vector<fs::path>{entryIn(data)}) << iconValue;
    }
}

TEST_F(DesktopIntegrationTest, RemovesOnlyItsOwnFilesAndReportsWhatStays) {
    install(data, bundle / "bin" / "nocturo");
    install(other, "/usr/bin/nocturo");
    // An empty result means that nothing failed; the other folder's files name /usr/bin/nocturo
    // and must survive.
    EXPECT_TRUE(removeDesktopIntegration(bundle, {data, other}).empty());
    for (const auto &gone : {entryIn(data), iconIn(data), serviceIn(data)}) EXPECT_FALSE(fs::exists(gone)) << gone;
    for (const auto &kept : {entryIn(other), iconIn(other), serviceIn(other)}) EXPECT_TRUE(fs::exists(kept)) << kept;

    // An icon path that became a folder with something in it cannot be removed: said, not hidden.
    install(data, bundle / "bin" / "nocturo");
    // write() creates missing parent folders, so with the icon file gone its path turns into a
    // folder that holds a file.
    fs::remove(iconIn(data));
    write(iconIn(data) / "inside", "x");
    const auto failures = removeDesktopIntegration(bundle, {data});
    ASSERT_EQ(failures.size(), 1u);
    // rfind with position 0 tests for a prefix: the message must start with the path and a colon.
    // The reason after it comes from the system and is not compared.
    EXPECT_EQ(failures.front().rfind(iconIn(data).string() + ": ", 0), 0u) << failures.front();
    // One failure must not stop the rest: the entry and the service file are removed all the same.
    EXPECT_FALSE(fs::exists(entryIn(data)));
    EXPECT_FALSE(fs::exists(serviceIn(data)));
}

TEST_F(DesktopIntegrationTest, OwnBundleNeedsTheMarkAndAFolderOfItsOwn) {
    EXPECT_FALSE(isOwnBundle(bundle));  // the build tree's layout: programs, no mark
    write(bundle / "share" / "nocturo" / "bundle", "x");
    EXPECT_TRUE(isOwnBundle(bundle));
    // The path is resolved before it is judged, so bin/.. means the bundle itself. A relative path
    // is refused, as the next line shows.
    EXPECT_TRUE(isOwnBundle(bundle / "bin" / ".."));
    EXPECT_FALSE(isOwnBundle(fs::path("opt/nocturo")));
    // Folders shared with other software never count as a bundle, with or without a trailing
    // slash.
    for (const char *shared : {"/", "/usr", "/usr/local", "/usr/local/"}) EXPECT_FALSE(isOwnBundle(shared)) << shared;
}

// A package's /etc/xdg/autostart entry starts the program for every user; each user switches it
// off and on again in their own folder, and never touches the system's entry.
TEST_F(DesktopIntegrationTest, StartAtLoginOverridesASystemEntryInTheUsersOwnFolder) {
    const fs::path program = "/usr/bin/nocturo";
    const fs::path user = root / "home" / ".config" / "autostart";
    const fs::path system = root / "etc" / "xdg" / "autostart";
    const std::string systemText = autostartEntryText(program);
    write(system / desktopEntryName, systemText);
    // The first folder does not exist, so the lookup has to go on to the next one.
    const std::vector<fs::path> systems{root / "empty", system};

    EXPECT_TRUE(isAutostartEnabled(user, program, systems)) << "the system entry alone";
    EXPECT_FALSE(isAutostartEnabled(user, program)) << "without the system folders";
    EXPECT_FALSE(isAutostartEnabled(user, "/opt/nocturo/bin/nocturo", systems)) << "another installation's program";

    // nullopt is success here; otherwise the result describes the error.
    ASSERT_EQ(setAutostartEnabled(user, program, false, systems), std::nullopt);
    EXPECT_FALSE(isAutostartEnabled(user, program, systems));
    // Deleting the user's entry would bring the system's back into effect, so switching off has to
    // leave a file in the user's folder.
    EXPECT_TRUE(fs::exists(user / desktopEntryName)) << "the user's entry hides the system's";
    ASSERT_EQ(setAutostartEnabled(user, program, true, systems), std::nullopt);
    EXPECT_TRUE(isAutostartEnabled(user, program, systems));
    std::ifstream in(system / desktopEntryName);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), systemText);

    // Without a system entry, off removes the user's entry as before.
    ASSERT_EQ(setAutostartEnabled(user, program, false), std::nullopt);
    // With no system entry to hide, no file is needed to stay off.
    EXPECT_FALSE(fs::exists(user / desktopEntryName));
}

// The steps build on each other, since a variable keeps its value until a later line changes it:
// XDG_DATA_DIRS from the second step still applies in the third.
TEST(DesktopDataFolders, FollowTheXdgVariablesAndTheirDefaults) {
    setenv("HOME", "/home/u", 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_DATA_DIRS");
    EXPECT_EQ(desktopDataFolders(), (std::vector<fs::path>{"/home/u/.local/share", "/usr/local/share", "/usr/share"}));
    setenv("XDG_DATA_HOME", "/d", 1);
    // Of the four parts, the relative one and the empty one are skipped, which leaves /a and /b in
    // their order.
    setenv("XDG_DATA_DIRS", "/a:relative::/b", 1);
    EXPECT_EQ(desktopDataFolders(), (std::vector<fs::path>{"/d", "/a", "/b"}));
    // A relative XDG_DATA_HOME counts as unset, so the default under HOME comes back.
    setenv("XDG_DATA_HOME", "relative", 1);
    EXPECT_EQ(desktopDataFolders(), (std::vector<fs::path>{"/home/u/.local/share", "/a", "/b"}));
    unsetenv("XDG_CONFIG_DIRS");
    EXPECT_EQ(systemAutostartFolders(), std::vector<fs::path>{"/etc/xdg/autostart"});
    // The relative part is dropped here too, and the trailing slash of /d/ makes no difference to
    // the result.
    setenv("XDG_CONFIG_DIRS", "/c:relative:/d/", 1);
    EXPECT_EQ(systemAutostartFolders(), (std::vector<fs::path>{"/c/autostart", "/d/autostart"}));
}

}  // namespace
