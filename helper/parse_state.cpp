#include "helper_failure.h"
#include "sleep_state.h"

#include <string>
#include <vector>

namespace nocturo {

namespace {

// The output is read as UTF-8, so the newline and blank characters beyond ASCII count too, as
// they do in the application's reading. Their lead bytes never occur inside another character,
// not even in a damaged sequence, so matching their bytes finds exactly what a decoder would.
bool startsWith(std::string_view text, std::size_t at, std::string_view bytes) {
    return text.substr(at, bytes.size()) == bytes;
}

// The byte length of the newline character at `at`, or 0.
std::size_t newlineAt(std::string_view text, std::size_t at) {
    const char c = text[at];
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
    if (startsWith(text, at, "\xC2\x85")) return 2;
    if (startsWith(text, at, "\xE2\x80\xA8") || startsWith(text, at, "\xE2\x80\xA9")) return 3;
    return 0;
}

// The byte length of the blank (Unicode white space) character at `at`, or 0.
std::size_t blankAt(std::string_view text, std::size_t at) {
    if (const std::size_t newline = newlineAt(text, at)) return newline;
    const char c = text[at];
    if (c == ' ' || c == '\t') return 1;
    if (startsWith(text, at, "\xC2\xA0")) return 2;
    if (startsWith(text, at, "\xE1\x9A\x80") || startsWith(text, at, "\xE2\x80\xAF") ||
        startsWith(text, at, "\xE2\x81\x9F") || startsWith(text, at, "\xE3\x80\x80"))
        return 3;
    // U+2000 to U+200A
    if (startsWith(text, at, "\xE2\x80") && at + 2 < text.size() && static_cast<unsigned char>(text[at + 2]) >= 0x80 &&
        static_cast<unsigned char>(text[at + 2]) <= 0x8A)
        return 3;
    return 0;
}

std::vector<std::string_view> wordsOf(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size()) {
            const std::size_t blank = blankAt(line, i);
            if (blank == 0) break;
            i += blank;
        }
        const std::size_t start = i;
        while (i < line.size() && blankAt(line, i) == 0) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::string_view trimmed(std::string_view line) {
    std::size_t start = 0;
    while (start < line.size()) {
        const std::size_t blank = blankAt(line, start);
        if (blank == 0) break;
        start += blank;
    }
    // Walked forward: a multi-byte blank can only be recognised from its first byte.
    std::size_t end = start;
    for (std::size_t i = start; i < line.size();) {
        const std::size_t blank = blankAt(line, i);
        if (blank == 0) {
            end = ++i;
        } else {
            i += blank;
        }
    }
    return line.substr(start, end - start);
}

}  // namespace

State parseState(std::string_view output) {
    std::vector<std::vector<std::string_view>> candidates;
    bool sawHeader = false;
    std::size_t start = 0;
    for (std::size_t i = 0;;) {
        // Every newline character ends a line, not only the line feed.
        const std::size_t newline = i < output.size() ? newlineAt(output, i) : 0;
        if (i < output.size() && newline == 0) {
            ++i;
            continue;
        }
        std::string_view line = output.substr(start, i - start);
        auto words = wordsOf(line);
        if (!words.empty() && words.front() == "SleepDisabled") candidates.push_back(std::move(words));
        std::string_view bare = trimmed(line);
        if (bare == "System-wide power settings:" || bare == "Currently in use:") sawHeader = true;
        if (i >= output.size()) break;
        i += newline;
        start = i;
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
