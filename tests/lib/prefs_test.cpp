/*
 * Checks how global preferences are read from XML and written back, and how time spans decide
 * whether work is suspended. Many tests go through parse_prefs, which supplies the opening tag,
 * parses an in-memory document and returns the result code, while values, mask and venue flag come
 * back through arguments. A value and its mask flag are checked separately, because an element can
 * change one without the other. The write tests compare exact text, so element order and number
 * formats are held fixed too. Files on disk are used just where parse_file itself is tested.
 */
#include "lib/prefs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "lib/error_numbers.h"
#include "lib/util.h"
#include "tests/lib/sample_records.h"
#include "tests/lib/xml_doc.h"
#include "tests/temp_dir.h"

namespace {

// Parses `body` as the content of a global_preferences element.
int parse_prefs(const std::string& body, GLOBAL_PREFS& prefs, GLOBAL_PREFS_MASK& mask,
                const char* venue = "", bool* found = nullptr) {
    // The body has to bring its own closing tag. Leaving it out is how TruncatedKeepsWhatWasRead
    // gets a document that ends too early.
    XmlDoc d("<global_preferences>\n" + body);
    bool found_venue = false;
    int retval = prefs.parse(d.xp, venue, found_venue, mask);
    // The venue result is copied out even when the parse failed, but just for callers that passed
    // a pointer.
    if (found) *found = found_venue;
    return retval;
}

// Each row parses one element into fresh objects, so nothing can leak from one row to the next and
// the row's flag is the sole one that may be set.
TEST(GlobalPrefs, ValueRules) {
    struct Case {
        const char* element;
        const char* value;
        // A plain function pointer covers double and int fields alike: the lambdas capture
        // nothing, so they convert to it, and int fields are cast to double inside them.
        double (*get)(const GLOBAL_PREFS&);
        double expected;
        // A pointer to member names the flag that the row looks at; it is applied below as
        // mask.*c.flag.
        bool GLOBAL_PREFS_MASK::*flag;
        bool flag_set;
    };
    auto limit = [](const GLOBAL_PREFS& p) { return p.cpu_usage_limit; };
    // The rows show different fates for a bad value. It can fall back to the default with the flag
    // left clear (cpu_usage_limit 150 gives 100, false), or be clamped and still count as set
    // (max_ncpus_pct 150 gives 100, true, and -1 gives 0, true). Percentages stored as fractions
    // are divided by 100, so 40 becomes 0.4, while a busy RAM share of 0 becomes the full 1.0 with
    // its flag set.
    const Case cases[] = {
        {"cpu_usage_limit", "50", limit, 50, &GLOBAL_PREFS_MASK::cpu_usage_limit, true},
        {"cpu_usage_limit", "0", limit, 100, &GLOBAL_PREFS_MASK::cpu_usage_limit, false},
        {"cpu_usage_limit", "150", limit, 100, &GLOBAL_PREFS_MASK::cpu_usage_limit, false},
        {"max_bytes_sec_up", "-5", [](const GLOBAL_PREFS& p) { return p.max_bytes_sec_up; }, 0,
         &GLOBAL_PREFS_MASK::max_bytes_sec_up, true},
        {"max_bytes_sec_down", "2500.5", [](const GLOBAL_PREFS& p) { return p.max_bytes_sec_down; },
         2500.5, &GLOBAL_PREFS_MASK::max_bytes_sec_down, true},
        {"ram_max_used_busy_pct", "0",
         [](const GLOBAL_PREFS& p) { return p.ram_max_used_busy_fraction; }, 1.0,
         &GLOBAL_PREFS_MASK::ram_max_used_busy_frac, true},
        {"ram_max_used_idle_pct", "40",
         [](const GLOBAL_PREFS& p) { return p.ram_max_used_idle_fraction; }, 0.4,
         &GLOBAL_PREFS_MASK::ram_max_used_idle_frac, true},
        {"vm_max_used_pct", "50", [](const GLOBAL_PREFS& p) { return p.vm_max_used_fraction; }, 0.5,
         &GLOBAL_PREFS_MASK::vm_max_used_frac, true},
        {"max_ncpus_pct", "150", [](const GLOBAL_PREFS& p) { return p.max_ncpus_pct; }, 100,
         &GLOBAL_PREFS_MASK::max_ncpus_pct, true},
        {"max_ncpus_pct", "-1", [](const GLOBAL_PREFS& p) { return p.max_ncpus_pct; }, 0,
         &GLOBAL_PREFS_MASK::max_ncpus_pct, true},
        {"max_cpus", "-3", [](const GLOBAL_PREFS& p) { return double(p.max_cpus); }, 0,
         &GLOBAL_PREFS_MASK::max_cpus, true},
        {"cpu_scheduling_period_minutes", "0",
         [](const GLOBAL_PREFS& p) { return p.cpu_scheduling_period_minutes; }, 60,
         &GLOBAL_PREFS_MASK::cpu_scheduling_period_minutes, true},
        {"daily_xfer_limit_mb", "-1", [](const GLOBAL_PREFS& p) { return p.daily_xfer_limit_mb; }, 0,
         &GLOBAL_PREFS_MASK::daily_xfer_limit_mb, false},
        {"daily_xfer_period_days", "-2",
         [](const GLOBAL_PREFS& p) { return double(p.daily_xfer_period_days); }, 0,
         &GLOBAL_PREFS_MASK::daily_xfer_period_days, false},
        {"daily_xfer_period_days", "7",
         [](const GLOBAL_PREFS& p) { return double(p.daily_xfer_period_days); }, 7,
         &GLOBAL_PREFS_MASK::daily_xfer_period_days, true},
        {"work_buf_min_days", "-1", [](const GLOBAL_PREFS& p) { return p.work_buf_min_days; }, 0,
         &GLOBAL_PREFS_MASK::work_buf_min_days, true},
        {"disk_interval", "-4", [](const GLOBAL_PREFS& p) { return p.disk_interval; }, 0,
         &GLOBAL_PREFS_MASK::disk_interval, true},
        {"cpu_usage_limit", "abc", limit, 100, &GLOBAL_PREFS_MASK::cpu_usage_limit, false},
        // Values that are no finite number, or a rate no throttle can hold,
        // are refused like any other bad value.
        {"cpu_usage_limit", "nan", limit, 100, &GLOBAL_PREFS_MASK::cpu_usage_limit, false},
        {"max_bytes_sec_down", "inf", [](const GLOBAL_PREFS& p) { return p.max_bytes_sec_down; }, 0,
         &GLOBAL_PREFS_MASK::max_bytes_sec_down, false},
        {"max_bytes_sec_up", "1e300", [](const GLOBAL_PREFS& p) { return p.max_bytes_sec_up; }, 0,
         &GLOBAL_PREFS_MASK::max_bytes_sec_up, false},
        {"max_bytes_sec_up", "1e12", [](const GLOBAL_PREFS& p) { return p.max_bytes_sec_up; }, 1e12,
         &GLOBAL_PREFS_MASK::max_bytes_sec_up, true},
        {"daily_xfer_limit_mb", "-inf", [](const GLOBAL_PREFS& p) { return p.daily_xfer_limit_mb; },
         0, &GLOBAL_PREFS_MASK::daily_xfer_limit_mb, false},
        {"disk_interval", "nan", [](const GLOBAL_PREFS& p) { return p.disk_interval; }, 60,
         &GLOBAL_PREFS_MASK::disk_interval, false},
        // Zero-padded numbers are decimal.
        {"max_cpus", "08", [](const GLOBAL_PREFS& p) { return double(p.max_cpus); }, 8,
         &GLOBAL_PREFS_MASK::max_cpus, true},
        {"daily_xfer_period_days", "010",
         [](const GLOBAL_PREFS& p) { return double(p.daily_xfer_period_days); }, 10,
         &GLOBAL_PREFS_MASK::daily_xfer_period_days, true},
    };
    for (const Case& c : cases) {
        // For the zero-padded row this gives "<max_cpus>08</max_cpus>" and then the closing tag
        // that parse_prefs leaves to its caller.
        std::string doc = std::string("<") + c.element + ">" + c.value + "</" + c.element +
                          ">\n</global_preferences>\n";
        GLOBAL_PREFS prefs;
        GLOBAL_PREFS_MASK mask;
        // A refused value is no parse error: "abc" and "nan" must return 0 as well, or one bad
        // setting would cost the whole document.
        ASSERT_EQ(parse_prefs(doc, prefs, mask), 0) << doc;
        EXPECT_DOUBLE_EQ(c.get(prefs), c.expected) << doc;
        EXPECT_EQ(mask.*c.flag, c.flag_set) << doc;
        // With one element in the document, the answer for the whole mask has to equal the row's
        // own flag. This catches a parse that sets some other flag by mistake.
        EXPECT_EQ(mask.are_prefs_set(), c.flag_set) << doc;
    }
}

// A newly built object and a parsed one start from different values. Construction gives
// run_if_user_active true and network_wifi_only false; parsing a document that mentions neither
// gives the reverse. Code that swaps one way of starting for the other changes behaviour.
TEST(GlobalPrefs, ParseStartsCleanWithBooleansFalse) {
    GLOBAL_PREFS prefs;
    EXPECT_TRUE(prefs.run_if_user_active);
    EXPECT_TRUE(prefs.confirm_before_connecting);
    EXPECT_FALSE(prefs.network_wifi_only);
    // Values, a weekday span, a string and a mask flag are all dirtied first, so the checks after
    // the empty document prove that parse resets each of these kinds of state.
    prefs.cpu_usage_limit = 10;
    prefs.cpu_hours.week.days[3].present = true;
    strcpy(prefs.source_project, "old");
    GLOBAL_PREFS_MASK mask;
    mask.max_cpus = true;
    ASSERT_EQ(parse_prefs("</global_preferences>", prefs, mask), 0);
    EXPECT_FALSE(prefs.run_if_user_active);
    EXPECT_FALSE(prefs.confirm_before_connecting);
    EXPECT_FALSE(prefs.run_gpu_if_user_active);
    EXPECT_TRUE(prefs.network_wifi_only);
    EXPECT_EQ(prefs.cpu_usage_limit, 100);
    EXPECT_FALSE(prefs.cpu_hours.week.days[3].present);
    EXPECT_STREQ(prefs.source_project, "");
    EXPECT_FALSE(mask.are_prefs_set());

    // An element that closes itself counts as true and sets its flag. network_wifi_only is read as
    // 0 here, yet its mask flag stays clear, so that flag can't be used to tell whether the
    // element was present.
    ASSERT_EQ(parse_prefs("<run_if_user_active/><network_wifi_only>0</network_wifi_only>"
                          "</global_preferences>",
                          prefs, mask),
              0);
    EXPECT_TRUE(prefs.run_if_user_active);
    EXPECT_TRUE(mask.run_if_user_active);
    EXPECT_FALSE(prefs.network_wifi_only);
    EXPECT_FALSE(mask.network_wifi_only);
}

// Unlike parse, parse_override lays the document over the values already there. The mask is still
// cleared first, so afterwards it tells what this document set and not what the object holds:
// cpu_usage_limit keeps its 40 while its flag goes from true to false.
TEST(GlobalPrefs, ParseOverrideKeepsWhatTheDocumentDoesNotSay) {
    GLOBAL_PREFS prefs;
    prefs.cpu_usage_limit = 40;
    prefs.run_if_user_active = true;
    GLOBAL_PREFS_MASK mask;
    mask.cpu_usage_limit = true;
    // The text starts after the opening tag, since parse_override is called here with the reader
    // already inside the element.
    XmlDoc d("<max_cpus>2</max_cpus></global_preferences>");
    // Starting from true makes the later check prove that the call writes the flag even when no
    // venue matches.
    bool found = true;
    ASSERT_EQ(prefs.parse_override(d.xp, "", found, mask), 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(prefs.cpu_usage_limit, 40);
    EXPECT_TRUE(prefs.run_if_user_active);
    EXPECT_EQ(prefs.max_cpus, 2);
    EXPECT_FALSE(mask.cpu_usage_limit);
    EXPECT_TRUE(mask.max_cpus);
}

TEST(GlobalPrefs, Venues) {
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    bool found = false;
    // The limit appears before and after the venues with different numbers (50 and 20), so the
    // result tells which parts were applied. Each venue sets a different rate, so a section taken
    // by mistake shows up as well.
    const std::string doc =
        "<cpu_usage_limit>50</cpu_usage_limit>\n"
        "<source_project>http://p/</source_project>\n"
        "<venue name=\"work\">\n<max_bytes_sec_up>7</max_bytes_sec_up>\n</venue>\n"
        "<venue name=\"home\">\n<max_bytes_sec_down>100</max_bytes_sec_down>\n</venue>\n"
        "<cpu_usage_limit>20</cpu_usage_limit>\n"
        "</global_preferences>\n";
    ASSERT_EQ(parse_prefs(doc, prefs, mask, "home", &found), 0);
    EXPECT_TRUE(found);
    // The expected 100 is the default, so the 20 that follows the matching venue is not applied
    // either.
    EXPECT_EQ(prefs.cpu_usage_limit, 100);  // read before the venue: discarded
    EXPECT_EQ(prefs.max_bytes_sec_down, 100);
    EXPECT_EQ(prefs.max_bytes_sec_up, 0);
    // The source project outlives the reset that the matching venue causes, although it too was
    // read before that section.
    EXPECT_STREQ(prefs.source_project, "http://p/");
    EXPECT_FALSE(mask.cpu_usage_limit);
    EXPECT_TRUE(mask.max_bytes_sec_down);

    // With no venue asked for, both sections are skipped and the later of the two limits wins, 20
    // over 50. The same objects are used again, so the zero download rate also proves that the 100
    // from the previous parse is gone.
    ASSERT_EQ(parse_prefs(doc, prefs, mask, "", &found), 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(prefs.cpu_usage_limit, 20);
    EXPECT_EQ(prefs.max_bytes_sec_down, 0);
    EXPECT_EQ(prefs.max_bytes_sec_up, 0);
}

// A host without a venue reads its init data with an empty venue name: a
// venue section without a name must not replace the volunteer's settings.
TEST(GlobalPrefs, VenueWithoutANameIsNoHostsVenue) {
    // The three forms are no attribute at all, an empty name and an attribute other than name. A
    // plain comparison of names would find each of them equal to the empty venue asked for, and
    // the limit would drop from 50 to 10.
    for (const char* venue : {"<venue>", "<venue name=\"\">", "<venue id=\"1\">"}) {
        const std::string doc = std::string("<cpu_usage_limit>50</cpu_usage_limit>\n") + venue +
                                "\n<cpu_usage_limit>10</cpu_usage_limit>\n</venue>\n"
                                "<max_cpus>2</max_cpus>\n</global_preferences>\n";
        GLOBAL_PREFS prefs;
        GLOBAL_PREFS_MASK mask;
        bool found = true;
        ASSERT_EQ(parse_prefs(doc, prefs, mask, "", &found), 0) << venue;
        EXPECT_FALSE(found) << venue;
        EXPECT_EQ(prefs.cpu_usage_limit, 50) << venue;
        // This element stands after the skipped section, so it shows that the skip stops at the
        // closing venue tag and reading goes on from there.
        EXPECT_EQ(prefs.max_cpus, 2) << venue;
    }
    // An empty venue element has nothing to pass over.
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    // The venue asked for differs from the one named, so the element takes the skipping path. A
    // skip that went looking for a closing tag would swallow max_cpus and run into the end of the
    // document.
    ASSERT_EQ(parse_prefs("<venue name=\"work\"/>\n<max_cpus>2</max_cpus>\n</global_preferences>", prefs,
                          mask, "home"),
              0);
    EXPECT_EQ(prefs.max_cpus, 2);
}

// One element a reader cannot read, a declaration or a byte-order mark
// costs only itself; the rest of the preferences is read.
TEST(GlobalPrefs, OddElementsCostOnlyThemselves) {
    // The last hex escape ends at the "<" because that is no hex digit; a digit or a letter from a
    // to f placed right behind it would become part of the escape.
    const std::string doc =
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<global_preferences>\n"
        "<run_if_user_active/>\n<run_on_batteries></run_on_batteries>\n"
        "<cpu_usage_limit>050</cpu_usage_limit>\n<max_bytes_sec_down>inf</max_bytes_sec_down>\n"
        "<leave_apps_in_memory>yes</leave_apps_in_memory>\n<max_cpus>3</max_cpus>\n"
        "</global_preferences>\n";
    TempDir dir("prefs_test");
    const std::string path = dir.file("global_prefs.xml");
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(doc.c_str(), f);
    fclose(f);
    GLOBAL_PREFS prefs;
    bool found = true;
    // The capture has to be running before the parse, because the messages about refused elements
    // go to stderr as they are met.
    testing::internal::CaptureStderr();
    ASSERT_EQ(prefs.parse_file(path.c_str(), "", found), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(prefs.run_if_user_active);
    EXPECT_FALSE(prefs.run_on_batteries);
    EXPECT_FALSE(prefs.leave_apps_in_memory);
    // Read as octal, 050 would be 40; the expected 50 shows that the leading zero is ignored.
    EXPECT_EQ(prefs.cpu_usage_limit, 50);
    EXPECT_EQ(prefs.max_bytes_sec_down, 0);
    EXPECT_EQ(prefs.max_cpus, 3);
    // An empty boolean, an infinite rate and the word "yes" are all reported as unrecognized tags,
    // although the tag names themselves are known. The message names parse_override even though
    // the test called parse_file.
    for (const char* tag : {"run_on_batteries", "max_bytes_sec_down", "leave_apps_in_memory"}) {
        EXPECT_NE(err.find(std::string("Unrecognized XML tag '<") + tag + ">' in GLOBAL_PREFS::parse_override"),
                  std::string::npos)
            << err;
    }
}

// A span whose two hours are equal restricts nothing, as the 5 to 5 row of the TimeSpan test
// shows, so it is treated as not set at all. The network hours, 1 to 3, differ and keep their
// flags, which shows that the two pairs are judged apart.
TEST(GlobalPrefs, EqualHoursClearTheirFlags) {
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    ASSERT_EQ(parse_prefs("<start_hour>8</start_hour><end_hour>8</end_hour>"
                          "<net_start_hour>1</net_start_hour><net_end_hour>3</net_end_hour>"
                          "</global_preferences>",
                          prefs, mask),
              0);
    EXPECT_FALSE(mask.start_hour);
    EXPECT_FALSE(mask.end_hour);
    EXPECT_TRUE(mask.net_start_hour);
    EXPECT_TRUE(mask.net_end_hour);
    EXPECT_EQ(prefs.net_hours.end_hour, 3);
}

TEST(GlobalPrefs, ModTimeInTheFutureBecomesNow) {
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    // The replaced time can't be known exactly, so it is bracketed by one clock reading before the
    // parse and one after it.
    double before = dtime();
    ASSERT_EQ(parse_prefs("<mod_time>99999999999</mod_time></global_preferences>", prefs, mask), 0);
    EXPECT_GE(prefs.mod_time, before);
    EXPECT_LE(prefs.mod_time, dtime());
    // A time in the past is kept as it stands. 1000.5 has an exact binary form, so the plain
    // equality below is enough.
    ASSERT_EQ(parse_prefs("<mod_time>1000.5</mod_time></global_preferences>", prefs, mask), 0);
    EXPECT_EQ(prefs.mod_time, 1000.5);
}

// Covers a usable day, a day whose two pairs of hours are judged apart, and a day outside 0 to 6.
// Day 2 has equal computing hours (4 and 4), which leaves that span absent, while its network
// hours 1 to 2 are stored.
TEST(GlobalPrefs, DayPrefs) {
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    ASSERT_EQ(parse_prefs("<day_prefs><day_of_week>1</day_of_week><start_hour>8</start_hour>"
                          "<end_hour>17.5</end_hour></day_prefs>\n"
                          "<day_prefs><day_of_week>2</day_of_week><net_start_hour>1</net_start_hour>"
                          "<net_end_hour>2</net_end_hour><start_hour>4</start_hour>"
                          "<end_hour>4</end_hour></day_prefs>\n"
                          "<day_prefs><day_of_week>7</day_of_week><start_hour>1</start_hour>"
                          "</day_prefs>\n"
                          "<cpu_usage_limit>30</cpu_usage_limit></global_preferences>",
                          prefs, mask),
              0);
    const TIME_SPAN& mon = prefs.cpu_hours.week.days[1];
    EXPECT_TRUE(mon.present);
    EXPECT_EQ(mon.start_hour, 8);
    EXPECT_EQ(mon.end_hour, 17.5);
    EXPECT_FALSE(prefs.net_hours.week.days[1].present);
    EXPECT_FALSE(prefs.cpu_hours.week.days[2].present);  // equal hours
    EXPECT_TRUE(prefs.net_hours.week.days[2].present);
    EXPECT_EQ(prefs.net_hours.week.days[2].end_hour, 2);
    EXPECT_EQ(prefs.cpu_usage_limit, 30);  // a bad day does not end the read

    // parse_day is called directly, with the reader placed as if the opening day_prefs tag had
    // just been read.
    XmlDoc bad("<day_of_week>-1</day_of_week></day_prefs>");
    EXPECT_EQ(prefs.parse_day(bad.xp), ERR_XML_SYNTAX);
    // The hours are complete enough to be read, but the closing tag never comes. Day 3 must stay
    // absent, so hours may be stored only once the section has ended properly.
    XmlDoc cut("<day_of_week>3</day_of_week><start_hour>1</start_hour>");
    EXPECT_EQ(prefs.parse_day(cut.xp), ERR_XML_SYNTAX);
    EXPECT_FALSE(prefs.cpu_hours.week.days[3].present);
}

// An error return doesn't mean that the object is untouched: whatever was read before the text
// broke off stays in the values and in the mask. A caller that wants all or nothing has to parse
// into a separate object.
TEST(GlobalPrefs, TruncatedKeepsWhatWasRead) {
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    EXPECT_EQ(parse_prefs("<cpu_usage_limit>40</cpu_usage_limit><max_cpus>2</max_cpus>", prefs, mask),
              ERR_XML_SYNTAX);
    EXPECT_EQ(prefs.cpu_usage_limit, 40);
    EXPECT_EQ(prefs.max_cpus, 2);
    EXPECT_TRUE(mask.max_cpus);
}

TEST(GlobalPrefs, ParseFile) {
    GLOBAL_PREFS prefs;
    bool found = true;
    // A file that can't be opened has its own code, so callers can tell a missing file from a
    // malformed one.
    EXPECT_EQ(prefs.parse_file("/nonexistent/global_prefs.xml", "", found), ERR_FOPEN);
    TempDir dir("prefs_test");
    const std::string path = dir.file("global_prefs.xml");
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("<global_preferences>\n<max_cpus>3</max_cpus>\n</global_preferences>\n", f);
    fclose(f);
    EXPECT_EQ(prefs.parse_file(path.c_str(), "", found), 0);
    EXPECT_EQ(prefs.max_cpus, 3);
    EXPECT_FALSE(found);
}

// Pins the edges of a span. From 22 to 6 wraps past midnight: work runs at 22.0, 23.0 and 5.0 and
// is suspended at 6.0 and 12.0. From 8 to 17 lies within one day and still runs at 17.0 but not at
// 17.1, so the end hour itself counts as inside there and as outside in the wrapping case. Equal
// hours and 0 to 24 never suspend, while 24 to 0 suspends at the hour tried.
TEST(TimeSpan, SuspendedAndMode) {
    struct Case {
        double start, end, hour;
        bool suspended;
        int mode;
    };
    const Case cases[] = {
        {22, 6, 12.0, true, TIME_SPAN::BETWEEN},  {22, 6, 23.0, false, TIME_SPAN::BETWEEN},
        {22, 6, 5.0, false, TIME_SPAN::BETWEEN},  {22, 6, 6.0, true, TIME_SPAN::BETWEEN},
        {22, 6, 22.0, false, TIME_SPAN::BETWEEN}, {8, 17, 7.9, true, TIME_SPAN::BETWEEN},
        {8, 17, 8.0, false, TIME_SPAN::BETWEEN},  {8, 17, 17.0, false, TIME_SPAN::BETWEEN},
        {8, 17, 17.1, true, TIME_SPAN::BETWEEN},  {5, 5, 1.0, false, TIME_SPAN::ALWAYS},
        {0, 24, 3.0, false, TIME_SPAN::ALWAYS},   {24, 0, 3.0, true, TIME_SPAN::NEVER},
    };
    for (const Case& c : cases) {
        TIME_SPAN s;
        s.start_hour = c.start;
        s.end_hour = c.end;
        EXPECT_EQ(s.suspended(c.hour), c.suspended) << c.start << "-" << c.end << " at " << c.hour;
        EXPECT_EQ(s.mode(), c.mode) << c.start << "-" << c.end;
    }
}

TEST(TimePrefs, WeekdaySpanOverridesEveryDay) {
    struct tm tm = {};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 3;  // a Wednesday
    tm.tm_hour = 12;
    // A negative value lets mktime work out whether daylight saving applies. A fixed 0 would move
    // the time by an hour in zones where January falls in summer time.
    tm.tm_isdst = -1;
    double noon = static_cast<double>(mktime(&tm));
    TIME_PREFS t;
    t.start_hour = 22;
    t.end_hour = 6;
    EXPECT_TRUE(t.suspended(noon));
    // Weekdays count from 0 for Sunday, so index 3 is the Wednesday chosen above. Noon lies
    // outside 22 to 6 but inside 9 to 13, so this span alone turns the answer from suspended to
    // running.
    t.week.days[3].present = true;
    t.week.days[3].start_hour = 9;
    t.week.days[3].end_hour = 13;
    EXPECT_FALSE(t.suspended(noon));
    // With Wednesday's span off and Thursday's on, noon is judged by the general 22 to 6 again: a
    // span present for another day must not count.
    t.week.days[3].present = false;
    t.week.days[4].present = true;
    EXPECT_TRUE(t.suspended(noon));
}

TEST(GlobalPrefs, WriteFormat) {
    GLOBAL_PREFS prefs;
    std::string text = written([&](MIOFILE& out) { prefs.write(out); });
    // A search backwards from position 0 can match only at the very start, so a result of 0 means
    // that the text begins with these lines.
    EXPECT_EQ(text.rfind("<global_preferences>\n"
                         "   <source_project></source_project>\n"
                         "   <mod_time>0.000000</mod_time>\n"
                         "   <battery_charge_min_pct>90.000000</battery_charge_min_pct>\n",
                         0),
              0u)
        << text;
    // The memory fields are held as fractions and written as percentages, so the default 0.75
    // appears as 75.000000.
    EXPECT_NE(text.find("   <vm_max_used_pct>75.000000</vm_max_used_pct>\n"
                        "   <ram_max_used_busy_pct>50.000000</ram_max_used_busy_pct>\n"),
              std::string::npos);
    EXPECT_NE(text.find("   <override_file_present>0</override_file_present>\n"
                        "   <network_wifi_only>0</network_wifi_only>\n"
                        "</global_preferences>\n"),
              std::string::npos);
    // With its default value max_cpus is left out altogether; once set to 4 below, it appears
    // after network_wifi_only.
    EXPECT_EQ(text.find("max_cpus"), std::string::npos);

    prefs.max_cpus = 4;
    // The braces fill present, start hour and end hour in that order. Day 0 has both kinds of span
    // and must give one section with four hours; day 6 has network hours alone, and the days
    // between give no section.
    prefs.cpu_hours.week.days[0] = {true, 1, 2.5};
    prefs.net_hours.week.days[0] = {true, 3, 4};
    prefs.net_hours.week.days[6] = {true, 23, 1};
    text = written([&](MIOFILE& out) { prefs.write(out); });
    EXPECT_NE(text.find("   <network_wifi_only>0</network_wifi_only>\n"
                        "   <max_cpus>4</max_cpus>\n"
                        "   <day_prefs>\n"
                        "      <day_of_week>0</day_of_week>\n"
                        "      <start_hour>1.00</start_hour>\n"
                        "      <end_hour>2.50</end_hour>\n"
                        "      <net_start_hour>3.00</net_start_hour>\n"
                        "      <net_end_hour>4.00</net_end_hour>\n"
                        "   </day_prefs>\n"
                        "   <day_prefs>\n"
                        "      <day_of_week>6</day_of_week>\n"
                        "      <net_start_hour>23.00</net_start_hour>\n"
                        "      <net_end_hour>1.00</net_end_hour>\n"
                        "   </day_prefs>\n"
                        "</global_preferences>\n"),
              std::string::npos)
        << text;
}

// An empty mask writes nothing, not even the enclosing element. With flags set, exactly those
// fields are written, also when they hold defaults such as 75 percent. The order is the writer's
// own and differs from the full form: max_cpus comes before vm_max_used_pct here.
TEST(GlobalPrefs, WriteSubset) {
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    EXPECT_EQ(written([&](MIOFILE& out) { prefs.write_subset(out, mask); }), "");
    mask.cpu_usage_limit = mask.max_cpus = mask.run_on_batteries = mask.vm_max_used_frac = true;
    prefs.max_cpus = 2;
    prefs.cpu_usage_limit = 60;
    EXPECT_EQ(written([&](MIOFILE& out) { prefs.write_subset(out, mask); }),
              "<global_preferences>\n"
              "   <run_on_batteries>0</run_on_batteries>\n"
              "   <max_cpus>2</max_cpus>\n"
              "   <vm_max_used_pct>75.000000</vm_max_used_pct>\n"
              "   <cpu_usage_limit>60.000000</cpu_usage_limit>\n"
              "</global_preferences>\n");
}

// Writes sample preferences, reads them into a second object and writes that one again. Equal text
// proves that nothing written was lost or changed in reading. A field missing from the writer
// would be missing both times, which is why some fields are also compared directly.
TEST(GlobalPrefs, RoundTrip) {
    GLOBAL_PREFS p = sample_prefs();
    std::string text = written([&](MIOFILE& out) { p.write(out); });
    XmlDoc d(text);
    GLOBAL_PREFS q;
    GLOBAL_PREFS_MASK mask;
    bool found;
    ASSERT_EQ(q.parse(d.xp, "", found, mask), 0);
    EXPECT_EQ(written([&](MIOFILE& out) { q.write(out); }), text);
    EXPECT_STREQ(q.source_project, p.source_project);
    EXPECT_EQ(q.max_cpus, 6);
    EXPECT_TRUE(q.cpu_hours.week.days[1].present);
    // Hours are written with two decimals, so 23.75 comes back exactly; a finer fraction would be
    // rounded on the way.
    EXPECT_EQ(q.net_hours.week.days[5].end_hour, 23.75);
    EXPECT_TRUE(mask.cpu_usage_limit && mask.start_hour && mask.net_end_hour && mask.max_cpus);
}

}  // namespace
