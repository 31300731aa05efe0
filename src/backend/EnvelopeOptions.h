#pragma once
// What the backend envelope needs from the rest of the program: the two debug switches of
// the settings file ("localconfig", "saveconfig"), the program folder (for the debug files)
// and the installation's message key.

#include <string>

#include "backend/MessageKey.h"

struct EnvelopeOptions {
    bool localconfig = false;
    bool saveconfig = false;
    std::string folder;  // ends in '/'
    MessageKey key;

    // The running program's: the settings and folder of ServerApp and the installed key,
    // or the values set by SetOverrideForTest.
    static EnvelopeOptions FromApp();
    // Tests: FromApp answers `opts` from now on; nullptr goes back to the application's.
    static void SetOverrideForTest(const EnvelopeOptions* opts);
};
