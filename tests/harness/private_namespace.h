#pragma once

#include <string>

namespace nocturo::test {

// Moves this test process (and every child it starts) into a private mount namespace with fresh
// tmpfs over the system folders the helper, the tool and the installer write: /run,
// /var/lib, /usr/local/libexec and /etc/systemd/system. Nothing outside the process changes.
// /var/run is a link to /run on Debian, so the helper's runtime folder lands in the tmpfs too.
// Returns an empty string on success, or why it could not (not root, no namespaces): the caller
// skips with that reason.
std::string enterPrivateSystemNamespace();

}  // namespace nocturo::test
