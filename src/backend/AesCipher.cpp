#include "backend/AesCipher.h"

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
        std::unique_ptr<CryptoPP::StreamTransformation> dec;
        if (mode == kAesModeCbc)
            dec = std::make_unique<CryptoPP::CBC_Mode<AES>::Decryption>(Bytes(key), keyLen, Bytes(iv));
        else
            dec = std::make_unique<CryptoPP::CFB_Mode<AES>::Decryption>(Bytes(key), keyLen, Bytes(iv));
        std::string out;
        CryptoPP::StringSource source(
            base64, true,
            new CryptoPP::Base64Decoder(
                new CryptoPP::StreamTransformationFilter(*dec, new CryptoPP::StringSink(out), PaddingOf(padding))));
        return out;
    } catch (const std::exception&) {
        return std::string();
    }
}
