/*
 * Gives the optional notifications empty defaults, so a target overrides only those it needs.
 */
#include "voiceconfig/PullTarget.h"

PullTarget::~PullTarget() = default;

void PullTarget::SetSectionText(const std::string&, const std::string&) {}

void PullTarget::PullTaken(const std::string&, bool) {}
