/*
 * Runs parseState over a table of tool outputs and checks that each gives awake, normal or the
 * unreadable-state failure. Every StateCase row holds a name, the raw text and the expected state,
 * and becomes a test of its own. The one test body compares states when the row has one and
 * otherwise expects a throw. Rows share nothing, so their order does not matter.
 */
#include "helper_failure.h"
#include "sleep_state.h"

#include <gtest/gtest.h>

#include <ostream>

namespace nocturo {
namespace {

struct StateCase {
    // Also becomes the end of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char *name;
    std::string output;
    std::optional<State> expected;  // nothing: unreadable
    // GoogleTest finds this by argument lookup and prints the row's name instead of its raw bytes.
    friend void PrintTo(const StateCase &row, std::ostream *out) { *out << row.name; }
};

class ParseState : public testing::TestWithParam<StateCase> {};

TEST_P(ParseState, ReadsTheSettingOrRefuses) {
    const auto &row = GetParam();
    if (row.expected) {
        EXPECT_EQ(parseState(row.output), *row.expected);
    } else {
        try {
            parseState(row.output);
            ADD_FAILURE() << "read as a state";
        } catch (const HelperFailure &failure) {
            // The kind has to match as well; another HelperFailure would fail the row.
            EXPECT_EQ(failure, HelperFailure::unreadableState());
        }
    }
}

// A header standing alone on its line, blanks aside, means normal when no SleepDisabled line
// follows; without header or setting the text is refused. Two setting lines are refused even when
// they agree. Some literals are split after a hex escape because the escape would otherwise
// swallow the digit: "\xA0" followed directly by 1 would be read as one number.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseState,
    testing::Values(
        StateCase{"disabled", "System-wide power settings:\n SleepDisabled\t\t1\n", State::awake},
        StateCase{"enabled", "System-wide power settings:\n SleepDisabled\t\t0\n", State::normal},
        StateCase{"lineWithoutHeader", "SleepDisabled 1", State::awake},
        StateCase{"headerOnly", "System-wide power settings:\nCurrently in use:\n standby 1\n", State::normal},
        StateCase{"indentedHeaderOnly", "  Currently in use:  \n sleep 1\n", State::normal},
        StateCase{"carriageReturns", "System-wide power settings:\r\n SleepDisabled 1\r\n", State::awake},
        StateCase{"carriageReturnSeparatesLines", "noise\rSleepDisabled 1\n", State::awake},
        StateCase{"thirdWord", "System-wide power settings:\n SleepDisabled 1 extra\n", std::nullopt},
        StateCase{"twoLines", " SleepDisabled 0\n SleepDisabled 0\n", std::nullopt},
        StateCase{"otherValue", " SleepDisabled 2\n", std::nullopt},
        StateCase{"noValue", "System-wide power settings:\n SleepDisabled\n", std::nullopt},
        StateCase{"empty", "", std::nullopt},
        StateCase{"noise", "pmset: could not open the sleep setting\n", std::nullopt},
        StateCase{"headerWithSuffix", "System-wide power settings: none\n", std::nullopt},
        StateCase{"notFirstWord", "x SleepDisabled 1\n", std::nullopt},
        // Read as UTF-8, as the application reads it: blanks and newlines beyond ASCII count.
        StateCase{"noBreakSpaceBetweenWords",
                  "System-wide power settings:\n SleepDisabled\xC2\xA0"
                  "1\n",
                  State::awake},
        StateCase{"hairSpaceBetweenWords",
                  "SleepDisabled\xE2\x80\x8A"
                  "0",
                  State::normal},
        StateCase{"zeroWidthSpaceIsNoBlank",
                  "SleepDisabled\xE2\x80\x8B"
                  "0\n",
                  std::nullopt},
        StateCase{"nextLineEndsALine", "noise\xC2\x85SleepDisabled 1\n", State::awake},
        StateCase{"lineSeparatorEndsALine", "noise\xE2\x80\xA8SleepDisabled 1", State::awake},
        StateCase{"ideographicSpacesAroundHeader", "\xE3\x80\x80System-wide power settings:\xE3\x80\x80\n",
                  State::normal},
        StateCase{"damagedSequenceBeforeLineFeed", "\xE2\x80\nSleepDisabled 1\n", State::awake},
        StateCase{"damagedSequenceInTheValue", "System-wide power settings:\n SleepDisabled 1\xC2\n", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nocturo
