#pragma once

#include "install/helper_installation_error.h"
#include "power/power_process_running.h"
#include "support/install_layout.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <sys/types.h>
#include <functional>
#include <memory>

namespace nocturo {

// Installs, updates and removes the root helper as a systemd service, with one administrator
// approval (polkit's pkexec) each time. The work is done by a root shell script; this class builds
// it and turns its outcome into an error the user can read. Keeps no state between calls.
class HelperInstaller {
public:
    static constexpr const char *label = "local.plenor.vigilum.helper";

    // Where the scripts install; the helper itself uses the same fixed paths.
    static constexpr const char *installedHelper = "/usr/local/libexec/local.plenor.vigilum.helper";
    static constexpr const char *installedTool = "/usr/local/libexec/local.plenor.vigilum.pmset";
    static constexpr const char *unitFile = "/etc/systemd/system/local.plenor.vigilum.helper.service";
    static constexpr const char *stateFolder = "/var/lib/local.plenor.vigilum";
    static constexpr const char *leaseMarker = "/var/lib/local.plenor.vigilum/lease";
    static constexpr const char *runtimeFolder = "/var/run/local.plenor.vigilum";

    // The Debian package runs the helper it ships in place, and sets it up through its own
    // polkit action (local.plenor.vigilum.helper.install) instead of a shell script.
    static constexpr const char *packagedHelper = "/usr/libexec/nocturo/local.plenor.vigilum.helper";
    static constexpr const char *packagedTool = "/usr/libexec/nocturo/pmset";

    static constexpr const char *authorizationTool = "/usr/bin/pkexec";
    static constexpr const char *installPrompt =
        "Nocturo needs to install its sleep helper once. Later sessions will not ask for a password.";
    static constexpr const char *uninstallPrompt =
        "Nocturo will remove its helper and restore normal sleep. The app will then move to the Trash.";

    // Without these pkexec cannot ask for the approval at all; the user is told what to install.
    static constexpr const char *noAuthenticationAgentDetail =
        "No polkit authentication agent is running, so the administrator approval cannot be asked for. "
        "Install the agent for your desktop (for example the package policykit-1-gnome, polkit-kde-agent-1, "
        "mate-polkit or lxpolkit), log in again, then try again.";
    static constexpr const char *noAuthorityDetail =
        "The polkit service is not available, so the administrator approval cannot be asked for. "
        "Install the package polkitd and an authentication agent for your desktop, then try again.";
    // The install folder's path is handed on as text; one that is not valid text would name
    // another place on the way.
    static constexpr const char *unusableFolderDetail =
        "The name of the folder Nocturo is in cannot be used, because it is not valid UTF-8 text. Move the app "
        "to a folder with another name, then try again.";

    // A missing runner is a new SystemPowerProcessRunner. `source` is the install folder the
    // helper and the tool are copied from; `realUserId` is getuid unless a test hands another.
    explicit HelperInstaller(std::shared_ptr<PowerProcessRunning> runner = nullptr,
                             InstallLayout source = InstallLayout::ofRunningProgram(),
                             std::function<uid_t()> realUserId = nullptr);

    // Throws HelperInstallationError, PowerControlError::cancelled, or the runner's failure.
    QCoro::Task<void> install();
    QCoro::Task<void> uninstall();

    // The systemd unit that runs the installed helper for one user, restarted whenever it exits,
    // in a sandbox; `documentation` is the URL its Documentation= names, `helper` the program it
    // runs (the package runs its own in place).
    static QString jobDescription(uid_t allowedUid, const QString &documentation,
                                  const QString &helper = QString::fromLatin1(installedHelper));
    // The file URL of the README in an install folder (<prefix>/share/doc/nocturo/README.md).
    static QString documentationFor(const InstallLayout &layout);
    // Each value is spliced in through shellQuote.
    static QString installScript(const QString &source, const QString &digest, const QString &toolSource,
                                 const QString &toolDigest, const QString &unitBase64);
    static QString uninstallScript();

    static QString shellQuote(const QString &text);
    static QString appleString(const QString &text);

    // What pkexec hands to /bin/sh -c: the prompt (pkexec cannot show one of its own, but its
    // dialog lists the command line, which starts with it) and the script run by a nested shell.
    static QString authorizationSource(const QString &script, const QString &prompt);

private:
    QCoro::Task<void> authorize(QString script, QString prompt);
    QCoro::Task<void> runAuthorized(QStringList arguments);

    std::shared_ptr<PowerProcessRunning> m_runner;
    InstallLayout m_source;
    std::function<uid_t()> m_realUserId;
};

}  // namespace nocturo
