#include "ui/FontCheck.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QStringList>

#include "app/CheckFindings.h"
#include "shell/log/DebugTrace.h"
#include "ui/UiLook.h"

namespace {

// Every Chinese character of the window's labels, buttons, tray menu and status line.
const char16_t kWindowChinese[] = u"语音端后台扬声器默认设备试听应用确定退出地址未设置正在获取配置已连接无法"
                                  u"失败暂无最近播报放缺少频停止能保存写入文件";

// Qt's warnings (a missing runtime folder, fontconfig's complaints about an empty font set)
// go to the debug channel: the test's output is its findings.
void QuietQtMessages(QtMsgType, const QMessageLogContext&, const QString& message)
{
    DebugTrace("[CheckChineseFont] Qt: %s", message.toLocal8Bit().constData());
}

// Whether the family draws every character of `text` by itself (no fallback font).
bool Draws(const QString& family, const QString& text)
{
    QFont font(family);
    font.setStyleStrategy(QFont::NoFontMerging);
    // The database names a family found at two foundries "Family [Foundry]".
    const QString bare = family.left(family.indexOf(QStringLiteral(" [")));
    if (QFontInfo(font).family().compare(bare, Qt::CaseInsensitive) != 0)
        return false;  // another family stands in for it
    const QFontMetrics metrics(font);
    for (const QChar c : text)
        if (!metrics.inFont(c))
            return false;
    return true;
}

// The family the window's labels are drawn with: one of the window's own families when one
// is installed and draws them, otherwise any font for Simplified Chinese (Qt falls back to
// those for the characters the window's families lack); empty when there is none.
QString ChineseFamily()
{
    const QString text = QString::fromUtf16(kWindowChinese);
    const QStringList installed = QFontDatabase::families();
    QStringList candidates;
    for (const QString& family : UiLook::UiFont(12).families())
        if (installed.contains(family, Qt::CaseInsensitive))
            candidates.push_back(family);
    candidates += QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    for (const QString& family : candidates)
        if (Draws(family, text))
            return family;
    return QString();
}

}  // namespace

void CheckChineseFont(CheckFindings& findings)
{
    // The offscreen platform reads the same fontconfig font set as the window's platform
    // (xcb, wayland), and needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const QtMessageHandler previous = qInstallMessageHandler(QuietQtMessages);
    QString family;
    {
        static int argc = 1;
        static char name[] = "VuDazurUzorav";
        static char* argv[] = {name, nullptr};
        QGuiApplication app(argc, argv);
        family = ChineseFamily();
    }
    qInstallMessageHandler(previous);
    if (family.isEmpty()) {
        findings.Add("fonts",
                     "no font with Chinese glyphs: every Chinese label of the window (扬声器, 后台IP, the buttons) "
                     "shows as an empty box",
                     "install the Debian package fonts-wqy-microhei (or fonts-noto-cjk), then start the window "
                     "program again");
        return;
    }
    findings.Note("Chinese font " + family.toStdString());
}
