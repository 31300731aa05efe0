#include "shell/settings/ServerCfg.h"

#include "shell/settings/IniFile.h"
#include "shell/log/Log.h"

bool ServerCfg::ParseCfg(const std::string& path)
{
    path_ = path;
    bgip_ = IniGetString(path, "param", "bgip", "");
    if (bgip_.empty()) {
        LOG_ERROR("ServerCfg::ParseCfg", "ServerCfg ip empty!");
        return false;
    }
    scname_ = IniGetString(path, "param", "scname", "");
    localconfig_ = IniGetInt(path, "dbg", "localconfig", 0) != 0;
    saveconfig_ = IniGetInt(path, "dbg", "saveconfig", 0) != 0;
    socketnomm_ = IniGetInt(path, "dbg", "socketnomm", 0) != 0;
    return true;
}

bool ServerCfg::SaveParam(const std::string& key, const std::string& value) const
{
    if (IniWriteString(path_, "param", key, value))
        return true;
    LOG_ERROR("ServerCfg::SaveParam", "ServerCfg write failed! {} [param] {}", path_, key);
    return false;
}
