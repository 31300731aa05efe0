/*
 * Defines the interface's virtual destructor, so deleting through a base pointer destroys the
 * concrete parser.
 */
#include "voiceconfig/IConfigParser.h"

IConfigParser::~IConfigParser() = default;
