#include "inbound/PeerOrigins.h"

void PeerOrigins::Remember(uint64_t connId, const NetPeer& peer)
{
    std::string origin = scheme_;
    if (peer.ok)
        origin += " " + peer.ip + ":" + std::to_string(peer.port);
    std::lock_guard<std::mutex> lk(lock_);
    origins_[connId] = std::move(origin);
}

std::string PeerOrigins::Origin(uint64_t connId)
{
    std::lock_guard<std::mutex> lk(lock_);
    const auto it = origins_.find(connId);
    return it != origins_.end() ? it->second : scheme_;
}

void PeerOrigins::Forget(uint64_t connId)
{
    std::lock_guard<std::mutex> lk(lock_);
    origins_.erase(connId);
}
