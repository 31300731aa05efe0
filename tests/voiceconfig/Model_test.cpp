// The voice configuration model: section parsers, the small queries, the display name and
// the local address it is looked up by.

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <json/value.h>
#include <spdlog/spdlog.h>

#include "LogCapture.h"
#include "TestSupport.h"
#include "shell/log/DebugTrace.h"
#include "shell/text/JsonUtil.h"
#include "shell/log/Log.h"
#include "voiceconfig/CreateConfigParser.h"
#include "voiceconfig/LocalNetInfo.h"
#include "voiceconfig/VoiceCallParser.h"
#include "voiceconfig/VoiceConfig.h"
#include "voiceconfig/VoiceDailyParser.h"
#include "voiceconfig/VoiceGlobalParser.h"

namespace {

using vztest::LogCapture;

using vztest::TraceCapture;

// Gives a value the text form the parsers take. Some cases nest it: a list turned into text
// becomes a string member of an element, and the element's section is then turned into text again.
std::string Str(const Json::Value& v)
{
    return WriteCompactJson(v);
}

// Serves two purposes: the outer list of a section, and a playTimeInterval given as a real array
// instead of text, which the timed parser has to refuse.
Json::Value Arr(std::initializer_list<Json::Value> items)
{
    Json::Value a(Json::arrayValue);
    for (const auto& v : items)
        a.append(v);
    return a;
}

// A compact view of the timetables: "code[t1,t2]" and "code{begin-end/interval,...}",
// with "@index" or ">nextTime" where those differ from a fresh record.
std::string DumpTimed(VoiceConfig& config)
{
    std::string out;
    auto timed = config.GetTimedTasks();
    if (!timed)
        return "<none>";
    for (const auto& t : timed->tasks) {
        if (!out.empty())
            out += ";";
        out += t.voiceCode + "[";
        // Only the times after the first get a comma, so a leading empty time still shows: the
        // times "" and "08:30" print as "[,08:30]".
        for (size_t i = 0; i < t.times.size(); ++i)
            out += (i ? "," : "") + t.times[i];
        out += "]";
        // -1 is the index of a record that has not been played yet, so a freshly parsed timetable
        // prints without any "@".
        if (t.index != -1)
            out += "@" + std::to_string(t.index);
    }
    return out;
}

std::string DumpInTurned(VoiceConfig& config)
{
    std::string out;
    auto inTurned = config.GetInTurnedTasks();
    if (!inTurned)
        return "<none>";
    for (const auto& t : inTurned->tasks) {
        if (!out.empty())
            out += ";";
        out += t.voiceCode + "{";
        for (size_t i = 0; i < t.slots.size(); ++i) {
            const auto& s = t.slots[i];
            out += (i ? "," : "") + s.beginTime + "-" + s.endTime + "/" + std::to_string(s.interval);
            if (!s.nextTime.empty())
                out += ">" + s.nextTime;
        }
        out += "}";
    }
    return out;
}

// Deep(2) gives "[[]]": well-formed JSON whose only trouble is its nesting, so a refusal must come
// from the reader's depth limit and not from the syntax.
std::string Deep(int depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

class ModelTest : public ::testing::Test {
protected:
    // googletest builds a new fixture for each test, so every test starts with a model that holds
    // no setting and no timetable.
    VoiceConfig config;
};

// ---------------------------------------------------------------------------------------
// "voice_global"

struct GlobalCase {
    // One section text with the complete setting expected from it. The fields are filled by
    // position in the table below, so a change of their order must be made in every row too.
    const char* name;
    std::string text;
    bool seatOn, nightOn;
    std::string beginTime, endTime;
    int32_t volume, callTimes;
    std::map<std::string, std::string> ipNames;
};

TEST_F(ModelTest, GlobalSectionReadsItsMembersByTypeWithDefaults)
{
    // Members of the wrong type fall back to their default, they do not fail the section: true is
    // no integer, so seatOn stays off, while 2.0 counts as one and turns nightOn on. 4294967296 is
    // 2^32 and gives the default 50, not the 0 that cutting it to 32 bits would leave. callTimes
    // has an upper limit only, so -3 is kept. In the names row ip7 is past the last pair read.
    const std::vector<GlobalCase> cases = {
        {"empty object: every default", "{}", false, false, "", "", 50, 1, {}},
        {"root not an object: every default", "[1,2]", false, false, "", "", 50, 1, {}},
        {"switches are integers, non-zero = on; a string volume is missing",
         R"({"seatOn":true,"nightOn":2.0,"volume":"30","callTimes":-3,"beginTime":2200,"endTime":"06:00"})",
         false, true, "", "06:00", 50, -3, {}},
        {"values outside 32 bits or with a fraction are missing; no range limits",
         R"({"seatOn":1,"volume":4294967296,"callTimes":1.5,"nightOn":-1})", true, true, "", "", 50, 1, {}},
        {"names: pairs 1..6, later pair wins, empty halves skipped",
         R"({"ip1":"10.0.0.1","name1":"A","ip2":"10.0.0.1","name2":"B","ip3":"10.0.0.3",
             "ip4":"","name4":"X","ip5":"10.0.0.5","name5":"","ip6":"10.0.0.6","name6":"F",
             "ip7":"10.0.0.7","name7":"G"})",
         false, false, "", "", 50, 1, {{"10.0.0.1", "B"}, {"10.0.0.6", "F"}}},
        {"callTimes above 10 is limited to 10", R"({"callTimes":10000})", false, false, "", "", 50, 10, {}},
        {"callTimes at the top of the 32-bit range is limited to 10", R"({"callTimes":2147483647})", false, false,
         "", "", 50, 10, {}},
        {"callTimes of 10 is taken", R"({"callTimes":10})", false, false, "", "", 50, 10, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A model of its own for each row, so a default seen here cannot be a value left by the
        // row before.
        VoiceConfig fresh;
        ASSERT_TRUE(VoiceGlobalParser(fresh).Parse(c.text));
        auto g = fresh.GetGlobalSetting();
        ASSERT_TRUE(g);
        EXPECT_EQ(g->seatOn, c.seatOn);
        EXPECT_EQ(g->nightOn, c.nightOn);
        EXPECT_EQ(g->beginTime, c.beginTime);
        EXPECT_EQ(g->endTime, c.endTime);
        EXPECT_EQ(g->volume, c.volume);
        EXPECT_EQ(g->callTimes, c.callTimes);
        EXPECT_EQ(g->ipNames, c.ipNames);
        // The queries have to agree with the stored setting, including a callTimes that was
        // limited while parsing.
        EXPECT_EQ(fresh.IsSeatOn(), c.seatOn);
        EXPECT_EQ(fresh.GetCallTimes(), c.callTimes);
    }
}

TEST_F(ModelTest, GlobalSectionLogsWhatItRead)
{
    LogCapture log;
    ASSERT_TRUE(VoiceGlobalParser(config).Parse(
        R"({"seatOn":1,"nightOn":0,"volume":30,"beginTime":"22:00","endTime":"06:00","callTimes":2})"));
    // Comparing the whole list also proves that a value within its limits adds no second line.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"VoiceGlobalParser::Parse|info|globalsetting:seatOn=1 "
                                                    "nightOn=0 vol=30 btm=22:00 etm=06:00 callTimes=2"});
}

TEST_F(ModelTest, CallTimesLimitIsLoggedOncePerSetting)
{
    LogCapture log;
    ASSERT_TRUE(VoiceGlobalParser(config).Parse(R"({"callTimes":10000})"));
    // The limit is applied and logged when the section is parsed. Reading the value three times
    // must therefore add no line to the list checked below.
    for (int call = 0; call < 3; ++call)
        EXPECT_EQ(config.GetCallTimes(), 10);
    ASSERT_TRUE(VoiceGlobalParser(config).Parse(R"({"callTimes":11})"));
    ASSERT_TRUE(VoiceGlobalParser(config).Parse(R"({"callTimes":10})"));
    ASSERT_TRUE(VoiceGlobalParser(config).Parse(R"({"callTimes":-2})"));
    EXPECT_EQ(config.GetCallTimes(), -2);
    // Each text sets callTimes alone, so the rest of the line shows defaults: a new setting starts
    // afresh and takes nothing over from the one before. The line carries the value as received,
    // 10000, and the limit is told on a line of its own. 10 and -2 give no such line.
    const std::string read = "VoiceGlobalParser::Parse|info|globalsetting:seatOn=0 nightOn=0 vol=50 btm= etm= callTimes=";
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               read + "10000",
                               "VoiceGlobalParser::Parse|info|globalsetting:callTimes=10000 limited to 10",
                               read + "11",
                               "VoiceGlobalParser::Parse|info|globalsetting:callTimes=11 limited to 10",
                               read + "10",
                               read + "-2",
                           }));
}

TEST_F(ModelTest, RejectedSectionsLeaveTheModelAsItWas)
{
    ASSERT_TRUE(VoiceGlobalParser(config).Parse(R"({"seatOn":1,"callTimes":3})"));
    ASSERT_TRUE(VoiceDailyParser(config).Parse(R"([{"playType":1,"voiceCode":"a","playTimeInterval":"[\"08:00\"]"}])"));
    // Taken before the refused texts and compared after them. Both task lists are held, though the
    // section has only a timed entry, because one daily section replaces both.
    auto global = config.GetGlobalSetting();
    auto timed = config.GetTimedTasks();
    auto inTurned = config.GetInTurnedTasks();

    LogCapture log;
    // Not JSON, empty, and nested too deeply. The global parser accepts a root that is not an
    // object, so its false for the nested text shows that reading the JSON itself failed.
    for (const std::string& text : {std::string("oops"), std::string(""), Deep(2000)}) {
        // Cut to 20 characters because the nested text is 4000 long.
        SCOPED_TRACE(text.substr(0, 20));
        EXPECT_FALSE(VoiceGlobalParser(config).Parse(text));
        EXPECT_FALSE(VoiceDailyParser(config).Parse(text));
    }
    // Text that cannot be read is refused without a line from the parser. Only readable JSON of
    // the wrong kind, tried next on the daily parser, logs an error.
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_FALSE(VoiceDailyParser(config).Parse("{}"));
    EXPECT_FALSE(VoiceDailyParser(config).Parse(R"("text")"));
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"VoiceDailyParser::Parse|error|[VoiceDailyParser::Parse] not array!",
                                                     "VoiceDailyParser::Parse|error|[VoiceDailyParser::Parse] not array!"}));

    EXPECT_EQ(config.GetGlobalSetting(), global);
    EXPECT_EQ(config.GetTimedTasks(), timed);
    EXPECT_EQ(config.GetInTurnedTasks(), inTurned);
    EXPECT_TRUE(config.IsSeatOn());
    EXPECT_EQ(config.GetCallTimes(), 3);

    // An empty array is a timetable without entries: it replaces both lists.
    EXPECT_TRUE(VoiceDailyParser(config).Parse("[]"));
    EXPECT_EQ(DumpTimed(config), "");
    EXPECT_EQ(DumpInTurned(config), "");
}

// ---------------------------------------------------------------------------------------
// "voice_daily"

Json::Value Element(Json::Value playType, const char* code, Json::Value interval)
{
    Json::Value e(Json::objectValue);
    // A null or nullptr argument leaves the member out altogether, which is how the cases build an
    // element with a missing playType, code or list.
    if (!playType.isNull())
        e["playType"] = playType;
    if (code != nullptr)
        e["voiceCode"] = code;
    if (!interval.isNull())
        e["playTimeInterval"] = interval;
    return e;
}

Json::Value Slot(const char* begin, const char* end, Json::Value interval)
{
    Json::Value s(Json::objectValue);
    s["beginTime"] = begin;
    s["endTime"] = end;
    // The interval is a JSON value and not a string so that a case can pass the number 30, which
    // the parser must drop because it takes decimal text only.
    s["interval"] = interval;
    return s;
}

// Used at two levels: for the whole section and for the slot list inside an element, since
// playTimeInterval is JSON text held in a string and is parsed a second time.
std::string Text(std::initializer_list<Json::Value> items)
{
    return Str(Arr(items));
}

struct DailyCase {
    const char* name;
    std::string section;
    // The expected output of DumpTimed and DumpInTurned, then the trace lines in the order the
    // elements are met.
    std::string timed;
    std::string inTurned;
    std::vector<std::string> traces;
};

// "json wrong" covers a list that is missing, is not text or does not parse. "not array" means the
// text parsed but holds something else, such as "{}".
const char kTimedJson[] = "[VoiceDailyParser::ParseTimedConfig] playTimeInterval json wrong!";
const char kTimedArray[] = "[VoiceDailyParser::ParseTimedConfig] playTimeInterval not array!";
const char kTurnJson[] = "[VoiceDailyParser::ParseInTurnedConfig] playTimeInterval json wrong!";
const char kTurnArray[] = "[VoiceDailyParser::ParseInTurnedConfig] playTimeInterval not array!";
const char kSlot[] = "[VoiceDailyParser::ParseInTurnedConfig] timeslot wrong!";

TEST_F(ModelTest, DailySectionBuildsBothTimetables)
{
    const Json::Value none;
    // In the first row null becomes an empty time and sorts first, hence the leading comma; by
    // bytes "12:00" comes before "5" and "true". In the in-turn row "15min" gives 15 and " -5"
    // gives -5, while five slots are dropped with one trace each: the number 30, "abc",
    // "99999999999" (beyond 32 bits), "0" and the empty begin. A slot over midnight, 23:00 to
    // 01:00, is taken. Two elements with the same code stay two tasks, as the last row shows.
    const std::vector<DailyCase> cases = {
        {"times sorted by bytes, duplicates kept, scalars as their text",
         Text({Element(1, "a", R"(["12:00","08:30","08:30",5,true,null])")}), "a[,08:30,08:30,12:00,5,true]", "", {}},
        {"playType must be an integer: 1.0 counts, \"1\", 2 and missing are skipped silently",
         Text({Element("1", "s", R"(["07:00"])"), Element(1.0, "b", R"(["08:00"])"),
               Element(2, "c", R"(["09:00"])"), Element(none, "d", R"(["10:00"])"), Json::Value("x"), Json::Value(7)}),
         "b[08:00]", "", {}},
        {"timed elements without a usable list or code are dropped, the rest is taken",
         Text({Element(1, nullptr, R"(["08:00"])"), Element(1, "e", "[]"),
               Element(1, "f", Arr({"08:00"})), Element(1, "g", R"([["08:00"]])"),
               Element(1, "h", "{}"), Element(1, "i", none), Element(1, "j", "[\"08:00\""),
               Element(1, "k", R"(["09:00"])")}),
         "k[09:00]", "", {kTimedJson, kTimedJson, kTimedArray, kTimedJson, kTimedJson}},
        {"in-turn slots: interval is decimal text read like strtol, bad slots dropped, order kept",
         Text({Element(3, "s",
                       Text({Slot("08:00", "09:00", "20"), Slot("08:00", "09:00", 30),
                             Slot("10:00", "11:00", "15min"), Slot("08:00", "09:00", "abc"),
                             Slot("08:00", "09:00", "99999999999"), Slot("08:00", "09:00", "0"),
                             Slot("", "09:00", "5"), Slot("12:00", "13:00", " -5"),
                             Slot("23:00", "01:00", "2147483647")}))}),
         "", "s{08:00-09:00/20,10:00-11:00/15,12:00-13:00/-5,23:00-01:00/2147483647}",
         {kSlot, kSlot, kSlot, kSlot, kSlot}},
        {"in-turn elements without slots, code or a usable list are dropped",
         Text({Element(3, "t", Text({Slot("08:00", "09:00", "0")})),
               Element(3, nullptr, Text({Slot("08:00", "09:00", "5")})),
               Element(3, "u", "{}"), Element(3, "v", Json::Value(Json::objectValue)), Element(3, "w", "[\"08:00\"]")}),
         "", "", {kSlot, kTurnArray, kTurnJson, kSlot}},
        {"task order is the section's order within each list",
         Text({Element(3, "s1", Text({Slot("08:00", "09:00", "20")})),
               Element(1, "a", R"(["08:00"])"),
               Element(3, "s2", Text({Slot("22:00", "02:00", "60")})),
               Element(1, "a", R"(["12:00"])")}),
         "a[08:00];a[12:00]", "s1{08:00-09:00/20};s2{22:00-02:00/60}", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceConfig fresh;
        TraceCapture trace;
        // True even where every element is dropped: a bad element costs only itself, and the
        // section still replaces the timetables.
        ASSERT_TRUE(VoiceDailyParser(fresh).Parse(c.section));
        // Some drops are silent, so the traces can be fewer than the elements lost. In the timed
        // row seven of eight elements go but five lines appear; the third belongs to "{}", the
        // last two to the missing and the unterminated list.
        EXPECT_EQ(trace.Lines(), c.traces);
        EXPECT_EQ(DumpTimed(fresh), c.timed);
        EXPECT_EQ(DumpInTurned(fresh), c.inTurned);
    }
}

TEST_F(ModelTest, ParsersAreChosenByTheExactKey)
{
    // The cast checks the parser's actual type, so two keys swapped in the factory would fail
    // here.
    EXPECT_TRUE(std::dynamic_pointer_cast<VoiceGlobalParser>(CreateConfigParser("voice_global", config)));
    EXPECT_TRUE(std::dynamic_pointer_cast<VoiceCallParser>(CreateConfigParser("voice_call", config)));
    EXPECT_TRUE(std::dynamic_pointer_cast<VoiceDailyParser>(CreateConfigParser("voice_daily", config)));
    // Other case, a trailing blank, a mere prefix and the empty key each give a null pointer,
    // which a caller has to check before calling Parse.
    for (const char* key : {"Voice_Global", "voice_daily ", "voice", ""})
        EXPECT_FALSE(CreateConfigParser(key, config)) << key;
    // The voice_call parser accepts text that is not even JSON, unlike the other two, which return
    // false for it.
    EXPECT_TRUE(CreateConfigParser("voice_call", config)->Parse("not json at all"));
    // The comparison fixes the order of the keys as well as their names.
    EXPECT_EQ(VoiceConfigKeys, (std::vector<std::string>{"voice_call", "voice_global", "voice_daily"}));
}

TEST_F(ModelTest, QueriesAnswerTheirDefaultsWithoutASetting)
{
    EXPECT_FALSE(config.IsSeatOn());
    // The default of 1 stands for a missing setting only. A stored 0 is returned as 0, as the end
    // of this test shows.
    EXPECT_EQ(config.GetCallTimes(), 1);
    EXPECT_EQ(config.GetName(), "");
    ASSERT_TRUE(VoiceGlobalParser(config).Parse(R"({"callTimes":0})"));
    EXPECT_EQ(config.GetCallTimes(), 0);  // as stored
}

// ---------------------------------------------------------------------------------------
// Display name

class NameTest : public ModelTest {
protected:
    void SetUp() override
    {
        // Replaces the machine's own adapter query, so the tests choose the address and can count
        // how often GetName asks for it. The source reports success by its return value and the
        // reason for a failure through errno.
        config.SetLocalAddressSource([this](std::string& ip) {
            ++lookups;
            // Clearing the address makes the lookup fail. The errno set here is the number
            // expected in GetName's error line.
            if (address.empty()) {
                errno = 19;
                return false;
            }
            ip = address;
            return true;
        });
    }
    std::string address = "10.0.0.6";
    int lookups = 0;
};

TEST_F(NameTest, NameIsLookedUpOnceAndCachedUntilANewSetting)
{
    EXPECT_EQ(config.GetName(), "");
    EXPECT_EQ(lookups, 0) << "no setting: no adapter query";
    ASSERT_TRUE(VoiceGlobalParser(config).Parse("{}"));
    EXPECT_EQ(config.GetName(), "");
    // The address is of use only for finding a name, so GetName does not ask for it while the
    // setting has no names.
    EXPECT_EQ(lookups, 0) << "no names: no adapter query";

    ASSERT_TRUE(VoiceGlobalParser(config).Parse(R"({"ip1":"10.0.0.6","name1":"Hall","ip2":"10.0.0.7","name2":"Desk"})"));
    EXPECT_EQ(config.GetName(), "Hall");
    EXPECT_EQ(config.GetName(), "Hall");
    // Two calls but one lookup: the name found by the first is cached.
    EXPECT_EQ(lookups, 1);

    // The new setting no longer names this terminal: the cache goes with the old one.
    ASSERT_TRUE(VoiceGlobalParser(config).Parse(R"({"ip1":"10.0.0.7","name1":"Desk"})"));
    EXPECT_EQ(config.GetName(), "");
    EXPECT_EQ(config.GetName(), "");
    // The count goes from 1 to 3 because each of the two calls asked again. An empty result is
    // never cached, so a terminal that gets its named address later still finds its name.
    EXPECT_EQ(lookups, 3) << "an address without a name is looked up again";
}

TEST_F(NameTest, NoLocalAddressLogsTheErrorAndTriesAgainNextTime)
{
    ASSERT_TRUE(VoiceGlobalParser(config).Parse(R"({"ip1":"10.0.0.6","name1":"Hall"})"));
    address.clear();
    // Started after the parse, so the line about the setting read is not in the list.
    LogCapture log;
    EXPECT_EQ(config.GetName(), "");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"VoiceConfig::GetName|error|get host info err:19"});
    address = "10.0.0.6";
    EXPECT_EQ(config.GetName(), "Hall");
    // One failed and one successful lookup: a failure is not remembered, and no new setting is
    // needed to recover.
    EXPECT_EQ(lookups, 2);
}

TEST_F(ModelTest, NameUsesThisMachinesAddressByDefault)
{
    std::string ip, mac;
    // The model asks the real machine here, as no address source is set. Without an adapter that
    // has a gateway there is no address to give a name to, so the test is skipped.
    if (!GetLocalNetInfo(ip, mac))
        GTEST_SKIP() << "this machine has no adapter with a gateway";
    Json::Value g;
    // Indexing a null JSON value turns it into an object, so g needs no type beforehand.
    g["ip1"] = ip;
    g["name1"] = "Here";
    ASSERT_TRUE(VoiceGlobalParser(config).Parse(Str(g)));
    EXPECT_EQ(config.GetName(), "Here");
}

// ---------------------------------------------------------------------------------------
// Local address

TEST(LocalNetInfoTest, GatewayRoutesComeFromTheRouteTable)
{
    const std::string text =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"   // on-link, no gateway
        "wlan0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"  // not up
        "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
        "eth0\t0000000A\t020200C0\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n"  // second gateway of eth0
        "broken line\n"
        "eth1\t00000000\t0101000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
    using Routes = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(ParseGatewayRoutes(text), (Routes{{"eth0", "192.0.2.1"}, {"eth1", "10.0.1.1"}}));
}

TEST(LocalNetInfoTest, FirstAdapterWithGatewayAndHardwareAddressGivesTheAddress)
{
    // The fields are name, index, hardware address, gateway and addresses. Each adapter before
    // "good" lacks one thing needed, or more in the case of lo, with zeros standing for "none".
    const NetAdapter lo{"lo", 1, "00-00-00-00-00-00", "0.0.0.0", {"127.0.0.1"}};
    const NetAdapter noGateway{"eth0", 2, "02-FC-00-00-00-01", "0.0.0.0", {"192.168.5.2"}};
    const NetAdapter noHardware{"tun0", 3, "00-00-00-00-00-00", "10.8.0.1", {"10.8.0.6"}};
    const NetAdapter noAddress{"eth1", 4, "02-FC-00-00-00-02", "10.0.0.1", {"0.0.0.0"}};
    const NetAdapter good{"eth2", 5, "02-FC-00-00-00-03", "10.0.1.1", {"0.0.0.0", "10.0.1.5", "10.0.1.6"}};
    const NetAdapter later{"eth3", 6, "02-FC-00-00-00-04", "10.0.2.1", {"10.0.2.5"}};

    std::string ip, mac;
    ASSERT_TRUE(SelectLocalNetInfo({lo, noGateway, noHardware, noAddress, good, later}, ip, mac));
    EXPECT_EQ(ip, "10.0.1.5");
    EXPECT_EQ(mac, "02-FC-00-00-00-03");
    // Only the result is checked: ip and mac still hold what the call before put there.
    EXPECT_FALSE(SelectLocalNetInfo({lo, noGateway, noHardware, noAddress}, ip, mac));
}

TEST(LocalNetInfoTest, AdaptersOfThisMachineAreListedInIndexOrder)
{
    auto adapters = ListNetAdapters();
    ASSERT_FALSE(adapters.empty());
    // Starts at 1 to compare each adapter with the one before it. The strict comparison also rules
    // out an adapter listed twice.
    for (size_t i = 1; i < adapters.size(); ++i)
        EXPECT_LT(adapters[i - 1].index, adapters[i].index);
    for (const auto& a : adapters) {
        // Loopback is the one adapter whose values can be known beforehand on any machine, so the
        // others are checked for their order only.
        if (a.name != "lo")
            continue;
        EXPECT_EQ(a.hardwareAddress, "00-00-00-00-00-00");
        EXPECT_EQ(a.gateway, "0.0.0.0");
        EXPECT_EQ(a.addresses, std::vector<std::string>{"127.0.0.1"});
    }
}

}  // namespace
