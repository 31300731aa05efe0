#pragma once
// Texts between the core (byte strings in the system code page) and Qt (UTF-16), and Qt's
// own texts in the window's language.

#include <string>

#include <QString>

class QTranslator;

// A system code page text as Qt text.
QString FromAnsi(const std::string& text);
// Qt text in the system code page.
std::string ToAnsi(const QString& text);
// A text from outside (a peer, the backend) among the window's own, isolated for direction
// (U+2068 FIRST STRONG ISOLATE … U+2069 POP DIRECTIONAL ISOLATE): a right-to-left override
// in it ends with it instead of turning the window's text after it around.
QString Isolated(const QString& text);

// Qt's own texts (the standard buttons of a message box: "确定", "取消") in Chinese, as the
// window's texts are: loads Qt's translation qtbase_zh_CN from Qt's translations folder into
// `translator` and installs it in the application (which must outlive neither). False, with
// a log line, when the file is missing: those texts stay English.
bool InstallQtTranslation(QTranslator& translator);
