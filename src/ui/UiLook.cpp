/*
 * Builds the window's fonts, icons and style sheets on demand; nothing is cached, so each call
 * makes a new object. Both font functions put a preferred family ahead of one shared fallback
 * list. The logo is read from the compiled-in resources, while the close glyph is drawn in code.
 * The style sheets find most widgets by object name, so renaming a widget elsewhere silently drops
 * its rules.
 */
#include "ui/UiLook.h"

#include <QPainter>
#include <QPen>
#include <QStringList>

namespace UiLook {

// The style sheet below spells the same two colours out as #0098e2 and #333333, so a change here
// has to be made there too.
const QColor kCaptionColor(0x00, 0x98, 0xe2);
const QColor kTextColor(0x33, 0x33, 0x33);

namespace {

// The layout's font first, then the CJK fonts a Linux desktop is likely to have.
QStringList CjkFallbacks()
{
    // Order matters: Qt tries the families from first to last.
    return {QStringLiteral("Microsoft YaHei"), QStringLiteral("WenQuanYi Micro Hei"),
            QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Source Han Sans SC"),
            QStringLiteral("Droid Sans Fallback"), QStringLiteral("AR PL UMing CN")};
}

}  // namespace

QFont UiFont(int pixelSize)
{
    QFont font;
    QStringList families{QStringLiteral("微软雅黑")};
    families += CjkFallbacks();
    font.setFamilies(families);
    // A pixel size, unlike a point size, does not grow with the screen's DPI, so the text keeps to
    // the fixed pixel heights of the layout.
    font.setPixelSize(pixelSize);
    return font;
}

QFont DefaultFont()
{
    QFont font;
    // Two names of one font, since a system may list it under either.
    QStringList families{QStringLiteral("宋体"), QStringLiteral("SimSun")};
    families += CjkFallbacks();
    font.setFamilies(families);
    font.setPixelSize(15);
    return font;
}

// The logo's format is named: a file name alone makes Qt probe every image format plugin
// (and keep them loaded) to tell the format.
QPixmap LogoPixmap(int size)
{
    // A size of 16 gives ":/vudazur/logo_16.png". The resource must be registered before the call,
    // otherwise the pixmap is null.
    return QPixmap(QStringLiteral(":/vudazur/logo_%1.png").arg(size), "PNG");
}

QIcon LogoIcon()
{
    QIcon icon;
    // With several sizes in the icon Qt can choose a near one instead of scaling a single image.
    for (int size : {16, 24, 32, 64})
        icon.addPixmap(LogoPixmap(size));
    return icon;
}

QIcon CloseIcon()
{
    QPixmap pixmap(12, 12);
    // A new pixmap's content is undefined until it is filled.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
    // The round caps reach 0.8 pixels past each end, so the strokes span about 0.7 to 11.3 and
    // stay inside the 12 pixels.
    painter.drawLine(QPointF(1.5, 1.5), QPointF(10.5, 10.5));
    painter.drawLine(QPointF(10.5, 1.5), QPointF(1.5, 10.5));
    // Painting ends before the icon takes the pixmap, as Qt must deep-copy one still being painted
    // on.
    painter.end();
    return QIcon(pixmap);
}

QString WindowStyleSheet()
{
    // Order counts among rules of equal weight: a pressed button is usually hovered too, and
    // :pressed wins its background only by standing after :hover, whose border colour it keeps.
    // The status line's grey wins over the general label colour because its selector carries a
    // second object name.
    return QStringLiteral(
        "#mainWindow { background: #ffffff; border: 1px solid #b9b9b9; }"
        "#caption { background: #0098e2; }"
        "#caption QLabel { color: #ffffff; background: transparent; }"
        "#btn_close { border: none; background: transparent; }"
        "#btn_close:hover { background: rgba(255, 255, 255, 50); }"
        "#btn_close:pressed { background: rgba(0, 0, 0, 40); }"
        "#body QLabel { color: #333333; }"
        "#body QLabel#status_line { color: #666666; }"
        "#body QPushButton { color: #333333; border: 1px solid #b5b5b5; border-radius: 3px;"
        "  background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff, stop:1 #e8e8e8); }"
        "#body QPushButton:hover { border-color: #3c9be8;"
        "  background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #f5fbff, stop:1 #dcefff); }"
        "#body QPushButton:pressed { background: #cfe6fa; }"
        "#body QPushButton:disabled { color: #666666; border-color: #d0d0d0; background: #f2f2f2; }"
        "#ip_bg { background: #ffffff; border: 1px solid #b5b5b5; }"
        "#ip_bg QLineEdit { border: none; background: transparent; color: #333333; }"
        "#ip_bg QLabel { color: #333333; background: transparent; }"
        "QComboBox#cbx_scard_sel { border: 1px solid #b5b5b5; background: #ffffff; color: #000000;"
        "  padding: 0px 5px 0px 5px; }"
        "QComboBox#cbx_scard_sel::drop-down { subcontrol-origin: padding; subcontrol-position: center right;"
        "  width: 16px; border: none; }"
        "QComboBox#cbx_scard_sel::down-arrow { image: url(:/vudazur/arrow_down.png); width: 10px; height: 6px; }"
        "QComboBox#cbx_scard_sel QAbstractItemView { background: #eaeaea; color: #000000;"
        "  border: 1px solid #b5b5b5; outline: 0px;"
        "  selection-background-color: #000088; selection-color: #ffffff; }"
        "QComboBox#cbx_scard_sel QAbstractItemView::item { min-height: 30px; padding-left: 5px;"
        "  background: #ffffff; color: #000000; }"
        "QComboBox#cbx_scard_sel QAbstractItemView::item:selected { background: #000088;"
        "  color: #ffffff; }");
}

QString TrayMenuStyleSheet()
{
    return QStringLiteral(
        "QMenu { background: #ffffff; border: 1px solid #b5b5b5; padding: 0px; }"
        "QMenu::item { height: 24px; padding: 0px 24px 0px 12px; color: #333333;"
        "  background: transparent; }"
        "QMenu::item:selected { background: #d9ecfb; }");
}

}  // namespace UiLook
