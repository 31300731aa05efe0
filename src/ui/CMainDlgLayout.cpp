// The main window's widgets and their places: the caption bar, the address and loudspeaker
// rows, the buttons and the status line (CMainDlg::BuildLayout).

#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "ui/CMainDlg.h"
#include "ui/CaptionBar.h"
#include "ui/IpAddressCtrl.h"
#include "ui/StatusLine.h"
#include "ui/UiLook.h"

namespace {

QPushButton* MakeButton(const QString& name, const QString& text, int width, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setFixedSize(width, 30);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QLabel* MakeRowLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFixedWidth(48);
    return label;
}

}  // namespace

void CMainDlg::BuildLayout()
{
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QStringLiteral("语音端"));
    setWindowIcon(UiLook::LogoIcon());
    setAttribute(Qt::WA_StyledBackground);
    setFixedSize(UiLook::kWindowWidth, UiLook::kWindowHeight);
    setStyleSheet(UiLook::WindowStyleSheet());

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Caption bar: logo, display name and version on the left, the close button near the
    // right edge. Its texts let the mouse through, so dragging anywhere on it moves the window.
    caption_ = new CaptionBar(this);
    caption_->setObjectName(QStringLiteral("caption"));
    caption_->setFixedHeight(UiLook::kCaptionHeight);
    caption_->setFont(UiLook::UiFont(16));
    auto* captionRow = new QHBoxLayout(caption_);
    captionRow->setContentsMargins(10, 0, 0, 0);
    captionRow->setSpacing(5);
    auto* logo = new QLabel(caption_);
    logo->setPixmap(UiLook::LogoPixmap(24));
    logo->setFixedSize(24, 24);
    txtName_ = new QLabel(QStringLiteral("语音端"), caption_);
    txtName_->setObjectName(QStringLiteral("txt_name"));
    txtVer_ = new QLabel(caption_);
    txtVer_->setObjectName(QStringLiteral("txt_ver"));
    for (QLabel* label : {logo, txtName_, txtVer_}) {
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        captionRow->addWidget(label, 0, Qt::AlignVCenter);
    }
    captionRow->addStretch(1);
    btnClose_ = new QPushButton(caption_);
    btnClose_->setObjectName(QStringLiteral("btn_close"));
    btnClose_->setIcon(UiLook::CloseIcon());
    btnClose_->setToolTip(QStringLiteral("close"));
    btnClose_->setFocusPolicy(Qt::NoFocus);
    btnClose_->setGeometry(UiLook::kWindowWidth - 45, (UiLook::kCaptionHeight - 24) / 2, 28, 24);
    connect(btnClose_, &QPushButton::clicked, this, &CMainDlg::OnBtnClose);
    root->addWidget(caption_);

    // Body: address row, loudspeaker row, buttons at the right end of the last row.
    auto* body = new QWidget(this);
    body->setObjectName(QStringLiteral("body"));
    body->setFont(UiLook::UiFont(14));
    auto* rows = new QVBoxLayout(body);
    rows->setContentsMargins(20, 20, 20, 0);
    rows->setSpacing(0);

    auto* ipRow = new QHBoxLayout;
    ipRow->setSpacing(0);
    ipRow->addStretch(1);
    ipRow->addWidget(MakeRowLabel(QStringLiteral("后台IP:"), body));
    ipBg_ = new IpAddressCtrl(body);
    ipBg_->setObjectName(QStringLiteral("ip_bg"));
    ipBg_->setFixedSize(250, 30);
    ipBg_->setFont(UiLook::UiFont(12));
    connect(ipBg_, &IpAddressCtrl::Changed, this, &CMainDlg::OnIpChanged);
    ipRow->addWidget(ipBg_);
    ipRow->addStretch(1);
    rows->addLayout(ipRow);
    rows->addSpacing(20);

    auto* cardRow = new QHBoxLayout;
    cardRow->setSpacing(0);
    cardRow->addStretch(1);
    cardRow->addWidget(MakeRowLabel(QStringLiteral("扬声器:"), body));
    cbxScard_ = new QComboBox(body);
    cbxScard_->setObjectName(QStringLiteral("cbx_scard_sel"));
    cbxScard_->setFixedSize(250, 30);
    cbxScard_->setFont(UiLook::UiFont(12));
    cbxScard_->setView(new QListView(cbxScard_));  // so that the item style applies
    cbxScard_->setMaxVisibleItems(3);              // a drop-down about 100 pixels high
    cbxScard_->setEditable(false);
    // Shown while no device is chosen: the player then plays on the default device.
    cbxScard_->setPlaceholderText(QStringLiteral("默认设备"));
    connect(cbxScard_, qOverload<int>(&QComboBox::currentIndexChanged), this, &CMainDlg::OnSoundCardChanged);
    cardRow->addWidget(cbxScard_);
    cardRow->addStretch(1);
    rows->addLayout(cardRow);
    rows->addSpacing(20);

    auto* buttonRow = new QHBoxLayout;
    buttonRow->setSpacing(0);
    buttonRow->addStretch(1);
    btnTest_ = MakeButton(QStringLiteral("btn_test"), QStringLiteral("stop"), 50, body);
    btnTest_->hide();
    buttonRow->addWidget(btnTest_);
    buttonRow->addSpacing(5);
    btnListeningTest_ = MakeButton(QStringLiteral("btn_listening_test"), QStringLiteral("试听"), 60, body);
    buttonRow->addWidget(btnListeningTest_);
    buttonRow->addSpacing(20);
    btnApply_ = MakeButton(QStringLiteral("btn_apply"), QStringLiteral("应用"), 60, body);
    btnApply_->setEnabled(false);
    buttonRow->addWidget(btnApply_);
    buttonRow->addSpacing(20);
    btnOk_ = MakeButton(QStringLiteral("btn_ok"), QStringLiteral("确定"), 60, body);
    buttonRow->addWidget(btnOk_);
    rows->addLayout(buttonRow);

    // The status line: rows as wide as the body, 10 pixels under the buttons (the window is
    // taller for them than the 210 pixels of the controls above).
    rows->addSpacing(10);
    statusLine_ = new StatusLine(body);
    statusLine_->setObjectName(QStringLiteral("status_line"));
    statusLine_->setFont(UiLook::UiFont(12));
    statusLine_->setFixedSize(UiLook::kWindowWidth - 40, UiLook::kStatusLineHeight);
    rows->addWidget(statusLine_);
    rows->addStretch(1);
    root->addWidget(body, 1);

    connect(btnTest_, &QPushButton::clicked, this, &CMainDlg::OnBtnTest);
    connect(btnListeningTest_, &QPushButton::clicked, this, &CMainDlg::OnBtnListeningTest);
    connect(btnApply_, &QPushButton::clicked, this, &CMainDlg::Apply);
    connect(btnOk_, &QPushButton::clicked, this, &CMainDlg::OnBtnOk);

    // Created without a position: centred on the work area of the primary screen.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}
