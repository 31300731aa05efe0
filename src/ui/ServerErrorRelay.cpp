/*
 * Hands a server's error text to the attached window, or writes it to the log when none is
 * attached.
 */
#include "ui/ServerErrorRelay.h"

#include "shell/log/Log.h"
#include "ui/CMainDlg.h"

ServerErrorRelay& ServerErrorRelay::Instance()
{
    // Deliberately never destroyed: server threads may report until they are joined.
    static ServerErrorRelay* relay = new ServerErrorRelay;
    return *relay;
}

void ServerErrorRelay::Attach(CMainDlg* window)
{
    std::lock_guard<std::mutex> lock(mutex_);
    window_ = window;
}

void ServerErrorRelay::Detach()
{
    std::lock_guard<std::mutex> lock(mutex_);
    window_ = nullptr;
}

void ServerErrorRelay::UpdateTrayTip(const std::string&) {}

void ServerErrorRelay::ShowName(const std::string&) {}

void ServerErrorRelay::ShowError(const std::string& text)
{
    // Held through the window's call, so Detach waits for a report in progress and none reaches
    // the window afterwards; detach before destroying the window.
    std::lock_guard<std::mutex> lock(mutex_);
    if (window_) {
        window_->ShowError(text);  // queued to the window thread
        return;
    }
    LOG_ERROR("ServerErrorRelay::ShowError", "[ServerErrorRelay::ShowError] {}", text);
}
