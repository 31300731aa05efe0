/*
 * Renders the terminal's state as one self-contained HTML page. Html takes the JSON report from
 * StatusReport and adds a picture of the day, made from the timetable, the player's record of
 * today and the quiet period. Small helpers turn parts of the report into HTML fragments; they
 * escape its texts on the way in, so the code that joins fragments must not escape them again.
 * Troubles condenses the same data into the verdict line at the top.
 */
#include "app/StatusPage.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <json/value.h>

#include "app/DayPicture.h"
#include "app/ScheduleTick.h"
#include "app/ServerApp.h"
#include "app/StatusReport.h"
#include "playback/VoicePlayer.h"
#include "shell/text/LocalTime.h"
#include "shell/text/TextConv.h"
#include "voiceconfig/VoiceConfig.h"

namespace {

using SystemClock = std::chrono::system_clock;

// The report's texts are UTF-8 already.
std::string Esc(const Json::Value& v) { return HtmlEscape(v.isString() ? v.asString() : std::string()); }
// A text from outside, isolated for direction: its right-to-left override, say, ends with it.
std::string Iso(const Json::Value& v) { return "<bdi>" + Esc(v) + "</bdi>"; }

// Seconds since the epoch (a number of the report) as local time; "—" for none.
std::string When(const Json::Value& v, const char* format = "%Y-%m-%d %H:%M:%S")
{
    // Null or text, as for an event that has not happened, gives the dash instead of a conversion
    // error from asInt64.
    if (!v.isIntegral())
        return "—";
    return LocalTimeText(SystemClock::from_time_t(static_cast<time_t>(v.asInt64())), format);
}

std::string YesNo(bool yes) { return yes ? "是" : "否"; }

std::string OutcomeWords(const std::string& outcome)
{
    // These strings must match the outcomes the report delivers, and two of them are compared
    // again in Announcements and ClipsMissingToday. An outcome not listed here is shown as it
    // stands, escaped.
    if (outcome == "played")
        return "已播";
    if (outcome == "clip missing")
        return "未播：缺少语音文件";
    if (outcome == "no loudspeaker")
        return "未播：无扬声器";
    if (outcome == "stopped")
        return "已停止";
    return HtmlEscape(outcome);
}

// The volume the backend asked for (the one that plays when it was within 0..100).
int AskedVolume(const Json::Value& v) { return (v.isMember("volumeAsked") ? v["volumeAsked"] : v["volume"]).asInt(); }

// The servers' ports as the page names them; the status listener's only while it is on.
struct PortName {
    // The member's name under "ports" in the report.
    const char* key;
    const char* words;
};
// The order here is the order of the ports in both the summary and the top line.
const PortName kPortNames[] = {{"tcp", "TCP"}, {"http", "HTTP"}, {"status", "状态"}};

std::string Row(const std::string& label, const std::string& value)
{
    // Both parts go in as markup, since values may carry spans and line breaks; the caller must
    // have escaped any outside text.
    return "<tr><th>" + label + "</th><td>" + value + "</td></tr>\n";
}

std::string Codes(const Json::Value& codes, const Json::Value& count)
{
    std::string out;
    for (const auto& c : codes)
        out += (out.empty() ? "" : ", ") + Iso(c);
    // The report may list fewer codes than the announcement has. With 3 codes listed and a count
    // of 12, the three are followed by an ellipsis and the total 12; with equal numbers, or no
    // count, nothing is added.
    if (count.isIntegral() && count.asUInt64() > codes.size())
        out += " …（共 " + std::to_string(count.asUInt64()) + " 个）";
    return out;
}

// Where the configuration in use came from, and since when.
std::string ConfigWords(const Json::Value& c)
{
    const std::string source = c["source"].asString();
    if (source == "backend")
        return "后端，自 " + When(c["since"]);
    if (source == "stored")
        return "<span class=\"bad\">保存的副本</span>（" + When(c["storedAt"]) + " 从 " + Esc(c["storedFrom"]) +
               " 拉取），自 " + When(c["since"]) + " 使用";
    // Any source other than the two above ends here, shown as no configuration pulled since the
    // start.
    return "<span class=\"bad\">无：启动后尚未拉取</span>";
}

std::string Summary(const Json::Value& r)
{
    std::string t = "<table class=\"summary\">\n";
    const Json::Value& b = r["backend"];
    t += Row("后端", Iso(b["address"]) + (b["address"].asString().empty() ? "（未设置）" : "") + " 端口 " +
                         std::to_string(b["port"].asUInt()));
    const Json::Value& pull = b["lastPull"];
    // Without a pull result there is no object to read, so the row for the last success is left
    // out as well.
    if (!pull.isObject()) {
        t += Row("最近拉取", "尚无");
    } else {
        t += Row("最近拉取", When(pull["time"]) + " " +
                                 (pull["ok"].asBool() ? "<span class=\"ok\">成功</span>"
                                                      : "<span class=\"bad\">失败</span>（" + Iso(pull["error"]) + "）"));
        t += Row("最近成功", When(pull["lastSuccess"]));
    }
    t += Row("配置来源", ConfigWords(r["config"]));
    t += Row("密钥已加载", b["keyLoaded"].asBool() ? "是" : "<span class=\"bad\">否</span>");
    const Json::Value& sp = r["loudspeaker"];
    const std::string chosen = sp["chosen"].asString().empty() ? "默认设备" : Iso(sp["chosen"]);
    const std::string inUse = sp["inUse"].asString().empty() ? "默认设备" : Iso(sp["inUse"]);
    // Marked absent only if a loudspeaker was chosen and the report gives a definite false; an
    // unknown presence, which is not a boolean, adds no warning.
    const bool absent = !sp["chosen"].asString().empty() && sp["chosenPresent"].isBool() && !sp["chosenPresent"].asBool();
    t += Row("扬声器", "选定：" + chosen + (absent ? "（<span class=\"bad\">未连接</span>）" : "") + "；使用中：" + inUse +
                           "；已打开过：" + YesNo(sp["opened"].asBool()) + "；现开着：" + YesNo(sp["open"].asBool()) +
                           (sp["openFailed"].asBool()
                                ? "；<span class=\"bad\">上次打开失败</span>（" + Iso(sp["openError"]) + "）"
                                : ""));
    t += Row("音量", VolumeWords(AskedVolume(r)));
    const Json::Value& q = r["quietPeriod"];
    if (!q.isObject() || !q["on"].asBool())
        t += Row("静音时段", "关");
    else
        t += Row("静音时段", Iso(q["begin"]) + "–" + Iso(q["end"]) + "，" + VolumeWords(AskedVolume(q)) +
                                 (q["now"].asBool() ? "（现在是静音时段）" : ""));
    const Json::Value& playing = r["playing"];
    t += Row("正在播放", playing.isObject() ? Iso(playing["origin"]) + "：" + Codes(playing["codes"], playing["codeCount"])
                                            : "无");
    std::string queue = std::to_string(r["queueLength"].asUInt64()) + " 条";
    // Lists at most the first ten waiting announcements, while the number above comes from
    // queueLength: with 14 waiting the row says 14 and shows ten lines.
    for (Json::ArrayIndex i = 0; i < r["queue"].size() && i < 10; ++i)
        queue += "<br>" + Iso(r["queue"][i]["origin"]) + "：" + Codes(r["queue"][i]["codes"], r["queue"][i]["codeCount"]);
    if (r["queueRefused"].asUInt64() > 0)
        queue += "<br>已拒绝 " + std::to_string(r["queueRefused"].asUInt64()) + " 条";
    t += Row("队列", queue);
    std::string ports;
    for (const PortName& name : kPortNames) {
        const Json::Value& p = r["ports"][name.key];
        if (!p.isObject())
            continue;  // the status listener is off
        // States other than "listening" and "starting" are shown as not bound.
        const std::string state = p["state"].asString();
        ports += std::string(ports.empty() ? "" : "；") + name.words + " " + std::to_string(p["port"].asUInt()) + " " +
                 (state == "listening" ? "监听中"
                  : state == "starting" ? "启动中"
                                        : "<span class=\"bad\">未绑定（每 30 秒重试）</span>");
    }
    t += Row("端口", ports);
    t += Row("版本", Esc(r["version"]) + "，进程 " + std::to_string(r["pid"].asInt64()) + "，启动于 " +
                         When(r["started"]));
    t += "</table>\n";
    return t;
}

std::string Announcements(const Json::Value& list)
{
    if (list.empty())
        return "<p>尚无播报。</p>\n";
    std::string t = "<table class=\"recent\">\n<tr><th>时间</th><th>来源</th><th>代码</th><th>结果</th></tr>\n";
    // The index is unsigned, so it is tested before it is decremented: a list of 3 visits 2, 1, 0
    // and stops, where a test for i >= 0 would never fail.
    for (Json::ArrayIndex i = list.size(); i-- > 0;) {  // newest first
        const Json::Value& a = list[i];
        const std::string outcome = a["outcome"].asString();
        // A stopped announcement is not marked as bad, and neither is an outcome unknown to this
        // page.
        const bool bad = outcome == "clip missing" || outcome == "no loudspeaker";
        std::string result = "<span class=\"" + std::string(bad ? "bad" : "ok") + "\">" + OutcomeWords(outcome) + "</span>";
        if (!a["detail"].asString().empty())
            result += "<br><small>" + Iso(a["detail"]) + "</small>";
        t += "<tr><td>" + When(a["start"], "%H:%M:%S") + "</td><td>" + Iso(a["origin"]) + "</td><td>" +
             Codes(a["codes"], a["codeCount"]) + "</td><td>" + result + "</td></tr>\n";
    }
    return t + "</table>\n";
}

// A time of the document in the top line: the clock alone today, with its date before.
std::string Since(const Json::Value& t, const Json::Value& now)
{
    // The two dates are compared as local-time text: 07:15 today gives "07:15", while the same
    // time yesterday gets its date in front. A missing time still comes out as the dash.
    return When(t, When(t, "%Y-%m-%d") == When(now, "%Y-%m-%d") ? "%H:%M" : "%Y-%m-%d %H:%M");
}

std::string NoLoudspeaker(const Json::Value& speaker)
{
    return speaker["openFailed"].asBool() ? "无扬声器（" + Iso(speaker["openError"]) + "）" : "";
}

// Since its last success, or since the start when there was none.
std::string BackendUnreachable(const Json::Value& r)
{
    const Json::Value& b = r["backend"];
    const Json::Value& pull = b["lastPull"];
    // No address set, no pull finished yet, or a last pull that succeeded: none of these counts as
    // unreachable.
    if (b["address"].asString().empty() || !pull.isObject() || pull["ok"].asBool())
        return "";
    const Json::Value& since = pull["lastSuccess"].isIntegral() ? pull["lastSuccess"] : r["started"];
    return "后端 " + Iso(b["address"]) + " 自 " + Since(since, r["now"]) + " 起无法连接（" + Iso(pull["error"]) + "）";
}

std::string ClipsMissingToday(const std::vector<DayEntry>& today)
{
    // Counts the day's record, not the report's list of recent announcements, so the number does
    // not depend on how many of those the report holds.
    const auto n = std::count_if(today.begin(), today.end(),
                                 [](const DayEntry& e) { return e.outcome == "clip missing"; });
    return n == 0 ? "" : "今日 " + std::to_string(n) + " 次播报缺少语音文件";
}

std::string PortsNotListening(const Json::Value& ports)
{
    std::string down;
    for (const PortName& name : kPortNames) {
        const Json::Value& p = ports[name.key];
        // Stricter than the summary's fallback: a port that is still starting is no trouble, and a
        // status listener that is off has no object and is skipped.
        if (p.isObject() && p["state"].asString() == "not bound")
            down += (down.empty() ? "" : "、") + std::to_string(p["port"].asUInt()) + "（" + name.words + "）";
    }
    return down.empty() ? "" : "端口未监听：" + down;
}

}  // namespace

std::vector<std::string> StatusPage::Troubles(const Json::Value& status, const std::vector<DayEntry>& today)
{
    // One fact a line; an empty text is no trouble.
    std::vector<std::string> troubles;
    // The order of the calls is the order of the facts in the top line. Each result is an HTML
    // fragment with its outside text already escaped. The loop variable is a copy because the
    // elements of the braced list are const and could not be moved from.
    for (std::string trouble : {
             NoLoudspeaker(status["loudspeaker"]),
             BackendUnreachable(status),
             ClipsMissingToday(today),
             PortsNotListening(status["ports"]),
         })
        if (!trouble.empty())
            troubles.push_back(std::move(trouble));
    return troubles;
}

std::string StatusPage::TopLine(const std::vector<std::string>& troubles)
{
    if (troubles.empty())
        return "<p class=\"verdict ok\">一切正常</p>\n";
    // Joins the fragments without escaping, so callers must pass texts made the way Troubles makes
    // them.
    std::string line;
    for (const std::string& trouble : troubles)
        line += (line.empty() ? "" : "；") + trouble;
    return "<p class=\"verdict bad\">" + line + "</p>\n";
}

StatusPage::StatusPage(ServerApp& app, const StatusReport& report) : app_(app), report_(report) {}

std::string StatusPage::Html(time_t now) const
{
    // The report, the timetable and the day's record are fetched one after another, so an
    // announcement that ends in between can appear in one part of the page and not yet in another.
    const Json::Value r = report_.Build();
    VoiceConfig& config = app_.GetVoiceConfig();

    // The picture: the timetable copied under the configuration lock, planned outside it.
    DayPictureInput day = PlanDay(config.TimetableCopy(), now, ScheduleTick::kPeriodMs / 1000);
    // Must be filled before Troubles runs below, which counts today's missing clips from it, and
    // before the picture is drawn. The plan above was given the tick length in seconds, 30000 /
    // 1000 = 30.
    day.day = app_.GetPlayer().DayAnnouncements(now);
    if (const auto setting = config.GetGlobalSetting())  // never changed once stored
        day.quiet = QuietPeriodInput{setting->nightOn, setting->beginTime, setting->endTime, setting->volume};

    // Converted before it is escaped, because the page declares UTF-8. An empty name is replaced
    // by a fixed title in both places that use it.
    const std::string name = HtmlEscape(AnsiToUtf8(config.GetName()));
    const std::string clock = LocalTimeText(SystemClock::from_time_t(now), "%Y-%m-%d %H:%M:%S");
    std::string h;
    // The browser reloads the page by itself through the refresh value of 30 seconds; the note
    // under the heading states the same interval, so the two must change together.
    h += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<meta http-equiv=\"refresh\" content=\"30\">\n<title>";
    // The name stands here without the direction isolation used in the heading, since a title
    // element holds plain text and would show the tags.
    h += name.empty() ? std::string("语音终端") : name;
    h += " · 状态</title>\n<style>\n"
         "body{font-family:sans-serif;margin:0 auto;padding:8px;max-width:960px;color:#222;background:#fff}\n"
         "h1{font-size:1.3em;margin:.3em 0}h2{font-size:1.1em;margin:1em 0 .4em;border-bottom:1px solid #ddd}\n"
         "table{border-collapse:collapse;width:100%;font-size:.92em}th,td{text-align:left;vertical-align:top;"
         "padding:3px 6px;border-bottom:1px solid #eee}.summary th{white-space:nowrap;width:6em}\n"
         ".ok{color:#2e7d32}.bad{color:#c62828}small{color:#666;word-break:break-all}.day{display:block}\n"
         ".note{color:#666;font-size:.85em}.verdict{font-weight:bold;margin:.3em 0;padding:4px 6px}"
         ".verdict.ok{background:#e8f5e9}.verdict.bad{background:#ffebee}\n</style>\n</head>\n<body>\n";
    h += "<h1>" + (name.empty() ? std::string("语音终端") : "<bdi>" + name + "</bdi>") + " · 状态</h1>\n";
    // Uses the same report and day record as the sections below, so the verdict and the details
    // come from one set of readings.
    h += TopLine(Troubles(r, day.day));
    h += "<p class=\"note\">" + HtmlEscape(clock) + "（每 30 秒刷新）</p>\n";
    h += "<h2>状态</h2>\n" + Summary(r);
    h += "<h2>今日时间表</h2>\n" + DayPictureSvg(day);
    h += "<p class=\"note\">今日已播与未播取自今日的播报记录（午夜或重启后重新开始）；"
         "此前无记录的时刻按时间表规则推算，以灰色表示。</p>\n";
    // These come from the report's recent list, which is separate from the day's record behind the
    // picture.
    h += "<h2>最近播报</h2>\n" + Announcements(r["announcements"]);
    h += "</body>\n</html>\n";
    return h;
}
