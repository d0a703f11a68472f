#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace nocturo {

struct PowerProcessResult {
    std::int32_t status = 0;
    QString output;  // standard output and standard error together

    bool operator==(const PowerProcessResult &) const = default;
};

// Runs a child process to completion and collects its exit status and combined output.
class PowerProcessRunning {
public:
    virtual ~PowerProcessRunning() = default;
    // Throws PowerControlError (commandFailed) when the process cannot be launched; a non-zero
    // exit status is not an error here.
    virtual QCoro::Task<PowerProcessResult> run(const QString &executable, const QStringList &arguments) = 0;
};

}  // namespace nocturo
