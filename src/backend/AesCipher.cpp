#include "backend/AesCipher.h"

#include <array>
#include <exception>
#include <memory>

#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

namespace {

using CryptoPP::AES;
using CryptoPP::BlockPaddingSchemeDef;

BlockPaddingSchemeDef::BlockPaddingScheme PaddingOf(bool padding)
{
    return padding ? BlockPaddingSchemeDef::PKCS_PADDING : BlockPaddingSchemeDef::NO_PADDING;
}

const CryptoPP::byte* Bytes(const std::string& s) { return reinterpret_cast<const CryptoPP::byte*>(s.data()); }

// Key and IV must hold what the call says they hold; the rest is left to the library.
bool KeyMaterialFits(uint16_t keyLen, const std::string& key, const std::string& iv)
{
    return key.size() >= keyLen && iv.size() >= AES::BLOCKSIZE;
}

// Base64 as the library's decoder reads it: characters outside the alphabet (line breaks,
// '=', anything else) are skipped and bits that do not fill a last byte are dropped.
std::string DecodeBase64(const std::string& text)
{
    static const auto table = [] {
        std::array<int8_t, 256> t{};
        t.fill(-1);
        const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
        return t;
    }();
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : text) {
        const int v = table[c];
        if (v < 0)
            continue;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// This thread's CFB decryption for the key and IV, set back to the start of a message.
CryptoPP::CFB_Mode<AES>::Decryption& CachedCfbDecryption(const std::string& key, const std::string& iv)
{
    struct Cache {
        std::string key;
        CryptoPP::CFB_Mode<AES>::Decryption dec;
        bool ready = false;
    };
    thread_local Cache cache;
    if (!cache.ready || cache.key != key) {
        cache.ready = false;
        cache.dec.SetKeyWithIV(Bytes(key), key.size(), Bytes(iv));
        cache.key = key;
        cache.ready = true;
    } else {
        cache.dec.Resynchronize(Bytes(iv), static_cast<int>(iv.size()));
    }
    return cache.dec;
}

}  // namespace

std::string AesEncrypt(uint16_t keyLen, const std::string& key, const std::string& iv, const std::string& plain,
                       int16_t mode, bool padding)
{
    if (plain.empty())
        return std::string();
    if (!KeyMaterialFits(keyLen, key, iv) || (mode != kAesModeCbc && mode != kAesModeCfb))
        return std::string();
    try {
        AES::Encryption aes(Bytes(key), keyLen);
        std::unique_ptr<CryptoPP::StreamTransformation> enc;
        if (mode == kAesModeCbc)
            enc = std::make_unique<CryptoPP::CBC_Mode_ExternalCipher::Encryption>(aes, Bytes(iv));
        else
            enc = std::make_unique<CryptoPP::CFB_Mode_ExternalCipher::Encryption>(aes, Bytes(iv));
        std::string out;
        CryptoPP::StreamTransformationFilter filter(
            *enc, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false), PaddingOf(padding));
        filter.Put(Bytes(plain), plain.size());
        filter.MessageEnd();
        return out;
    } catch (const std::exception&) {
        return std::string();
    }
}

std::string AesDecrypt(uint16_t keyLen, const std::string& key, const std::string& iv, const std::string& base64,
                       int16_t mode, bool padding)
{
    if (base64.empty())
        return std::string();
    if (!KeyMaterialFits(keyLen, key, iv) || (mode != kAesModeCbc && mode != kAesModeCfb))
        return std::string();
    try {
        std::string bytes = DecodeBase64(base64);
        if (mode == kAesModeCfb && !padding) {
            // The program's own case, once per inbound message: CFB is a stream mode, so
            // the bytes are deciphered in place, with the key schedule kept per thread.
            CachedCfbDecryption(key.substr(0, keyLen), iv.substr(0, AES::BLOCKSIZE))
                .ProcessData(reinterpret_cast<CryptoPP::byte*>(&bytes[0]), Bytes(bytes), bytes.size());
            return bytes;
        }
        std::unique_ptr<CryptoPP::StreamTransformation> dec;
        if (mode == kAesModeCbc)
            dec = std::make_unique<CryptoPP::CBC_Mode<AES>::Decryption>(Bytes(key), keyLen, Bytes(iv));
        else
            dec = std::make_unique<CryptoPP::CFB_Mode<AES>::Decryption>(Bytes(key), keyLen, Bytes(iv));
        std::string out;
        CryptoPP::StringSource source(
            bytes, true, new CryptoPP::StreamTransformationFilter(*dec, new CryptoPP::StringSink(out), PaddingOf(padding)));
        return out;
    } catch (const std::exception&) {
        return std::string();
    }
}
