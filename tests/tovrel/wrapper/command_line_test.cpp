// Which command lines ask tovrel for its help or version text instead of a
// task: only a first argument does, so the client's command lines keep their
// meaning; one further on is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovrel/wrapper/command_line.h"

namespace {

INFO_REQUEST request(std::vector<std::string> args) {
    args.insert(args.begin(), "tovrel");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return info_request(static_cast<int>(args.size()), argv.data());
}

TEST(InfoRequest, OnlyTheFirstArgumentAsks) {
    struct Case {
        std::vector<std::string> args;
        INFO_REQUEST expected;
    } cases[] = {
        {{}, INFO_REQUEST::NONE},
        {{"--help"}, INFO_REQUEST::HELP},
        {{"--version"}, INFO_REQUEST::VERSION},
        {{"--version", "--help"}, INFO_REQUEST::VERSION},
        {{"--check", "--json"}, INFO_REQUEST::CHECK},
        {{"--nthreads", "2"}, INFO_REQUEST::NONE},
        // Further on they are refused, never run as a task.
        {{"--trickle", "--help"}, INFO_REQUEST::MISPLACED},
        {{"--nthreads", "2", "--version"}, INFO_REQUEST::MISPLACED},
        {{"--json", "--check"}, INFO_REQUEST::MISPLACED},
        {{"-h"}, INFO_REQUEST::NONE},
        {{"--helpme"}, INFO_REQUEST::NONE},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += " " + a;
        EXPECT_EQ(request(c.args), c.expected) << "tovrel" << line;
    }
}

TEST(InfoRequest, VersionNamesTheProgramAndTheInterface) {
    EXPECT_EQ(version_text(), "tovrel 7.7.26170\nAPI version 7.7.0\n");
}

TOVREL_OPTIONS options(std::vector<std::string> args) {
    args.insert(args.begin(), "tovrel");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    TOVREL_OPTIONS opts;
    parse_command_line_options(static_cast<int>(args.size()), argv.data(), opts);
    return opts;
}

// A period that is no finite number of seconds of 0 or more is refused,
// never read as "every second" or as "never".
TEST(PollPeriod, OnlyAFiniteNumberOfSecondsIsTaken) {
    struct Case {
        const char* value;
        bool taken;
        double period;
    } cases[] = {
        {"5", true, 5},     {"0", true, 0},       {"0.5", true, 0.5}, {"1e2", true, 100},
        {"abc", false, 60}, {"", false, 60},      {"nan", false, 60}, {"inf", false, 60},
        {"-1", false, 60},  {"5s", false, 60},    {"1e999", false, 60},
        // Decimal only: strtod would read these as numbers.
        {"0x10", false, 60}, {"0X1p4", false, 60}, {" 5", false, 60}, {"+5", false, 60},
        {"infinity", false, 60}, {"1e", false, 60}, {".", false, 60},
        {".5", true, 0.5},  {"2.", true, 2},      {"1E+1", true, 10},
        {"1e-400", true, 0},  // below the smallest double: 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.value + "'");
        TOVREL_OPTIONS opts = options({"--poll_period", c.value});
        EXPECT_EQ(opts.refused.empty(), c.taken) << opts.refused;
        EXPECT_EQ(opts.poll_period, c.period);
        if (!c.taken) {
            EXPECT_EQ(opts.refused, std::string("--poll_period needs a number of seconds, 0 or more, not '") +
                                        c.value + "'");
        }
    }
    EXPECT_EQ(options({}).poll_period, 60);
    EXPECT_EQ(options({}).refused, "");
}

}  // namespace
