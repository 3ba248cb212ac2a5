/*
 * Checks how the client turns its command line, config file and schedule entries into a
 * CLIENT_CONFIG, or into an error text. Arguments go through `parse`, which builds an argv and
 * hands the parser `check_init` to judge options that the client doesn't know itself. Return
 * values are 0 for a usable configuration, -1 for an error, 1 for help and 2 for version, with the
 * text for the nonzero results in `err`. Messages are mostly compared in full, so a change of
 * wording needs a change here.
 */
#include "sim/client/client_config.h"
#include "tests/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Accepts the init-data keys the tests use, as the real table would.
bool check_init(const std::string& key, const std::string& value, std::string& err) {
    // Keys arrive without leading dashes and with underscores, whichever way the user spelled
    // them.
    if (key == "ncpus" || key == "cpu_usage_limit") {
        if (value.empty()) {
            err = key + " needs a value";
            return false;
        }
        return true;
    }
    err = "unknown option --" + key;
    return false;
}

int parse(std::vector<std::string> args, CLIENT_CONFIG& c, std::string& err) {
    // The program name takes the place of argv[0]. It must go in before the pointers are
    // collected, since inserting moves the strings that they point into.
    args.insert(args.begin(), "zelka_client");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    return parse_client_command_line(static_cast<int>(argv.size()), argv.data(), check_init, c, err);
}

std::string config_file(const TempDir& dir, const std::string& name, const std::string& text) {
    std::string path = dir.file(name);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(path) << text;
    return path;
}

}  // namespace

// Both spellings of a value, "--slot=3" and "--max-restart-delay 2.5", are accepted. The "--" ends
// the client's own options, so the later "--trickle" stays with the application command.
TEST(ClientConfig, CommandLineOptionsAndCommand) {
    CLIENT_CONFIG c;
    std::string err;
    ASSERT_EQ(parse({"--data-dir", "/tmp/d", "--slot=3", "--soft-links", "--max-restart-delay", "2.5",
                     "--at", "5:suspend", "--at", "2@1.5:quit", "--ncpus", "2", "--progress", "lines",
                     "--", "tovrel", "--trickle", "x"},
                    c, err), 0) << err;
    EXPECT_EQ(c.data_dir, "/tmp/d");
    EXPECT_EQ(c.slot, 3);
    EXPECT_TRUE(c.soft_link_all);
    EXPECT_DOUBLE_EQ(c.max_restart_delay, 2.5);
    ASSERT_EQ(c.schedule.size(), 2u);
    EXPECT_EQ(c.schedule[1].run, 2);
    EXPECT_DOUBLE_EQ(c.schedule[1].at, 1.5);
    EXPECT_EQ(c.schedule[1].kind, ACTION_KIND::QUIT);
    ASSERT_EQ(c.init_settings.size(), 1u);
    EXPECT_EQ(c.init_settings[0], std::make_pair(std::string("ncpus"), std::string("2")));
    EXPECT_EQ(c.progress, PROGRESS_MODE::LINES);
    EXPECT_EQ(c.command, (std::vector<std::string>{"tovrel", "--trickle", "x"}));
}

TEST(ClientConfig, ConfigFileThenCommandLine) {
    TempDir temp("zelka_client_config");
    std::string path = config_file(temp, "bad.conf", 
        "# a task for the demo\n"
        "data_dir = /tmp/one\n"
        "\n"
        "client_pid\n"
        "heartbeats_off = 0\n"
        "at = 3:network-off\n"
        "cpu-usage-limit = 50\n"
        "command = app --fast\n"
        "arg = two words\n"
        "slot = 4\n");
    // "heartbeats_off" is no option of the client: the check rejects it.
    CLIENT_CONFIG bad;
    std::string err;
    EXPECT_EQ(parse({"--config", path}, bad, err), -1);
    EXPECT_NE(err.find(path + ":5: "), std::string::npos) << err;

    std::string good = config_file(temp, "good.conf", 
        "# a task for the demo\n"
        "data_dir = /tmp/one\n"
        "client_pid\n"
        "at = 3:network-off\n"
        "cpu-usage-limit = 50\n"
        "command = app --fast\n"
        "arg = two words\n"
        "slot = 4\n");
    CLIENT_CONFIG c;
    // "--slot 7" stands before "--config" and still beats the file's 4, so precedence doesn't
    // depend on the order of the arguments.
    ASSERT_EQ(parse({"--slot", "7", "--at", "4:network-on", "--config", good}, c, err), 0) << err;
    EXPECT_EQ(c.data_dir, "/tmp/one");
    // A key without a value switches the option on.
    EXPECT_TRUE(c.use_client_pid);
    EXPECT_EQ(c.slot, 7);  // the command line wins over the file
    ASSERT_EQ(c.schedule.size(), 2u);
    // Schedule entries add up instead of replacing each other, with the file's entries ahead of
    // those from the command line.
    EXPECT_EQ(c.schedule[0].kind, ACTION_KIND::NETWORK_OFF);
    EXPECT_EQ(c.schedule[1].kind, ACTION_KIND::NETWORK_ON);
    ASSERT_EQ(c.init_settings.size(), 1u);
    // Dashes in the file's key became underscores, the form that `check_init` accepts.
    EXPECT_EQ(c.init_settings[0].first, "cpu_usage_limit");
    // `command` is split at spaces, while each `arg` line adds one argument whole, so "two words"
    // keeps its space.
    EXPECT_EQ(c.command, (std::vector<std::string>{"app", "--fast", "two words"}));
}

TEST(ClientConfig, BadInputGivesAClearMessage) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Cases about an option value mostly carry an application command as well, so that a missing
    // command can't be what is reported. "--slot" alone shows that the missing value is found
    // first.
    const Case cases[] = {
        {{"--frobnicate", "1", "--", "app"}, "unknown option --frobnicate"},
        {{"--slot"}, "--slot needs a value"},
        {{"--slot", "two", "--", "app"}, "--slot: \"two\" is not a whole number of 0 or more"},
        {{"--slot", "-1", "--", "app"}, "--slot: \"-1\" is not a whole number of 0 or more"},
        {{"--timeout", "5s", "--", "app"}, "--timeout: \"5s\" is not a number of 0 or more"},
        {{"--client-pid=maybe", "--", "app"},
         "--client-pid: \"maybe\" is not 1/0, yes/no, true/false or on/off"},
        {{"--progress", "fancy", "--", "app"}, "--progress: \"fancy\" is not auto, bar, lines or none"},
        {{"--data-dir", "/tmp/x"},
         "no application command given (put it after \"--\", or \"command = ...\" in the config file)"},
        {{"--project", "a/b", "app"}, "--project: \"a/b\" must be a plain directory name"},
        {{"--config", "/nonexistent/zelka.conf", "app"}, "cannot read config file /nonexistent/zelka.conf"},
        {{"--at", "3:reread:bogus=1", "app"}, "schedule entry \"3:reread:bogus=1\": unknown option --bogus"},
        {{"--at", "soon:quit", "app"},
         "schedule entry \"soon:quit\": bad time \"soon\" (expected [RUN@]SECONDS:ACTION[:ARGUMENT])"},
    };
    for (const Case& k : cases) {
        CLIENT_CONFIG c;
        std::string err;
        EXPECT_EQ(parse(k.args, c, err), -1) << k.message;
        EXPECT_EQ(err, k.message);
    }
}

// Neither request needs an application command, and --version is honoured after other options.
TEST(ClientConfig, HelpAndVersionAreNotErrors) {
    CLIENT_CONFIG c;
    std::string err;
    EXPECT_EQ(parse({"--help"}, c, err), 1);
    EXPECT_NE(err.find("usage: zelka_client"), std::string::npos);
    EXPECT_NE(err.find("--max-restart-delay"), std::string::npos);
    EXPECT_NE(err.find("--version"), std::string::npos);
    EXPECT_NE(err.find("docs/guide.md"), std::string::npos);
    EXPECT_EQ(parse({"--data-dir", "d", "--version"}, c, err), 2);
    EXPECT_EQ(err, "zelka_client 7.7.26170\nAPI version 7.7.0\n");
}

TEST(ClientSchedule, Entries) {
    struct Good {
        const char* text;
        int run;
        double at;
        ACTION_KIND kind;
        const char* arg;
    };
    // Without a "RUN@" part the run is 1. The argument is all the text after the second colon,
    // with commas and equals signs left unsplit.
    const Good good[] = {
        {"0:suspend", 1, 0, ACTION_KIND::SUSPEND, ""},
        {"2.5:resume", 1, 2.5, ACTION_KIND::RESUME, ""},
        {"3@10:abort", 3, 10, ACTION_KIND::ABORT, ""},
        {"4:reread:cpu_usage_limit=50,ncpus=1", 1, 4, ACTION_KIND::REREAD, "cpu_usage_limit=50,ncpus=1"},
        {"1:trickle-down:/tmp/msg.xml", 1, 1, ACTION_KIND::TRICKLE_DOWN, "/tmp/msg.xml"},
        {"7:stop-heartbeats", 1, 7, ACTION_KIND::STOP_HEARTBEATS, ""},
        {"8:exit", 1, 8, ACTION_KIND::EXIT, ""},
    };
    for (const Good& g : good) {
        SCHEDULE_ACTION a;
        std::string err;
        ASSERT_TRUE(parse_schedule_action(g.text, a, err)) << g.text << ": " << err;
        EXPECT_EQ(a.run, g.run) << g.text;
        EXPECT_DOUBLE_EQ(a.at, g.at) << g.text;
        EXPECT_EQ(a.kind, g.kind) << g.text;
        EXPECT_EQ(a.arg, g.arg) << g.text;
    }
    // Runs count from 1, so "0@1:quit" fails. An action that takes no argument refuses one, reread
    // needs key=value pairs with a key, and trickle-down needs its file.
    const char* bad[] = {"suspend", "-1:suspend", "0@1:quit", "x@1:quit", "1:quit:now", "1:reread",
                         "1:reread:=5", "1:reread:ncpus", "1:trickle-down", "1:dance", "1:"};
    for (const char* b : bad) {
        SCHEDULE_ACTION a;
        std::string err;
        EXPECT_FALSE(parse_schedule_action(b, a, err)) << b;
        // The message has to quote the entry, so that a user with several can find the wrong one.
        EXPECT_NE(err.find(b), std::string::npos) << err;
    }
}
