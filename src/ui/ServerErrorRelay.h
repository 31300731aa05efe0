#pragma once
// The front end the servers report start failures to. The server threads may outlive the
// window by a little (they are stopped after the event loop ends), so they are given this
// process-wide relay instead of the window: while a window is attached the failure goes to
// its error box, afterwards to the log.

#include <mutex>
#include <string>

#include "shell/frontend/FrontEnd.h"

class CMainDlg;

class ServerErrorRelay : public IFrontEnd {
public:
    // The one relay; it is never destroyed, so a late server thread always finds it.
    static ServerErrorRelay& Instance();

    void Attach(CMainDlg* window);
    void Detach();

    void UpdateTrayTip(const std::string& name) override;
    void ShowName(const std::string& name) override;
    void ShowError(const std::string& text) override;

private:
    ServerErrorRelay() = default;

    std::mutex mutex_;
    CMainDlg* window_ = nullptr;
};
