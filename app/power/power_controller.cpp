#include "power/power_controller.h"
#include "power/power_log.h"
#include "support/logging.h"

#include "power/power_control_error.h"
#include "power/system_power_process_runner.h"
#include "power/tool_output.h"
#include "power/unix_power_helper_client.h"
#include "support/install_layout.h"

#include <QStringList>

namespace nocturo {

NOCTURO_LOGGING_CATEGORY(lcPower, "nocturo.power")

namespace {

bool isNewline(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

QStringList lines(const QString &text) {
    QStringList result;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (isNewline(text[i])) {
            result.append(text.mid(start, i - start));
            start = i + 1;
        }
    }
    result.append(text.mid(start));
    return result;
}

QStringList words(const QString &line) {
    QStringList result;
    qsizetype start = -1;
    for (qsizetype i = 0; i <= line.size(); ++i) {
        const bool blank = i == line.size() || line[i].isSpace();
        if (blank && start >= 0) {
            result.append(line.mid(start, i - start));
            start = -1;
        } else if (!blank && start < 0) {
            start = i;
        }
    }
    return result;
}

}  // namespace

PowerController::PowerController(std::shared_ptr<PowerProcessRunning> runner,
                                 std::shared_ptr<PowerHelperRequesting> helper, QString powerTool)
    : m_runner(runner ? std::move(runner) : std::make_shared<SystemPowerProcessRunner>()),
      m_helper(helper ? std::move(helper) : std::make_shared<UnixPowerHelperClient>()),
      m_powerTool(powerTool.isEmpty() ? QString::fromStdString(InstallLayout::ofRunningProgram().powerTool().string())
                                      : std::move(powerTool)) {}

QCoro::Task<SleepState> PowerController::readState() {
    // Built before the co_await: GCC 12 cannot keep an initializer list's array in a coroutine frame.
    const QStringList arguments{QStringLiteral("-g")};
    const PowerProcessResult result = co_await m_runner->run(m_powerTool, arguments);
    if (result.status != 0) throw PowerControlError::commandFailed(detail(result));
    co_return parseState(result.output);
}

QCoro::Task<SleepState> PowerController::setAwake(bool awake) {
    qCDebug(lcPower) << (awake ? "Keeping the computer awake under the helper's lease" : "Giving normal sleep back");
    const SleepState before = co_await readState();
    // Giving sleep back when it is already normal needs no helper, so a missing or broken helper
    // never stands in the way of that.
    const bool alreadyThere = !awake && before == SleepState::normal;

    QString ping;
    try {
        ping = co_await m_helper->request(QString::fromLatin1("ping"));
    } catch (const PowerControlError &) {
        if (alreadyThere) co_return SleepState::normal;
        throw;
    }
    if (ping != QLatin1String("OK 2")) {
        if (alreadyThere) co_return SleepState::normal;
        throw PowerControlError::helperUnavailable();
    }

    const QString answer = co_await m_helper->request(QString::fromLatin1(awake ? "lease" : "normal"));
    const QString expected = awake ? QStringLiteral("OK awake") : QStringLiteral("OK normal");
    if (answer != expected) throw unexpectedAnswer(answer);

    const SleepState after = co_await readState();
    if (after != (awake ? SleepState::awake : SleepState::normal)) throw PowerControlError::changeNotApplied();
    co_return after;
}

QCoro::Task<SleepState> PowerController::renewLease() {
    // The helper treats a repeated lease as a renewal and proves the setting itself before it
    // answers, so a renewal reads nothing here: a tool run before and after every 20 seconds
    // would be most of what a session costs. Nor does it ping first: the lease was taken from a
    // helper that answered the ping, and only a helper that knows leases answers "OK awake". Any
    // other answer is followed by the ping, which tells a helper of another version (the setup
    // message) from a failure of this one (its own words).
    const QString answer = co_await m_helper->request(QString::fromLatin1("lease"));
    if (answer == QLatin1String("OK awake")) co_return SleepState::awake;
    const QString ping = co_await m_helper->request(QString::fromLatin1("ping"));
    if (ping != QLatin1String("OK 2")) throw PowerControlError::helperUnavailable();
    throw unexpectedAnswer(answer);
}

QCoro::Task<bool> PowerController::helperIsAvailable() {
    try {
        const QString answer = co_await m_helper->request(QString::fromLatin1("ping"));
        co_return answer == QLatin1String("OK 2");
    } catch (...) {
        co_return false;
    }
}

SleepState PowerController::parseState(const QString &output) {
    std::optional<QStringList> candidate;
    bool headerSeen = false;
    for (const QString &line : lines(output)) {
        const QStringList lineWords = words(line);
        if (!lineWords.isEmpty() && lineWords.first() == QLatin1String("SleepDisabled")) {
            if (candidate) throw PowerControlError::unreadableState();
            candidate = lineWords;
            continue;
        }
        const QString trimmed = line.trimmed();
        if (trimmed == QLatin1String("System-wide power settings:") || trimmed == QLatin1String("Currently in use:"))
            headerSeen = true;
    }
    if (candidate) {
        if (candidate->size() != 2) throw PowerControlError::unreadableState();
        if (candidate->at(1) == QLatin1String("1")) return SleepState::awake;
        if (candidate->at(1) == QLatin1String("0")) return SleepState::normal;
        throw PowerControlError::unreadableState();
    }
    if (headerSeen) return SleepState::normal;
    throw PowerControlError::unreadableState();
}

PowerControlError PowerController::unexpectedAnswer(const QString &answer) {
    if (answer.startsWith(QLatin1String("ERR "))) return PowerControlError::commandFailed(answer.mid(4));
    return PowerControlError::commandFailed(QStringLiteral("The helper returned an unexpected response."));
}

QString PowerController::detail(const PowerProcessResult &result) {
    const QString shown = displayedToolOutput(result.output);
    if (!shown.isEmpty()) return shown;
    return QStringLiteral("The command exited with status %1.").arg(result.status);
}

}  // namespace nocturo
