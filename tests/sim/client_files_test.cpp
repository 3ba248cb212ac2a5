// The client stand-in's files: the task-end files it reads, the slot it
// prepares, the summary it writes.
#include "sim/client/slot_setup.h"
#include "sim/client/task_end.h"
#include "sim/client/task_summary.h"
#include "tests/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A file that can't be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is closed before chmod runs, and chmod sets the exact mode, which the umask would
// otherwise narrow at creation.
void write(const std::string& path, const std::string& text, int mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

// Each test gets its own object and so an empty directory. `temp` must stay declared before
// `root`, because members are initialised in that order and `root` is taken from it.
class ClientDir : public ::testing::Test {
protected:
    TempDir temp{"zelka_client_files"};
    const std::string root = temp.path();
};

// Serves as the callback with which prepare_slot writes the init file. It follows the callback's
// contract: true on success, or false with the reason in `err`.
bool write_stub_init(const std::string& path, std::string& err) {
    std::ofstream out(path);
    out << "<app_init_data>\n</app_init_data>\n";
    if (!out) err = "cannot write " + path;
    return static_cast<bool>(out);
}

}  // namespace

TEST_F(ClientDir, FinishAndTemporaryExitFiles) {
    struct Case {
        const char* text;
        bool readable;
        int status;
        const char* message;
        bool notice;
    };
    const Case finish[] = {
        {"0\n", true, 0, "", false},
        {"1\nguest ran out of disk\n\n", true, 1, "guest ran out of disk", false},
        {"206\nplease update\nnotice\n", true, 206, "please update", true},
        // The notice flag is line 3: a message that spilled over a line
        // break pushes it out of place.
        {"1\nBad input\n\nnotice\n", true, 1, "Bad input", false},
        {"1\ntwo\nlines\n\n", true, 1, "two", false},
        {"1\nshown\nnotice", true, 1, "shown", true},
        {"1\nshown\nnoticed\n", true, 1, "shown", false},
        {"garbage\n", false, 0, "", false},
        {"", false, 0, "", false},
    };
    for (const Case& c : finish) {
        write(root + "/zelka_finish_called", c.text);
        FINISH_FILE f;
        read_finish_file(root, f);
        EXPECT_TRUE(f.present);
        EXPECT_EQ(f.readable, c.readable) << c.text;
        // The status is compared only when the file could be parsed; the message and the flag must
        // be empty and false otherwise.
        if (c.readable) {
            EXPECT_EQ(f.status, c.status) << c.text;
        }
        EXPECT_EQ(f.message, c.message) << c.text;
        EXPECT_EQ(f.is_notice, c.notice) << c.text;
    }
    write(root + "/zelka_temporary_exit", "86400\nVM job unmanageable, restarting later.\nnotice\n");
    TEMPORARY_EXIT_FILE t;
    read_temporary_exit_file(root, t);
    EXPECT_TRUE(t.readable);
    EXPECT_DOUBLE_EQ(t.delay, 86400);
    EXPECT_EQ(t.reason, "VM job unmanageable, restarting later.");
    EXPECT_TRUE(t.is_notice);

    std::string err;
    // The regular files have to go first, because mkdir and mkfifo below fail on a name that
    // exists.
    ASSERT_TRUE(remove_task_end_files(root, err)) << err;
    // The first round puts directories in place of the files and the second FIFOs. An ordinary
    // blocking open of a FIFO waits for a writer, so a reader that did this would hang here
    // instead of reporting an error.
    for (int make_fifo = 0; make_fifo < 2; make_fifo++) {
        for (const char* name : {"zelka_finish_called", "zelka_temporary_exit"}) {
            const std::string path = root + "/" + name;
            ASSERT_EQ(make_fifo ? mkfifo(path.c_str(), 0644) : mkdir(path.c_str(), 0755), 0);
        }
        SCOPED_TRACE(make_fifo ? "FIFOs" : "directories");
        FINISH_FILE odd;
        read_finish_file(root, odd);
        EXPECT_TRUE(odd.present);
        EXPECT_FALSE(odd.readable);
        EXPECT_EQ(odd.error, root + "/zelka_finish_called: " + (make_fifo ? "Invalid argument" : "Is a directory"));
        // `t` still holds the good result read earlier, so this also checks that each read resets
        // the fields.
        read_temporary_exit_file(root, t);
        EXPECT_TRUE(t.present);
        EXPECT_FALSE(t.readable);
        EXPECT_FALSE(t.error.empty());
        fs::remove_all(root + "/zelka_finish_called");
        fs::remove_all(root + "/zelka_temporary_exit");
    }
    FINISH_FILE gone;
    read_finish_file(root, gone);
    read_temporary_exit_file(root, t);
    EXPECT_FALSE(gone.present);
    EXPECT_FALSE(t.present);
    EXPECT_TRUE(remove_task_end_files(root, err));  // nothing there is fine
}

// Follows a task from plan to finished slot: plan_task checks the configuration and works out the
// paths, then prepare_slot does all the writing. The old slot and outbox are filled in between, to
// show that preparation replaces them.
TEST_F(ClientDir, PreparesAFreshSlot) {
    fs::create_directories(root + "/app");
    write(root + "/app/vbox_job.xml", "<vbox_job/>\n");
    write(root + "/app/vm_image.vdi", std::string(1000, 'x'));
    write(root + "/app/run.sh", "#!/bin/sh\nexit 0\n", 0755);
    write(root + "/extra.txt", "extra\n");
    // Copies keep the file's time: the wrapper seeds its checkpoint offset from it.
    fs::file_time_type old_time = fs::last_write_time(root + "/app/vbox_job.xml") - std::chrono::hours(24 * 365);
    fs::last_write_time(root + "/app/vbox_job.xml", old_time);

    CLIENT_CONFIG c;
    c.data_dir = root + "/data";
    c.project = "vmapp";
    c.slot = 2;
    c.app_dir = root + "/app";
    // This file lies outside the application folder and joins the folder's files in the slot.
    c.app_files = {root + "/extra.txt"};
    // Only this file gets a link in the slot; the others are copied there.
    c.soft_links = {"vm_image.vdi"};
    c.command = {"run.sh", "--x"};
    TASK_PLAN plan;
    std::string err;
    ASSERT_TRUE(plan_task(c, plan, err)) << err;
    EXPECT_FALSE(fs::exists(root + "/data"));  // planning writes nothing
    // A bare program name found among the application files becomes its path in the slot, not in
    // the source folder, so the task runs its own copy.
    EXPECT_EQ(plan.argv, (std::vector<std::string>{root + "/data/slots/2/run.sh", "--x"}));

    // An old slot's leftovers must not survive, nor the last task's outbox.
    fs::create_directories(root + "/data/slots/2");
    write(root + "/data/slots/2/zelka_finish_called", "0\n");
    fs::create_directories(root + "/data/outbox/2");
    write(root + "/data/outbox/2/trickle_up_1.xml", "old\n");
    ASSERT_TRUE(prepare_slot(plan, write_stub_init, err)) << err;

    const std::string slot = root + "/data/slots/2";
    EXPECT_FALSE(fs::exists(slot + "/zelka_finish_called"));
    EXPECT_FALSE(fs::exists(root + "/data/outbox/2/trickle_up_1.xml"));
    EXPECT_EQ(read_all(root + "/data/projects/vmapp/vm_image.vdi"), std::string(1000, 'x'));
    // The link is a small text file with a path relative to the slot: two levels up from slots/2
    // is the data directory.
    EXPECT_EQ(read_all(slot + "/vm_image.vdi"),
              "<soft_link>../../projects/vmapp/vm_image.vdi</soft_link>\n");
    EXPECT_EQ(read_all(slot + "/vbox_job.xml"), "<vbox_job/>\n");
    EXPECT_EQ(fs::last_write_time(slot + "/vbox_job.xml"), old_time);
    EXPECT_EQ(read_all(slot + "/extra.txt"), "extra\n");
    // The copy has to keep the execute permission of the source, or the task couldn't start.
    EXPECT_EQ(access((slot + "/run.sh").c_str(), X_OK), 0);
    EXPECT_EQ(read_all(slot + "/init_data.xml"), "<app_init_data>\n</app_init_data>\n");
    // The shared-memory file must already have its full length of 8192 zero bytes when the task
    // starts.
    EXPECT_EQ(read_all(slot + "/zelka_mmap_file"), std::string(8192, '\0'));
    for (const char* d : {"/data/outbox/2", "/data/uploads/2"}) EXPECT_TRUE(fs::is_directory(root + d)) << d;
    // Neither of these neighbouring names may remain beside the slot after a success.
    EXPECT_FALSE(fs::exists(root + "/data/slots/.2.new"));
    EXPECT_FALSE(fs::exists(root + "/data/slots/.2.old"));
}

TEST_F(ClientDir, AFailedPreparationLeavesNoSlot) {
    write(root + "/job.xml", "<vbox_job/>\n");
    CLIENT_CONFIG c;
    c.data_dir = root + "/data";
    c.app_files = {root + "/job.xml"};
    c.command = {"/bin/true"};
    TASK_PLAN plan;
    std::string err;
    ASSERT_TRUE(plan_task(c, plan, err)) << err;
    // The callback fails after planning has succeeded, so the failure falls in the middle of the
    // preparation. Its text must reach the caller unchanged.
    auto failing = [](const std::string&, std::string& e) {
        e = "disk full";
        return false;
    };
    EXPECT_FALSE(prepare_slot(plan, failing, err));
    EXPECT_EQ(err, "disk full");
    EXPECT_FALSE(fs::exists(root + "/data/slots/0"));
    // is_empty throws for a missing path, so this expects the slots folder to exist and to hold no
    // partial slot, hidden names included.
    EXPECT_TRUE(fs::is_empty(root + "/data/slots"));
}

TEST_F(ClientDir, OneClientPerSlot) {
    CLIENT_LAYOUT layout;
    layout.data_dir = root + "/data";
    layout.slot_dir = root + "/data/slots/0";
    FILE_LOCK mine;
    std::string err;
    // The data directory doesn't exist yet, so lock_slot has to create the folder for the lock
    // file, which lies beside the slot and not in it. `mine` must live until the child has
    // finished, to keep the lock held.
    ASSERT_TRUE(lock_slot(layout, mine, err)) << err;
    // Record locks exclude other processes: ask from a child.
    pid_t child = fork();
    if (child == 0) {
        FILE_LOCK theirs;
        std::string e;
        bool ok = lock_slot(layout, theirs, e);
        // The exit status carries the verdict to the parent: 0 only if the lock was refused with
        // exactly this message.
        _exit(!ok && e == "slot " + layout.slot_dir + " is in use by another client (" +
                              layout.slot_dir + ".lock is locked)" ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(ClientDir, PlanErrors) {
    write(root + "/job.xml", "<vbox_job/>\n");
    // Mode 0644 matters: the name is found among the application files and then refused because it
    // isn't executable.
    write(root + "/tool", "not executable\n", 0644);
    write(root + "/init_data.xml", "<app_init_data/>\n");
    fs::create_directories(root + "/d1");
    fs::create_directories(root + "/d2");
    // Two folders each hold a file called "same". Both would land under one name in the slot, so
    // the plan must refuse them.
    write(root + "/d1/same", "1");
    write(root + "/d2/same", "2");
    struct Case {
        std::string app_dir;
        std::vector<std::string> files;
        std::vector<std::string> soft_links;
        std::vector<std::string> command;
        std::string message;
    };
    // Every case has one mistake and is otherwise complete, with a working command where the
    // command isn't the point, so the expected message can have just one cause.
    const Case cases[] = {
        {root + "/nope", {}, {}, {"/bin/true"},
         "application folder " + root + "/nope does not exist or is not a folder"},
        {"", {root + "/missing.vdi"}, {}, {"/bin/true"},
         "application file " + root + "/missing.vdi does not exist or is not a regular file"},
        {"", {root + "/job.xml"}, {}, {"no_such_program_zelka"},
         "application program no_such_program_zelka not found among the application files or on PATH"},
        {"", {root + "/job.xml"}, {}, {root + "/none"},
         "application program " + root + "/none not found or not executable"},
        {"", {root + "/tool"}, {}, {"tool"}, "application program " + root + "/tool is not executable"},
        {"", {root + "/job.xml"}, {"image.vdi"}, {"/bin/true"},
         "--soft-link image.vdi is not one of the application files"},
        {"", {root + "/init_data.xml"}, {}, {"/bin/true"},
         "application file " + root + "/init_data.xml has a name the client writes itself"},
        {root + "/d1", {root + "/d2/same"}, {}, {"/bin/true"}, "two application files are named same"},
    };
    for (const Case& k : cases) {
        CLIENT_CONFIG c;
        c.data_dir = root + "/data";
        c.app_dir = k.app_dir;
        c.app_files = k.files;
        c.soft_links = k.soft_links;
        c.command = k.command;
        TASK_PLAN plan;
        std::string err;
        EXPECT_FALSE(plan_task(c, plan, err)) << k.message;
        EXPECT_EQ(err, k.message);
    }
    // Planning touches no disk state on failure either: after all the cases the data directory
    // still doesn't exist.
    EXPECT_FALSE(fs::exists(root + "/data"));
}

TEST(ClientSummary, KeysAndFile) {
    TASK_SUMMARY s;
    s.outcome = OUTCOME::ABORTED;
    s.exit_status = "194";
    s.message = "two\nlines";
    s.runs = 2;
    s.checkpoints = 3;
    auto pairs = summary_pairs(s);
    ASSERT_GE(pairs.size(), 5u);
    // The order of the leading pairs is part of the format, as the text check below also shows. An
    // aborted task maps to client exit status 4, separate from the task's own status of 194.
    EXPECT_EQ(pairs[0], std::make_pair(std::string("outcome"), std::string("aborted")));
    EXPECT_EQ(pairs[1], std::make_pair(std::string("client_exit_status"), std::string("4")));
    // The line break in the message becomes a space, because the file holds one key=value pair per
    // line.
    EXPECT_EQ(pairs[4].second, "two lines");

    TempDir temp("zelka_client_summary");
    const std::string name = temp.file("summary.txt");
    std::string err;
    ASSERT_TRUE(write_summary_file(s, name, err)) << err;
    std::string text = read_all(name);
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(text.rfind("outcome=aborted\nclient_exit_status=4\nexit_status=194\n", 0), 0u) << text;
    // The leading line break ties the key to the start of a line, so a longer key that ends in
    // "runs" can't match.
    EXPECT_NE(text.find("\nruns=2\n"), std::string::npos);
    EXPECT_NE(text.find("\ncheckpoints=3\n"), std::string::npos);
    EXPECT_FALSE(write_summary_file(s, "/nonexistent/dir/summary", err));
}

TEST(ClientOutcome, ExitStatusesAreDistinct) {
    // The list is kept by hand: a new outcome is checked for a clash only once it has been added
    // here.
    const OUTCOME all[] = {OUTCOME::FINISHED, OUTCOME::FAILED, OUTCOME::START_FAILED,
                           OUTCOME::ABORTED, OUTCOME::RESTART_LIMIT, OUTCOME::TIMEOUT,
                           OUTCOME::NO_FINISH, OUTCOME::CLIENT_EXIT, OUTCOME::INTERRUPTED};
    // The usage error's status goes in first, so no outcome may share it. insert reports false for
    // a value already present, which names the clashing outcome.
    std::set<int> seen = {CLIENT_EXIT_USAGE};
    for (OUTCOME o : all) EXPECT_TRUE(seen.insert(outcome_exit_status(o)).second) << outcome_name(o);
    // Together with the distinct values above, this means that no other listed outcome, nor the
    // usage error, can exit with 0.
    EXPECT_EQ(outcome_exit_status(OUTCOME::FINISHED), 0);
}
