/*
 * Checks text helpers for trimming, time and size formatting, command line splitting, substitution
 * and state names. Most tests run a table of inputs through one function and print the input when
 * a row fails. Where a function takes a buffer size, a short buffer shows how much text is kept
 * and whether an error is returned. Times are built with local_time, so the expected texts hold
 * whatever the machine's time zone is.
 */
#include "lib/str_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/error_numbers.h"

namespace {

// Seconds since the epoch of a local time.
double local_time(int year, int month, int day, int hour, int minute, int second) {
    // Zeroed first because mktime reads the fields. Years count from 1900 and months from 0, hence
    // the two subtractions below.
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving applies; a fixed 0 would shift
    // summer times by an hour in some zones.
    tm.tm_isdst = -1;
    return static_cast<double>(mktime(&tm));
}

}  // namespace

TEST(StripWhitespace, CharAndStringForms) {
    struct Case { const char* in; const char* out; };
    // The bytes C2 A0 are a UTF-8 no-break space. They do not count as whitespace, so they stay
    // and also protect the plain space next to them.
    const Case cases[] = {
        {"", ""},
        {"    ", ""},
        {"  a b  ", "a b"},
        {"\t\n\v\f\r x \r\n", "x"},
        {"\xC2\xA0 x", "\xC2\xA0 x"},
        {"x \xC2\xA0", "x \xC2\xA0"},
        {"abc", "abc"},
    };
    for (const Case& c : cases) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%s", c.in);
        // The char form trims in place and returns the new length; the string form is run on a
        // fresh copy of the input.
        EXPECT_EQ(strip_whitespace(buf), static_cast<int>(strlen(c.out))) << c.in;
        EXPECT_STREQ(buf, c.out);
        std::string s = c.in;
        strip_whitespace(s);
        EXPECT_EQ(s, c.out);
    }
}

TEST(StrcpyOverlap, MovesTextToTheFront) {
    char buf[] = "xxxhello";
    // Source and destination overlap, which plain strcpy does not allow.
    strcpy_overlap(buf, buf + 3);
    EXPECT_STREQ(buf, "hello");
}

TEST(TimeToString, ZeroAndFraction) {
    EXPECT_STREQ(time_to_string(0), "---");
    double t = local_time(2014, 3, 5, 13, 7, 9);
    EXPECT_STREQ(time_to_string(t), "05-Mar-2014 13:07:09");
    // The fraction is dropped, not rounded, so the seconds stay at 09.
    EXPECT_STREQ(time_to_string(t + 0.999), "05-Mar-2014 13:07:09");
}

TEST(PrecisionTimeToString, FractionAndCarry) {
    double t = local_time(2014, 3, 5, 13, 7, 9);
    EXPECT_STREQ(precision_time_to_string(t + 0.25), "2014-03-05 13:07:09.2500");
    // Here the fraction is rounded to four digits: 0.99996 becomes 1.0000, which has to carry into
    // the seconds, 09 to 10.
    EXPECT_STREQ(precision_time_to_string(t + 0.99996), "2014-03-05 13:07:10.0000");
}

TEST(TimediffFormat, Ranges) {
    struct Case { double secs; const char* text; };
    // Fractions of a second are cut off. The day part appears from 86400 seconds on, and 90061 is
    // 86400 + 3600 + 60 + 1. The word stays "days" even for one.
    const Case cases[] = {
        {0, "00:00:00"},       {59, "00:00:59"},          {59.9, "00:00:59"},
        {60, "00:01:00"},      {3599, "00:59:59"},        {3600, "01:00:00"},
        {86399, "23:59:59"},   {86400, "1 days 00:00:00"}, {90061, "1 days 01:01:01"},
    };
    for (const Case& c : cases) EXPECT_EQ(timediff_format(c.secs), c.text) << c.secs;
}

TEST(MysqlTimestamp, LocalTimeDigitsAndCut) {
    double t = local_time(2014, 3, 5, 13, 7, 9);
    char buf[32];
    mysql_timestamp(t, buf, sizeof(buf));
    EXPECT_STREQ(buf, "20140305130709");
    char small[5] = "zzzz";
    // A size of 4 leaves room for three digits and the terminator. small[4] lies beyond that size,
    // so a digit written there would be caught.
    mysql_timestamp(t, small, 4);
    EXPECT_STREQ(small, "201");
    EXPECT_EQ(small[4], 0);
}

TEST(SecsToHmsf, Fields) {
    char buf[32];
    // 3723.45 is 3600 + 2 * 60 + 3 seconds, with 45 hundredths after the s.
    secs_to_hmsf(3723.45, buf, sizeof(buf));
    EXPECT_STREQ(buf, "1h02m03s45");
    // A negative time is shown as zero.
    secs_to_hmsf(-5, buf, sizeof(buf));
    EXPECT_STREQ(buf, "0h00m00s00");
}

TEST(NbytesToString, UnitsWithAndWithoutTotal) {
    struct Case { double n, total; const char* text; };
    // A total of 0 means that only n is printed. Otherwise the total picks the unit for both
    // numbers, so 1 MB of 2 GB reads 0.00/2.00 GB. Plain bytes have no decimals.
    const Case cases[] = {
        {512, 0, "512 bytes"},
        {1536, 0, "1.50 KB"},
        {3.0 * 1048576, 0, "3.00 MB"},
        {1073741824.0, 0, "1.00 GB"},
        {2199023255552.0, 0, "2.00 TB"},
        {1048576, 2.0 * 1073741824, "0.00/2.00 GB"},
        {512, 1000, "512/1000 bytes"},
        {1024, 4096, "1.00/4.00 KB"},
    };
    for (const Case& c : cases) {
        char buf[64];
        nbytes_to_string(c.n, c.total, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.text) << c.n << " " << c.total;
    }
    char small[4];
    // The result is cut to three characters and still terminated.
    nbytes_to_string(1536, 0, small, sizeof(small));
    EXPECT_STREQ(small, "1.5");
}

TEST(NdaysToString, UnitsAndErrors) {
    struct Case { double days; int unit; const char* text; };
    // The unit is the smallest one shown, from 0 for seconds to 4 for years. A year counts as
    // 365.25 days, so 400 days leave 34.75. Larger units that come to zero are left out, as the
    // minutes are in 1 hr 30.00 sec, but the smallest is printed even at zero.
    const Case cases[] = {
        {730.5, 4, "2.000 yr "},
        {400, 3, "1 yr 34.75 days "},
        {1, 3, "1.00 day "},
        {2.5, 2, "2 days 12.00 hr "},
        {1.5, 1, "1 day 12 hr 0.00 min "},
        {30.5 / 1440, 0, "30 min 30.00 sec "},
        {0.5 / 24 + 30.5 / 1440, 0, "1 hr 30.00 sec "},
        {0, 0, "0.00 sec "},
    };
    for (const Case& c : cases) {
        char buf[128];
        EXPECT_EQ(ndays_to_string(c.days, c.unit, buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, c.text) << c.days << " " << c.unit;
    }
    char buf[8];
    // Negative days give the same error code as a null buffer.
    EXPECT_EQ(ndays_to_string(-1, 0, buf, sizeof(buf)), ERR_NULL_POINTER);
    EXPECT_EQ(ndays_to_string(1, 0, nullptr, 8), ERR_NULL_POINTER);
    EXPECT_EQ(ndays_to_string(1, 5, buf, sizeof(buf)), ERR_INVALID_PARAM);
    // Eight bytes keep the first seven characters, so the cut text is still readable after the
    // error.
    EXPECT_EQ(ndays_to_string(400, 0, buf, sizeof(buf)), ERR_BUFFER_OVERFLOW);
    EXPECT_STREQ(buf, "1 yr 34");
}

TEST(ParseCommandLine, WordsAndQuotes) {
    char line[] = "  run \"two words\" 'single q' last  ";
    char* argv[8];
    ASSERT_EQ(parse_command_line(line, argv, 8), 4);
    EXPECT_STREQ(argv[0], "run");
    EXPECT_STREQ(argv[1], "two words");
    EXPECT_STREQ(argv[2], "single q");
    EXPECT_STREQ(argv[3], "last");
    // The list ends with a null pointer, which takes up one slot of argv.
    EXPECT_EQ(argv[4], nullptr);

    // A quote that is not closed runs to the end of the line.
    char open_quote[] = "a \"b c";
    ASSERT_EQ(parse_command_line(open_quote, argv, 8), 2);
    EXPECT_STREQ(argv[1], "b c");

    char empty[] = "   ";
    EXPECT_EQ(parse_command_line(empty, argv, 8), 0);
    EXPECT_EQ(argv[0], nullptr);
}

TEST(ParseCommandLine, MoreWordsThanRoom) {
    char line[] = "a b c d";
    char* argv[3];
    // Three slots hold two words and the closing null, so the list stays usable despite the error.
    EXPECT_EQ(parse_command_line(line, argv, 3), ERR_BUFFER_OVERFLOW);
    EXPECT_STREQ(argv[0], "a");
    EXPECT_STREQ(argv[1], "b");
    EXPECT_EQ(argv[2], nullptr);
}

TEST(StringSubstitute, ReplacesAndStopsAtTheSize) {
    char out[32];
    EXPECT_EQ(string_substitute("a%sb%s", out, sizeof(out), "%s", "XY"), 0);
    EXPECT_STREQ(out, "aXYbXY");
    EXPECT_EQ(string_substitute("aaa", out, sizeof(out), "a", ""), 0);
    EXPECT_STREQ(out, "");
    // An empty search text is rejected.
    EXPECT_EQ(string_substitute("abc", out, sizeof(out), "", "x"), ERR_INVALID_PARAM);

    // Room for a whole replacement is needed at every step.
    char small[6];
    // The replacement counts even though z never occurs. After "abc", 3 bytes used + 3 for the
    // replacement + 1 for the terminator is 7, more than 6. With a one-byte replacement, the
    // fourth step needs only 5.
    EXPECT_EQ(string_substitute("abcdef", small, sizeof(small), "z", "123"), ERR_BUFFER_OVERFLOW);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(string_substitute("abcd", small, sizeof(small), "z", "1"), 0);
    EXPECT_STREQ(small, "abcd");
}

TEST(StripTranslation, RemovesMarks) {
    char text[] = "_(\"Hello\") and _(\"world\")";
    // Works in place and removes the opening and closing marks along with their quotes.
    strip_translation(text);
    EXPECT_STREQ(text, "Hello and world");
}

TEST(LfTerminate, AppendsOnlyWhenMissing) {
    char* s = strdup("line");
    // The added newline needs one byte more than strdup allocated, so go on with the returned
    // pointer, which is also the one to free.
    s = lf_terminate(s);
    EXPECT_STREQ(s, "line\n");
    s = lf_terminate(s);
    EXPECT_STREQ(s, "line\n");
    free(s);
    char* e = strdup("");
    e = lf_terminate(e);
    EXPECT_STREQ(e, "\n");
    free(e);
}

TEST(ParseSerialnum, SortsGroups) {
    char platform[64], vbox[64], other[64];
    // Groups are sorted by name, not position: two go to buffers of their own and the others are
    // joined in input order.
    parse_serialnum("[ZELKA|7.2.4][CUDA|GTX][vbox|5.2.8][INTEL|x]", platform, sizeof(platform),
                    vbox, sizeof(vbox), other, sizeof(other));
    EXPECT_STREQ(platform, "[ZELKA|7.2.4]");
    EXPECT_STREQ(vbox, "[vbox|5.2.8]");
    EXPECT_STREQ(other, "[CUDA|GTX][INTEL|x]");

    // Text without brackets yields no groups, and the results of the previous call must be
    // cleared.
    parse_serialnum("ZELKA", platform, sizeof(platform), vbox, sizeof(vbox), other, sizeof(other));
    EXPECT_STREQ(platform, "");
    EXPECT_STREQ(vbox, "");
    EXPECT_STREQ(other, "");

    char tiny[6];
    // The first group lands in the last buffer here too, where the text is cut to five characters,
    // even inside a group.
    parse_serialnum("[a][b][c]", platform, sizeof(platform), vbox, sizeof(vbox), tiny, sizeof(tiny));
    EXPECT_STREQ(tiny, "[a][b");
}

TEST(Split, PiecesAsLines) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split("a,b,c", ','), (V{"a", "b", "c"}));
    // An empty piece between separators is kept, but a separator at the end does not start another
    // piece.
    EXPECT_EQ(split("a,,b,", ','), (V{"a", "", "b"}));
    EXPECT_EQ(split("", ','), V{});
    EXPECT_EQ(split(",", ','), V{""});
}

TEST(CommaPrint, GroupsByThree) {
    EXPECT_STREQ(comma_print(0), "0");
    EXPECT_STREQ(comma_print(999), "999");
    EXPECT_STREQ(comma_print(1000), "1,000");
    EXPECT_STREQ(comma_print(1234567), "1,234,567");
    // The largest 64-bit unsigned value, which gives the longest text.
    EXPECT_STREQ(comma_print(18446744073709551615UL), "18,446,744,073,709,551,615");
}

TEST(StateNames, KnownValuesAndDefaults) {
    struct Case { const char* (*fn)(int); int value; const char* text; };
    // Many rows sit at the edge of a range, such as 7 and 8 for the result states. Suspend reasons
    // are single codes: 3 is not read as 1 and 2 combined, and gives the default text.
    const Case cases[] = {
        {network_status_string, 0, "online"},
        {network_status_string, 3, "reference site lookup pending"},
        {network_status_string, 4, "unknown"},
        {rpc_reason_string, 1, "Requested by user"},
        {rpc_reason_string, 7, "Requested by project"},
        {rpc_reason_string, 0, "Unknown reason"},
        {suspend_reason_string, 1, "on batteries"},
        {suspend_reason_string, 32, "need disk space - check preferences"},
        {suspend_reason_string, 2048, "network transfer limit exceeded"},
        {suspend_reason_string, 4100, "GUI not active"},
        {suspend_reason_string, 3, "unknown reason"},
        {suspend_reason_string, 64, "unknown reason"},
        {run_mode_string, 2, "according to prefs"},
        {run_mode_string, 0, "unknown"},
        {battery_state_string, 4, "overheated"},
        {battery_state_string, 0, "unknown"},
        {result_client_state_string, 0, "new"},
        {result_client_state_string, 7, "upload failed"},
        {result_client_state_string, 8, "unknown"},
        {result_scheduler_state_string, 2, "scheduled"},
        {result_scheduler_state_string, -1, "unknown"},
        {active_task_state_string, 0, "UNINITIALIZED"},
        {active_task_state_string, 10, "COPY_PENDING"},
        {active_task_state_string, 11, "Unknown"},
        {batch_state_string, 4, "retired"},
        {batch_state_string, 5, "unknown"},
    };
    for (const Case& c : cases) EXPECT_STREQ(c.fn(c.value), c.text) << c.value;
}
