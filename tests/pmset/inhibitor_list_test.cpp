/*
 * Checks the parser for the text that busctl prints for logind's list of inhibitor locks. Each row
 * gives one complete output and either the locks expected from it or nothing when the text must be
 * refused as a whole. The test flattens every parsed lock to one line, so that a single comparison
 * covers all six fields, the number of locks and their order.
 */
#include "inhibitor_list.h"

#include <gtest/gtest.h>

#include <ostream>

namespace nocturo::pmset {
namespace {

struct ListCase {
    const char *name;
    std::string output;
    std::optional<std::vector<std::string>> whoAndWhy;  // nothing: not readable
    friend void PrintTo(const ListCase &row, std::ostream *out) { *out << row.name; }
};

class ParseInhibitorList : public testing::TestWithParam<ListCase> {};

TEST_P(ParseInhibitorList, ReadsBusctlsTextForm) {
    const auto list = parseInhibitorList(GetParam().output);
    // An empty list and an unreadable text are different answers: "no locks" is a valid result,
    // while a failed call must not pass for it.
    ASSERT_EQ(list.has_value(), GetParam().whoAndWhy.has_value());
    if (!list) return;
    std::vector<std::string> seen;
    for (const auto &inhibitor : *list) {
        // An empty field stays visible as two bars in a row, as in "sleep|a||delay|1000|1", where
        // the reason is empty.
        seen.push_back(inhibitor.what + "|" + inhibitor.who + "|" + inhibitor.why + "|" + inhibitor.mode + "|" +
                       std::to_string(inhibitor.uid) + "|" + std::to_string(inhibitor.pid));
    }
    EXPECT_EQ(seen, *GetParam().whoAndWhy);
}

// The count after the signature says how many rows of four quoted strings and two numbers follow.
// In the escapes row \x41 is hexadecimal and \101 octal, and both mean "A". The pid 4294967296 is
// 2 to the power of 32, one more than an unsigned 32-bit number holds, so it must be refused and
// not wrap to 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseInhibitorList,
    testing::Values(
        ListCase{"empty", "a(ssssuu) 0\n", std::vector<std::string>{}},
        ListCase{"one", "a(ssssuu) 1 \"sleep:idle\" \"Nocturo\" \"why\" \"block\" 0 42\n",
                 std::vector<std::string>{"sleep:idle|Nocturo|why|block|0|42"}},
        ListCase{"two",
                 "a(ssssuu) 2 \"sleep\" \"a\" \"\" \"delay\" 1000 1 \"shutdown\" \"b c\" \"x y\" \"block\" 0 2\n",
                 std::vector<std::string>{"sleep|a||delay|1000|1", "shutdown|b c|x y|block|0|2"}},
        ListCase{"escapes", R"(a(ssssuu) 1 "w" "say \"hi\" \\ \x41\101" "line\nnext" "block" 0 1)",
                 std::vector<std::string>{"w|say \"hi\" \\ AA|line\nnext|block|0|1"}},
        ListCase{"shortRow", "a(ssssuu) 1 \"sleep\" \"a\" \"b\" \"block\" 0\n", std::nullopt},
        ListCase{"unquotedString", "a(ssssuu) 1 sleep \"a\" \"b\" \"block\" 0 1\n", std::nullopt},
        ListCase{"otherSignature", "as 1 \"x\"\n", std::nullopt},
        ListCase{"unterminatedQuote", "a(ssssuu) 1 \"sleep \"a\" \"b\" \"block\" 0 1\n", std::nullopt},
        ListCase{"badEscape", R"(a(ssssuu) 1 "\xZZ" "a" "b" "block" 0 1)", std::nullopt},
        ListCase{"pidOutOfRange", "a(ssssuu) 1 \"sleep\" \"a\" \"b\" \"block\" 0 4294967296\n", std::nullopt},
        ListCase{"error", "Call failed: The name is not activatable\n", std::nullopt},
        ListCase{"nothing", "", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nocturo::pmset
