#pragma once

#include "ui/popover_page.h"

#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

class QButtonGroup;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace nocturo {

class DriveAwakeController;
class IndicatorDot;
class MessageCard;
class ScreenAwakeController;
class SessionModel;
class SessionTab;
class SystemMonitor;

// The popover's content: the header with the status dot, the tab switch, the scrolling area with
// the selected tab and the message and setup cards, and the footer. Built once at launch and kept
// for the whole run; on every changed() of the four observed objects a refresh pass re-reads them.
//
// Tabs: 0 Session (SessionTab), 1 Automatic (AutomaticTab), 2 Settings (SettingsTab); setPage()
// replaces a page from outside.
class WorkPopover : public QWidget {
    Q_OBJECT

public:
    enum Tab { sessionTab = 0, automaticTab = 1, settingsTab = 2 };

    WorkPopover(SessionModel &model, SystemMonitor &monitor, ScreenAwakeController &screen,
                DriveAwakeController &drives, std::function<void()> about, std::function<void()> uninstall,
                std::function<void()> quit, int initialTab = sessionTab, QWidget *parent = nullptr);

    int tab() const { return m_tab; }
    void setTab(int tab);

    // The page shown for `tab`; setPage takes ownership of `page` and deletes the old one.
    PopoverPage *page(int tab) const { return m_pages.at(static_cast<std::size_t>(tab)); }
    void setPage(int tab, PopoverPage *page);
    SessionTab *session() const;

    // Re-reads the observed objects into every widget.
    void refresh();

    // One line under the header, for when there is no tray to show the icon in; nothing hides it.
    void setTrayNote(const std::optional<QString> &note);

    SessionModel &model() const { return m_model; }
    SystemMonitor &monitor() const { return m_monitor; }
    ScreenAwakeController &screen() const { return m_screen; }
    DriveAwakeController &drives() const { return m_drives; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refreshIfShown();
    QWidget *buildHeader();
    QWidget *buildTabSwitch();
    QWidget *buildSetupCard();
    QWidget *buildFooter();

    SessionModel &m_model;
    SystemMonitor &m_monitor;
    ScreenAwakeController &m_screen;
    DriveAwakeController &m_drives;
    std::function<void()> m_about;
    std::function<void()> m_uninstall;
    std::function<void()> m_quit;
    int m_tab = sessionTab;
    bool m_stale = false;  // a change arrived while the popover was closed

    std::array<PopoverPage *, 3> m_pages{};
    QVBoxLayout *m_pageLayout = nullptr;
    QButtonGroup *m_tabButtons = nullptr;
    IndicatorDot *m_statusDot = nullptr;
    QLabel *m_trayNote = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_messageHolder = nullptr;
    MessageCard *m_message = nullptr;
    QWidget *m_setupCard = nullptr;
    QPushButton *m_setupButton = nullptr;
    QWidget *m_footer = nullptr;
};

}  // namespace nocturo
