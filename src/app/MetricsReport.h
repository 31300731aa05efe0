#pragma once
// The terminal's metrics in the Prometheus text format (version 0.0.4), for the status
// listener's /metrics: read from the live parts at each scrape, like the status report,
// through their any-thread calls (relaxed atomic tallies, the pull record and the device
// under their own locks). Every name starts with "vudazur_" (but the process's start time,
// which has its conventional name); counters end in "_total", times are in seconds.
//
// Threads: Text runs on the status listener's threads while the terminal runs. Lifetime: a
// small value; the application object outlives the listener.

#include <chrono>
#include <string>

class ServerApp;

class MetricsReport {
public:
    // The content type of the text.
    static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

    MetricsReport(ServerApp& app, std::chrono::system_clock::time_point startedAt);
    std::string Text() const;

private:
    ServerApp* app_;
    std::chrono::system_clock::time_point startedAt_;
};

// Writes the text format: a family's HELP and TYPE lines, then its samples. Label values are
// escaped as the format wants (\\, \", \n).
class MetricsWriter {
public:
    struct Label {
        const char* name;
        std::string value;
    };

    void Family(const char* name, const char* type, const char* help);
    void Sample(const std::string& name, std::initializer_list<Label> labels, double value);
    void Sample(const std::string& name, double value) { Sample(name, {}, value); }
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};
