#pragma once

#include <QString>

namespace nocturo {

// Whether the block device MAJ:MIN sits on removable media or an external bus, read from a sysfs
// tree rooted at `sysfsRoot` ("/sys" on a running system).
bool isExternalBlockDevice(const QString &sysfsRoot, unsigned major, unsigned minor);

}  // namespace nocturo
