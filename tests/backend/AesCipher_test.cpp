// The message cipher: AES-128 CFB-128 against the NIST SP 800-38A vectors, the Base64
// outside, and the failures that become an empty text.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/aes.h>

#include "BackendTestSupport.h"
#include "backend/AesCipher.h"

using bktest::NistKey;
using bktest::Unhex;

namespace {

std::string Base64(const std::string& bytes)
{
    std::string out;
    CryptoPP::StringSource(bytes, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
    return out;
}

// NIST SP 800-38A, F.3.13 (CFB128-AES128) and F.2.1 (CBC-AES128): the same plain text.
const std::string kPlain = Unhex(
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710");
const std::string kCfbCipher = Unhex(
    "3b3fd92eb72dad20333449f8e83cfb4a"
    "c8a64537a0b3a93fcde3cdad9f1ce58b"
    "26751f67a3cbb140b1808cf187a4f4df"
    "c04b05357c5d1c0eeac4c66f9ff7f2e6");
const std::string kCbcCipher = Unhex(
    "7649abac8119b246cee98e9b12e9197d"
    "5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e22229516"
    "3ff1caa1681fac09120eca307586e1a7");

std::string Enc(const std::string& plain, int16_t mode = kAesModeCfb, bool padding = false)
{
    const MessageKey k = NistKey();
    return AesEncrypt(16, k.key, k.iv, plain, mode, padding);
}
std::string Dec(const std::string& b64, int16_t mode = kAesModeCfb, bool padding = false)
{
    const MessageKey k = NistKey();
    return AesDecrypt(16, k.key, k.iv, b64, mode, padding);
}

}  // namespace

TEST(AesCipher, NistCfb128Vectors)
{
    EXPECT_EQ(Enc(kPlain), Base64(kCfbCipher));
    EXPECT_EQ(Dec(Base64(kCfbCipher)), kPlain);
    // CFB needs no whole blocks: any prefix enciphers to the prefix of the cipher text.
    for (size_t n : {1u, 5u, 15u, 17u, 31u, 63u}) {
        EXPECT_EQ(Enc(kPlain.substr(0, n)), Base64(kCfbCipher.substr(0, n))) << n;
        EXPECT_EQ(Dec(Base64(kCfbCipher.substr(0, n))), kPlain.substr(0, n)) << n;
    }
}

TEST(AesCipher, NistCbcVectorsAndPadding)
{
    EXPECT_EQ(Enc(kPlain, kAesModeCbc, false), Base64(kCbcCipher));
    EXPECT_EQ(Dec(Base64(kCbcCipher), kAesModeCbc, false), kPlain);
    // With PKCS #7 one whole block of padding follows 64 bytes.
    const std::string padded = Enc(kPlain, kAesModeCbc, true);
    EXPECT_EQ(padded.size(), 4u * ((64u + 16u + 2u) / 3u));
    EXPECT_EQ(Dec(padded, kAesModeCbc, true), kPlain);
    EXPECT_EQ(Dec(Enc("hello", kAesModeCbc, true), kAesModeCbc, true), "hello");
}

TEST(AesCipher, LengthsAndBase64Form)
{
    EXPECT_EQ(Enc(""), "");
    EXPECT_EQ(Dec(""), "");
    const std::string five = Enc("abcde");
    EXPECT_EQ(five.size(), 8u);
    EXPECT_EQ(five.back(), '=');
    EXPECT_NE(five[6], '=');
    for (size_t n = 1; n <= 70; ++n) {
        std::string plain;
        for (size_t i = 0; i < n; ++i)
            plain.push_back(static_cast<char>((i * 37 + n) & 0xFF));  // zero and high bytes too
        const std::string b64 = Enc(plain);
        EXPECT_EQ(b64.size(), 4 * ((n + 2) / 3)) << n;
        EXPECT_EQ(Dec(b64), plain) << n;
    }
    const std::string longText(5000, 'x');
    const std::string b64 = Enc(longText);
    EXPECT_EQ(b64.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(Dec(b64), longText);
}

TEST(AesCipher, FailuresGiveAnEmptyText)
{
    const MessageKey k = NistKey();
    struct Case {
        const char* what;
        uint16_t keyLen;
        std::string key;
        std::string iv;
        int16_t mode;
        bool padding;
        std::string text;
    };
    const Case cases[] = {
        {"mode 2", 16, k.key, k.iv, 2, false, "hello"},
        {"mode -1", 16, k.key, k.iv, -1, false, "hello"},
        {"key length 15", 15, k.key, k.iv, kAesModeCfb, false, "hello"},
        {"key shorter than its length", 32, k.key, k.iv, kAesModeCfb, false, "hello"},
        {"IV shorter than a block", 16, k.key, k.iv.substr(0, 8), kAesModeCfb, false, "hello"},
        {"CBC without padding, partial block", 16, k.key, k.iv, kAesModeCbc, false, "hello"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AesEncrypt(c.keyLen, c.key, c.iv, c.text, c.mode, c.padding), "") << c.what;
        EXPECT_EQ(AesDecrypt(c.keyLen, c.key, c.iv, Base64(std::string(16, 'a')) + "x", c.mode, c.padding), "")
            << c.what;
    }
    // A bad PKCS #7 padding.
    EXPECT_EQ(Dec(Base64(kCbcCipher), kAesModeCbc, true), "");
    // Any Base64 text decrypts to something with CFB; characters outside the alphabet are skipped.
    EXPECT_EQ(Dec(Base64(kCfbCipher.substr(0, 6)) + "\n!*"), kPlain.substr(0, 6));
    // Longer AES keys are accepted.
    const std::string key32(32, 'k');
    EXPECT_EQ(AesDecrypt(32, key32, k.iv, AesEncrypt(32, key32, k.iv, "abc", kAesModeCfb, false), kAesModeCfb, false),
              "abc");
}

// The library's own Base64 decoder and CFB filter, for comparison.
std::string ReferenceCfbDecrypt(const std::string& key, const std::string& iv, const std::string& b64)
{
    CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption dec(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(),
                                                      reinterpret_cast<const CryptoPP::byte*>(iv.data()));
    std::string out;
    CryptoPP::StringSource(b64, true,
                           new CryptoPP::Base64Decoder(new CryptoPP::StreamTransformationFilter(
                               dec, new CryptoPP::StringSink(out), CryptoPP::BlockPaddingSchemeDef::NO_PADDING)));
    return out;
}

TEST(AesCipher, CfbDecryptionMatchesTheLibraryOnAnyText)
{
    // Random texts drawn mostly from the Base64 alphabet with padding, line breaks and
    // other bytes mixed in, under keys and IVs that change between calls on one thread.
    std::mt19937 rng(7);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\r\n -_";
    const std::string keys[] = {NistKey().key, std::string(16, 'k'), std::string(24, 'm'), std::string(32, 'z')};
    const std::string ivs[] = {NistKey().iv, std::string(16, '\0'), std::string(16, 'i')};
    for (int i = 0; i < 3000; ++i) {
        const std::string& key = keys[rng() % 4];
        const std::string& iv = ivs[rng() % 3];
        std::string text(rng() % 90 + 1, ' ');
        for (auto& c : text)
            c = rng() % 10 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() & 0xFF);
        ASSERT_EQ(AesDecrypt(static_cast<uint16_t>(key.size()), key, iv, text, kAesModeCfb, false),
                  ReferenceCfbDecrypt(key, iv, text))
            << i << ": " << text;
    }
}
