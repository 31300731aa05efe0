#pragma once
#include <memory>
#include <string>

#include "voiceconfig/IConfigParser.h"

class PullTarget;

// A new parser for the section `key` (compared byte for byte) that stores into `target`, or
// an empty pointer for a key that has none.
std::shared_ptr<IConfigParser> CreateConfigParser(const std::string& key, PullTarget& target);
