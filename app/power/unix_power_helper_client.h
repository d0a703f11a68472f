#pragma once

#include "power/power_helper_requesting.h"
#include "support/serial_queue.h"

#include <cstdint>
#include <functional>
#include <string>

namespace nocturo {

// The application's side of the helper's control socket: one command per connection, one answer
// line back, everything within one 10-second limit. The socket is non-blocking and every wait
// goes through poll with the time left, so no request outlives its limit; the answer is only
// accepted from a peer running as root.
class UnixPowerHelperClient final : public PowerHelperRequesting {
public:
    static constexpr const char *socketPath = "/var/run/local.plenor.vigilum/control.sock";

    // Nanoseconds on the monotonic clock; replaced by tests that move time by hand.
    using UptimeClock = std::function<std::int64_t()>;
    static std::int64_t systemUptime();

    // Tests hand in the path of a listener of their own.
    explicit UnixPowerHelperClient(std::string path = socketPath, UptimeClock clock = systemUptime);

    QCoro::Task<QString> request(QString command) override;

private:
    static QString performRequest(const std::string &path, const QString &command, const UptimeClock &clock);
    static void wait(int fd, short events, std::int64_t deadline, const UptimeClock &clock);
    static void pauseBeforeRetry(std::int64_t deadline, const UptimeClock &clock);

    std::string m_path;
    UptimeClock m_clock;
    SerialQueue m_queue;
};

}  // namespace nocturo
