#pragma once
#include <mutex>
#include <string>

#include "shell/frontend/FrontEnd.h"

// The front end without a window: names and errors go to the log.
class HeadlessFrontEnd : public IFrontEnd {
public:
    void UpdateTrayTip(const std::string& name) override;
    void ShowName(const std::string& name) override;
    void ShowError(const std::string& text) override;

private:
    std::mutex mutex_;
    std::string lastName_;
};
