/*
 * Converts text between the system code page and Qt by way of wide strings, and loads Qt's own
 * translation.
 */
#include "ui/UiText.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "shell/log/Log.h"
#include "shell/text/TextConv.h"

QString FromAnsi(const std::string& text)
{
    return QString::fromStdWString(AnsiToWide(text));
}

std::string ToAnsi(const QString& text)
{
    return WideToAnsi(text.toStdWString());
}

QString Isolated(const QString& text)
{
    return QChar(0x2068) + text + QChar(0x2069);
}

bool InstallQtTranslation(QTranslator& translator)
{
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!translator.load(QStringLiteral("qtbase_zh_CN"), folder)) {
        LOG_INFO("InstallQtTranslation", "Qt's translation qtbase_zh_CN not found in {}: its standard buttons stay English",
                 folder.toStdString());
        return false;
    }
    // Qt keeps only a pointer to the translator, and also answers false for one without any
    // translations.
    return QCoreApplication::installTranslator(&translator);
}
