/*
 * Turns busctl's text for an array of inhibitors into a list of records, or into nothing when some
 * part is not as expected. The text is first split into tokens that remember whether they were
 * quoted, then the type signature, the count and each row are checked against those tokens. One
 * bad row discards the whole list, so a caller never gets a partial one. A count of 0 with no rows
 * gives an empty list, which is not the same as nothing.
 */
#include "inhibitor_list.h"

#include <cctype>
#include <stdexcept>

namespace nocturo::pmset {

namespace {

struct Token {
    std::string text;
    // The quotes themselves are dropped from the text, so this is what tells the string "12" from
    // the number 12.
    bool quoted = false;
};

// busctl quotes strings and escapes '"', '\\' and control characters C-style.
std::optional<std::vector<Token>> tokens(std::string_view text) {
    std::vector<Token> result;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        Token token;
        if (c == '"') {
            token.quoted = true;
            ++i;
            bool closed = false;
            while (i < text.size()) {
                char d = text[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d == '\\') {
                    if (i >= text.size()) return std::nullopt;
                    // The character after a backslash is consumed here, so an escaped quote goes
                    // into the text and does not end the string.
                    const char e = text[i++];
                    switch (e) {
                        case 'n':
                            d = '\n';
                            break;
                        case 't':
                            d = '\t';
                            break;
                        case 'r':
                            d = '\r';
                            break;
                        case 'a':
                            d = '\a';
                            break;
                        case 'b':
                            d = '\b';
                            break;
                        case 'f':
                            d = '\f';
                            break;
                        case 'v':
                            d = '\v';
                            break;
                        case 'x': {
                            if (i + 2 > text.size()) return std::nullopt;
                            // stoi throws when the text does not start with a hex digit;
                            // parseInhibitorList catches that and returns nothing.
                            d = static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
                            i += 2;
                            break;
                        }
                        default:
                            if (e >= '0' && e <= '7') {
                                if (i + 2 > text.size()) return std::nullopt;
                                // The first octal digit is already consumed, so the three digits
                                // start one back: \012 reads "012", which is 10, a newline.
                                d = static_cast<char>(std::stoi(std::string(text.substr(i - 1, 3)), nullptr, 8));
                                i += 2;
                            } else {
                                d = e;
                            }
                    }
                }
                token.text.push_back(d);
            }
            if (!closed) return std::nullopt;
        } else {
            while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])))
                token.text.push_back(text[i++]);
        }
        result.push_back(std::move(token));
    }
    return result;
}

// Digits only, so a sign or a space never reaches the stoul and stoull calls below.
bool isNumber(const Token &token) {
    if (token.quoted || token.text.empty()) return false;
    for (char c : token.text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::optional<std::vector<Inhibitor>> parseInhibitorList(std::string_view busctlOutput) {
    std::optional<std::vector<Token>> all;
    try {
        all = tokens(busctlOutput);
    } catch (const std::exception &) {  // a malformed numeric escape
        return std::nullopt;
    }
    if (!all || all->size() < 2 || (*all)[0].quoted || (*all)[0].text != "a(ssssuu)" || !isNumber((*all)[1]))
        return std::nullopt;
    // At most 999999 rows, so neither stoul nor the multiplication by six can overflow.
    if ((*all)[1].text.size() > 6) return std::nullopt;
    const std::size_t count = std::stoul((*all)[1].text);
    // Two leading tokens and six for each row: a count of 2 needs exactly 14. This also keeps the
    // row pointer below within the tokens.
    if (all->size() != 2 + count * 6) return std::nullopt;
    std::vector<Inhibitor> list;
    for (std::size_t n = 0; n < count; ++n) {
        const Token *row = &(*all)[2 + n * 6];
        for (int k = 0; k < 4; ++k)
            if (!row[k].quoted) return std::nullopt;
        // Ten digits are enough for 4294967295 and always fit unsigned long long, so stoull cannot
        // throw here, outside the try block.
        if (!isNumber(row[4]) || !isNumber(row[5]) || row[4].text.size() > 10 || row[5].text.size() > 10)
            return std::nullopt;
        const unsigned long long uid = std::stoull(row[4].text), pid = std::stoull(row[5].text);
        // Ten digits can still exceed 32 bits, as 4294967296 does; the casts below would wrap it
        // to 0.
        if (uid > UINT32_MAX || pid > UINT32_MAX) return std::nullopt;
        list.push_back({row[0].text, row[1].text, row[2].text, row[3].text, static_cast<std::uint32_t>(uid),
                        static_cast<std::uint32_t>(pid)});
    }
    return list;
}

}  // namespace nocturo::pmset
