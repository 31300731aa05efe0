#pragma once
// The installation's message key and IV: one AES-128 pair shared with the backend and with
// every sender of voice requests. They live in the file "message.key" in the program
// folder, two lines:
//
//   key=<32 hexadecimal digits, or exactly 16 plain characters>
//   iv=<the same>
//
// Blanks around names and values and a carriage return at the line end are ignored, as are
// empty lines, lines starting with '#' and a UTF-8 byte-order mark at the start. The file is
// read at start and on a reload; its content is never logged or printed.

#include <string>

// How a running terminal takes a changed key file, for the operator's hints.
constexpr const char* kKeyReloadHint =
    "a running terminal reads it again on a reload (systemctl reload vudazuruzorav, or SIGHUP)";

struct MessageKey {
    std::string key;  // 16 raw bytes when valid
    std::string iv;   // 16 raw bytes when valid
    bool valid = false;
};

// Reads and checks the key file. False with a reason in `error` (which never holds key
// material); writes no log.
bool LoadMessageKey(const std::string& path, MessageKey& out, std::string& error);
// Parses the text of a key file (the rule above).
bool ParseMessageKey(const std::string& text, MessageKey& out, std::string& error);

// The key a running terminal uses, installed at start and on a reload: MessageKeyHolder.
