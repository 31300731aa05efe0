/*
 * Writes the terminal's state as one page in the Prometheus text format. MetricsReport::Text reads
 * the player, the configuration and the servers through ServerApp at the moment of the call, and
 * MetricsWriter appends the values to a single string. Family has to be called before the samples
 * of its name, and those samples must stay together, as the format asks for each family in one
 * block. Values are read one after another, so different families may show slightly different
 * moments.
 */
#include "app/MetricsReport.h"

#include <cmath>
#include <cstdio>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "app/ServerApp.h"
#include "app/StatusServer.h"
#include "inbound/HttpServer.h"
#include "inbound/InboundCounters.h"
#include "inbound/SocketServer.h"
#include "playback/VoicePlayer.h"
#include "shell/settings/ServerCfg.h"
#include "shell/text/TextConv.h"
#include "voiceconfig/VoiceConfig.h"

namespace {

using SystemClock = std::chrono::system_clock;

// Cut to whole milliseconds first, so a time prints with at most three decimals: 1500 ms gives
// 1.5.
double Seconds(SystemClock::time_point t)
{
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()) /
           1000.0;
}

// A server's port as the metrics name it, with its connections' tallies.
struct PortRow {
    // Not owned: the callers pass string literals.
    const char* server;
    std::string port;
    bool listening;
    // Points into the server object, so a row must not outlive its server.
    const NetCounters* counters;
};

// A template because the servers are different types; all it asks of them is ListeningPort() and
// Counters(), the latter returning a reference that outlasts the row.
template <class Server>
PortRow RowOf(const char* server, const Server& host, uint16_t given)
{
    // Read once, so the port and the listening flag of a row agree. 0 means not bound, and the row
    // then names the configured port: given 9000 and 0 here, it reads port 9000, not listening.
    const uint16_t listening = host.ListeningPort();
    return PortRow{server, std::to_string(listening != 0 ? listening : given), listening != 0, &host.Counters()};
}

}  // namespace

// The help text goes out as it stands, without the escaping Sample gives label values, so it must
// contain no line break or backslash.
void MetricsWriter::Family(const char* name, const char* type, const char* help)
{
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Appends one line: name, labels in braces if there are any, a space and the value. Label values
// may hold any text, as they are escaped here; the name and the label names are written unchanged.
void MetricsWriter::Sample(const std::string& name, std::initializer_list<Label> labels, double value)
{
    text_ += name;
    if (labels.size() > 0) {
        text_ += '{';
        bool first = true;
        for (const Label& l : labels) {
            if (!first)
                text_ += ',';
            first = false;
            text_.append(l.name).append("=\"");
            // A quote or line break from, say, a device name would otherwise end the value or the
            // line early and spoil the page for its reader.
            for (char c : l.value) {
                if (c == '\\')
                    text_ += "\\\\";
                else if (c == '"')
                    text_ += "\\\"";
                else if (c == '\n')
                    text_ += "\\n";
                else
                    text_ += c;
            }
            text_ += '"';
        }
        text_ += '}';
    }
    // Infinities come first, because fmt would write "inf" where the format uses +Inf. Whole
    // numbers below 1e15, which a double holds exactly, are written without point or exponent: 3
    // gives "3" and 0.25 gives "0.25".
    if (std::isinf(value))
        text_ += value > 0 ? " +Inf\n" : " -Inf\n";
    else if (value == std::floor(value) && std::fabs(value) < 1e15)
        fmt::format_to(std::back_inserter(text_), " {:.0f}\n", value);
    else
        fmt::format_to(std::back_inserter(text_), " {}\n", value);  // the shortest exact text
}

// Keeps the address of `app`, which must therefore outlive the report.
MetricsReport::MetricsReport(ServerApp& app, std::chrono::system_clock::time_point startedAt)
    : app_(&app), startedAt_(startedAt)
{
}

std::string MetricsReport::Text() const
{
    ServerApp& app = *app_;
    VoicePlayer& player = app.GetPlayer();
    VoiceConfig& config = app.GetVoiceConfig();
    MetricsWriter out;

    out.Family("vudazur_build_info", "gauge", "The terminal's version, as a label; always 1.");
    // The information is in the label; the constant 1 is there because a sample needs a value.
    out.Sample("vudazur_build_info", {{"version", VZ_VERSION}}, 1);
    out.Family("process_start_time_seconds", "gauge", "When the terminal started, in seconds since the epoch.");
    out.Sample("process_start_time_seconds", Seconds(startedAt_));

    // Announcements.
    const AnnouncementTally& tally = player.Tally();
    out.Family("vudazur_announcements_total", "counter",
               "Announcements ended, by where they came from (tcp, http, timetable, listen: the listen test, other) "
               "and what became of "
               "them (played, clip_missing, no_loudspeaker, stopped, refused by the queue).");
    // Writes all pairs, those still at zero included, so each series exists from the first reading
    // and its first increase can be seen as one.
    for (size_t k = 0; k < AnnouncementTally::kKinds; ++k)
        for (size_t o = 0; o < AnnouncementTally::kOutcomes; ++o) {
            const auto kind = static_cast<AnnouncementTally::Kind>(k);
            const auto outcome = static_cast<AnnouncementTally::Outcome>(o);
            out.Sample("vudazur_announcements_total",
                       {{"origin", AnnouncementTally::KindName(kind)},
                        {"outcome", AnnouncementTally::OutcomeName(outcome)}},
                       static_cast<double>(tally.Announcements(kind, outcome)));
        }
    out.Family("vudazur_clips_missing_total", "counter",
               "Sound codes asked for whose clip was missing or could not be read.");
    out.Sample("vudazur_clips_missing_total", static_cast<double>(tally.MissingCodes()));
    out.Family("vudazur_announcement_delay_seconds", "histogram",
               "From a message's receipt (or the timetable's tick) to the first sample of its announcement on the "
               "loudspeaker.");
    // The counts go out as the tally gives them, with no summing here. The format takes each le
    // bucket to include all the smaller ones, so DelayBuckets has to return running totals, one
    // for each entry of kDelayBounds.
    const auto buckets = tally.DelayBuckets();
    char bound[32];
    for (size_t i = 0; i < buckets.size(); ++i) {
        // %g writes the bound briefly, 0.5 or 10. This text is part of the series' identity, so
        // another notation would start new series.
        std::snprintf(bound, sizeof(bound), "%g", AnnouncementTally::kDelayBounds[i]);
        out.Sample("vudazur_announcement_delay_seconds_bucket", {{"le", bound}}, static_cast<double>(buckets[i]));
    }
    // Read once for two samples: the format requires the +Inf bucket to equal the count, and two
    // reads could differ when an announcement starts in between.
    const uint64_t delays = tally.DelayCount();
    out.Sample("vudazur_announcement_delay_seconds_bucket", {{"le", "+Inf"}}, static_cast<double>(delays));
    out.Sample("vudazur_announcement_delay_seconds_sum", tally.DelaySumSeconds());
    out.Sample("vudazur_announcement_delay_seconds_count", static_cast<double>(delays));

    out.Family("vudazur_queue_tasks", "gauge", "Announcements waiting to be played.");
    out.Sample("vudazur_queue_tasks", static_cast<double>(player.WaitingTaskCount()));
    out.Family("vudazur_queue_audio_seconds", "gauge",
               "Seconds of audio in the waiting announcements (a clip not played since the start counts 0).");
    out.Sample("vudazur_queue_audio_seconds", player.WaitingAudioSeconds());

    // The loudspeaker.
    const AudioDevice::Usage device = player.DeviceUsage();
    const std::string chosen = player.ChosenDeviceName();
    // An empty choice means the default device itself, which cannot be a fallback. Until a device
    // has been opened its name proves nothing, so the value stays 0.
    const bool fallback = !chosen.empty() && device.opened && device.name != chosen;
    out.Family("vudazur_loudspeaker_info", "gauge",
               "The loudspeaker chosen and the one announcements go to ((default): the default device); always 1.");
    // The page is UTF-8 while device names are program text, hence the conversion. A change of
    // device changes the labels and so starts a new series.
    out.Sample("vudazur_loudspeaker_info",
               {{"chosen", AnsiToUtf8(AudioDevice::Label(chosen))}, {"in_use", AnsiToUtf8(AudioDevice::Label(device.name))}},
               1);
    out.Family("vudazur_loudspeaker_fallback", "gauge",
               "1 while the default device stands in for the chosen loudspeaker, which cannot be opened.");
    out.Sample("vudazur_loudspeaker_fallback", fallback ? 1 : 0);
    out.Family("vudazur_loudspeaker_open_failed", "gauge", "1 when the latest attempt to open a loudspeaker failed.");
    out.Sample("vudazur_loudspeaker_open_failed", device.openFailed ? 1 : 0);

    // The backend.
    const PullStatus pull = config.LastPull();
    out.Family("vudazur_config_pulls_total", "counter",
               "Configuration pulls from the backend, by result: taken; not_taken (the backend answered, the reply "
               "was not taken); failed (no exchange: no connection, no answer in time, an HTTP error).");
    // The three results share one family, so their sum is the number of pulls counted.
    out.Sample("vudazur_config_pulls_total", {{"result", "taken"}}, static_cast<double>(pull.taken));
    out.Sample("vudazur_config_pulls_total", {{"result", "not_taken"}}, static_cast<double>(pull.notTaken));
    out.Sample("vudazur_config_pulls_total", {{"result", "failed"}}, static_cast<double>(pull.failed));
    out.Family("vudazur_config_last_success_timestamp_seconds", "gauge",
               "When the configuration was last taken from the backend (0: not since the start).");
    out.Sample("vudazur_config_last_success_timestamp_seconds",
               pull.lastSuccess == SystemClock::time_point() ? 0 : Seconds(pull.lastSuccess));
    const ConfigOrigin origin = config.Origin();
    out.Family("vudazur_config_source", "gauge",
               "Where the configuration in use came from: 0 none yet, 1 a pull from the backend since the start, 2 "
               "the stored copy of an earlier run (the backend not reached since the start).");
    // The enumerators' numbers are published here and explained in the help text, so reordering
    // ConfigSource would change what readers see.
    out.Sample("vudazur_config_source", static_cast<double>(static_cast<int>(origin.source)));
    out.Family("vudazur_config_stored_at_timestamp_seconds", "gauge",
               "When the pull that brought the stored copy in use ended; absent unless the stored copy is in use.");
    // Left out rather than written as 0, which would read as a copy stored at the epoch. A family
    // without samples is still valid.
    if (origin.source == ConfigSource::Stored)
        out.Sample("vudazur_config_stored_at_timestamp_seconds", Seconds(origin.storedAt));
    out.Family("vudazur_backend_configured", "gauge", "1 when a backend address is set (bgip).");
    const bool configured = !app.GetSettings().bgip().empty();
    out.Sample("vudazur_backend_configured", configured ? 1 : 0);
    out.Family("vudazur_backend_up", "gauge",
               "1 when the latest pull reached the backend and its configuration was taken; absent before the "
               "first pull ends or without a backend.");
    // Without the two conditions, a terminal with no backend, or one whose first pull is still
    // running, would report 0 and look like a failure.
    if (configured && pull.done)
        out.Sample("vudazur_backend_up", pull.ok ? 1 : 0);

    // The ports.
    const char* const families[][3] = {
        {"vudazur_port_listening", "gauge", "1 while the server listens on its port; 0 while the port is not bound."},
        {"vudazur_connections_open", "gauge", "Connections open now."},
        {"vudazur_connections_accepted_total", "counter", "Connections admitted."},
        {"vudazur_connections_refused_total", "counter",
         "Connections refused at once by the connection limits (none of the address's or the port's idle)."},
        {"vudazur_connections_closed_by_limits_total", "counter",
         "Connections the limits closed later: an idle one made room, or a request broke its time or the held "
         "bytes."},
    };
    std::vector<PortRow> ports = {RowOf("tcp", app.GetSocketServer(), app.TcpPort()),
                                  RowOf("http", app.GetHttpServer(), app.HttpPort())};
    // The status server may be absent; its row is then missing from all five families.
    if (const StatusServer* status = app.GetStatusServer())
        ports.push_back(RowOf("status", *status, app.StatusPort()));
    // Families outside, ports inside: this keeps the samples of a family together, which the other
    // nesting would break.
    for (size_t f = 0; f < std::size(families); ++f) {
        out.Family(families[f][0], families[f][1], families[f][2]);
        for (const PortRow& row : ports) {
            const NetCounters& c = *row.counters;
            // The order must match `families`, since the same f picks from both: f = 3 is the
            // refused connections. A family added above needs its value at the same place here, or
            // values[f] reads the wrong entry or past the end.
            const double values[] = {row.listening ? 1.0 : 0.0, static_cast<double>(c.open.load()),
                                     static_cast<double>(c.accepted.load()), static_cast<double>(c.refused.load()),
                                     static_cast<double>(c.closedByLimits.load())};
            out.Sample(families[f][0], {{"server", row.server}, {"port", row.port}}, values[f]);
        }
    }

    out.Family("vudazur_messages_rejected_total", "counter",
               "Inbound messages turned away, by reason (not_json, no_info, undeciphered, unreadable, incomplete, "
               "queue_full).");
    const InboundCounters& inbound = app.GetInboundCounters();
    // Count is the end marker, not a reason. The loop relies on the reasons being numbered from 0
    // without gaps, and a reason added before Count appears on the page by itself.
    for (size_t r = 0; r < static_cast<size_t>(Rejection::Count); ++r) {
        const auto why = static_cast<Rejection>(r);
        out.Sample("vudazur_messages_rejected_total", {{"reason", InboundCounters::Name(why)}},
                   static_cast<double>(inbound.Rejected(why)));
    }
    return out.Text();
}
