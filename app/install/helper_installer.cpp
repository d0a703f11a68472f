#include "install/helper_installer.h"
#include "install/install_log.h"
#include "support/logging.h"

#include "power/power_control_error.h"
#include "power/system_power_process_runner.h"
#include "power/tool_output.h"

#include <QCryptographicHash>
#include <QFile>
#include <QUrl>

#include <unistd.h>
#include <filesystem>

namespace nocturo {

NOCTURO_LOGGING_CATEGORY(lcInstall, "nocturo.install")

namespace {

QString absolutePath(const std::filesystem::path &path) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(path, error);
    return QFile::decodeName(QByteArray::fromStdString((error ? path : absolute).string()));
}

// Whether the path survives the trip through text (the install script, the process runner).
bool carriesAsText(const std::filesystem::path &path) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(path, error);
    const QByteArray bytes = QByteArray::fromStdString((error ? path : absolute).string());
    return QFile::encodeName(QFile::decodeName(bytes)) == bytes;
}

QByteArray readHelperFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw HelperInstallationError::missingHelper();
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError || bytes.isEmpty()) throw HelperInstallationError::missingHelper();
    return bytes;
}

QString sha256Hex(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

}  // namespace

HelperInstaller::HelperInstaller(std::shared_ptr<PowerProcessRunning> runner, InstallLayout source,
                                 std::function<uid_t()> realUserId)
    : m_runner(runner ? std::move(runner) : std::make_shared<SystemPowerProcessRunner>()),
      m_source(std::move(source)),
      m_realUserId(realUserId ? std::move(realUserId) : [] { return getuid(); }) {}

QCoro::Task<void> HelperInstaller::install() {
    qCInfo(lcInstall) << "Installing the helper; the system asks for administrator approval";
    // The helper serves exactly one ordinary account; root is not one.
    const uid_t user = m_realUserId();
    if (user == 0)
        throw HelperInstallationError::failed(QStringLiteral("Open this app from your regular user account."));

    // The package's own setup program takes nothing but the verb and the user: the helper it sets
    // up is the one the package installed, and its polkit action carries the prompt.
    if (m_source.isPackage()) {
        QStringList arguments;
        arguments << QFile::decodeName(QByteArray::fromStdString(m_source.setupProgram().string()))
                  << QStringLiteral("install") << QString::number(user);
        co_await runAuthorized(std::move(arguments));
        co_return;
    }

    if (!carriesAsText(m_source.helperExecutable()) || !carriesAsText(m_source.powerTool()))
        throw HelperInstallationError::failed(QString::fromUtf8(unusableFolderDetail));
    const QString helperSource = absolutePath(m_source.helperExecutable());
    const QString toolSource = absolutePath(m_source.powerTool());
    const QString helperDigest = sha256Hex(readHelperFile(helperSource));
    const QString toolDigest = sha256Hex(readHelperFile(toolSource));
    const QString unit = QString::fromLatin1(jobDescription(user, documentationFor(m_source)).toUtf8().toBase64());

    co_await authorize(installScript(helperSource, helperDigest, toolSource, toolDigest, unit),
                       QString::fromUtf8(installPrompt));
}

QCoro::Task<void> HelperInstaller::uninstall() {
    if (m_source.isPackage()) {
        QStringList arguments;
        arguments << QFile::decodeName(QByteArray::fromStdString(m_source.setupProgram().string()))
                  << QStringLiteral("uninstall");
        co_await runAuthorized(std::move(arguments));
        co_return;
    }
    co_await authorize(uninstallScript(), QString::fromUtf8(uninstallPrompt));
}

QCoro::Task<void> HelperInstaller::authorize(QString script, QString prompt) {
    QStringList arguments;
    arguments << QStringLiteral("/bin/sh") << QStringLiteral("-c") << authorizationSource(script, prompt);
    co_await runAuthorized(std::move(arguments));
}

QCoro::Task<void> HelperInstaller::runAuthorized(QStringList arguments) {
    const PowerProcessResult result = co_await m_runner->run(QString::fromLatin1(authorizationTool), arguments);
    if (result.status == 0) co_return;
    // pkexec's status when the user dismissed its dialog; the script and the setup program never
    // exit with it.
    if (result.status == 126) throw PowerControlError::cancelled();
    // pkexec's own failures (status 127) that only installing something mends. Its wording is
    // matched, as that is all it gives; the script never prints these lines.
    if (result.status == 127) {
        if (result.output.contains(QStringLiteral("No authentication agent found")))
            throw HelperInstallationError::failed(QString::fromUtf8(noAuthenticationAgentDetail));
        if (result.output.contains(QStringLiteral("Error getting authority")))
            throw HelperInstallationError::failed(QString::fromUtf8(noAuthorityDetail));
    }
    throw HelperInstallationError::failed(displayedToolOutput(result.output));
}

QString HelperInstaller::authorizationSource(const QString &script, const QString &prompt) {
    // A shell exits with 126 when a command cannot be executed; that must not read as pkexec's
    // "dismissed", so the nested shell's 126 becomes a plain failure.
    return QStringLiteral(": ") + shellQuote(prompt) + QStringLiteral("\n/bin/sh -c ") + shellQuote(script) +
           QStringLiteral("\nstatus=$?\nif [ \"$status\" -eq 126 ]; then status=1; fi\nexit \"$status\"\n");
}

QString HelperInstaller::jobDescription(uid_t allowedUid, const QString &documentation, const QString &helper) {
    // StartLimitIntervalSec=0: systemd must keep restarting the helper however often it exits,
    // or a helper that keeps failing would end up stopped for good with sleep possibly disabled.
    //
    // The sandbox leaves the helper, the tool and the tool's lock holder what they need and no
    // more: files only in the state folder and the two runtime folders (systemd makes those,
    // root-owned 0755 as the helper and the tool require, and removes the runtime ones when the
    // service stops); only local sockets (its own and the system bus); CAP_CHOWN and CAP_FOWNER
    // alone, because the socket is handed to the allowed user and then given its mode. Taking
    // logind's lock needs no capability: logind grants a caller of its own uid, root, without
    // asking polkit.
    return QStringLiteral(
               "[Unit]\n"
               "Description=Nocturo sleep helper\n"
               "Documentation=%3\n"
               "StartLimitIntervalSec=0\n"
               "\n"
               "[Service]\n"
               "ExecStart=%1 --allowed-uid %2\n"
               "Restart=always\n"
               "RestartSec=5\n"
               "StateDirectory=local.plenor.vigilum\n"
               "StateDirectoryMode=0755\n"
               "RuntimeDirectory=local.plenor.vigilum local.plenor.vigilum.pmset\n"
               "RuntimeDirectoryMode=0755\n"
               "UMask=0077\n"
               "CapabilityBoundingSet=CAP_CHOWN CAP_FOWNER\n"
               "NoNewPrivileges=yes\n"
               "ProtectSystem=strict\n"
               "ProtectHome=yes\n"
               "PrivateTmp=yes\n"
               "PrivateDevices=yes\n"
               "PrivateNetwork=yes\n"
               "PrivateIPC=yes\n"
               "PrivateMounts=yes\n"
               "IPAddressDeny=any\n"
               "ProtectHostname=yes\n"
               "ProtectClock=yes\n"
               "ProtectKernelTunables=yes\n"
               "ProtectKernelModules=yes\n"
               "ProtectKernelLogs=yes\n"
               "ProtectControlGroups=yes\n"
               "ProtectProc=invisible\n"
               "ProcSubset=pid\n"
               "RestrictAddressFamilies=AF_UNIX\n"
               "RestrictNamespaces=yes\n"
               "RestrictRealtime=yes\n"
               "RestrictSUIDSGID=yes\n"
               "LockPersonality=yes\n"
               "MemoryDenyWriteExecute=yes\n"
               "RemoveIPC=yes\n"
               "SystemCallArchitectures=native\n"
               "SystemCallFilter=@system-service\n"
               "SystemCallFilter=~@resources\n"
               "SystemCallErrorNumber=EPERM\n"
               "\n"
               "[Install]\n"
               "WantedBy=multi-user.target\n")
        .arg(helper, QString::number(allowedUid), documentation);
}

QString HelperInstaller::documentationFor(const InstallLayout &layout) {
    // Percent-encoded, quotes included, so that any folder name stays one word of the unit file;
    // every '%' then doubled, since a unit file reads a single one as a specifier.
    QString url = QUrl::fromLocalFile(absolutePath(layout.prefix / "share" / "doc" / "nocturo" / "README.md"))
                      .toString(QUrl::FullyEncoded);
    url.replace(QLatin1Char('\''), QStringLiteral("%27"));
    return url.replace(QLatin1Char('%'), QStringLiteral("%%"));
}

QString HelperInstaller::shellQuote(const QString &text) {
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString HelperInstaller::appleString(const QString &text) {
    QString quoted = text;
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    quoted.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

}  // namespace nocturo
