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
    LOG_ERROR("HeadlessFrontEnd::ShowError", "[HeadlessFrontEnd::ShowError] {}", text);
}
