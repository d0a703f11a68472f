#include "helper_failure.h"
#include "sleep_state.h"

#include <string>
#include <vector>

namespace nocturo {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> wordsOf(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !isBlank(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::string_view trimmed(std::string_view line) {
    while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
    while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
    return line;
}

}  // namespace

State parseState(std::string_view output) {
    std::vector<std::vector<std::string_view>> candidates;
    bool sawHeader = false;
    std::size_t start = 0;
    while (start <= output.size()) {
        // Every newline character ends a line, not only the line feed.
        std::size_t end = output.find_first_of("\n\r\v\f", start);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(start, end - start);
        auto words = wordsOf(line);
        if (!words.empty() && words.front() == "SleepDisabled") candidates.push_back(std::move(words));
        std::string_view bare = trimmed(line);
        if (bare == "System-wide power settings:" || bare == "Currently in use:") sawHeader = true;
        start = end + 1;
    }
    if (candidates.size() == 1) {
        const auto &words = candidates.front();
        if (words.size() == 2 && words[1] == "1") return State::awake;
        if (words.size() == 2 && words[1] == "0") return State::normal;
        throw HelperFailure::unreadableState();
    }
    if (candidates.empty() && sawHeader) return State::normal;
    throw HelperFailure::unreadableState();
}

}  // namespace nocturo
