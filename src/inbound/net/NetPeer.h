#pragma once
#include <cstdint>
#include <string>

// The far end of an accepted connection, as the network servers report it.
struct NetPeer {
    bool ok = false;    // false when the address could not be read (peer already gone)
    std::string ip;     // dotted IPv4 text
    uint16_t port = 0;
    std::string error;  // why the address could not be read
};
