#include "backend/IHttpClient.h"

#include <cstdio>

namespace ZaZaza {

void IHttpClient::SetAddress(const std::string& address, bool secure)
{
    // The text stops at its first zero byte, as a C string would.
    const std::string text(address.c_str());
    char host[39] = {};
    unsigned short port = 0;
    std::sscanf(text.c_str(), "%38[^:]%*[:]%hu", host, &port);
    host_ = host;
    port_ = port;
    secure_ = secure;
}

}  // namespace ZaZaza
