#pragma once
// Texts between the core (byte strings in the system code page) and Qt (UTF-16).

#include <string>

#include <QString>

// A system code page text as Qt text.
QString FromAnsi(const std::string& text);
// Qt text in the system code page.
std::string ToAnsi(const QString& text);
