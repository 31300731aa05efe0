/*
 * Gathers the live state of the terminal into one JSON document, and also words the gist of it as
 * a line of text. Build asks the application object for its parts and hands them to small helpers,
 * each of which returns one branch of the document; Line serialises that result and cuts lists
 * until it fits a control socket reply. Summary does not go through Build: it takes a Gist from
 * GistOf and joins phrases. Program texts are kept in the code page and become UTF-8 on the way
 * out, through Text in the document and once at the end in Summary.
 */
#include "app/StatusReport.h"

#include <ctime>
#include <optional>
#include <unistd.h>
#include <vector>

#include "app/ServerApp.h"
#include "app/StatusServer.h"
#include "backend/MessageKeyHolder.h"
#include "inbound/HttpServer.h"
#include "inbound/SocketServer.h"
#include "playback/VoicePlayer.h"
#include "shell/instance/ControlSocket.h"
#include "shell/settings/ServerCfg.h"
#include "shell/text/JsonUtil.h"
#include "shell/text/LocalTime.h"
#include "shell/text/TextConv.h"
#include "app/ScheduleTick.h"
#include "voiceconfig/TimeText.h"
#include "voiceconfig/VoiceConfig.h"

namespace {

using SystemClock = std::chrono::system_clock;

// Whole seconds since the epoch. The cast names the exact integer type, so that the choice among
// Json::Value's constructors does not depend on what time_t is on the platform.
Json::Value Seconds(SystemClock::time_point t)
{
    return Json::Value(static_cast<Json::Int64>(SystemClock::to_time_t(t)));
}

// Texts of the program (code-page text: device names, codes, origins) go out as UTF-8.
Json::Value Text(const std::string& text) { return Json::Value(AnsiToUtf8(text)); }

// The first kMaxCodesListed codes; `truncated` is set when there are more.
Json::Value Codes(const std::vector<std::string>& codes, bool& truncated)
{
    // An array from the start, so that a task without codes gives [] and not null.
    Json::Value out(Json::arrayValue);
    for (size_t i = 0; i < codes.size() && i < StatusReport::kMaxCodesListed; ++i)
        out.append(Text(codes[i]));
    // The flag is only ever raised here, never cleared, so one variable can gather the answer over
    // many calls. The caller sets it to false once, before the first.
    if (codes.size() > StatusReport::kMaxCodesListed)
        truncated = true;
    return out;
}

// Describes one task, playing or waiting. codeCount is taken from the whole list and not from the
// shortened one: 130 codes give 100 entries in "codes", codeCount 130 and `truncated` raised.
Json::Value Label(const TaskLabel& label, bool& truncated)
{
    Json::Value out(Json::objectValue);
    out["origin"] = Text(label.origin);
    out["codes"] = Codes(label.codes, truncated);
    out["codeCount"] = static_cast<Json::UInt64>(label.codes.size());
    out["missing"] = static_cast<Json::UInt64>(label.missing);
    return out;
}

Json::Value Backend(ServerApp& app, VoiceConfig& config)
{
    Json::Value out(Json::objectValue);
    out["address"] = app.GetSettings().bgip();
    out["port"] = config.GetBackendPort();
    // Only the validity flag of the key is copied out; nothing else of it may enter this document.
    out["keyLoaded"] = app.GetKeyHolder().Current().valid;
    const PullStatus pull = config.LastPull();
    // Before the first pull has ended the other fields of the record mean nothing, so "lastPull"
    // is null as a whole. The address, port and keyLoaded are already set by then.
    if (!pull.done) {
        out["lastPull"] = Json::Value(Json::nullValue);
        return out;
    }
    Json::Value last(Json::objectValue);
    last["address"] = pull.address;
    last["time"] = Seconds(pull.time);
    last["code"] = static_cast<Json::Int64>(pull.code);
    last["ok"] = pull.ok;
    last["error"] = Text(pull.error);
    // A default time_point stands for "never succeeded". Without this test it would go out as a
    // time of 0, which reads as a real moment in 1970.
    last["lastSuccess"] = pull.lastSuccess == SystemClock::time_point() ? Json::Value(Json::nullValue)
                                                                        : Seconds(pull.lastSuccess);
    out["lastPull"] = last;
    return out;
}

// A volume as it plays, with the value asked for when that was outside 0..100.
void PutVolume(Json::Value& out, int asked)
{
    // An asked 120 goes out as volume 100 with volumeAsked 120; an asked 70 as volume 70 alone. A
    // reader can thus take the presence of volumeAsked as the sign that the value was out of
    // range.
    const int plays = AudioEngine::ClampVolume(asked);
    out["volume"] = plays;
    if (plays != asked)
        out["volumeAsked"] = asked;
}

// Where the configuration in use came from and since when; for the stored copy also when
// its pull ended and the address it went to.
Json::Value Configuration(const ConfigOrigin& origin)
{
    Json::Value out(Json::objectValue);
    out["source"] = StatusReport::SourceName(origin.source);
    out["since"] = origin.source == ConfigSource::None ? Json::Value(Json::nullValue) : Seconds(origin.since);
    // Both stored fields are written in every case, as null unless the stored copy is in use, so
    // the object keeps the same keys whatever the source.
    const bool stored = origin.source == ConfigSource::Stored;
    out["storedAt"] = stored ? Seconds(origin.storedAt) : Json::Value(Json::nullValue);
    out["storedFrom"] = stored ? Json::Value(Text(origin.backend)) : Json::Value(Json::nullValue);
    return out;
}

Json::Value QuietPeriod(VoiceConfig& config, time_t now)
{
    // Null until a global setting exists, and then the whole "quietPeriod" is null, which differs
    // from a setting with "on" false.
    const auto setting = config.GetGlobalSetting();  // never changed once stored
    if (!setting)
        return Json::Value(Json::nullValue);
    Json::Value out(Json::objectValue);
    out["on"] = setting->nightOn;
    out["begin"] = Text(setting->beginTime);
    out["end"] = Text(setting->endTime);
    PutVolume(out, setting->volume);
    // As the tick decides it.
    out["now"] = setting->nightOn && IsInTimeRange(FormatTime(now, true), setting->beginTime, setting->endTime);
    return out;
}

Json::Value TimetableNextTimes(VoiceConfig& config, time_t now)
{
    Json::Value out(Json::arrayValue);
    // NextTimes is given the tick's period in seconds; the integer division drops any part of a
    // second. It gets the same `now` as the rest of the document, so the times listed fit the
    // document's own "now".
    for (const NextAnnouncement& e : config.NextTimes(now, ScheduleTick::kPeriodMs / 1000)) {
        Json::Value entry(Json::objectValue);
        entry["kind"] = e.timed ? "timed" : "in-turn";
        entry["task"] = static_cast<Json::UInt64>(e.task);
        entry["code"] = Text(e.voiceCode);
        // The two kinds carry different fields: "times" for a timed entry; slot, begin, end and
        // interval for one in turn. A reader has to look at "kind" before reading them.
        if (e.timed) {
            Json::Value times(Json::arrayValue);
            for (const auto& t : e.times)
                times.append(Text(t));
            entry["times"] = times;
        } else {
            entry["slot"] = static_cast<Json::UInt64>(e.slot);
            entry["begin"] = Text(e.beginTime);
            entry["end"] = Text(e.endTime);
            entry["interval"] = e.interval;
        }
        // The tick that speaks it, as the tick will run: never before now, although its
        // minute may have begun.
        entry["next"] = e.tick != 0 ? Json::Value(static_cast<Json::Int64>(e.tick)) : Json::Value(Json::nullValue);
        out.append(entry);
    }
    return out;
}

// A server whose port was taken at the start: it runs on without listening and tries the
// port again every ServerHost::kRebindPeriod.
template <class Server>
bool NotBound(const Server& server)
{
    // Port 0 alone is not enough, since a server still starting has none either. Only once the
    // start has settled does 0 mean that the port could not be had.
    return server.StartSettled() && server.ListeningPort() == 0;
}

// A server's port: the one it listens on, else the one it was given; whether it listens,
// and why not: still starting, or not bound.
template <class Server>
Json::Value Port(const Server& server, uint16_t given)
{
    // Read once into a local, so that "port" and "listening" agree even if the server binds while
    // this runs.
    const uint16_t listening = server.ListeningPort();
    Json::Value out(Json::objectValue);
    out["port"] = listening != 0 ? listening : given;
    out["listening"] = listening != 0;
    out["state"] = listening != 0 ? "listening" : NotBound(server) ? "not bound" : "starting";
    return out;
}

// Keeps the first half of `list` (an array).
void Halve(Json::Value& list)
{
    // The size is rounded down, so a list of 5 keeps 2 and a list of 1 becomes empty. Line's loop
    // relies on this: every call on a list that is not empty makes it shorter.
    Json::Value kept(Json::arrayValue);
    for (Json::ArrayIndex i = 0; i < list.size() / 2; ++i)
        kept.append(list[i]);
    list = kept;
}

}  // namespace

StatusReport::StatusReport(ServerApp& app, std::chrono::system_clock::time_point startedAt,
                           std::chrono::steady_clock::time_point startedMono)
    : app_(&app), startedAt_(startedAt), startedMono_(startedMono)
{
}

// Each part is asked in turn and no lock spans them, so two branches may be a moment apart. Where
// fields must agree, their source is read once into a local, as with the device usage and the
// waiting tasks.
Json::Value StatusReport::Build() const
{
    ServerApp& app = *app_;
    VoicePlayer& player = app.GetPlayer();
    VoiceConfig& config = app.GetVoiceConfig();
    // One reading of the clock serves "now", the quiet period and the timetable; separate readings
    // could fall on either side of a minute.
    const auto nowPoint = SystemClock::now();
    const time_t now = SystemClock::to_time_t(nowPoint);

    Json::Value root(Json::objectValue);
    root["version"] = VZ_VERSION;
    root["pid"] = static_cast<Json::Int64>(::getpid());
    root["now"] = Seconds(nowPoint);
    root["started"] = Seconds(startedAt_);
    // Measured on the steady clock, so setting the system clock does not change it. After such a
    // change "started" plus "uptimeS" need not equal "now".
    root["uptimeS"] = static_cast<Json::Int64>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startedMono_).count());

    root["backend"] = Backend(app, config);
    root["config"] = Configuration(config.Origin());

    Json::Value ports(Json::objectValue);
    ports["tcp"] = Port(app.GetSocketServer(), app.TcpPort());
    ports["http"] = Port(app.GetHttpServer(), app.HttpPort());
    // The status listener is optional: without one the "status" key is absent, not null.
    if (const StatusServer* statusServer = app.GetStatusServer())
        ports["status"] = Port(*statusServer, app.StatusPort());
    root["ports"] = ports;

    // The device stays named while the idle device is closed: announcements go there next.
    const AudioDevice::Usage device = player.DeviceUsage();
    Json::Value speaker(Json::objectValue);
    speaker["chosen"] = Text(player.ChosenDeviceName());
    speaker["inUse"] = Text(device.name);
    speaker["opened"] = device.opened;
    speaker["open"] = device.open;
    speaker["openFailed"] = device.openFailed;
    speaker["openError"] = Text(device.openError);
    speaker["chosenPresent"] = device.chosenPresent;
    root["loudspeaker"] = speaker;
    PutVolume(root, player.GetVolume());
    root["quietPeriod"] = QuietPeriod(config, now);

    // Handed to every Label and Codes call below, so it goes into the document only after the last
    // of them.
    bool truncated = false;  // a list or a code list shortened
    const std::optional<TaskLabel> current = player.CurrentTask();
    root["playing"] = current ? Label(*current, truncated) : Json::Value(Json::nullValue);
    // The list and its length come from this one copy. With 60 tasks waiting, 50 are listed,
    // queueLength is 60 and `truncated` is set.
    const std::vector<TaskLabel> pending = player.PendingLabels();
    Json::Value queue(Json::arrayValue);
    for (size_t i = 0; i < pending.size() && i < kMaxQueueListed; ++i)
        queue.append(Label(pending[i], truncated));
    if (pending.size() > kMaxQueueListed)
        truncated = true;
    root["queue"] = queue;
    root["queueLength"] = static_cast<Json::UInt64>(pending.size());
    // Announcements of peers that the full queue (or a peer's full share of it) refused.
    root["queueRefused"] = static_cast<Json::UInt64>(player.RefusedTaskCount());

    Json::Value announcements(Json::arrayValue);
    for (const AnnouncementRecord& r : player.RecentAnnouncements()) {
        Json::Value a(Json::objectValue);
        a["origin"] = Text(r.origin);
        a["codes"] = Codes(r.codes, truncated);
        a["codeCount"] = static_cast<Json::UInt64>(r.codes.size());
        a["start"] = Seconds(r.start);
        a["durationMs"] = static_cast<Json::Int64>(r.durationMs);
        a["outcome"] = r.outcome;
        a["detail"] = Text(r.detail);
        announcements.append(a);
    }
    root["announcements"] = announcements;

    root["timetable"] = TimetableNextTimes(config, now);
    root["truncated"] = truncated;
    return root;
}

std::string StatusReport::Line() const
{
    Json::Value root = Build();
    std::string text = WriteCompactJson(root);
    // A timetable or a queue far larger than any site's: shorten the longest lists until the
    // line fits.
    for (const char* name : {"timetable", "queue", "announcements"}) {
        // The lists are cut in the order named: the timetable is halved until the text fits or it
        // is empty, and only then is the queue touched. A timetable of 10 goes to 5, 2, 1, 0. The
        // flag is set before the text is written again, so it is part of the size tested, and
        // queueLength keeps the real number.
        while (text.size() > ControlSocket::kMaxReply && !root[name].empty()) {
            Halve(root[name]);
            root["truncated"] = true;
            text = WriteCompactJson(root);
        }
    }
    // The writer may end with a line feed. Callers add their own where they need one, as the
    // status listener does, and dropping it can only shorten a text that already fits.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

namespace {
std::string ClockText(SystemClock::time_point t) { return LocalTimeText(t, "%H:%M:%S"); }
}  // namespace

const char* StatusReport::SourceName(ConfigSource source)
{
    // No default label, so that a compiler can warn when a source is added and not handled.
    // Anything else leaves the switch and gives "none".
    switch (source) {
    case ConfigSource::Backend:
        return "backend";
    case ConfigSource::Stored:
        return "stored";
    case ConfigSource::None:
        break;
    }
    return "none";
}

StatusReport::Gist StatusReport::GistOf(ServerApp& app)
{
    Gist gist;
    gist.address = app.GetSettings().bgip();
    gist.backendPort = app.GetVoiceConfig().GetBackendPort();
    gist.pull = app.GetVoiceConfig().LastPull();
    gist.config = app.GetVoiceConfig().Origin();
    gist.device = app.GetPlayer().DeviceUsage();
    std::vector<AnnouncementRecord> recent = app.GetPlayer().RecentAnnouncements();
    // The newest record is the last one, and back() needs a list that is not empty. `recent` is
    // this function's own copy, so the record can be moved out of it; with no record the optional
    // stays empty.
    if (!recent.empty())
        gist.lastAnnouncement = std::move(recent.back());
    return gist;
}

std::string StatusReport::Summary() const
{
    // With a good pull, the key loaded, both ports bound, the default device and nothing spoken
    // yet, the line is the backend phrase followed by "; loudspeaker: default; no announcement
    // yet". The other phrases appear only when their condition holds.
    const Gist gist = GistOf(*app_);
    std::string text;
    const std::string& address = gist.address;
    const PullStatus& pull = gist.pull;
    if (address.empty())
        text = "backend: no address set";
    else if (!pull.done)
        text = "backend " + address + ": no pull yet";
    else if (pull.ok)
        text = "backend " + address + ": reachable, pulled " + ClockText(pull.time);
    else
        text = "backend " + address + ": unreachable since " + ClockText(pull.time) + " (" + pull.error + ")";
    // The configuration in use when it is not the backend's of this run.
    if (gist.config.source == ConfigSource::Stored)
        text += "; configuration: stored copy of " + LocalTimeText(gist.config.storedAt, "%Y-%m-%d %H:%M");
    else if (gist.config.source == ConfigSource::None && !address.empty())
        text += "; configuration: none yet";
    if (!app_->GetKeyHolder().Current().valid)
        text += "; no message key";
    // A server whose port was taken at the start tries it again every 30 s.
    if (NotBound(app_->GetSocketServer()))
        text += "; TCP port " + std::to_string(app_->TcpPort()) + " not bound, trying again";
    if (NotBound(app_->GetHttpServer()))
        text += "; HTTP port " + std::to_string(app_->HttpPort()) + " not bound, trying again";
    const std::string& device = gist.device.name;
    if (gist.device.openFailed)
        text += "; no loudspeaker: " + gist.device.openError;
    else
        text += "; loudspeaker: " + (device.empty() ? std::string("default") : device);
    // An empty `chosen` means that no particular device was asked for, so there is nothing to
    // report as absent.
    if (!gist.device.chosen.empty() && !gist.device.chosenPresent)
        text += " (chosen " + gist.device.chosen + " not present)";
    if (!gist.lastAnnouncement) {
        text += "; no announcement yet";
    } else {
        const AnnouncementRecord& last = *gist.lastAnnouncement;
        text += "; last announcement " + ClockText(last.start) + " " + last.outcome +
                (last.origin.empty() ? std::string() : " (" + last.origin + ")");
    }
    // The single conversion for the whole line. Pieces are appended unconverted above; one already
    // in UTF-8 would be converted twice.
    return AnsiToUtf8(text);
}
