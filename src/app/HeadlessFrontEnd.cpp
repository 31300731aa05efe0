#include "app/HeadlessFrontEnd.h"

#include "shell/log/Log.h"

void HeadlessFrontEnd::UpdateTrayTip(const std::string&) {}

void HeadlessFrontEnd::ShowName(const std::string& name)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (name == lastName_)
        return;
    lastName_ = name;
    LOG_INFO("HeadlessFrontEnd::ShowName", "[HeadlessFrontEnd::ShowName] name:{}", name);
}

void HeadlessFrontEnd::ShowError(const std::string& text)
{
    // The window's error box, kept in the file log. The operator reads the event from the
    // record that reports it (a server's start failure, with the port in English), not twice.
    LOG_ERROR_FILE("HeadlessFrontEnd::ShowError", "[HeadlessFrontEnd::ShowError] {}", text);
}
