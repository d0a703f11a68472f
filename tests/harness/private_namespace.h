#pragma once

#include <string>
#include <vector>

namespace nocturo::test {

// Moves this test process (and every child it starts) into a private mount namespace with fresh
// tmpfs over the system folders the helper, the tool and the installer write: /run,
// /var/lib, /usr/local/libexec and /etc/systemd/system. Nothing outside the process changes, not
// even a folder of these that the machine lacks (see mountPrivateFolders).
// /var/run is a link to /run on Debian, so the helper's runtime folder lands in the tmpfs too.
// Returns an empty string on success, or why it could not (not root, no namespaces): the caller
// skips with that reason.
std::string enterPrivateSystemNamespace();

// For a process already in a private mount namespace: a fresh tmpfs over each folder, with that
// folder's mode and owner. A folder that does not exist is not made on the machine's file system:
// its nearest existing parent is covered with a tmpfs that still shows all the parent held, and the
// folder is made in there. Returns "" or what failed.
std::string mountPrivateFolders(const std::vector<std::string> &folders);

}  // namespace nocturo::test
