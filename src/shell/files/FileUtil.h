#pragma once
#include <string>

// Reads a whole file as bytes; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& data);
// Creates or empties the file and writes the bytes; false on any failure.
bool WriteWholeFile(const std::string& path, const std::string& data);
