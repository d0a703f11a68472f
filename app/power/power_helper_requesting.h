#pragma once

#include <QCoro/QCoroTask>
#include <QString>

namespace nocturo {

// Sends one command word to the sleep helper and yields its answer line without the line feed
// (for example "OK 2" or "ERR " and a message). Interpreting the answer is the caller's business.
class PowerHelperRequesting {
public:
    virtual ~PowerHelperRequesting() = default;
    // Throws PowerControlError when the exchange fails.
    virtual QCoro::Task<QString> request(QString command) = 0;
};

}  // namespace nocturo
