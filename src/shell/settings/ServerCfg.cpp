#include "shell/settings/ServerCfg.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <arpa/inet.h>
#include <sys/stat.h>

#include "shell/settings/IniFile.h"
#include "shell/log/Log.h"
#include "shell/text/TextConv.h"

bool ServerCfg::ParseCfg(const std::string& path)
{
    Values v;
    v.path = path;
    v.bgip = IniGetString(path, "param", "bgip", "");
    v.statusListen = IniGetString(path, "status", "listen", "");
    v.keepConfig = IniGetInt(path, "config", "keep", 1) != 0;
    const bool found = !v.bgip.empty();
    if (found) {
        // A loudspeaker name saved by the Windows program is in its code page (GBK): a file
        // in GBK throughout is read so as a whole (IniGetString), in a file that is not the
        // value is judged alone.
        v.scname = WindowsText(IniGetString(path, "param", "scname", ""));
        v.localconfig = IniGetInt(path, "dbg", "localconfig", 0) != 0;
        v.saveconfig = IniGetInt(path, "dbg", "saveconfig", 0) != 0;
        v.socketnomm = IniGetInt(path, "dbg", "socketnomm", 0) != 0;
    }
    {
        std::lock_guard<std::mutex> lk(lock_);
        values_ = std::move(v);
        socketnomm_.store(values_.socketnomm, std::memory_order_relaxed);
    }
    if (!found)
        LOG_ERROR("ServerCfg::ParseCfg", "ServerCfg ip empty!");
    return found;
}

bool ServerCfg::Reread(const std::string& fallbackPath, std::string& reason)
{
    std::string path = this->path();
    if (path.empty())
        path = fallbackPath;
    // A missing key reads as its default, so a file that cannot be read would turn into empty
    // settings: it is looked at first, and the settings in use stay when it cannot be opened.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        reason = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = path + ": not a regular file";
        return false;
    }
    errno = 0;
    std::ifstream probe(path, std::ios::binary);
    if (!probe) {
        const int error = errno;
        reason = path + ": " + std::strerror(error ? error : EIO);
        return false;
    }
    probe.close();
    ParseCfg(path);
    return true;
}

BackendAddressKind ClassifyBackendAddress(const std::string& bgip)
{
    if (bgip.empty())
        return BackendAddressKind::None;
    in_addr addr {};
    if (::inet_pton(AF_INET, bgip.c_str(), &addr) == 1)
        return BackendAddressKind::Ipv4;
    // A host name: dot-separated labels of letters, digits and hyphens, none empty, none
    // longer than 63 or starting or ending with a hyphen, 253 bytes at most, not all digits
    // and dots (a mistyped address such as 10.0.0.256 is no name).
    if (bgip.size() > 253)
        return BackendAddressKind::Invalid;
    bool letter = false;
    size_t label = 0;
    for (size_t i = 0; i <= bgip.size(); ++i) {
        const char c = i < bgip.size() ? bgip[i] : '.';
        if (c == '.') {
            if (label == 0 || label > 63 || bgip[i - 1] == '-')
                return BackendAddressKind::Invalid;
            label = 0;
            continue;
        }
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alpha && !(c >= '0' && c <= '9') && c != '-')
            return BackendAddressKind::Invalid;
        if (label == 0 && c == '-')
            return BackendAddressKind::Invalid;
        letter = letter || alpha || c == '-';
        ++label;
    }
    return letter ? BackendAddressKind::HostName : BackendAddressKind::Invalid;
}

bool ParseListenAddress(const std::string& text, std::string& address, uint16_t& port, std::string& error)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        error = "\"" + text + "\" is not ADDRESS:PORT (e.g. 127.0.0.1:7708)";
        return false;
    }
    const std::string host = text.substr(0, colon);
    const std::string digits = text.substr(colon + 1);
    in_addr addr {};
    if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) {
        error = "\"" + text + "\": \"" + host + "\" is not an IPv4 address (e.g. 127.0.0.1:7708)";
        return false;
    }
    unsigned long value = 0;
    bool ok = !digits.empty() && digits.size() <= 5;
    for (char c : digits) {
        ok = ok && c >= '0' && c <= '9';
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!ok || value < 1 || value > 65535) {
        error = "\"" + text + "\": \"" + digits + "\" is not a port (1-65535)";
        return false;
    }
    address = host;
    port = static_cast<uint16_t>(value);
    return true;
}

std::string ServerCfg::bgip() const
{
    std::lock_guard<std::mutex> lk(lock_);
    return values_.bgip;
}

std::string ServerCfg::scname() const
{
    std::lock_guard<std::mutex> lk(lock_);
    return values_.scname;
}

bool ServerCfg::localconfig() const
{
    std::lock_guard<std::mutex> lk(lock_);
    return values_.localconfig;
}

bool ServerCfg::saveconfig() const
{
    std::lock_guard<std::mutex> lk(lock_);
    return values_.saveconfig;
}

std::string ServerCfg::statusListen() const
{
    std::lock_guard<std::mutex> lk(lock_);
    return values_.statusListen;
}

bool ServerCfg::keepConfig() const
{
    std::lock_guard<std::mutex> lk(lock_);
    return values_.keepConfig;
}

std::string ServerCfg::path() const
{
    std::lock_guard<std::mutex> lk(lock_);
    return values_.path;
}

bool ServerCfg::SaveParam(const std::string& key, const std::string& value) const
{
    const std::string path = this->path();
    if (IniWriteString(path, "param", key, value))
        return true;
    LOG_ERROR("ServerCfg::SaveParam", "ServerCfg write failed! {} [param] {}", path, key);
    return false;
}
