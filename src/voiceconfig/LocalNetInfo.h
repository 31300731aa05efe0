#pragma once
// This machine's IPv4 address as the display-name lookup sees it: the first address of the
// first network adapter (in interface index order) that has a gateway route and a hardware
// address other than 00-00-00-00-00-00.

#include <string>
#include <vector>

struct NetAdapter {
    std::string name;
    unsigned index = 0;
    std::string hardwareAddress;         // "%02X-%02X-%02X-%02X-%02X-%02X"
    std::string gateway;                 // first gateway route, "0.0.0.0" when none
    std::vector<std::string> addresses;  // IPv4 addresses, dotted text, in system order
};

// The adapters of this machine in interface index order (getifaddrs and the gateway routes
// of /proc/net/route). errno is 0 afterwards, or the error of the list that could not be
// read (no adapters when getifaddrs fails, no gateways when the route table cannot be read).
std::vector<NetAdapter> ListNetAdapters();

// The first gateway of each interface from the text of /proc/net/route, as
// (interface, dotted gateway) pairs in file order, one per interface.
std::vector<std::pair<std::string, std::string>> ParseGatewayRoutes(const std::string& routeText);

// Applies the adapter rules to a list: skips adapters whose gateway is "0.0.0.0" or whose
// hardware address is "00-00-00-00-00-00"; the first other adapter with an address other
// than "0.0.0.0" gives `ip` and `mac`.
bool SelectLocalNetInfo(const std::vector<NetAdapter>& adapters, std::string& ip, std::string& mac);

// The two together. False when no adapter qualifies; errno then holds the last system
// error (0 when the lists were read and nothing qualified).
bool GetLocalNetInfo(std::string& ip, std::string& mac);
