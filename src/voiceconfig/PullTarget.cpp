#include "voiceconfig/PullTarget.h"

PullTarget::~PullTarget() = default;
