#pragma once
// The operator window: backend address, loudspeaker, listen test, Apply and OK, in a small
// frameless dialog that mostly lives in the tray. Its initialisation starts the workers and
// servers; its timer drives the timetable tick. Closing only hides it; the tray menu's
// "退出" quits. While the desktop has no tray (stock GNOME, a bare X session) the window
// could not be reached once hidden: it is shown at start and closing minimises it; a second
// timer notices a tray coming or going. A status line under the buttons says whether the
// backend answers, the loudspeaker in use (none, with the reason, while no device opens; the
// chosen one when it is absent; how the listen test went) and the latest announcement, each
// fact whole on rows of its own; a third timer refreshes it while the window is on screen
// (the pull ends on its own thread at any time), also when it was minimised but stays on
// screen for want of a window manager. The loudspeaker list shows
// the one device there is, and "默认设备" while no device is chosen (the default device plays).
//
// Threads: the window thread, ShowError aside. Lifetime: made and destroyed by the window
// program (or a test) around the event loop; the services outlive it.

#include <chrono>
#include <functional>
#include <string>

#include <QWidget>

#include "shell/frontend/FrontEnd.h"

class CaptionBar;
class DlgServices;
class IpAddressCtrl;
class QComboBox;
class QLabel;
class QMenu;
class QPushButton;
class QSystemTrayIcon;
class QTimer;
class ServerCfg;
class StatusLine;

class CMainDlg : public QWidget, public IFrontEnd {
    Q_OBJECT
public:
    static constexpr int kTrayTipLimit = 127;
    static constexpr int kTrayPollMs = 3000;
    static constexpr int kStatusRefreshMs = 1000;

    CMainDlg(const ServerCfg& settings, DlgServices& services, QWidget* parent = nullptr);
    ~CMainDlg() override;

    // Whether the desktop has a tray now (default: Qt's answer). Set before OnInitDialog.
    void SetTrayProbe(std::function<bool()> probe);

    // The window's initialisation: version, address, loudspeakers, the services, then shown
    // or hidden; the tick timer starts and the first tick follows at once.
    void OnInitDialog();

    // Shows, restores and raises the window (a second launch of the program asks for this).
    void ShowOnRequest();

    // IFrontEnd. UpdateTrayTip and ShowName on the window thread; ShowError from any
    // thread (the box opens on the window thread).
    void UpdateTrayTip(const std::string& name) override;
    void ShowName(const std::string& name) override;
    void ShowError(const std::string& text) override;

    // The orderly quit: the tray menu's "退出" (exit code 1) or a termination signal (0).
    void RequestQuit(int exitCode);

    // The status line's whole text on one line (facts joined by " · "), and what the line
    // shows: its rows separated by '\n' (shortened only when they do not fit).
    QString StatusLineText() const;
    QString StatusLineShownText() const;

    QSystemTrayIcon* TrayIcon() const { return tray_; }
    QMenu* TrayMenu() const { return trayMenu_; }

signals:
    // The window closed for good; the event loop should end with `exitCode`.
    void Quit(int exitCode);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void BuildLayout();
    void BuildTray();
    void ShowVersion();
    void EnableApply(bool enable);
    // True when everything to save was saved; otherwise an error box names the file and the
    // unsaved changes stay for the next Apply.
    bool Apply();
    void OnBtnClose();
    // Out of the way: hidden in the tray, or minimised while there is none.
    void PutAway();
    void CheckTray();
    void OnBtnOk();
    void OnBtnListeningTest();
    void OnBtnTest();
    void OnIpChanged();
    void OnSoundCardChanged(int index);
    // The name of the loudspeaker at `index` in the list, as the player listed it.
    std::string CardName(int index) const;
    void OnShowError(const std::string& text);
    void OnTrayActivated(int reason);
    void ShowFromTray();
    void RefreshStatusLine();
    // Whether the window is on the screen: shown, and exposed by the window system.
    bool OnScreen() const;
    void OnStatusTimer();

    const ServerCfg& settings_;
    DlgServices& services_;

    bool ipChanged_ = false;
    bool cardChanged_ = false;
    bool cardPending_ = false;
    std::string savedIp_;
    bool quitRequested_ = false;
    int quitCode_ = 1;
    std::function<bool()> trayProbe_;
    bool trayAvailable_ = true;
    // An applied address whose pull has not ended yet: the status line says so until a pull
    // of that address ends after `pendingSince_`.
    bool pullPending_ = false;
    std::string pendingAddress_;
    std::chrono::system_clock::time_point pendingSince_;
    // The listen test since the window was last shown: none, playing, played (the player
    // fell silent), or it could not start (the clip missing, or the player's reason).
    enum class ListenTest { None, Playing, Played, Missing, Failed };
    ListenTest listenTest_ = ListenTest::None;
    QString listenTestPath_;
    QString listenTestError_;

    CaptionBar* caption_ = nullptr;
    QLabel* txtName_ = nullptr;
    QLabel* txtVer_ = nullptr;
    QPushButton* btnClose_ = nullptr;
    IpAddressCtrl* ipBg_ = nullptr;
    QComboBox* cbxScard_ = nullptr;
    QPushButton* btnTest_ = nullptr;
    QPushButton* btnListeningTest_ = nullptr;
    QPushButton* btnApply_ = nullptr;
    QPushButton* btnOk_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    QTimer* tickTimer_ = nullptr;
    QTimer* trayTimer_ = nullptr;
    StatusLine* statusLine_ = nullptr;
    QTimer* statusTimer_ = nullptr;
};
