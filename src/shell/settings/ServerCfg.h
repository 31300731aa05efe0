#pragma once
#include <string>

// The local settings of "Vudazuruzorav.ini": read once at start-up, then only read. The
// main window saves the operator's settings into the file through SaveParam; the values
// held here stay as read.
class ServerCfg {
public:
    // True when a backend address was found. Without one, the other values keep their
    // defaults (the switches are read only after an address was found).
    bool ParseCfg(const std::string& path);

    const std::string& bgip() const { return bgip_; }
    const std::string& scname() const { return scname_; }
    bool localconfig() const { return localconfig_; }
    bool saveconfig() const { return saveconfig_; }
    bool socketnomm() const { return socketnomm_; }
    const std::string& path() const { return path_; }

    // Writes `key` into section "param" of the settings file. False, with an error line in
    // the log naming the file, when the file cannot be written.
    bool SaveParam(const std::string& key, const std::string& value) const;

    // For tests and tools that build a configuration without a file.
    void SetForTest(const std::string& bgip, bool localconfig, bool saveconfig, bool socketnomm)
    {
        bgip_ = bgip;
        localconfig_ = localconfig;
        saveconfig_ = saveconfig;
        socketnomm_ = socketnomm;
    }

private:
    std::string bgip_;
    std::string scname_;
    bool localconfig_ = false;
    bool saveconfig_ = false;
    bool socketnomm_ = false;
    std::string path_;
};
