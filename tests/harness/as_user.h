#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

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

}  // namespace nocturo::test
