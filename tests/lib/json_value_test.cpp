#include "lib/json_value.h"

#include "lib/error_numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct GOOD_CASE {
    const char* in;
    const char* written;  // compact form of what was read
};

// Each text read and written back; the written form shows what was read.
const GOOD_CASE good_cases[] = {
    {"null", "null"},
    {" true ", "true"},
    {"false", "false"},
    {"0", "0"},
    {"-0", "-0"},
    {"18446744073709551615", "18446744073709551615"},
    {"-12.5e+3", "-12.5e+3"},
    {"1E-2", "1E-2"},
    {"\"\"", "\"\""},
    {"\"a\\\"b\\\\c\\/d\"", "\"a\\\"b\\\\c/d\""},
    {"\"\\b\\f\\n\\r\\t\"", "\"\\b\\f\\n\\r\\t\""},
    {"\"\\u0041\\u00e9\\u20AC\"", "\"A\xc3\xa9\xe2\x82\xac\""},
    {"\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\""},
    {"\"\\u0000x\\u001f\"", "\"\\u0000x\\u001f\""},
    {"\"raw \xc3\xa9 kept\"", "\"raw \xc3\xa9 kept\""},
    {"[]", "[]"},
    {"[ 1 , [ 2 , [ ] ] , { } ]", "[1,[2,[]],{}]"},
    {"{}", "{}"},
    {" {\r\n\t\"a\" : 1 , \"b\":[true,null],\"a\":\"dup\"} \n", "{\"a\":1,\"b\":[true,null],\"a\":\"dup\"}"},
    {"{\"QMP\": {\"version\": {\"qemu\": {\"micro\": 22, \"minor\": 2, \"major\": 7}, \"package\": \"Debian 1:7.2\"}, "
     "\"capabilities\": [\"oob\"]}}",
     "{\"QMP\":{\"version\":{\"qemu\":{\"micro\":22,\"minor\":2,\"major\":7},\"package\":\"Debian 1:7.2\"},"
     "\"capabilities\":[\"oob\"]}}"},
};

TEST(JsonValue, ReadsAndWritesBack) {
    for (const GOOD_CASE& c : good_cases) {
        JSON_VALUE v;
        size_t at = 999;
        ASSERT_EQ(v.parse(c.in, JSON_LIMITS(), &at), 0) << c.in << " at " << at;
        EXPECT_EQ(v.write(), c.written) << c.in;
        JSON_VALUE again;
        ASSERT_EQ(again.parse(v.write()), 0) << c.in;
        EXPECT_EQ(again.write(), c.written) << c.in;
    }
}

struct BAD_CASE {
    const char* in;
    size_t at;  // offset of the first byte that does not fit
};

const BAD_CASE bad_cases[] = {
    {"", 0},
    {"   ", 3},
    {"nul", 0},
    {"truex", 4},
    {"True", 0},
    {"01", 1},
    {"-", 1},
    {"+1", 0},
    {"1.", 2},
    {".5", 0},
    {"1e", 2},
    {"0x10", 1},
    {"\"abc", 4},
    {"\"a\nb\"", 2},
    {"\"\\x\"", 2},
    {"\"\\u12g4\"", 3},
    {"\"\\udc00\"", 1},
    {"\"\\ud800\"", 7},
    {"\"\\ud800\\u0041\"", 1},
    {"[1,]", 3},
    {"[1 2]", 3},
    {"[", 1},
    {"{\"a\"}", 4},
    {"{\"a\":1,}", 7},
    {"{a:1}", 1},
    {"{\"a\":1} {}", 8},
    {"'x'", 0},
};

TEST(JsonValue, RefusesBadTextAndSaysWhere) {
    for (const BAD_CASE& c : bad_cases) {
        JSON_VALUE v("left over");
        size_t at = 999;
        EXPECT_EQ(v.parse(c.in, JSON_LIMITS(), &at), ERR_BAD_FORMAT) << c.in;
        EXPECT_EQ(at, c.at) << c.in;
        EXPECT_TRUE(v.is_null()) << c.in;
    }
    // A NUL byte after the value is not white space.
    JSON_VALUE v;
    size_t at = 0;
    EXPECT_EQ(v.parse(std::string("{\"a\":1}\0", 8), JSON_LIMITS(), &at), ERR_BAD_FORMAT);
    EXPECT_EQ(at, 7u);
}

TEST(JsonValue, NestingAndSizeAreBounded) {
    JSON_LIMITS limits;
    limits.max_depth = 3;
    JSON_VALUE v;
    EXPECT_EQ(v.parse("[[{\"a\":[]}]]", limits), ERR_BUFFER_OVERFLOW);
    EXPECT_TRUE(v.is_null());
    EXPECT_EQ(v.parse("[[{\"a\":1}]]", limits), 0);
    EXPECT_EQ(v.parse("[[{\"a\":{}}]]", limits), ERR_BUFFER_OVERFLOW);

    // The default depth holds against a deep hostile input without a stack overflow.
    std::string deep(1000000, '[');
    EXPECT_EQ(v.parse(deep), ERR_BUFFER_OVERFLOW);

    limits = JSON_LIMITS();
    limits.max_size = 10;
    size_t at = 0;
    EXPECT_EQ(v.parse("\"123456789\"", limits, &at), ERR_BUFFER_OVERFLOW);
    EXPECT_EQ(at, 10u);
    EXPECT_EQ(v.parse("\"12345678\"", limits), 0);
}

TEST(JsonValue, TypedGetters) {
    JSON_VALUE v;
    ASSERT_EQ(v.parse("{\"n\":-9223372036854775808,\"big\":9223372036854775808,\"f\":1.5,\"e\":1e3,\"s\":\"x\",\"n\":2}"), 0);
    int64_t n = 7;
    EXPECT_TRUE(v.find("n")->get_int(n));
    EXPECT_EQ(n, INT64_MIN);
    n = 7;
    EXPECT_FALSE(v.find("big")->get_int(n));
    EXPECT_FALSE(v.find("f")->get_int(n));
    EXPECT_FALSE(v.find("e")->get_int(n));
    EXPECT_FALSE(v.find("s")->get_int(n));
    EXPECT_EQ(n, 7);
    double d = 0;
    EXPECT_TRUE(v.find("e")->get_double(d));
    EXPECT_EQ(d, 1000.0);
    EXPECT_FALSE(v.find("s")->get_double(d));
    EXPECT_EQ(v.string_member("s"), "x");
    EXPECT_EQ(v.string_member("f", "none"), "none");
    EXPECT_EQ(v.string_member("missing", "none"), "none");
    EXPECT_EQ(v.find("missing"), nullptr);
    EXPECT_EQ(v.find("s")->find("s"), nullptr);
}

TEST(JsonValue, BuildsMessages) {
    JSON_VALUE cmd = JSON_VALUE::object();
    cmd.add("execute", "human-monitor-command");
    JSON_VALUE& args = cmd.add("arguments", JSON_VALUE::object());
    args.add("command-line", "savevm \"a\\b\"\n\x01");
    cmd.add("id", int64_t(42));
    JSON_VALUE list;
    list.push(true);
    list.push(JSON_VALUE());
    cmd.add("list", list);
    EXPECT_EQ(cmd.write(),
              "{\"execute\":\"human-monitor-command\",\"arguments\":{\"command-line\":\"savevm \\\"a\\\\b\\\"\\n\\u0001\"},"
              "\"id\":42,\"list\":[true,null]}");
    JSON_VALUE back;
    ASSERT_EQ(back.parse(cmd.write()), 0);
    EXPECT_EQ(back.find("arguments")->string_member("command-line"), "savevm \"a\\b\"\n\x01");
}

}  // namespace
