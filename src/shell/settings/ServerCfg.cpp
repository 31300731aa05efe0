#include "shell/settings/ServerCfg.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "shell/settings/IniFile.h"
#include "shell/log/Log.h"

bool ServerCfg::ParseCfg(const std::string& path)
{
    Values v;
    v.path = path;
    v.bgip = IniGetString(path, "param", "bgip", "");
    const bool found = !v.bgip.empty();
    if (found) {
        v.scname = IniGetString(path, "param", "scname", "");
        v.localconfig = IniGetInt(path, "dbg", "localconfig", 0) != 0;
        v.saveconfig = IniGetInt(path, "dbg", "saveconfig", 0) != 0;
        v.socketnomm = IniGetInt(path, "dbg", "socketnomm", 0) != 0;
    }
    {
        std::lock_guard<std::mutex> lk(lock_);
        values_ = std::move(v);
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

bool ServerCfg::socketnomm() const
{
    std::lock_guard<std::mutex> lk(lock_);
    return values_.socketnomm;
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
