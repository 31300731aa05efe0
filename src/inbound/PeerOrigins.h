#pragma once
// Where each open connection of a server comes from, as the origin text of the announcements
// its messages ask for ("tcp 10.1.2.3:50000"). Any of the server's threads; one lock, held
// only for the map's own work.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "inbound/net/NetPeer.h"

class PeerOrigins {
public:
    // `scheme` opens every origin text ("tcp", "http").
    explicit PeerOrigins(const char* scheme) : scheme_(scheme) {}

    void Remember(uint64_t connId, const NetPeer& peer);
    // The origin of a connection; the scheme alone when its address is not known. `address`,
    // when given, gets the peer's address alone ("" when not known).
    std::string Origin(uint64_t connId, std::string* address = nullptr);
    void Forget(uint64_t connId);

private:
    struct Known {
        std::string origin;
        std::string address;
    };
    const std::string scheme_;
    std::mutex lock_;
    std::unordered_map<uint64_t, Known> origins_;
};
