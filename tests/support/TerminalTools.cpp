#include "TerminalTools.h"

#include "TestSupport.h"
#include "shell/text/JsonUtil.h"

namespace vztest {

StatusRun QueryStatus(const std::string& lockDir)
{
    Child c({BuildPath("vudazur-status"), "--lock-dir", lockDir, "--json"});
    StatusRun r;
    r.code = c.Wait(std::chrono::seconds(20));
    r.out = c.Stdout();
    r.err = c.Stderr();
    if (r.code != 0 || !ParseJson(r.out, r.json) || !r.json.isObject())
        r.json = Json::Value(Json::nullValue);
    return r;
}

Json::Value WaitStatus(const std::string& lockDir, const std::function<bool(const Json::Value&)>& cond,
                       std::chrono::milliseconds timeout)
{
    Json::Value last;
    WaitFor(
        [&] {
            last = QueryStatus(lockDir).json;
            return last.isObject() && cond(last);
        },
        timeout);
    return last;
}

SendRun RunSend(const std::string& keyHome, uint16_t port, const std::vector<std::string>& args, bool http)
{
    std::vector<std::string> argv = {BuildPath("vudazur-send"), "--home", keyHome, "--port", std::to_string(port)};
    if (http)
        argv.push_back("--http");
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv);
    SendRun r;
    r.code = c.Wait(std::chrono::seconds(10));
    r.err = c.Stderr();
    return r;
}

}  // namespace vztest
