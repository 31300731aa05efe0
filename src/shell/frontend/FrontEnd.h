#pragma once
#include <string>

// What the core asks of the operator's front end: the window and tray, or the headless
// stand-in that logs. Texts are in the system code page.
class IFrontEnd {
public:
    virtual ~IFrontEnd() = default;
    // The tray tip "vidovi(<name>)" (window thread only).
    virtual void UpdateTrayTip(const std::string& name) = 0;
    // The display name in the caption (window thread only).
    virtual void ShowName(const std::string& name) = 0;
    // A server start failure; any thread may call it, the front end takes ownership.
    virtual void ShowError(const std::string& text) = 0;
};
