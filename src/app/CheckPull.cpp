/*
 * Makes one pull as the settings direct and judges the outcome in stages. A precondition that
 * fails leaves only a note, and a pull that returns an error becomes one finding that sums up its
 * attempts. When the pull reports success, its reply is still read a second time, which tells a
 * refusal, an answer that is not JSON or a wrong key from a usable reply. Only then do the
 * timetable's codes go to CheckRun::RequireClip. A recording client placed between PullConfig and
 * the HTTP client supplies the failures and the reply text these stages work from.
 */
#include "app/CheckPull.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <json/value.h>

#include "app/CheckRun.h"
#include "app/Options.h"
#include "backend/BeastHttpClient.h"
#include "backend/ChargeHttpResponse.h"
#include "backend/EnvelopeOptions.h"
#include "shell/text/TextConv.h"
#include "shell/files/FileUtil.h"
#include "shell/text/JsonUtil.h"
#include "voiceconfig/PullConfig.h"
#include "voiceconfig/VoiceConfig.h"

namespace {

// The pull's client, keeping the reply it read last (when the pull cannot use a reply, the
// reply tells why) and what each attempt met: it makes the attempts of the retry policy one
// by one, as the client would, so that the outcome can say how often the pull tried.
class RecordingClient : public ZaZaza::IHttpClient {
public:
    explicit RecordingClient(ZaZaza::IHttpClient& inner) : inner_(inner) {}

    // A failed attempt: the client's code and message.
    using Failure = std::pair<int64_t, std::string>;

    // Passed on with the caller's own retry policy and not recorded, as is PostToFile: only Post
    // feeds the attempts, the failures and the reply.
    ErrorCode Get(std::string& response, const std::string& path, int32_t* status, const RetryPolicy& retry,
                  const HttpTimeouts& timeouts) override
    {
        return inner_.Get(response, path, status, retry, timeouts);
    }
    ErrorCode Post(const std::string& body, std::string& response, const std::string& path, int32_t* status,
                   const RetryPolicy& retry, const HttpTimeouts& timeouts) override
    {
        const auto started = std::chrono::steady_clock::now();
        const RetryPolicy once;  // no retries of the client's own
        ErrorCode rc;
        // With retries = 3 the request goes out at most four times: left runs 3, 2, 1, 0, and the
        // failure met at 0 ends the loop. A count of zero or less still gives one attempt.
        for (int32_t left = retry.retries;; --left) {
            rc = inner_.Post(body, response, path, status, once, timeouts);
            ++attempts_;
            if (rc.code == 0 || left <= 0)
                break;
            // Holds only failures that another attempt follows. The final one is added after the
            // loop, so each failure is listed once and no pause follows the last attempt.
            failures_.emplace_back(rc.code, rc.message);
            std::this_thread::sleep_for(std::chrono::milliseconds(retry.delayMs));
        }
        if (rc.code != 0)
            failures_.emplace_back(rc.code, rc.message);
        retryDelayMs_ = retry.delayMs;
        // Whole seconds, rounded down, with the pauses between attempts included.
        elapsed_ = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        reply_ = response;
        return rc;
    }
    ErrorCode PostToFile(const std::string& body, const std::string& fileName, const std::string& path,
                         int32_t* status, const RetryPolicy& retry, const HttpTimeouts& timeouts) override
    {
        return inner_.PostToFile(body, fileName, path, status, retry, timeouts);
    }

    const std::string& Reply() const { return reply_; }
    int Attempts() const { return attempts_; }
    const std::vector<Failure>& Failures() const { return failures_; }
    uint32_t RetryDelayMs() const { return retryDelayMs_; }
    std::chrono::seconds Elapsed() const { return elapsed_; }

private:
    // Borrowed, not owned: the inner client must outlive this object.
    ZaZaza::IHttpClient& inner_;
    std::string reply_;
    int attempts_ = 0;
    std::vector<Failure> failures_;  // in order
    uint32_t retryDelayMs_ = 0;
    std::chrono::seconds elapsed_{0};
};

// Gives "59 s" for 59, "1 min 0 s" for 60 and "2 min 5 s" for 125.
std::string SecondsText(int64_t s)
{
    return s >= 60 ? std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s" : std::to_string(s) + " s";
}

// One line for a pull that failed: how often it was tried, how long that took and what the
// attempts met, each kind of failure once, in the order met.
std::string FailedPullText(const RecordingClient& client)
{
    // A list and not a map, to keep the order met. Two failures are of one kind only when code and
    // message both match: timeout, refused, timeout gives (timeout, 2), (refused, 1).
    std::vector<std::pair<RecordingClient::Failure, int>> met;
    for (const auto& f : client.Failures()) {
        bool counted = false;
        for (auto& m : met)
            if (m.first == f) {
                ++m.second;
                counted = true;
            }
        if (!counted)
            met.emplace_back(f, 1);
    }
    const auto said = [](const RecordingClient::Failure& f) {
        return (f.second.empty() ? std::string("error") : f.second) + " (code " + std::to_string(f.first) + ")";
    };
    // A single attempt needs no count or duration, only its failure.
    if (client.Attempts() <= 1 || met.empty())
        return met.empty() ? std::string("error") : said(met[0].first);
    // The pause is cut to whole seconds, so 1500 ms reads "1 s".
    std::string text = std::to_string(client.Attempts()) + " attempts " + SecondsText(client.RetryDelayMs() / 1000) +
                       " apart, over " + SecondsText(client.Elapsed().count());
    if (met.size() == 1)
        return text + ", each: " + said(met[0].first);
    text += ": ";
    // The order is that of each kind's first appearance, not of every attempt: refused, timeout,
    // refused reads "refused 2 times, then timeout once", each with its code.
    for (size_t i = 0; i < met.size(); ++i)
        text += std::string(i == 0 ? "" : ", then ") + said(met[i].first) + " " +
                (met[i].second == 1 ? std::string("once") : std::to_string(met[i].second) + " times");
    return text;
}

// What a reply (or the local reply file) gave, read again as the pull read it.
struct ReplyVerdict {
    enum Kind { Sections, NoSections, NotJson, NoCode, Refused, Undeciphered } kind = Sections;
    std::string detail;  // Refused: the code and the backend's message
};

ReplyVerdict ReadReply(const std::string& reply, EnvelopeOptions opts)
{
    ReplyVerdict v;
    Json::Value root;
    // Tested first, so that text which is no JSON at all gets its own verdict instead of the one
    // for a missing code.
    if (!ParseJson(reply, root)) {
        v.kind = ReplyVerdict::NotJson;
        return v;
    }
    opts.saveconfig = false;  // the pull itself has written what it deciphered
    ChargeHttpResponse response("cltConfig", opts);
    const bool parsed = response.Parse(reply);
    // The order of these tests matters: a missing code or a refusal is named as such even when
    // parsing failed too, so only a reply with code 0 can count as undeciphered.
    if (response.Code() == ChargeHttpResponse::kNoCode) {
        v.kind = ReplyVerdict::NoCode;
    } else if (response.Code() != 0) {
        v.kind = ReplyVerdict::Refused;
        v.detail = "code " + std::to_string(response.Code()) +
                   (response.Msg().empty() ? std::string() : " \"" + response.Msg() + "\"");
    } else if (!parsed) {
        v.kind = ReplyVerdict::Undeciphered;
    } else if (response.Info().isNull()) {
        // Code 0 with a null payload is an acceptable reply that carries nothing; CheckPull goes
        // on with it.
        v.kind = ReplyVerdict::NoSections;
    } else if (!response.Info().isObject()) {
        // The reader takes the leading number of a badly deciphered text for the payload.
        v.kind = ReplyVerdict::Undeciphered;
    }
    return v;
}

const char* ReplyWords(ReplyVerdict::Kind kind)
{
    switch (kind) {
    case ReplyVerdict::NotJson:
        return "a reply that is not JSON";
    case ReplyVerdict::NoCode:
        return "a reply without a \"code\"";
    default:
        return "a reply whose payload is not the sections' object";
    }
}

}  // namespace

// The settings and the key must be in `run` beforehand, since nothing here loads them.
void CheckPull(CheckRun& run)
{
    if (!run.Opts().pull)
        return;
    CheckFindings& out = run.Findings();
    const ServerCfg& cfg = run.Settings();
    if (cfg.bgip().empty()) {
        out.Note("pull: not done, no backend address");
        return;
    }
    // With localconfig set, an unusable key does not stop the check; the local reply file has to
    // exist instead.
    if (!cfg.localconfig() && !run.Key().valid) {
        out.Note("pull: not done, no usable message key");
        return;
    }
    if (cfg.localconfig() && ::access(run.Path(CheckRun::kLocalConfigName).c_str(), F_OK) != 0) {
        out.Note(std::string("pull: not done, no ") + CheckRun::kLocalConfigName);
        return;
    }
    EnvelopeOptions opts;
    opts.localconfig = cfg.localconfig();
    opts.saveconfig = cfg.saveconfig();
    opts.folder = run.Folder();
    opts.key = run.Key();
    const uint16_t port = run.Opts().backendPort;
    ZaZaza::BeastHttpClient http(cfg.bgip(), port, false);
    RecordingClient client(http);
    VoiceConfig pulled;
    const ECodeEx result = PullConfig(client, "/", opts, pulled);

    const std::string ini = run.Path(CheckRun::kSettingsName);
    const std::string backend = "the backend at " + cfg.bgip() + " port " + std::to_string(port);
    // Zero attempts means the pull failed before anything was posted, so PullConfig's own code and
    // message are shown in place of the attempts.
    if (result.code != 0) {
        // One line for the whole pull, however often it tried.
        out.Add(ini,
                "the pull from " + backend + " failed: " +
                    (client.Attempts() > 0 ? FailedPullText(client)
                                           : (result.message.empty() ? std::string("error") : result.message) +
                                                 " (code " + std::to_string(result.code) + ")"),
                "check bgip, that the backend's configuration service runs there and that port " +
                    std::to_string(port) + " is open to this machine");
        return;
    }
    std::string reply = client.Reply();
    // With localconfig the text to judge is the file's, read again from disk in place of the
    // client's reply.
    if (opts.localconfig)
        ReadWholeFile(run.Path(CheckRun::kLocalConfigName), reply);
    const ReplyVerdict verdict = ReadReply(reply, opts);
    if (opts.localconfig && verdict.kind != ReplyVerdict::Sections && verdict.kind != ReplyVerdict::NoSections) {
        out.Add(run.Path(CheckRun::kLocalConfigName),
                std::string("not a usable reply: ") +
                    (verdict.kind == ReplyVerdict::Refused ? verdict.detail : ReplyWords(verdict.kind)),
                "write a reply {\"code\":0,\"info\":<the sections' object as a JSON string>} there, or set "
                "localconfig=0 in " + std::string(CheckRun::kSettingsName));
        return;
    }
    switch (verdict.kind) {
    case ReplyVerdict::Sections:
    case ReplyVerdict::NoSections:
        break;
    case ReplyVerdict::Refused:
        out.Add(ini, backend + " refused the pull: " + verdict.detail, "see the backend's log about it");
        return;
    case ReplyVerdict::NotJson:
    case ReplyVerdict::NoCode:
        out.Add(ini, backend + " answered the pull with " + ReplyWords(verdict.kind),
                "check that bgip and the port name the backend's configuration service");
        return;
    case ReplyVerdict::Undeciphered: {
        // Filed against the key file and not the settings: the reply carried code 0, so a service
        // did answer the pull, and only its payload could not be read.
        const std::string key = run.Path(CheckRun::kKeyName);
        out.Add(key,
                "the reply of " + backend + " does not decipher with this key: the key may differ from the backend's",
                "copy the backend's key and iv into " + key + ", then chmod 600 " + key);
        return;
    }
    }

    // Every code of the pulled timetable must reach a clip.
    const auto timed = pulled.GetTimedTasks();
    const auto inTurn = pulled.GetInTurnedTasks();
    // One kind of task is enough to go on. A timetable that is there but holds no tasks ends in "0
    // timetable codes" instead of this note.
    if (!timed && !inTurn) {
        out.Note("pull: done, the reply held no timetable");
        return;
    }
    size_t codes = 0;
    if (timed)
        for (const TimedTask& t : timed->tasks) {
            run.RequireClip(t.voiceCode, "a timed announcement of the pulled timetable at " + JoinText(t.times, ", "));
            // Counts tasks, not distinct codes: three tasks with the same code add three, though a
            // faulty clip file is reported once.
            ++codes;
        }
    if (inTurn)
        for (const InTurnedTask& t : inTurn->tasks) {
            // A slot with beginTime 08:00, endTime 10:00 and interval 15 becomes "08:00-10:00
            // every 15 min", which lets the finding say when the clip would be missed.
            std::vector<std::string> windows;
            for (const InTurnedSlot& s : t.slots)
                windows.push_back(s.beginTime + "-" + s.endTime + " every " + std::to_string(s.interval) + " min");
            run.RequireClip(t.voiceCode, "an in-turn announcement of the pulled timetable, " + JoinText(windows, ", "));
            ++codes;
        }
    out.Note("pull: done, " + std::to_string(codes) + " timetable codes");
}
