#include "ui/UiText.h"

#include "shell/text/TextConv.h"

QString FromAnsi(const std::string& text)
{
    return QString::fromStdWString(AnsiToWide(text));
}

std::string ToAnsi(const QString& text)
{
    return WideToAnsi(text.toStdWString());
}
