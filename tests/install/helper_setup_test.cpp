// The package's setup program runs as root on request of any user who gets an administrator's
// approval: what it accepts on its command line is all a caller can choose.
#include "install/helper_setup.h"

#include <gtest/gtest.h>

namespace nocturo::helper_setup {
namespace {

struct CommandCase {
    const char *name;
    std::vector<std::string> arguments;
    std::optional<Command::Verb> verb;  // absent: refused as a usage error
    // Compared only when a verb is expected; for uninstall, which names no user, parseCommand must
    // leave 0.
    uid_t user = 0;
};

TEST(SetupCommand, AcceptsOnlyAVerbAndAPlainUserId) {
    // The bounds are those of a 32-bit uid_t: 4294967294 is the largest real id, 4294967295 equals
    // -1, and 4294967296 would wrap to 0, which is root, if it were cut to 32 bits. Ids are
    // accepted in one spelling, so 01000 and +1000 are refused although they mean 1000.
    const CommandCase rows[] = {
        {"install for a user", {"install", "1000"}, Command::Verb::install, 1000},
        {"largest user id", {"install", "4294967294"}, Command::Verb::install, 4294967294u},
        {"uninstall alone", {"uninstall"}, Command::Verb::uninstall},
        {"nothing", {}, {}},
        {"install without a user", {"install"}, {}},
        {"root", {"install", "0"}, {}},
        {"no user (-1)", {"install", "4294967295"}, {}},
        {"beyond 32 bits", {"install", "4294967296"}, {}},
        {"very long number", {"install", "100000000000000000001000"}, {}},
        {"leading zero", {"install", "01000"}, {}},
        {"sign", {"install", "+1000"}, {}},
        {"negative", {"install", "-1"}, {}},
        {"blank around", {"install", " 1000"}, {}},
        {"trailing text", {"install", "1000x"}, {}},
        {"a name, not an id", {"install", "alice"}, {}},
        {"empty id", {"install", ""}, {}},
        {"extra argument", {"install", "1000", "/bin/sh"}, {}},
        {"uninstall with a user", {"uninstall", "1000"}, {}},
        {"a script", {"-c", "rm -rf /"}, {}},
        {"capitalised verb", {"Install", "1000"}, {}},
    };
    for (const CommandCase &row : rows) {
        SCOPED_TRACE(row.name);
        const auto command = parseCommand(row.arguments);
        // ASSERT stops the test on a mismatch, so both values are known to exist where they are
        // dereferenced below.
        ASSERT_EQ(command.has_value(), row.verb.has_value());
        if (!command) continue;
        EXPECT_EQ(command->verb, *row.verb);
        EXPECT_EQ(command->user, row.user);
    }
}

// The second argument is the asking user's id as text, or null when nobody asked through pkexec.
// It must match exactly: "1000 " and "01000" are refused for user 1000, and so is root's "0".
// Removal is not tied to a user, as the last check shows.
TEST(SetupCommand, ThroughPkexecServesOnlyTheUserWhoAsked) {
    const Command install{Command::Verb::install, 1000};
    EXPECT_EQ(refusalFor(install, "1000"), std::nullopt);
    EXPECT_EQ(refusalFor(install, nullptr), std::nullopt) << "root running it directly (the package's scripts)";
    for (const char *asking : {"1001", "0", "", "1000 ", "01000"}) {
        SCOPED_TRACE(asking);
        EXPECT_EQ(refusalFor(install, asking), "The helper can only be set up for the user who asked for it.");
    }
    EXPECT_EQ(refusalFor(Command{Command::Verb::uninstall}, "1001"), std::nullopt);
}

}  // namespace
}  // namespace nocturo::helper_setup
