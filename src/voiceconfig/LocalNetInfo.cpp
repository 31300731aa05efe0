/*
 * Builds the adapter list by merging the getifaddrs entries by interface name, then joins in the
 * gateways parsed from the kernel's route table by that same name. The selection runs over the
 * finished, index-sorted list, so the order set there decides which address wins. Errors travel
 * beside the results in errno, which is why it is set or restored as the last step.
 */
#include "voiceconfig/LocalNetInfo.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sstream>

namespace {

const char kNoGateway[] = "0.0.0.0";
const char kNoHardware[] = "00-00-00-00-00-00";
const size_t kMaxRouteText = 1 << 20;

std::string HardwareText(const unsigned char* bytes, size_t len)
{
    // Zero-filled, so an address shorter than six bytes is padded: the two bytes 0A 1B print as
    // 0A-1B-00-00-00-00. Bytes after the sixth are ignored.
    unsigned char b[6] = {};
    for (size_t i = 0; i < 6 && i < len; ++i)
        b[i] = bytes[i];
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%02X-%02X-%02X-%02X-%02X-%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
    return buf;
}

// "eth0:1" (an address label) belongs to the adapter "eth0".
std::string AdapterName(const char* name)
{
    std::string s(name != nullptr ? name : "");
    size_t colon = s.find(':');
    if (colon != std::string::npos)
        s.erase(colon);
    return s;
}

// Finds the adapter by name or appends one with placeholder values. The reference points into the
// vector, so the next call that appends may invalidate it; use it before calling again.
NetAdapter& AdapterFor(std::vector<NetAdapter>& adapters, const std::string& name)
{
    for (auto& a : adapters)
        if (a.name == name)
            return a;
    NetAdapter a;
    a.name = name;
    // if_nametoindex gives 0 for a name it cannot resolve, which puts that adapter ahead of the
    // others in the sort.
    a.index = if_nametoindex(name.c_str());
    a.hardwareAddress = kNoHardware;
    a.gateway = kNoGateway;
    adapters.push_back(std::move(a));
    return adapters.back();
}

bool ReadRouteText(std::string& text)
{
    std::ifstream in("/proc/net/route", std::ios::binary);
    if (!in)
        return false;
    char buf[4096];
    // The last, short block makes read fail but still has a gcount above 0, so it is appended
    // before the loop ends. The size is tested before each block, which caps the text at 1 MiB.
    while (text.size() < kMaxRouteText && in.read(buf, sizeof(buf)).gcount() > 0)
        text.append(buf, static_cast<size_t>(in.gcount()));
    return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseGatewayRoutes(const std::string& routeText)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream lines(routeText);
    std::string line;
    bool header = true;
    while (std::getline(lines, line)) {
        if (header) {  // "Iface Destination Gateway Flags ..."
            header = false;
            continue;
        }
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags;
        if (!(fields >> iface >> destination >> gateway >> flags))
            continue;
        char* endp = nullptr;
        unsigned long flagBits = std::strtoul(flags.c_str(), &endp, 16);
        // Rejects a field without hex digits and one with trailing characters.
        if (endp == flags.c_str() || *endp != '\0')
            continue;
        // Both bits are required: flags 0003 (up and gateway) pass, while 0001, a directly
        // attached network, is skipped.
        if ((flagBits & RTF_UP) == 0 || (flagBits & RTF_GATEWAY) == 0)
            continue;
        if (gateway.size() != 8)
            continue;
        unsigned long raw = std::strtoul(gateway.c_str(), &endp, 16);
        if (*endp != '\0' || raw == 0)
            continue;
        // The first accepted route of an interface wins, whatever the metric of later ones.
        bool seen = std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == iface; });
        if (seen)
            continue;
        // The kernel prints the address as the number it holds in network byte order.
        in_addr addr {};
        // On a little-endian machine "0101A8C0" becomes 0x0101A8C0, stored as the bytes C0 A8 01
        // 01, which reads 192.168.1.1. Swapping the bytes here would reverse the address.
        addr.s_addr = static_cast<uint32_t>(raw);
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &addr, text, sizeof(text)) == nullptr)
            continue;
        out.emplace_back(iface, text);
    }
    return out;
}

std::vector<NetAdapter> ListNetAdapters()
{
    std::vector<NetAdapter> adapters;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return adapters;
    for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_name == nullptr)
            continue;
        // An interface appears once per address, so its entries are gathered into one adapter.
        // This comes before the address check, so an interface without any address is still
        // listed.
        NetAdapter& a = AdapterFor(adapters, AdapterName(ifa->ifa_name));
        if (ifa->ifa_addr == nullptr)
            continue;
        if (ifa->ifa_addr->sa_family == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
            // The reported length can exceed the array in sockaddr_ll, so it is clamped to keep
            // the read inside it.
            size_t len = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
            a.hardwareAddress = HardwareText(ll->sll_addr, len);
        } else if (ifa->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
            char text[INET_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr)
                a.addresses.push_back(text);
        }
    }
    freeifaddrs(list);

    std::string routeText;
    int err = 0;
    if (ReadRouteText(routeText)) {
        for (const auto& route : ParseGatewayRoutes(routeText))
            for (auto& a : adapters)
                if (a.name == route.first)
                    a.gateway = route.second;
    } else {
        err = errno;  // no routes: every adapter counts as having no gateway
    }
    // Sorted only after the merge, since the selection takes the first match; stable, so adapters
    // with equal indexes keep the system's order.
    std::stable_sort(adapters.begin(), adapters.end(),
                     [](const NetAdapter& l, const NetAdapter& r) { return l.index < r.index; });
    // Set last because the calls above may change errno even when they succeed.
    errno = err;
    return adapters;
}

bool SelectLocalNetInfo(const std::vector<NetAdapter>& adapters, std::string& ip, std::string& mac)
{
    for (const auto& a : adapters) {
        if (a.gateway == kNoGateway || a.hardwareAddress == kNoHardware)
            continue;
        // An adapter with no usable address does not end the search; the next adapter is tried.
        // Both outputs are written together, and stay untouched when nothing qualifies.
        for (const auto& address : a.addresses) {
            if (address != "0.0.0.0") {
                ip = address;
                mac = a.hardwareAddress;
                return true;
            }
        }
    }
    return false;
}

bool GetLocalNetInfo(std::string& ip, std::string& mac)
{
    std::vector<NetAdapter> adapters = ListNetAdapters();
    // Saved before the selection, whose string copies could overwrite it.
    int err = errno;
    bool found = SelectLocalNetInfo(adapters, ip, mac);
    errno = err;
    return found;
}
