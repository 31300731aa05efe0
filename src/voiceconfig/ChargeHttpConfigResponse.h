#pragma once
// The backend's reply to the configuration pull: the payload is an object whose members are
// section keys, each holding the section's JSON text as a string. Parse hands every section
// to its parser, which stores it in the pull's target.

#include <string>

#include "backend/ChargeHttpResponse.h"

class PullTarget;

class ChargeHttpConfigResponse : public ChargeHttpResponse {
public:
    ChargeHttpConfigResponse(EnvelopeOptions opts, PullTarget& target);

    // False when the base Parse fails; otherwise true, whatever the sections gave. A payload
    // that is JSON but neither an object nor null counts as a reply without sections.
    bool Parse(const std::string& reply) override;

private:
    PullTarget& target_;
};
