#include "ui/CMainDlg.h"

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cstring>

#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QHideEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>

#include "playback/SoundCardNames.h"
#include "shell/log/DebugTrace.h"
#include "shell/log/Log.h"
#include "shell/settings/ServerCfg.h"
#include "shell/text/TextConv.h"
#include "ui/DlgServices.h"
#include "ui/IpAddressCtrl.h"
#include "ui/StatusLine.h"
#include "ui/UiLook.h"
#include "ui/UiText.h"
#include "app/ScheduleTick.h"

namespace {

const char kTrayTip[] = "vidovi";

// Local clock time, as the status line shows it.
QString ClockText(std::chrono::system_clock::time_point t)
{
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(std::chrono::system_clock::to_time_t(t)))
        .toString(QStringLiteral("HH:mm:ss"));
}

// The player's outcome of an announcement, in the window's words.
QString OutcomeText(const std::string& outcome)
{
    if (outcome == "played")
        return QStringLiteral("已播放");
    if (outcome == "clip missing")
        return QStringLiteral("缺少音频");
    if (outcome == "no loudspeaker")
        return QStringLiteral("无法打开扬声器");
    if (outcome == "stopped")
        return QStringLiteral("已停止");
    return FromAnsi(outcome);
}

}  // namespace

CMainDlg::CMainDlg(const ServerCfg& settings, DlgServices& services, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), settings_(settings), services_(services)
{
    BuildLayout();
    BuildTray();
    tickTimer_ = new QTimer(this);
    tickTimer_->setInterval(ScheduleTick::kPeriodMs);
    connect(tickTimer_, &QTimer::timeout, this, [this]() { services_.OnTick(*this); });
    trayProbe_ = []() { return QSystemTrayIcon::isSystemTrayAvailable(); };
    trayTimer_ = new QTimer(this);
    trayTimer_->setInterval(kTrayPollMs);
    connect(trayTimer_, &QTimer::timeout, this, &CMainDlg::CheckTray);
    // Runs only while the window is on screen (showEvent, hideEvent, OnStatusTimer): a window
    // in the tray, or minimised by a window manager, costs no wake-ups.
    statusTimer_ = new QTimer(this);
    statusTimer_->setInterval(kStatusRefreshMs);
    connect(statusTimer_, &QTimer::timeout, this, &CMainDlg::OnStatusTimer);
}

CMainDlg::~CMainDlg()
{
    services_.OnFirstConfiguration({});
}

void CMainDlg::BuildTray()
{
    trayMenu_ = new QMenu(this);
    trayMenu_->setObjectName(QStringLiteral("menuex_tray"));
    trayMenu_->setFont(UiLook::UiFont(14));
    trayMenu_->setStyleSheet(UiLook::TrayMenuStyleSheet());
    trayMenu_->setMinimumWidth(80);
    QAction* quit = trayMenu_->addAction(QStringLiteral("退出"));
    quit->setData(6);
    connect(quit, &QAction::triggered, this, [this]() { RequestQuit(1); });

    tray_ = new QSystemTrayIcon(UiLook::LogoIcon(), this);
    tray_->setToolTip(QString::fromLatin1(kTrayTip));
    tray_->setContextMenu(trayMenu_);
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { OnTrayActivated(static_cast<int>(reason)); });
    tray_->show();
}

void CMainDlg::SetTrayProbe(std::function<bool()> probe)
{
    trayProbe_ = std::move(probe);
}

void CMainDlg::OnInitDialog()
{
    bool showWindow = false;
    trayAvailable_ = trayProbe_();
    if (!trayAvailable_)
        LOG_INFO("CMainDlg::OnInitDialog", "no system tray: the window stays shown and closing it minimises it");

    // 1. Version.
    ShowVersion();

    // 2. Address: the saved one in the four fields, 255.255.255.255 for text that is no address.
    const std::string& bgip = settings_.bgip();
    if (!bgip.empty()) {
        savedIp_ = bgip;
        const in_addr_t address = inet_addr(bgip.c_str());
        std::array<uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &address, bytes.size());
        ipBg_->SetAddress(bytes);
    } else {
        showWindow = true;
    }
    ipBg_->FocusFirstField();

    // 3. Loudspeakers and the start-up selection.
    const std::vector<std::string> cards = services_.EnumerateSoundCards();
    {
        const QSignalBlocker blocker(cbxScard_);
        for (const std::string& card : cards)
            cbxScard_->addItem(FromAnsi(card), QByteArray::fromStdString(card));
        cbxScard_->setCurrentIndex(-1);
    }
    int index = -1;
    const std::string& saved = settings_.scname();
    const int savedAt = FindSavedCard(cards, saved);
    // A saved device that is not listed (switched off) stays the player's choice until the
    // operator applies another: the default device stands in, and the device plays again
    // once it is back. The status line says it is absent.
    if (!saved.empty() && savedAt < 0)
        services_.KeepSoundCard(saved);
    if (cards.empty()) {
        showWindow = true;
    } else if (!saved.empty()) {
        // The saved device, or else the first one for the operator to confirm (see
        // FindSavedCard for how the headless start differs).
        index = savedAt;
        cardPending_ = index >= 0;
        if (index < 0)
            index = 0;
    } else if (cards.size() >= 2) {
        showWindow = true;
    } else {
        index = 0;
    }
    // Selected also in a window shown for a missing address: the operator sees the device
    // that plays (the only one, or the saved one) instead of an empty field.
    if (index >= 0)
        cbxScard_->setCurrentIndex(index);  // runs OnSoundCardChanged at once

    // 4-9. Catalogue, first pull, message worker, player worker, TCP and HTTP servers. The
    // first configuration to come into use (the stored copy, or the first pull taken) gets a
    // tick of its own on this thread, so that an entry of the minute the terminal started in
    // is not missed waiting for the next period; the period itself runs on.
    services_.OnFirstConfiguration([this]() {
        QMetaObject::invokeMethod(
            this, [this]() { services_.OnTick(*this); }, Qt::QueuedConnection);
    });
    services_.StartServices();
    RefreshStatusLine();

    // 10. Shown when the operator has something to set; otherwise the program lives in the
    // tray, or in a shown window while the desktop has no tray.
    if (showWindow || !trayAvailable_)
        ShowFromTray();
    else
        hide();

    tickTimer_->start();
    trayTimer_->start();
    QTimer::singleShot(0, this, [this]() { services_.OnTick(*this); });
}

void CMainDlg::ShowVersion()
{
    txtVer_->setText(QStringLiteral("V") + QString::fromLatin1(VZ_VERSION));
}

void CMainDlg::UpdateTrayTip(const std::string& name)
{
    // The name comes from the backend: isolated, so that its direction stays its own.
    QString tip = QString::fromLatin1(kTrayTip) + QLatin1Char('(') + Isolated(FromAnsi(name)) + QLatin1Char(')');
    if (tip.size() > kTrayTipLimit) {
        int keep = kTrayTipLimit;
        if (tip.at(keep - 1).isHighSurrogate())
            --keep;  // never half a character
        tip.truncate(keep);
    }
    tray_->setToolTip(tip);
}

void CMainDlg::ShowName(const std::string& name)
{
    txtName_->setText(FromAnsi(name));
}

void CMainDlg::ShowError(const std::string& text)
{
    QMetaObject::invokeMethod(this, [this, text]() { OnShowError(text); }, Qt::QueuedConnection);
}

void CMainDlg::OnShowError(const std::string& text)
{
    // Modal, no owner; a second failure opens its box on top of this one.
    QMessageBox box(QMessageBox::Critical, QStringLiteral("vidovi"), FromAnsi(text), QMessageBox::Ok);
    box.setObjectName(QStringLiteral("error_box"));
    box.exec();
}

void CMainDlg::RequestQuit(int exitCode)
{
    quitRequested_ = true;
    quitCode_ = exitCode;
    QMetaObject::invokeMethod(this, [this]() { close(); }, Qt::QueuedConnection);
}

void CMainDlg::closeEvent(QCloseEvent* event)
{
    if (!quitRequested_) {
        // The caption's close and the window manager's close only hide the window (minimise
        // it while the desktop has no tray).
        event->ignore();
        PutAway();
        return;
    }
    event->accept();
    tickTimer_->stop();
    trayTimer_->stop();
    tray_->hide();
    emit Quit(quitCode_);
}

void CMainDlg::EnableApply(bool enable)
{
    btnApply_->setEnabled(enable);
}

bool CMainDlg::Apply()
{
    // A change that cannot be written still takes effect for this run, and stays marked as
    // changed (the saved address stays the old one), so the next Apply writes it again.
    bool saved = true;
    if (ipChanged_) {
        ipChanged_ = false;
        const std::string address = ipBg_->GetAddressText().toStdString();
        if (address != savedIp_) {
            if (settings_.SaveParam("bgip", address)) {
                savedIp_ = address;
            } else {
                saved = false;
                ipChanged_ = true;
            }
            services_.QueuePull(address);
            // The status line says "getting the configuration" until this pull has ended.
            pullPending_ = true;
            pendingAddress_ = address;
            pendingSince_ = std::chrono::system_clock::now();
        }
    }
    if (cardChanged_) {
        cardChanged_ = false;
        const int index = cbxScard_->currentIndex();
        if (index >= 0) {
            if (!settings_.SaveParam("scname", ToAnsi(cbxScard_->itemText(index)))) {
                saved = false;
                cardChanged_ = true;
            }
            services_.OpenSoundCard(CardName(index));
        }
    }
    EnableApply(!saved);
    RefreshStatusLine();
    if (!saved)
        OnShowError(WideToAnsi(L"设置未能保存，无法写入文件：") + settings_.path());
    return saved;
}

void CMainDlg::OnBtnClose()
{
    if (quitRequested_)
        close();
    else
        PutAway();
}

void CMainDlg::OnBtnOk()
{
    if (Apply())
        OnBtnClose();
}

void CMainDlg::PutAway()
{
    if (trayAvailable_)
        hide();
    else
        showMinimized();
}

void CMainDlg::CheckTray()
{
    const bool available = trayProbe_();
    if (available == trayAvailable_)
        return;
    trayAvailable_ = available;
    if (available) {
        LOG_INFO("CMainDlg::CheckTray", "system tray available: closing the window hides it in the tray");
        if (isMinimized())
            hide();  // out of the way already: into the tray now
    } else {
        LOG_INFO("CMainDlg::CheckTray", "no system tray: the window stays shown and closing it minimises it");
        if (!isVisible())
            showMinimized();  // the icon is gone: the window must stay reachable
    }
}

void CMainDlg::OnBtnListeningTest()
{
    // "voice/试听.wav", relative: the player puts the program folder in front of it.
    const std::string path = "voice/" + WideToAnsi(L"试听") + ".wav";
    std::string error;
    const DlgServices::PlayStart start = services_.ListenTest(path, error);
    listenTestPath_ = FromAnsi(path);
    listenTestError_ = FromAnsi(error);
    listenTest_ = start == DlgServices::PlayStart::Playing   ? ListenTest::Playing
                  : start == DlgServices::PlayStart::Missing ? ListenTest::Missing
                                                             : ListenTest::Failed;
    RefreshStatusLine();  // the operator sees at once what the button did
}

void CMainDlg::OnBtnTest()
{
    services_.StopPlay();
}

void CMainDlg::OnIpChanged()
{
    ipChanged_ = true;
    EnableApply(true);
}

void CMainDlg::OnSoundCardChanged(int index)
{
    DebugTrace("scard changed:%d\n", index);
    if (cardPending_) {
        // The saved device found at start-up: hand it to the player, save nothing.
        cardPending_ = false;
        if (index >= 0)
            services_.OpenSoundCard(CardName(index));
        return;
    }
    cardChanged_ = true;
    EnableApply(true);
}

std::string CMainDlg::CardName(int index) const
{
    // The name as the player listed it, byte for byte (the item's text is its conversion).
    return cbxScard_->itemData(index).toByteArray().toStdString();
}

void CMainDlg::OnTrayActivated(int reason)
{
    // A left press on the icon (a quick second press arrives as a double click).
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick)
        return;
    if (isVisible() && !isMinimized())
        hide();
    else
        ShowFromTray();
}

void CMainDlg::ShowOnRequest()
{
    ShowFromTray();
}

void CMainDlg::ShowFromTray()
{
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void CMainDlg::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    RefreshStatusLine();
    statusTimer_->start();
}

void CMainDlg::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // A window minimised is told hidden at once, but without a window manager (a bare X
    // session) it stays on screen: it goes on refreshing until it is off the screen.
    if (!OnScreen())
        statusTimer_->stop();
    // What the listen test did is news only while the operator is at the window.
    listenTest_ = ListenTest::None;
}

bool CMainDlg::OnScreen() const
{
    const QWindow* window = windowHandle();
    return isVisible() && window != nullptr && window->isExposed();
}

void CMainDlg::OnStatusTimer()
{
    if (!OnScreen()) {
        statusTimer_->stop();  // shown again: showEvent starts it
        return;
    }
    RefreshStatusLine();
}

QString CMainDlg::StatusLineText() const
{
    return statusLine_->FullText();
}

QString CMainDlg::StatusLineShownText() const
{
    return statusLine_->ShownText();
}

void CMainDlg::RefreshStatusLine()
{
    const StatusReport::Gist gist = services_.Status();
    const PullStatus& pull = gist.pull;
    if (pullPending_ && pull.done && pull.address == pendingAddress_ && pull.time >= pendingSince_)
        pullPending_ = false;

    // The backend: the address applied last, else the one pulled last, else the saved one.
    const std::string address = pullPending_ ? pendingAddress_ : pull.done ? pull.address : savedIp_;
    const QString backend =
        QStringLiteral("后台 ") + FromAnsi(address) + QLatin1Char(':') + QString::number(gist.backendPort);
    // Each fact keeps its head whole (the backend's state above all); only an error text, a
    // device name or an announcement's origin gives way, and only when the rows run out.
    QVector<StatusLine::Fact> facts;
    StatusLine::Fact state;
    if (address.empty()) {
        state.text = QStringLiteral("后台地址未设置");
    } else if (pullPending_ || !pull.done) {
        state.text = backend + QStringLiteral(" 正在获取配置…");
    } else if (pull.ok) {
        state.text = backend + QStringLiteral(" 已连接 ") + ClockText(pull.time);
    } else {
        // Code 0: the backend answered, but not with a configuration; otherwise the exchange
        // failed (refused, no answer, a broken reply).
        state.text = backend + (pull.code != 0 ? QStringLiteral(" 无法连接: ") : QStringLiteral(" 配置获取失败: "));
        state.head = static_cast<int>(state.text.size());
        state.text += FromAnsi(pull.error);
    }
    if (state.head == 0)
        state.head = static_cast<int>(state.text.size());
    facts.push_back(state);
    // Started while the backend was away: the stored copy speaks until a pull is taken.
    if (gist.config.source == ConfigSource::Stored) {
        StatusLine::Fact stored;
        stored.sameRow = true;
        stored.text = QStringLiteral("使用保存的配置 ") +
                      QDateTime::fromSecsSinceEpoch(
                          static_cast<qint64>(std::chrono::system_clock::to_time_t(gist.config.storedAt)))
                          .toString(QStringLiteral("MM-dd HH:mm"));
        stored.head = static_cast<int>(stored.text.size());
        facts.push_back(stored);
    }

    // The loudspeaker in use, none (with the reason) while no device opens, and the chosen one
    // when it is absent (the saved device switched off: the default device stands in).
    StatusLine::Fact speaker;
    speaker.text = gist.device.openFailed ? QStringLiteral("无扬声器: ") : QStringLiteral("扬声器 ");
    speaker.head = static_cast<int>(speaker.text.size());
    if (gist.device.openFailed)
        speaker.text += FromAnsi(gist.device.openError);
    else
        speaker.text += gist.device.name.empty() ? QStringLiteral("默认") : FromAnsi(gist.device.name);
    if (!gist.device.chosen.empty() && !gist.device.chosenPresent)
        speaker.text += QStringLiteral(" (") + FromAnsi(gist.device.chosen) + QStringLiteral(" 未连接)");
    facts.push_back(speaker);

    // The listen test, on the loudspeaker's row: it tests that loudspeaker.
    if (listenTest_ == ListenTest::Playing && !services_.Playing())
        listenTest_ = ListenTest::Played;
    if (listenTest_ != ListenTest::None) {
        StatusLine::Fact listen;
        listen.sameRow = true;
        switch (listenTest_) {
        case ListenTest::Playing:
            listen.text = QStringLiteral("试听 正在播放");
            break;
        case ListenTest::Played:
            listen.text = QStringLiteral("试听 已播放");
            break;
        case ListenTest::Missing:
            listen.text = QStringLiteral("试听 缺少音频 ") + listenTestPath_;
            break;
        default:
            listen.text = QStringLiteral("试听 无法播放: ") + listenTestError_;
            break;
        }
        listen.head = static_cast<int>(listen.text.size());
        if (listenTest_ == ListenTest::Failed)
            listen.head -= static_cast<int>(listenTestError_.size());
        facts.push_back(listen);
    }

    StatusLine::Fact announcement;
    if (!gist.lastAnnouncement) {
        announcement.text = QStringLiteral("暂无播报");
    } else {
        const AnnouncementRecord& last = *gist.lastAnnouncement;
        announcement.text = QStringLiteral("最近播报 ") + ClockText(last.start) + QLatin1Char(' ') + OutcomeText(last.outcome);
        if (!last.origin.empty()) {
            announcement.head = static_cast<int>(announcement.text.size());
            announcement.text += QStringLiteral(" (") + FromAnsi(last.origin) + QLatin1Char(')');
        }
    }
    if (announcement.head == 0)
        announcement.head = static_cast<int>(announcement.text.size());
    facts.push_back(announcement);
    statusLine_->SetFacts(facts);
}
