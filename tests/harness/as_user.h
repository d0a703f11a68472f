#pragma once

#include <sys/types.h>
#include <functional>
#include <string>

namespace nocturo::test {

// The ordinary user tests drop to ("nobody"); falls back to 65534, Debian's id for it.
uid_t nobodyUid();
gid_t nobodyGid();

// Runs body in a forked child that has dropped to `nobody`; returns the child's exit status
// (body's return value), or a negative number when the child died or could not drop.
// The child exits with _exit, so no test state is torn down twice.
int runAsNobody(const std::function<int()> &body);

// Forks a child that drops to `nobody` and runs body without waiting; returns its pid.
pid_t spawnAsNobody(const std::function<int()> &body);

// Runs body as `nobody` in a forked child and returns the text it gave, or what went wrong (an
// exception it let out, its exit status). Where the body calls its argument, the child stops
// until `meanwhile` has run here, in the parent.
std::string textAsNobody(
    const std::function<std::string(const std::function<void()> &pause)> &body,
    const std::function<void()> &meanwhile = [] {});

// The threads of this process: a fork is only sound while there is one.
int threadCount();

}  // namespace nocturo::test
