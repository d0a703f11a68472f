/*
 * Shares the lcNotify category with sources other than the defining one.
 */
#pragma once

#include <QLoggingCategory>

namespace nocturo {

Q_DECLARE_LOGGING_CATEGORY(lcNotify)

}  // namespace nocturo
