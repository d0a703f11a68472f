#pragma once

#include "power/power_helper_requesting.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace nocturo {

// The application's side of the helper's control socket: one command per connection, one answer
// line back, everything within one 10-second limit. The socket is non-blocking and every wait is
// bounded by the time left, so no request outlives its limit; the answer is only accepted from a
// peer running as root.
//
// The exchange runs on the thread that asks (the GUI thread), driven by its event loop: a renewal
// every 20 seconds then costs that thread one wake for the answer, where a worker thread would
// add a hop there and back for every request. Requests still go one after another, in the order
// they were made. The thread must run an event loop.
class UnixPowerHelperClient final : public PowerHelperRequesting {
public:
    static constexpr const char *socketPath = "/var/run/local.plenor.vigilum/control.sock";

    // Nanoseconds on the monotonic clock; replaced by tests that move time by hand.
    using UptimeClock = std::function<std::int64_t()>;
    static std::int64_t systemUptime();

    // Tests hand in the path of a listener of their own.
    explicit UnixPowerHelperClient(std::string path = socketPath, UptimeClock clock = systemUptime);
    ~UnixPowerHelperClient() override;

    QCoro::Task<QString> request(QString command) override;

    struct Turns;

private:
    static QCoro::Task<QString> performRequest(std::shared_ptr<Turns> turns, std::string path, QString command,
                                               UptimeClock clock);
    static QCoro::Task<QString> exchange(const std::string &path, const QString &command, const UptimeClock &clock);
    static QCoro::Task<void> wait(int fd, bool forWriting, std::int64_t deadline, const UptimeClock &clock);
    static QCoro::Task<void> pauseBeforeRetry(std::int64_t deadline, const UptimeClock &clock);

    std::string m_path;
    UptimeClock m_clock;
    std::shared_ptr<Turns> m_turns;
};

}  // namespace nocturo
