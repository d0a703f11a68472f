#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

struct nl_sock;

namespace nocturo {

// The Wi-Fi network names the kernel's nl80211 interface reports (its interface description,
// NL80211_CMD_GET_INTERFACE), the interface every cfg80211 driver serves. One generic-netlink
// socket is kept open between questions. One owner at a time: the hardware reader's queue.
class Nl80211NetworkNames {
public:
    Nl80211NetworkNames() = default;
    ~Nl80211NetworkNames();
    Nl80211NetworkNames(const Nl80211NetworkNames &) = delete;
    Nl80211NetworkNames &operator=(const Nl80211NetworkNames &) = delete;

    // The network the interface is associated with; empty when it is associated with none;
    // absent when nl80211 cannot tell (not in this kernel, not a cfg80211 interface, a failure).
    std::optional<QString> networkName(const QString &interface);

private:
    bool connect();
    void disconnect();

    nl_sock *m_socket = nullptr;
    int m_family = -1;
};

// The network name in one reply of NL80211_CMD_GET_INTERFACE (the whole netlink message, header
// included): its SSID attribute, empty without one; absent when the bytes are no such reply.
std::optional<QString> nl80211NetworkNameFromReply(const QByteArray &message);

}  // namespace nocturo
