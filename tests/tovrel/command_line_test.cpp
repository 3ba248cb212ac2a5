// Which command lines ask tovrel for its help or version text instead of a
// task: only a first argument does, so the client's command lines keep their
// meaning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovrel/command_line.h"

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
        {{"--trickle", "--help"}, INFO_REQUEST::NONE},
        {{"--nthreads", "2", "--version"}, INFO_REQUEST::NONE},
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

}  // namespace
