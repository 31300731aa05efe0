#pragma once
// The window's look: fonts, colours and the style sheets of its controls.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace UiLook {

constexpr int kWindowWidth = 360;
// 210, and under the buttons the status line's rows: five rows of its 12-pixel text (15
// pixels each as wrapped text lays them out; four with a CJK font of larger line spacing),
// 10 pixels above them and 20 below.
constexpr int kWindowHeight = 295;
constexpr int kStatusLineHeight = 75;
constexpr int kCaptionHeight = 40;
extern const QColor kCaptionColor;  // #0098e2
extern const QColor kTextColor;     // #333333

// "微软雅黑" at `pixelSize`, falling back to the CJK fonts of Linux desktops.
QFont UiFont(int pixelSize);
// The default font of the toolkit's initial definition ("宋体", 15 pixels) with fallbacks.
QFont DefaultFont();
// The program's logo at every size, and one size of it.
QIcon LogoIcon();
QPixmap LogoPixmap(int size);
// The caption bar's close glyph (white).
QIcon CloseIcon();

QString WindowStyleSheet();
QString TrayMenuStyleSheet();

}  // namespace UiLook
