// The QEMU command line and the monitor client against a real QEMU running
// the test guest under emulation: boot, pause and resume with their events,
// a snapshot with the 9p share exported but not mounted and a read-only
// floppy attached, quit, and a second start from the snapshot. Paths carry a
// comma, a blank and a colon. The pause latency and the snapshot's pause are
// printed, not checked.
#include "lib/json_value.h"
#include "tests/file_text.h"
#include "tests/temp_dir.h"
#include "tovrel/engine/qemu/qemu_command.h"
#include "tovrel/engine/qemu/qmp_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Drives a real QEMU process over its monitor socket and compares replies, events, the serial log
// and shared files with what a healthy guest would give. QEMU_PROCESS owns the process, QMP_CLIENT
// carries commands and events, and the helpers reduce replies to plain strings and numbers. Events
// form one stream that is used up by reading, so the events of one step are taken before the next
// step looks for its own. The disk image carries the snapshot from the first QEMU to the second,
// so the first has to end before the second opens the same file.
extern char** environ;

namespace {

using CLOCK = std::chrono::steady_clock;

// Uses the steady clock, so a change of the wall clock during a long wait neither shortens nor
// stretches a timeout.
double since(CLOCK::time_point t) {
    return std::chrono::duration<double>(CLOCK::now() - t).count();
}

// A QEMU process that is killed and collected when the test leaves, however it leaves.
class QEMU_PROCESS {
public:
    // Returns 0 or the error number of the spawn call. The pointers in argv borrow the strings of
    // args, and the null entry ends the list as exec requires. One object holds one child: a
    // second start before wait_exit has collected the first would lose its pid.
    int start(const std::vector<std::string>& args, const std::string& output) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The order matters: descriptor 1 is opened on the file first, then 2 is made a copy of
        // it, so both share one file offset and do not overwrite each other. The file is
        // truncated, so a second start shows its own output alone.
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // After a failed spawn the pid is unspecified; -1 keeps wait_exit and the destructor from
        // touching a process that is not ours.
        if (rc) pid_ = -1;
        return rc;
    }
    // The exit status once the process has ended within the time, else -1.
    int wait_exit(double seconds) {
        CLOCK::time_point start = CLOCK::now();
        // Without a child the loop is skipped and -1 comes back at once, not after the timeout.
        while (pid_ > 0 && since(start) < seconds) {
            int status = 0;
            // With WNOHANG the call gives 0 while the child runs. Once it has been collected, pid_
            // is reset so that the destructor cannot signal a number the system has since given to
            // another process.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // A death by signal is mapped above 128, for example SIGKILL (9) to 137, so it
                // cannot pass for a clean exit with 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    ~QEMU_PROCESS() {
        if (pid_ > 0) {
            // The wait after SIGKILL may block without a time limit because that signal cannot be
            // caught; it also keeps a zombie from staying behind.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    // -1 while there is no child left to collect.
    pid_t pid_ = -1;
};

// Goes through the shell, so paths must be quoted. A non-zero exit status and a command that
// cannot be run both give false.
bool run(const std::string& command) {
    return system(command.c_str()) == 0;
}

// Single quotes keep blanks and other special characters literal; s itself must not contain a
// single quote.
std::string shell_quoted(const std::string& s) {
    return "'" + s + "'";
}

// The serial log without the console's carriage returns.
std::string serial_text(const std::string& path) {
    std::string text = read_text(path);
    std::string out;
    for (char c : text) {
        if (c != '\r') out += c;
    }
    return out;
}

// Reads the whole log again in each round because QEMU keeps appending to it. The added newline
// rejects a line that is still being written, while text in front of the match is accepted, such
// as a console prefix.
bool wait_for_line(const std::string& path, const std::string& line, double seconds) {
    CLOCK::time_point start = CLOCK::now();
    while (since(start) < seconds) {
        if (serial_text(path).find(line + "\n") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Waits for the named event, collecting the names of all events seen.
bool wait_for_event(QMP_CLIENT& qmp, const std::string& name, double seconds, std::vector<std::string>& seen,
                    QMP_EVENT* found = nullptr) {
    CLOCK::time_point start = CLOCK::now();
    QMP_EVENT event;
    while (since(start) < seconds) {
        // Passes on the time that is left, so unrelated events cannot stretch the wait: with 10 s
        // allowed and another event after 3 s, the next wait gets at most 7 s. Events read here
        // are gone from the client; their names survive in seen, also when the wait fails.
        if (qmp.wait_event(seconds - since(start), event) != 0) return false;
        seen.push_back(event.name);
        if (event.name == name) {
            if (found) *found = event;
            return true;
        }
    }
    return false;
}

std::string status_of(QMP_CLIENT& qmp) {
    QMP_REPLY reply;
    // The text stands in for a status, so a failed query shows up in the caller's comparison
    // instead of looking like a state of the VM.
    if (qmp.execute("query-status", 10, reply) != 0) return "no reply";
    return reply.value.string_member("status");
}

// Runs a command of the human monitor. Such commands report trouble as printed text inside a
// successful reply, so a result of 0 does not prove that the command worked; callers have to look
// at output too.
int hmp(QMP_CLIENT& qmp, const std::string& line, double timeout, std::string& output) {
    JSON_VALUE args = JSON_VALUE::object();
    args.add("command-line", line);
    QMP_REPLY reply;
    int rc = qmp.execute("human-monitor-command", args, timeout, reply);
    output = reply.value.is_string() ? reply.value.text : reply.error_desc;
    return rc;
}

bool schema_has_command(QMP_CLIENT& qmp, const std::string& name) {
    QMP_REPLY reply;
    if (qmp.execute("query-qmp-schema", 30, reply) != 0) return false;
    for (const JSON_VALUE& entity : reply.value.items) {
        // The schema is one flat list that mixes commands with events and types, so the kind is
        // compared as well as the name.
        if (entity.string_member("meta-type") == "command" && entity.string_member("name") == name) return true;
    }
    return false;
}

// The node name of the block device `device` (such as "ide0-hd0"), or "".
std::string node_of(QMP_CLIENT& qmp, const std::string& device) {
    QMP_REPLY reply;
    if (qmp.execute("query-block", 10, reply) != 0) return "";
    for (const JSON_VALUE& b : reply.value.items) {
        // A drive without a medium has no "inserted" member, hence the null check; such a drive
        // gives "".
        const JSON_VALUE* inserted = b.find("inserted");
        if (b.string_member("device") == device && inserted) return inserted->string_member("node-name");
    }
    return "";
}

// Runs a job to its end: "" when it concluded without an error, else what went wrong.
std::string run_job(QMP_CLIENT& qmp, const std::string& command, JSON_VALUE args, double timeout,
                    std::vector<QMP_EVENT>& seen) {
    // args must carry "job-id": the same id picks out the job's events, its entry in the job list
    // and the job to dismiss.
    std::string id = args.string_member("job-id");
    QMP_REPLY reply;
    // Success here means that the job was started. Whether it did its work is known only after it
    // has concluded.
    if (qmp.execute(command, args, 10, reply) != 0) return command + ": " + reply.error_desc;
    CLOCK::time_point start = CLOCK::now();
    QMP_EVENT event;
    for (;;) {
        if (since(start) > timeout || qmp.wait_event(timeout - since(start), event) != 0) return "no end of " + id;
        seen.push_back(event);
        // Events of other jobs and earlier states pass by and are kept in seen. A failed job
        // concludes as well, so this is the end of the job but not yet its result.
        if (event.name == "JOB_STATUS_CHANGE" && event.data.string_member("id") == id &&
            event.data.string_member("status") == "concluded") {
            break;
        }
    }
    std::string error;
    // The status event carries no error text, so it is read from the job list. That must come
    // before job-dismiss, which removes the entry.
    if (qmp.execute("query-jobs", 10, reply) != 0) return "query-jobs: " + reply.error_desc;
    for (const JSON_VALUE& job : reply.value.items) {
        if (job.string_member("id") == id) error = job.string_member("error");
    }
    JSON_VALUE dismiss = JSON_VALUE::object();
    dismiss.add("id", id);
    if (qmp.execute("job-dismiss", dismiss, 10, reply) != 0) return "job-dismiss: " + reply.error_desc;
    return error;
}

// QEMU's own time stamp in seconds, for example 5 s and 250000 us as 5.25. The difference of two
// stamps is free of the delay with which the client reads the events.
double event_time(const QMP_EVENT& e) {
    return static_cast<double>(e.seconds) + static_cast<double>(e.microseconds) / 1e6;
}

TEST(QemuMonitor, BootPauseSnapshotQuitAndRestore) {
    const char* image_dir = getenv("GUEST_IMAGE_DIR");
    ASSERT_NE(image_dir, nullptr) << "GUEST_IMAGE_DIR is not set";
    // QEMU splits option values at commas, so a path that reached it without escaping would name
    // the wrong file. The disk, floppy, share, log and socket below all lie in this directory.
    TempDir dir("qemu guest,t:x");
    ASSERT_FALSE(dir.path().empty());
    std::string shared = dir.file("shared");
    ASSERT_TRUE(run("mkdir " + shell_quoted(shared)));
    std::string vdi = dir.file("vm_image.vdi");
    // The scenario is quoted because its semicolon would otherwise end the shell command. It has
    // the guest write 0.5 to progress.txt and then log "ready", which the test looks for after the
    // boot.
    ASSERT_TRUE(run(std::string(ZELKA_SOURCE_DIR) + "/tests/guest/make_image.sh scenario " + shell_quoted(image_dir) + " " +
                    shell_quoted(vdi) + " 'progress progress.txt 0.5; log ready'"));
    std::string disk = dir.file("vm_image.qcow2");
    // savevm stores the machine state inside the disk image, which qcow2 supports and VDI in QEMU
    // does not.
    ASSERT_TRUE(run("qemu-img convert -f vdi -O qcow2 " + shell_quoted(vdi) + " " + shell_quoted(disk)));
    std::string floppy = dir.file("floppy.img");
    write_text(floppy, std::string(28672, '\0'));

    QEMU_MACHINE m;
    m.name = "guest test";
    m.accel = QEMU_ACCEL_TCG;
    m.memory_mb = 128;
    m.disk = disk;
    // A writable drive whose format cannot hold snapshots would make savevm refuse, so the
    // snapshot steps also prove that this one is attached read-only.
    m.floppy = floppy;
    m.shared_dir = shared;
    m.serial_log = dir.file("serial.log");
    m.qmp_socket = dir.file("qmp.sock");
    std::vector<std::string> argv;
    ASSERT_EQ(qemu_command(m, argv), 0);

    // job_pause stays at -1 when the job steps are skipped or show no STOP and RESUME pair, and
    // its line is then not printed.
    double stop_latency = 0, savevm_pause = 0, savevm_command = 0, job_pause = -1, job_total = 0;
    std::string restore_from = "tovrel-1";
    {
        // The enclosing block ends the life of the first QEMU and its client. A running QEMU keeps
        // its image locked, so the second start depends on it.
        QEMU_PROCESS qemu;
        CLOCK::time_point boot = CLOCK::now();
        ASSERT_EQ(qemu.start(argv, dir.file("qemu.out")), 0);
        QMP_CLIENT qmp;
        // The socket appears only some time after the start, hence the 20 s. If QEMU rejects its
        // command line, the reason is in the output shown here.
        ASSERT_EQ(qmp.connect(m.qmp_socket, 20), 0) << read_text(dir.file("qemu.out"));
        EXPECT_EQ(qmp.greeting().find("version")->find("qemu")->find("major")->write(), "7");
        EXPECT_EQ(status_of(qmp), "running");
        ASSERT_TRUE(wait_for_line(m.serial_log, "guest: ready", 90)) << serial_text(m.serial_log);
        printf("boot to the guest's first line of work: %.2f s\n", since(boot));
        // Proves that the guest reached the share. A mounted 9p share blocks saving the machine
        // state, so savevm below also depends on the guest having unmounted it.
        EXPECT_EQ(read_text(shared + "/progress.txt"), "0.5\n");

        std::vector<std::string> seen;
        QMP_REPLY reply;
        CLOCK::time_point asked = CLOCK::now();
        ASSERT_EQ(qmp.execute("stop", 10, reply), 0);
        ASSERT_TRUE(wait_for_event(qmp, "STOP", 10, seen));
        stop_latency = since(asked);
        EXPECT_EQ(status_of(qmp), "paused");
        ASSERT_EQ(qmp.execute("cont", 10, reply), 0);
        ASSERT_TRUE(wait_for_event(qmp, "RESUME", 10, seen));
        EXPECT_EQ(status_of(qmp), "running");
        // Compares the complete list, so an unexpected event between the two fails the test as
        // well.
        EXPECT_EQ(seen, std::vector<std::string>({"STOP", "RESUME"}));

        // Asking the schema rather than comparing versions lets the test run on a QEMU without
        // these jobs; the savevm snapshot is then the one restored.
        bool has_snapshot_jobs = schema_has_command(qmp, "snapshot-save");
        printf("snapshot-save in this QEMU's schema: %s\n", has_snapshot_jobs ? "yes" : "no");
        std::string out;
        CLOCK::time_point saving = CLOCK::now();
        ASSERT_EQ(hmp(qmp, "savevm tovrel-1", 60, out), 0);
        savevm_command = since(saving);
        // savevm prints nothing when it succeeds, so text here is a failure even though the call
        // returned 0.
        EXPECT_EQ(out, "") << "savevm said: " << out;
        seen.clear();
        QMP_EVENT stop, resume;
        // savevm stops the VM, writes the state, resumes and then replies, so both events are past
        // by now. The test relies on the client having kept them while it waited for the reply.
        ASSERT_TRUE(wait_for_event(qmp, "STOP", 10, seen, &stop));
        ASSERT_TRUE(wait_for_event(qmp, "RESUME", 10, seen, &resume));
        savevm_pause = event_time(resume) - event_time(stop);
        ASSERT_EQ(hmp(qmp, "info snapshots", 10, out), 0);
        EXPECT_NE(out.find("tovrel-1"), std::string::npos) << out;
        EXPECT_EQ(status_of(qmp), "running");

        // The same through the snapshot jobs: a new snapshot, then the old one deleted.
        if (has_snapshot_jobs) {
            // The snapshot jobs address block nodes, not device names, so the drive's name is
            // translated first.
            std::string node = node_of(qmp, "ide0-hd0");
            ASSERT_FALSE(node.empty());
            JSON_VALUE devices = JSON_VALUE::array();
            devices.push(node);
            JSON_VALUE save = JSON_VALUE::object();
            save.add("job-id", "save-2");
            save.add("tag", "tovrel-2");
            // The memory state goes into the same node whose disk content is saved, so one image
            // file holds the whole snapshot.
            save.add("vmstate", node);
            save.add("devices", devices);
            std::vector<QMP_EVENT> job_events;
            saving = CLOCK::now();
            EXPECT_EQ(run_job(qmp, "snapshot-save", save, 60, job_events), "");
            job_total = since(saving);
            // Points into job_events and is therefore of no use once that vector is cleared below.
            const QMP_EVENT* paused = nullptr;
            printf("snapshot-save events:");
            for (const QMP_EVENT& e : job_events) {
                printf(" %s%s", e.name.c_str(), e.data.find("status") ? ("/" + e.data.string_member("status")).c_str() : "");
                if (e.name == "STOP" && !paused) paused = &e;
                // Takes the first RESUME after the first STOP; later pairs do not change the
                // figure.
                if (e.name == "RESUME" && paused && job_pause < 0) job_pause = event_time(e) - event_time(*paused);
            }
            printf("\n");
            job_events.clear();
            JSON_VALUE drop = JSON_VALUE::object();
            drop.add("job-id", "delete-1");
            drop.add("tag", "tovrel-1");
            drop.add("devices", devices);
            EXPECT_EQ(run_job(qmp, "snapshot-delete", drop, 60, job_events), "");
            ASSERT_EQ(hmp(qmp, "info snapshots", 10, out), 0);
            EXPECT_NE(out.find("tovrel-2"), std::string::npos) << out;
            EXPECT_EQ(out.find("tovrel-1"), std::string::npos) << out;
            // The savevm snapshot has just been deleted, so the restart must use the one made by
            // the job.
            restore_from = "tovrel-2";
        }
        EXPECT_EQ(status_of(qmp), "running");
        ASSERT_EQ(hmp(qmp, "info registers", 10, out), 0);
        // Shows that a running guest yields this text, which gives the same check after the
        // restore its meaning.
        EXPECT_NE(out.find("CS64"), std::string::npos) << out;

        ASSERT_EQ(qmp.execute("quit", 10, reply), 0);
        seen.clear();
        // The order is part of the check: the SHUTDOWN event first, then the closed connection,
        // then the end of the process with status 0.
        EXPECT_TRUE(wait_for_event(qmp, "SHUTDOWN", 10, seen));
        QMP_EVENT event;
        EXPECT_EQ(qmp.wait_event(10, event), ERR_QMP_CLOSED);
        EXPECT_EQ(qemu.wait_exit(20), 0) << read_text(dir.file("qemu.out"));
    }

    // Restored from the snapshot: running at once, with the processor in the
    // guest kernel's 64-bit mode, where a fresh boot would still be in the
    // firmware's 16- or 32-bit code for seconds.
    m.loadvm = restore_from;
    ASSERT_EQ(qemu_command(m, argv), 0);
    QEMU_PROCESS qemu;
    ASSERT_EQ(qemu.start(argv, dir.file("qemu.out")), 0);
    QMP_CLIENT qmp;
    ASSERT_EQ(qmp.connect(m.qmp_socket, 20), 0) << read_text(dir.file("qemu.out"));
    EXPECT_EQ(status_of(qmp), "running");
    std::string registers;
    ASSERT_EQ(hmp(qmp, "info registers", 10, registers), 0);
    EXPECT_NE(registers.find("CS64"), std::string::npos) << registers;
    QMP_REPLY reply;
    ASSERT_EQ(qmp.execute("quit", 10, reply), 0);
    EXPECT_EQ(qemu.wait_exit(20), 0) << read_text(dir.file("qemu.out"));

    printf("stop -> STOP event: %.4f s\n", stop_latency);
    printf("savevm: the VM paused %.3f s (STOP to RESUME), the command took %.3f s\n", savevm_pause, savevm_command);
    if (job_pause >= 0) {
        printf("snapshot-save job: the VM paused %.3f s (STOP to RESUME), the job took %.3f s\n", job_pause, job_total);
    }
}

}  // namespace
