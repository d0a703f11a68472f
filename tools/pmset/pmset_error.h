#pragma once

#include <stdexcept>
#include <string>

namespace nocturo::pmset {

// A failure the tool reports on standard error ("pmset: " and the sentence) with exit status 1.
class PmsetError : public std::runtime_error {
public:
    explicit PmsetError(const std::string &sentence) : std::runtime_error(sentence) {}
};

// "<phrase>: <system text>." for a failed system call; reads errno.
std::string systemFailure(const std::string &phrase);

}  // namespace nocturo::pmset
