#pragma once
// The message cipher: AES over Crypto++, Base64 text on the outside. The whole program
// uses AES-128, CFB with full-block feedback (mode 1) and no padding, with the
// installation's message key and IV (MessageKey.h).
//
// Both functions are free of side effects and safe on any thread. Every failure (an
// unknown mode, a key shorter than `keyLen` or an IV shorter than 16 bytes, a key length
// AES does not take, a library error such as a bad padding) gives an empty text; nothing
// is logged.

#include <cstdint>
#include <string>

// Modes of the mode selector.
constexpr int16_t kAesModeCbc = 0;
constexpr int16_t kAesModeCfb = 1;

// Enciphers `plain` and returns the cipher text as Base64 without line breaks. An empty
// plain text gives an empty text.
std::string AesEncrypt(uint16_t keyLen, const std::string& key, const std::string& iv, const std::string& plain,
                       int16_t mode, bool padding);
// Decodes the Base64 text (characters outside the alphabet are skipped) and deciphers it.
// An empty input gives an empty text.
std::string AesDecrypt(uint16_t keyLen, const std::string& key, const std::string& iv, const std::string& base64,
                       int16_t mode, bool padding);
