// The network name through nl80211 with libnl's generic netlink: resolve the "nl80211" family
// once, then ask for the interface's description by its index and read its SSID attribute.
#include "monitor/nl80211_network_names.h"

#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/attr.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace nocturo {

namespace {

// The kernel answers at once; a bound keeps a wedged socket from holding up the reader's queue.
constexpr int receiveTimeoutMs = 1000;
constexpr int longestSsid = 32;

struct MessageDeleter {
    void operator()(nl_msg *message) const { nlmsg_free(message); }
};
struct CallbacksDeleter {
    void operator()(nl_cb *callbacks) const { nl_cb_put(callbacks); }
};

std::optional<QString> nameIn(nlmsghdr *header) {
    if (!genlmsg_valid_hdr(header, 0)) return std::nullopt;
    const genlmsghdr *generic = genlmsg_hdr(header);
    if (generic->cmd != NL80211_CMD_NEW_INTERFACE) return std::nullopt;
    nlattr *attributes[NL80211_ATTR_MAX + 1] = {};
    if (nla_parse(attributes, NL80211_ATTR_MAX, genlmsg_attrdata(generic, 0), genlmsg_attrlen(generic, 0), nullptr) < 0)
        return std::nullopt;
    const nlattr *ssid = attributes[NL80211_ATTR_SSID];
    // Only an interface associated with a network carries its SSID.
    if (ssid == nullptr) return QString();
    const int length = std::min(nla_len(ssid), longestSsid);
    return QString::fromUtf8(static_cast<const char *>(nla_data(ssid)), length);
}

struct Answer {
    std::optional<QString> name;
    bool done = false;
    bool failed = false;
};

int onReply(nl_msg *message, void *context) {
    auto *answer = static_cast<Answer *>(context);
    answer->name = nameIn(nlmsg_hdr(message));
    if (!answer->name) answer->failed = true;
    return NL_OK;
}

int onAcknowledged(nl_msg *, void *context) {
    static_cast<Answer *>(context)->done = true;
    return NL_STOP;
}

int onError(sockaddr_nl *, nlmsgerr *, void *context) {
    // Not a cfg80211 interface (ENODEV), or anything else: nl80211 cannot tell.
    auto *answer = static_cast<Answer *>(context);
    answer->failed = true;
    answer->done = true;
    return NL_STOP;
}

}  // namespace

Nl80211NetworkNames::~Nl80211NetworkNames() {
    disconnect();
}

bool Nl80211NetworkNames::connect() {
    m_socket = nl_socket_alloc();
    if (m_socket == nullptr) return false;
    if (genl_connect(m_socket) != 0) {
        disconnect();
        return false;
    }
    const timeval timeout{receiveTimeoutMs / 1000, (receiveTimeoutMs % 1000) * 1000};
    setsockopt(nl_socket_get_fd(m_socket), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    m_family = genl_ctrl_resolve(m_socket, NL80211_GENL_NAME);
    if (m_family < 0) {
        disconnect();
        return false;
    }
    return true;
}

void Nl80211NetworkNames::disconnect() {
    if (m_socket != nullptr) nl_socket_free(m_socket);
    m_socket = nullptr;
    m_family = -1;
}

std::optional<QString> Nl80211NetworkNames::networkName(const QString &interface) {
    const QByteArray name = interface.toLocal8Bit();
    const unsigned index = name.isEmpty() ? 0 : if_nametoindex(name.constData());
    if (index == 0) return std::nullopt;
    if (m_socket == nullptr && !connect()) return std::nullopt;

    const std::unique_ptr<nl_msg, MessageDeleter> request(nlmsg_alloc());
    const std::unique_ptr<nl_cb, CallbacksDeleter> callbacks(nl_cb_alloc(NL_CB_DEFAULT));
    if (!request || !callbacks) return std::nullopt;
    if (genlmsg_put(request.get(), NL_AUTO_PORT, NL_AUTO_SEQ, m_family, 0, 0, NL80211_CMD_GET_INTERFACE, 0) ==
            nullptr ||
        nla_put_u32(request.get(), NL80211_ATTR_IFINDEX, index) < 0)
        return std::nullopt;

    Answer answer;
    nl_cb_set(callbacks.get(), NL_CB_VALID, NL_CB_CUSTOM, onReply, &answer);
    nl_cb_set(callbacks.get(), NL_CB_ACK, NL_CB_CUSTOM, onAcknowledged, &answer);
    nl_cb_err(callbacks.get(), NL_CB_CUSTOM, onError, &answer);
    if (nl_send_auto(m_socket, request.get()) < 0) {
        disconnect();
        return std::nullopt;
    }
    while (!answer.done) {
        // An error answer also ends the receiving with a negative result; only a time-out or a
        // broken exchange leaves no answer, and the next question then starts on a fresh socket.
        if (nl_recvmsgs(m_socket, callbacks.get()) < 0 && !answer.done) {
            disconnect();
            return std::nullopt;
        }
    }
    if (answer.failed) return std::nullopt;
    return answer.name;
}

std::optional<QString> nl80211NetworkNameFromReply(const QByteArray &message) {
    if (message.size() < static_cast<qsizetype>(NLMSG_HDRLEN)) return std::nullopt;
    QByteArray copy = message;  // libnl reads through a writable header
    auto *header = reinterpret_cast<nlmsghdr *>(copy.data());
    if (header->nlmsg_len != static_cast<std::uint32_t>(copy.size())) return std::nullopt;
    return nameIn(header);
}

}  // namespace nocturo
