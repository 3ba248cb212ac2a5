// The client stand-in's process handling, channel side and progress display.
#include "sim/client/app_process.h"
#include "sim/client/client_channels.h"
#include "sim/client/progress_view.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "api/shmem.h"
#include "lib/util.h"
#include "tests/temp_dir.h"

namespace {

// Polls every 20 ms instead of blocking, so that a process that never ends fails the test and does
// not hang it.
bool wait_exit(APP_PROCESS& p, double seconds) {
    double end = dtime() + seconds;
    while (dtime() < end) {
        if (p.poll()) return true;
        zelka_sleep(0.02);
    }
    // One last look after the deadline catches an exit that fell into the final sleep.
    return p.poll();
}

}  // namespace

TEST(ClientProcess, StartsInTheDirectoryAndReportsTheStatus) {
    TempDir temp("zelka_client_proc");
    const std::string dir = temp.path();
    APP_PROCESS p;
    std::string err;
    // The shell writes its directory to a relative path, so the file is found below only if the
    // process really started in dir.
    ASSERT_TRUE(p.start(dir, {"/bin/sh", "-c", "pwd > where; read x; exit 3"}, err)) << err;
    ASSERT_TRUE(wait_exit(p, 10));
    ASSERT_TRUE(WIFEXITED(p.wait_status));
    EXPECT_EQ(WEXITSTATUS(p.wait_status), 3);  // stdin is /dev/null: read ends at once
    std::ifstream in(dir + "/where");
    std::string where;
    std::getline(in, where);
    EXPECT_EQ(where, dir);
}

// A failed chdir or exec must come back from start() itself as an error text, not later as an exit
// status of a child that never ran the program.
TEST(ClientProcess, StartFailuresAreNotExitStatuses) {
    APP_PROCESS p;
    std::string err;
    EXPECT_FALSE(p.start("/tmp", {"/nonexistent/zelka_app"}, err));
    EXPECT_EQ(err, "cannot run /nonexistent/zelka_app: No such file or directory");
    EXPECT_EQ(p.pid, -1);
    EXPECT_FALSE(p.start("/nonexistent/dir", {"/bin/true"}, err));
    EXPECT_EQ(err, "cannot change to /nonexistent/dir: No such file or directory");
}

TEST(ClientProcess, KillReachesTheWholeGroup) {
    APP_PROCESS p;
    std::string err;
    TempDir temp("zelka_client_kill");
    const std::string dir = temp.path();
    // The shell puts sleep in the background and waits, so two processes are alive in one group.
    // Killing only p.pid would leave the sleep running.
    ASSERT_TRUE(p.start(dir, {"/bin/sh", "-c", "sleep 30 & echo $! > helper; wait"}, err)) << err;
    int helper = 0;
    // The file can be absent or still empty at first; helper then stays 0 and the loop tries
    // again, for about 5 seconds at most.
    for (int k = 0; k < 100 && helper == 0; ++k) {
        zelka_sleep(0.05);
        std::ifstream(dir + "/helper") >> helper;
    }
    ASSERT_GT(helper, 0);
    p.kill_group();
    ASSERT_TRUE(wait_exit(p, 10));
    EXPECT_TRUE(WIFSIGNALED(p.wait_status));
    // The helper in the group is killed too (gone, or a zombie until its new
    // parent reaps it).
    char state = 'Z';
    // The helper is not a child of this test, so waitpid cannot be used and its state is read from
    // /proc. A missing stat file leaves state at Z, which counts as dead. If the helper stays
    // alive through all 100 rounds, state keeps its last live value and the check after the loop
    // fails.
    for (int k = 0; k < 100; ++k) {
        std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
        std::string pid, comm;
        state = 'Z';
        if (stat >> pid >> comm >> state && state != 'Z') {
            zelka_sleep(0.05);
            continue;
        }
        break;
    }
    EXPECT_EQ(state, 'Z');
}

TEST(ClientProcess, FindsExecutables) {
    EXPECT_EQ(find_executable("sh").empty(), false);
    EXPECT_EQ(find_executable("/bin/sh"), "/bin/sh");
    EXPECT_EQ(find_executable("zelka_no_such_program"), "");
    EXPECT_EQ(find_executable("/etc/passwd"), "");  // not executable
    EXPECT_EQ(find_executable("/tmp"), "");          // a directory
}

TEST(ClientProcess, FindsTheRuntimeVersionMarker) {
    TempDir temp("zelka_client_marker");
    struct Case {
        std::string content;
        const char* version;
    };
    // The padding puts the marker across a block border. With 65536 - 5 bytes in front, only
    // "API_V" lies in the first block. With 65536 - 14, the 12 characters of "API_VERSION_" and
    // "7." fit, so the number itself is cut in two. A marker without a number must not end the
    // search.
    const Case cases[] = {
        {std::string("\x7f" "ELF") + std::string(100, '\0') + "API_VERSION_7.7.0" + std::string(10, '\0'), "7.7.0"},
        // Across the reader's 64 KiB blocks.
        {std::string(65536 - 5, 'x') + "API_VERSION_7.7.0", "7.7.0"},
        {std::string(65536 - 14, 'x') + "API_VERSION_7.7.0\n", "7.7.0"},
        {"API_VERSION_ without a number, then API_VERSION_8.1", "8.1"},
        {"no marker here", ""},
    };
    for (const Case& c : cases) {
        std::string path = temp.file("program");
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before it is read. Opening it again truncates the previous case.
        std::ofstream(path, std::ios::binary) << c.content;
        EXPECT_EQ(runtime_api_version(path), c.version) << c.content.size();
    }
    EXPECT_EQ(runtime_api_version(temp.file("missing")), "");
}

TEST(ClientChannels, MessagesAndReports) {
    EXPECT_EQ(heartbeat_message(0, 0, false), "<heartbeat/>\n");
    EXPECT_EQ(heartbeat_message(1e6, 2e6, true),
              "<heartbeat/>\n<wss>1000000.000000</wss>\n<max_wss>2000000.000000</max_wss>\n"
              "<suspend_network/>\n");

    APP_REPORT r;
    ASSERT_TRUE(parse_app_report("<current_cpu_time>1.250000e+01</current_cpu_time>\n"
                                 "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
                                 "<fraction_done>2.500000e-01</fraction_done>\n"
                                 "<other_pid>4321</other_pid>\n<bytes_sent>100.000000</bytes_sent>\n",
                                 r));
    EXPECT_DOUBLE_EQ(r.cpu_time, 12.5);
    EXPECT_DOUBLE_EQ(r.checkpoint_cpu_time, 10);
    EXPECT_TRUE(r.has_fraction_done);
    EXPECT_DOUBLE_EQ(r.fraction_done, 0.25);
    EXPECT_EQ(r.other_pid, 4321);
    EXPECT_DOUBLE_EQ(r.bytes_sent, 100);
    EXPECT_FALSE(r.want_network);
    // The same r is used again on purpose: has_fraction_done must go back to false and not keep
    // the value of the earlier report.
    ASSERT_TRUE(parse_app_report("<current_cpu_time>1</current_cpu_time>\n<want_network>1</want_network>\n", r));
    EXPECT_FALSE(r.has_fraction_done);
    EXPECT_TRUE(r.want_network);
    // A report without current_cpu_time is refused, even though its fraction is well formed.
    EXPECT_FALSE(parse_app_report("<fraction_done>0.5</fraction_done>", r));
}

TEST(ClientChannels, QueuesWaitForTheApplication) {
    TempDir temp("zelka_client_mmap");
    const std::string name = temp.file("zelka_mmap_file");
    std::ofstream(name, std::ios::binary) << std::string(8192, '\0');
    CLIENT_CHANNELS client;
    std::string err;
    ASSERT_TRUE(client.attach(name, err)) << err;
    void* p = nullptr;
    // A second mapping of the same file plays the application, so both ends of each channel can be
    // driven from one process.
    ASSERT_EQ(attach_shmem_mmap(name.c_str(), &p), 0);  // the application's view
    CHANNEL_BLOCK* app = static_cast<CHANNEL_BLOCK*>(p);
    char buf[1024];

    client.queue_control("<suspend/>");
    client.queue_control("<resume/>");
    // A channel holds one message at a time. flush() returns how many it sent: 1 for the suspend,
    // 0 while that is unread, then 1 for the resume.
    EXPECT_EQ(client.flush(), 1);
    EXPECT_EQ(client.flush(), 0);  // the first is still unread
    ASSERT_TRUE(app->process_control.get_msg(buf));
    EXPECT_STREQ(buf, "<suspend/>");
    EXPECT_EQ(client.flush(), 1);
    ASSERT_TRUE(app->process_control.get_msg(buf));
    EXPECT_STREQ(buf, "<resume/>");
    client.flush();
    EXPECT_EQ(client.control_taken(), 2);
    EXPECT_EQ(client.flush(), 0);  // nothing left to send

    // Notices waiting together go out as one message.
    app->trickle_down.send_msg("unread");
    // The unread message keeps the channel busy, so these three notices pile up in the client. The
    // repeated one is dropped: three queued notices go out as two tags.
    client.queue_trickle_down("<have_trickle_down/>");
    client.queue_trickle_down("<upload_file_status/>");
    client.queue_trickle_down("<have_trickle_down/>");
    client.flush();
    ASSERT_TRUE(app->trickle_down.get_msg(buf));
    EXPECT_STREQ(buf, "unread");
    client.flush();
    ASSERT_TRUE(app->trickle_down.get_msg(buf));
    EXPECT_STREQ(buf, "<have_trickle_down/><upload_file_status/>");

    EXPECT_TRUE(client.send_heartbeat("<heartbeat/>\n"));
    EXPECT_FALSE(client.heartbeat_taken());
    // Heartbeats are not queued: while the last one is unread, a new one is refused and the caller
    // learns it from the result.
    EXPECT_FALSE(client.send_heartbeat("<heartbeat/>\n"));
    ASSERT_TRUE(app->heartbeat.get_msg(buf));
    EXPECT_TRUE(client.heartbeat_taken());

    std::string m;
    EXPECT_FALSE(client.take_app_status(m));
    app->app_status.send_msg("<current_cpu_time>1</current_cpu_time>\n");
    app->trickle_up.send_msg("<have_new_trickle_up/>\n");
    app->graphics_info.send_msg("<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
    ASSERT_TRUE(client.take_app_status(m));
    EXPECT_EQ(m, "<current_cpu_time>1</current_cpu_time>\n");
    // Taking a message also empties the channel, which lets the application send its next report.
    EXPECT_FALSE(app->app_status.has_msg());
    ASSERT_TRUE(client.take_trickle_up(m));
    EXPECT_EQ(m, "<have_new_trickle_up/>\n");
    ASSERT_TRUE(client.take_graphics_info(m));
    EXPECT_EQ(m, "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");

    // The quit is queued but not yet flushed, so the reset has to drop it; otherwise it would
    // reach the next run of an application.
    client.queue_control("<quit/>");
    client.reset();
    EXPECT_EQ(client.flush(), 0);  // the queue went with the reset
    EXPECT_FALSE(app->process_control.has_msg());
    EXPECT_FALSE(app->heartbeat.has_msg());
}

TEST(ClientProgress, Texts) {
    PROGRESS_STATE s;
    s.fraction_done = 0.5;
    s.cpu_time = 3725;
    s.elapsed = 61;
    s.checkpoint_cpu_time = 60;
    // The bar has 30 places, so 0.5 fills 15. 3725 seconds are 1 hour, 2 minutes and 5 seconds,
    // shown as 1:02:05.
    EXPECT_EQ(PROGRESS_VIEW::bar_text(s),
              "[###############...............]  50.0%  cpu 1:02:05  elapsed 0:01:01  "
              "checkpoint cpu 0:01:00");
    s.suspended = true;
    s.fraction_done = 1.7;  // never drawn past the end
    EXPECT_EQ(PROGRESS_VIEW::bar_text(s).substr(0, 39), "[##############################] 100.0%");
    // Only the bar is limited to 100%; the plain line keeps the reported 1.7.
    EXPECT_EQ(PROGRESS_VIEW::line_text(s),
              "progress fraction_done=1.7000 cpu_time=3725.0 elapsed=61.0 checkpoint_cpu_time=60.0 "
              "suspended");

    // Plain lines come every interval, events always.
    FILE* out = tmpfile();
    PROGRESS_VIEW view(out, false, false, 10);
    PROGRESS_STATE t;
    for (int k = 0; k <= 25; ++k) {
        t.elapsed = k;
        view.update(t);
    }
    view.event(26, "sent <quit/>");
    view.close();
    // close() leaves the stream open for its owner. The rewind is also needed because a C stream
    // must be repositioned between writing and reading.
    rewind(out);
    int lines = 0;
    char line[512];
    std::string last;
    while (fgets(line, sizeof line, out)) {
        ++lines;
        last = line;
    }
    fclose(out);
    EXPECT_EQ(lines, 4);  // at 0, 10, 20 and the event
    EXPECT_EQ(last, "zelka_client: [   26.0] sent <quit/>\n");
}
