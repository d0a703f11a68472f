/*
 * Runs parseAllowedUID over a table of whole argument lists, program name included, and compares
 * the result with the expected user ID or with nothing. Each row becomes a test of its own, named
 * after the row. The accepted rows fix the range 1 to 4294967294 in plain decimal digits; the
 * others each break one rule of the form or the range.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <ostream>

namespace nocturo {
namespace {

struct CommandLineCase {
    const char *name;
    std::vector<std::string> arguments;
    std::optional<std::uint32_t> expected;
    // GoogleTest finds this by argument lookup and shows the row's name in its messages, not a
    // dump of the bytes.
    friend void PrintTo(const CommandLineCase &row, std::ostream *out) { *out << row.name; }
};

class ParseAllowedUID : public testing::TestWithParam<CommandLineCase> {};

TEST_P(ParseAllowedUID, YieldsTheUserOrNothing) {
    EXPECT_EQ(parseAllowedUID(GetParam().arguments), GetParam().expected);
}

const std::string program = "local.plenor.vigilum.helper";

// The upper rows sit around 32 bits: 4294967295 is uid_t's -1, which system calls take as "no
// user", and 4294967296 would wrap to 0. 18446744073709551617 is 2^64 + 1, which would wrap to the
// valid-looking 1 in 64-bit arithmetic.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseAllowedUID,
    testing::Values(CommandLineCase{"plain", {program, "--allowed-uid", "501"}, 501u},
                    CommandLineCase{"leadingZeros", {program, "--allowed-uid", "00501"}, 501u},
                    CommandLineCase{"one", {program, "--allowed-uid", "1"}, 1u},
                    CommandLineCase{"largest", {program, "--allowed-uid", "4294967294"}, 4294967294u},
                    CommandLineCase{"root", {program, "--allowed-uid", "0"}, std::nullopt},
                    CommandLineCase{"allZeros", {program, "--allowed-uid", "000"}, std::nullopt},
                    CommandLineCase{"plusSign", {program, "--allowed-uid", "+501"}, std::nullopt},
                    CommandLineCase{"minusSign", {program, "--allowed-uid", "-1"}, std::nullopt},
                    CommandLineCase{"trailingLetters", {program, "--allowed-uid", "501abc"}, std::nullopt},
                    CommandLineCase{"blank", {program, "--allowed-uid", " 501"}, std::nullopt},
                    CommandLineCase{"empty", {program, "--allowed-uid", ""}, std::nullopt},
                    CommandLineCase{"noValue", {program, "--allowed-uid"}, std::nullopt},
                    CommandLineCase{"maximum", {program, "--allowed-uid", "4294967295"}, std::nullopt},
                    CommandLineCase{"overflow", {program, "--allowed-uid", "4294967296"}, std::nullopt},
                    CommandLineCase{"farOverflow", {program, "--allowed-uid", "18446744073709551617"}, std::nullopt},
                    CommandLineCase{"fourthArgument", {program, "--allowed-uid", "501", "x"}, std::nullopt},
                    CommandLineCase{"otherFlag", {program, "--allowed-user", "501"}, std::nullopt},
                    CommandLineCase{"flagWithValue", {program, "--allowed-uid=501", "501"}, std::nullopt},
                    CommandLineCase{"nothing", {program}, std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nocturo
