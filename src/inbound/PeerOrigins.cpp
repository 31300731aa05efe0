/*
 * Maps connection ids to origin texts and addresses under one lock; lookups return copies, which
 * stay valid after Forget.
 */
#include "inbound/PeerOrigins.h"

void PeerOrigins::Remember(uint64_t connId, const NetPeer& peer)
{
    Known known{scheme_, peer.ok ? peer.ip : std::string()};
    if (peer.ok)
        known.origin += " " + peer.ip + ":" + std::to_string(peer.port);
    // Taken only now, so the text is built outside the lock.
    std::lock_guard<std::mutex> lk(lock_);
    // Replaces an entry already held under this id.
    origins_[connId] = std::move(known);
}

std::string PeerOrigins::Origin(uint64_t connId, std::string* address)
{
    std::lock_guard<std::mutex> lk(lock_);
    const auto it = origins_.find(connId);
    if (address != nullptr)
        *address = it != origins_.end() ? it->second.address : std::string();
    return it != origins_.end() ? it->second.origin : scheme_;
}

void PeerOrigins::Forget(uint64_t connId)
{
    std::lock_guard<std::mutex> lk(lock_);
    origins_.erase(connId);
}
