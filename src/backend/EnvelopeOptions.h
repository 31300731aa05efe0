#pragma once
// What the backend envelope needs from the rest of the program: the two debug switches of
// the settings file ("localconfig", "saveconfig"), the program folder (for the debug files)
// and the installation's message key. The application object builds them once at start and
// hands them to the configuration pull.

#include <string>

#include "backend/MessageKey.h"

struct EnvelopeOptions {
    bool localconfig = false;
    bool saveconfig = false;
    std::string folder;  // ends in '/'
    MessageKey key;
};
