// The QEMU engine against a fake monitor on a socket pair: the VM's state
// from the status and the events, the commands of pause, resume and the
// network cable, and the checkpoint's retry while the shared folder is
// mounted. A child process stands in for QEMU's.
#include "tovrel/engine/qemu/qemu_vm.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/runtime_state.h"
#include "lib/error_numbers.h"
#include "tests/tovrel/test_util.h"

namespace {

using tovrel_test::put;
using tovrel_test::TEST_SLOT;

const char* const GREETING = "{\"QMP\": {\"version\": {\"qemu\": {\"micro\": 22, \"minor\": 2, \"major\": 7}}, "
                             "\"capabilities\": []}}\r\n";
const char* const SHARE_MOUNTED =
    "Error: Migration is disabled when VirtFS export path '/slot/shared' is mounted in the guest using mount_tag "
    "'shared'\r\n";

std::string event(const std::string& name, const std::string& data = "") {
    return "{\"timestamp\": {\"seconds\": 1766667000, \"microseconds\": 1}, \"event\": \"" + name + "\"" +
           (data.empty() ? "" : ", \"data\": " + data) + "}\r\n";
}

// What the fake monitor answers a command with: events sent first, then
// the reply's "return" value, or an error when `error` is set.
struct ANSWER {
    std::vector<std::string> events;
    std::string value = "{}";
    std::string error;
    bool silent = false;  // no reply at all, as a QEMU that hangs
};

// A monitor on its end of a socket pair: greets, accepts the capabilities,
// then answers each command through `respond` and records it as
// "NAME ARGUMENTS".
class FAKE_MONITOR {
public:
    using RESPOND = std::function<ANSWER(const std::string& name, const JSON_VALUE& args)>;

    explicit FAKE_MONITOR(RESPOND respond) : respond_(std::move(respond)) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
        client_fd = fds[0];
        fd_ = fds[1];
        thread_ = std::thread([this] { serve(); });
    }
    ~FAKE_MONITOR() { hang_up(); }

    // Sends an event of its own accord.
    void send_event(const std::string& line) { send_text(line); }
    // Closes its end, as a QEMU that went away.
    void hang_up() {
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    std::vector<std::string> commands() {
        std::lock_guard<std::mutex> lock(mutex_);
        return commands_;
    }

    int client_fd = -1;

private:
    RESPOND respond_;
    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> commands_;

    void send_text(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ >= 0) ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    }

    void serve() {
        send_text(GREETING);
        std::string line;
        char c;
        while (read(fd_, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            JSON_VALUE message;
            if (message.parse(line) != 0) break;
            line.clear();
            std::string name = message.string_member("execute");
            const JSON_VALUE* id = message.find("id");
            const JSON_VALUE* args = message.find("arguments");
            JSON_VALUE no_args;
            ANSWER answer;
            if (name != "qmp_capabilities") {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    commands_.push_back(name + (args ? " " + args->write() : ""));
                }
                answer = respond_(name, args ? *args : no_args);
            }
            for (const std::string& e : answer.events) send_text(e);
            if (answer.silent) continue;
            std::string reply = answer.error.empty()
                                    ? "{\"return\": " + answer.value
                                    : "{\"error\": {\"class\": \"GenericError\", \"desc\": \"" + answer.error + "\"}";
            send_text(reply + ", \"id\": " + (id ? id->write() : "null") + "}\r\n");
        }
    }
};

// A child process in place of QEMU's: it runs until told how to end.
struct FAKE_PROCESS {
    pid_t pid = -1;
    FAKE_PROCESS() {
        // SIGUSR1 ends it with status 0, as a QEMU that shut down; it is
        // held back until the child waits for it, so none comes too early.
        sigset_t usr1, before;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigprocmask(SIG_BLOCK, &usr1, &before);
        pid = fork();
        if (pid == 0) {
            signal(SIGUSR1, [](int) {});
            sigset_t none;
            sigemptyset(&none);
            sigsuspend(&none);
            _exit(0);
        }
        sigprocmask(SIG_SETMASK, &before, nullptr);
    }
    ~FAKE_PROCESS() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, WNOHANG);
        }
    }
    // Ends it with `signal`; the engine reaps it.
    void end(int signal) {
        kill(pid, signal);
        // Until it is a zombie, which the engine's waitpid then takes.
        for (int i = 0; i < 5000; i++) {
            siginfo_t info;
            info.si_pid = 0;
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
                return;
            }
            usleep(2000);
        }
    }
};

ANSWER status(const std::string& s) {
    ANSWER a;
    a.value = "{\"status\": \"" + s + "\", \"singlestep\": false, \"running\": " +
              (s == "running" ? "true" : "false") + "}";
    return a;
}

// The engine attached to the fake monitor, with a child for its process.
struct ENGINE {
    TEST_SLOT slot;
    FAKE_PROCESS process;
    FAKE_MONITOR monitor;
    qemu::QEMU_VM vm;
    int attached;

    explicit ENGINE(FAKE_MONITOR::RESPOND respond, const std::string& first_status = "running")
        : monitor([respond, first_status](const std::string& name, const JSON_VALUE& args) {
              if (name == "query-status") return status(first_status);
              return respond(name, args);
          }) {
        vm.disk_image_filename = "vm_image.vdi";
        attached = vm.attach_monitor(monitor.client_fd, process.pid);
    }
};

ANSWER nothing(const std::string&, const JSON_VALUE&) { return ANSWER(); }

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

TEST(QemuVm, StateAtConnectComesFromTheStatus) {
    struct Case { const char* status; bool online, suspended, saving, restoring, crashed; };
    const Case cases[] = {
        {"running", true, false, false, false, false},
        {"paused", true, true, false, false, false},
        {"io-error", true, true, false, false, false},
        {"save-vm", true, false, true, false, false},
        {"restore-vm", true, false, false, true, false},
        {"inmigrate", true, false, false, true, false},
        {"guest-panicked", false, false, false, false, true},
        {"internal-error", false, false, false, false, true},
        {"shutdown", false, false, false, false, false},
    };
    for (const Case& c : cases) {
        ENGINE e(nothing, c.status);
        ASSERT_EQ(e.attached, 0) << c.status;
        EXPECT_EQ(e.vm.online, c.online) << c.status;
        EXPECT_EQ(e.vm.suspended, c.suspended) << c.status;
        EXPECT_EQ(e.vm.saving, c.saving) << c.status;
        EXPECT_EQ(e.vm.restoring, c.restoring) << c.status;
        EXPECT_EQ(e.vm.crashed, c.crashed) << c.status;
        EXPECT_EQ(e.vm.vm_state, c.status);
        EXPECT_TRUE(e.vm.frontend_running) << c.status;
    }
}

// The flags follow the events as they arrive; a look without news reports
// no change, so the loop does not query for nothing.
TEST(QemuVm, EventsChangeTheStateAsTheyArrive) {
    struct Case { std::vector<std::string> events; bool online, suspended, crashed; const char* state; };
    const Case cases[] = {
        {{}, true, false, false, "running"},
        {{event("STOP")}, true, true, false, "paused"},
        {{event("STOP"), event("RESUME")}, true, false, false, "running"},
        {{event("RESET", "{\"guest\": true, \"reason\": \"guest-reset\"}")}, true, false, false, "running"},
        {{event("SHUTDOWN", "{\"guest\": true, \"reason\": \"guest-shutdown\"}")}, false, false, false, "shutdown"},
        {{event("GUEST_PANICKED", "{\"action\": \"pause\", \"info\": {}}")}, false, false, true, "guest-panicked"},
        {{event("SHUTDOWN", "{\"guest\": true, \"reason\": \"guest-panic\"}")}, false, false, true, "shutdown"},
    };
    for (const Case& c : cases) {
        ENGINE e(nothing);
        ASSERT_EQ(e.attached, 0);
        for (const std::string& line : c.events) e.monitor.send_event(line);
        // The fake writes them from this thread: they are in the socket now.
        bool changed = e.vm.vm_log_shows_change();
        std::string what = c.events.empty() ? "none" : c.events.back();
        EXPECT_EQ(e.vm.online, c.online) << what;
        EXPECT_EQ(e.vm.suspended, c.suspended) << what;
        EXPECT_EQ(e.vm.crashed, c.crashed) << what;
        EXPECT_EQ(e.vm.vm_state, c.state) << what;
        bool state_changed = c.online != true || c.suspended || c.crashed;
        EXPECT_EQ(changed, state_changed) << what;
        EXPECT_FALSE(e.vm.vm_log_shows_change()) << what;
    }
}

TEST(QemuVm, PauseResumeAndCableAreMonitorCommands) {
    ENGINE e([](const std::string& name, const JSON_VALUE&) {
        ANSWER a;
        if (name == "stop") a.events = {event("STOP")};
        if (name == "cont") a.events = {event("RESUME")};
        return a;
    });
    ASSERT_EQ(e.attached, 0);
    e.vm.enable_network = true;
    EXPECT_EQ(e.vm.pause(), 0);
    EXPECT_TRUE(e.vm.suspended);
    EXPECT_EQ(e.vm.resume(), 0);
    EXPECT_FALSE(e.vm.suspended);
    EXPECT_EQ(e.vm.set_network_access(false), 0);
    EXPECT_TRUE(e.vm.network_suspended);
    EXPECT_EQ(e.vm.set_network_access(true), 0);
    EXPECT_FALSE(e.vm.network_suspended);
    EXPECT_EQ(e.monitor.commands(),
              (std::vector<std::string>{"query-status", "stop", "cont", "set_link {\"name\":\"net0\",\"up\":false}",
                                        "set_link {\"name\":\"net0\",\"up\":true}"}));
}

TEST(QemuVm, RefusedPauseLeavesTheFlags) {
    ENGINE e([](const std::string&, const JSON_VALUE&) {
        ANSWER a;
        a.error = "not now";
        return a;
    });
    ASSERT_EQ(e.attached, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(e.vm.pause(), ERR_QMP_COMMAND_FAILED);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(e.vm.suspended);
    EXPECT_NE(log.find("ERROR: QEMU refused 'stop': not now"), std::string::npos) << log;
}

// A QEMU that stops answering (stopped from outside, or stuck on its disk)
// is named in the log, once for as long as it stays silent; a quit or an
// abort of the client ends the wait for it, and a quit's own snapshot gets
// a short limit, so the task ends before the client loses patience. Such a
// QEMU is then asked to go by signal, not by its monitor.
TEST(QemuVm, ASilentMonitorIsNamedAndTheClientsEndIsNotKeptWaiting) {
    struct Case {
        const char* what;
        bool quit_before;      // the client asked before the command
        bool abort_during;     // the client asks while it waits
        std::function<int(qemu::QEMU_VM&)> act;
        int rc;
        const char* log;
    };
    const Case cases[] = {
        {"a suspend", false, false, [](qemu::QEMU_VM& vm) { return vm.pause(); }, ERR_TIMEOUT,
         "ERROR: QEMU's monitor did not answer 'stop' within 1 seconds."},
        {"a periodic checkpoint, then the client's abort", false, true,
         [](qemu::QEMU_VM& vm) { return vm.create_snapshot(0); }, ERR_QMP_CUT_SHORT,
         "The client asked the task to end: the command was stopped."},
        {"the quit's checkpoint", true, false, [](qemu::QEMU_VM& vm) { return vm.create_snapshot(0); }, ERR_TIMEOUT,
         "ERROR: QEMU's monitor did not answer 'savevm tovrel-1' within 1 seconds."},
    };
    for (const Case& c : cases) {
        std::atomic<bool> silent{true};
        ENGINE e([&silent](const std::string&, const JSON_VALUE&) {
            ANSWER a;
            a.silent = silent;
            return a;
        });
        ASSERT_EQ(e.attached, 0) << c.what;
        // Only a cut-short or the short limit of a task on its way out ends
        // the periodic checkpoint's wait before the test's own limit.
        e.vm.command_seconds = c.abort_during ? 600 : 1;
        e.vm.save_seconds = c.quit_before || c.abort_during ? 600 : 1;
        e.vm.ending_command_seconds = 1;
        zelka_status.clear();
        zelka_status.quit_request = c.quit_before ? 1 : 0;
        std::thread client;
        if (c.abort_during) {
            client = std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                zelka_status.abort_request = 1;
            });
        }
        auto started = std::chrono::steady_clock::now();
        testing::internal::CaptureStderr();
        int rc = c.act(e.vm);
        int again = c.act(e.vm);
        std::string log = testing::internal::GetCapturedStderr();
        double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (client.joinable()) client.join();
        EXPECT_EQ(rc, c.rc) << c.what << "\n" << log;
        EXPECT_NE(again, 0) << c.what;
        EXPECT_LT(waited, 60) << c.what;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.what << "\n" << log;
        EXPECT_EQ(count_of(log, "did not answer"), c.abort_during ? 0u : 1u) << c.what << "\n" << log;
        EXPECT_TRUE(e.vm.snapshots.empty()) << c.what;
        // Goes by signal: no quit on a monitor that does not answer.
        testing::internal::CaptureStderr();
        EXPECT_EQ(e.vm.stop(), 0) << c.what;
        log = testing::internal::GetCapturedStderr();
        std::vector<std::string> commands = e.monitor.commands();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "quit"), 0) << c.what;
        EXPECT_NE(log.find("Successfully stopped VM."), std::string::npos) << c.what << "\n" << log;
        e.process.pid = -1;
        zelka_status.clear();
    }
    // Once it answers again, the next silence is named again.
    std::atomic<bool> silent{true};
    ENGINE e([&silent](const std::string&, const JSON_VALUE&) {
        ANSWER a;
        a.silent = silent;
        return a;
    });
    ASSERT_EQ(e.attached, 0);
    e.vm.command_seconds = 0.2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(e.vm.pause(), ERR_TIMEOUT);
    silent = false;
    EXPECT_EQ(e.vm.pause(), 0);
    silent = true;
    EXPECT_EQ(e.vm.resume(), ERR_TIMEOUT);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "did not answer"), 2u) << log;
    EXPECT_NE(log.find("QEMU's monitor answers again."), std::string::npos) << log;
}

// The snapshot is taken with the human monitor's savevm, whose failures are
// its text: a mounted share is waited out for a bounded time, anything else
// fails at once. The new snapshot replaces the older ones.
TEST(QemuVm, CheckpointRetriesWhileTheShareIsMountedThenSkips) {
    // The skipping case waits 50 ms; the others could wait for ever, so
    // they end by the monitor's answers alone, whatever the machine's load.
    // A skip makes as many tries as fit in its wait: at least one.
    struct Case {
        int blocked;
        const char* other_error;
        double wait;
        int rc;
        std::vector<std::string> commands;
        const char* log;
    };
    const Case cases[] = {
        {0, nullptr, 3600, 0, {"savevm tovrel-4", "delvm tovrel-3"}, "Checkpoint: snapshot 'tovrel-4' saved."},
        {2, nullptr, 3600, 0, {"savevm tovrel-4", "savevm tovrel-4", "savevm tovrel-4", "delvm tovrel-3"},
         "Checkpoint waits: the guest has the shared folder mounted, which blocks snapshots."},
        {1000000, nullptr, 0.05, ERR_CHECKPOINT_SKIPPED, {"savevm tovrel-4"},
         "Checkpoint skipped: the guest keeps the shared folder mounted, which blocks snapshots (tried for 0 "
         "seconds)."},
        {0, "Error: Device 'floppy0' is writable but does not support snapshots\r\n", 3600, ERR_EXEC,
         {"savevm tovrel-4"},
         "ERROR: QEMU refused 'savevm tovrel-4': Error: Device 'floppy0' is writable but does not support snapshots"},
    };
    for (const Case& c : cases) {
        int tries = 0;
        ENGINE e([&tries, &c](const std::string& name, const JSON_VALUE& args) {
            ANSWER a;
            if (name != "human-monitor-command") return a;
            std::string line = args.string_member("command-line");
            if (line.compare(0, 7, "savevm ") == 0) {
                if (c.other_error) {
                    a.value = JSON_VALUE(c.other_error).write();
                } else if (tries++ < c.blocked) {
                    a.value = JSON_VALUE(SHARE_MOUNTED).write();
                } else {
                    a.events = {event("STOP"), event("RESUME")};
                    a.value = "\"\"";
                }
            } else {
                a.value = "\"\"";
            }
            return a;
        });
        ASSERT_EQ(e.attached, 0);
        e.vm.snapshot_retry_seconds = c.wait;
        e.vm.snapshot_retry_pause = 0.01;
        e.vm.loadvm.clear();
        // The disk holds snapshot 3 already, as a run has read it.
        e.vm.snapshots = {3};
        testing::internal::CaptureStderr();
        int rc = e.vm.create_snapshot(100);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc) << c.blocked;
        std::vector<std::string> lines;
        for (const std::string& cmd : e.monitor.commands()) {
            const std::string prefix = "human-monitor-command {\"command-line\":\"";
            if (cmd.compare(0, prefix.size(), prefix) == 0) lines.push_back(cmd.substr(prefix.size(), cmd.size() - prefix.size() - 2));
        }
        if (c.rc == ERR_CHECKPOINT_SKIPPED) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(std::count(lines.begin(), lines.end(), c.commands[0]), static_cast<long>(lines.size()));
        } else {
            EXPECT_EQ(lines, c.commands) << c.blocked;
        }
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_TRUE(e.vm.online);
        EXPECT_FALSE(e.vm.suspended);
    }
}

TEST(QemuVm, SnapshotListingGivesThisEnginesNumbers) {
    const std::string image_listing =
        "Snapshot list:\n"
        "ID        TAG               VM SIZE                DATE     VM CLOCK     ICOUNT\n"
        "1         tovrel-2          7.3 MiB 2026-12-25 16:00:00 00:00:10.123\n"
        "2         tovrel-10         7.3 MiB 2026-12-25 16:10:00 00:10:10.123\n"
        "3         mine              7.3 MiB 2026-12-25 16:10:00 00:10:10.123\n"
        "4         tovrel-           7.3 MiB 2026-12-25 16:10:00 00:10:10.123\n"
        "5         tovrel-3x         7.3 MiB 2026-12-25 16:10:00 00:10:10.123\n";
    EXPECT_EQ(qemu::snapshot_numbers(image_listing), (std::vector<long>{2, 10}));
    const std::string monitor_listing =
        "List of snapshots present on all disks:\r\n"
        "ID        TAG               VM SIZE                DATE     VM CLOCK     ICOUNT\r\n"
        "--        tovrel-7          7.3 MiB 2026-12-25 16:00:00 00:00:10.123\r\n";
    EXPECT_EQ(qemu::snapshot_numbers(monitor_listing), (std::vector<long>{7}));
    EXPECT_EQ(qemu::snapshot_numbers(""), (std::vector<long>{}));
    EXPECT_EQ(qemu::snapshot_numbers("tovrel-1\n"), (std::vector<long>{}));
}

// How the process ended decides between a clean end and a crash; a monitor
// lost while the process runs makes the VM unmanageable.
TEST(QemuVm, TheProcessEndDecidesCrashAndALostMonitorIsAnError) {
    const char* const guest_shutdown = "{\"guest\": true, \"reason\": \"guest-shutdown\"}";
    struct Case { const char* shutdown; int signal; bool crashed; unsigned long code; };
    const Case cases[] = {
        {guest_shutdown, SIGUSR1, false, 0},
        {guest_shutdown, SIGKILL, true, 128 + SIGKILL},
        {nullptr, SIGUSR1, true, 0},
        {nullptr, SIGKILL, true, 128 + SIGKILL},
    };
    for (const Case& c : cases) {
        ENGINE e(nothing);
        ASSERT_EQ(e.attached, 0);
        if (c.shutdown) {
            e.monitor.send_event(event("SHUTDOWN", c.shutdown));
            for (int i = 0; i < 200 && e.vm.online; i++) {
                usleep(2000);
                e.vm.take_events();
            }
        }
        e.process.end(c.signal);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(e.vm.vm_log_shows_change());
        EXPECT_EQ(e.vm.poll(false), 0);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(e.vm.online);
        EXPECT_FALSE(e.vm.frontend_running);
        EXPECT_EQ(e.vm.crashed, c.crashed) << log;
        unsigned long code = 0;
        e.vm.get_vm_exit_code(code);
        EXPECT_EQ(code, c.code);
        e.process.pid = -1;
    }
    ENGINE lost(nothing);
    ASSERT_EQ(lost.attached, 0);
    lost.vm.monitor_grace_seconds = 0.2;
    lost.monitor.hang_up();
    usleep(20000);
    EXPECT_EQ(lost.vm.poll(false), ERR_EXEC);
    // A QEMU that closes its monitor on its way out ends soon after: that
    // is an end, not a lost VM.
    ENGINE ending(nothing);
    ASSERT_EQ(ending.attached, 0);
    ending.monitor.send_event(event("SHUTDOWN", guest_shutdown));
    ending.monitor.hang_up();
    std::thread end_later([&ending] {
        usleep(100000);
        kill(ending.process.pid, SIGUSR1);
    });
    testing::internal::CaptureStderr();
    int rc = ending.vm.poll(false);
    testing::internal::GetCapturedStderr();
    end_later.join();
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(ending.vm.online);
    EXPECT_FALSE(ending.vm.crashed);
    ending.process.pid = -1;
}

}  // namespace

namespace {

// The command line's record comes from the job and the slot: what the job
// asks for, capped where the host has less, and only what QEMU can give.
TEST(QemuVmMachine, TheRecordFollowsTheJob) {
    TEST_SLOT slot;
    struct Case {
        const char* name;
        std::function<void(qemu::QEMU_VM&)> job;
        std::function<void(const QEMU_MACHINE&, const qemu::QEMU_VM&, const std::string& log)> check;
    };
    const Case cases[] = {
        {"defaults", [](qemu::QEMU_VM&) {},
         [](const QEMU_MACHINE& m, const qemu::QEMU_VM&, const std::string&) {
             EXPECT_EQ(m.memory_mb, 256);
             EXPECT_EQ(m.cpus, 1);
             EXPECT_EQ(m.disk, "vm_image.qcow2");
             EXPECT_FALSE(m.network);
             EXPECT_TRUE(m.port_forwards.empty());
             EXPECT_EQ(m.floppy, "");
             EXPECT_EQ(m.shared_dir, "");
             EXPECT_EQ(m.serial_log, "qemu_serial.log");
             EXPECT_EQ(m.qmp_socket, "qemu_monitor.sock");
             EXPECT_EQ(m.loadvm, "");
             EXPECT_EQ(m.name, "zelka_test");
         }},
        {"more CPUs than the host has",
         [](qemu::QEMU_VM& vm) {
             vm.vm_cpu_count = "8";
             vm.host_processors = 2;
             vm.memory_size_mb = 2047.9;
         },
         [](const QEMU_MACHINE& m, const qemu::QEMU_VM&, const std::string& log) {
             EXPECT_EQ(m.cpus, 2);
             EXPECT_EQ(m.memory_mb, 2047);
             EXPECT_NE(log.find("QEMU: 8 CPUs asked for, the host has 2: the VM gets 2."), std::string::npos) << log;
         }},
        {"forwards with the network",
         [](qemu::QEMU_VM& vm) {
             vm.enable_network = true;
             vm.pf_guest_port = 80;
             VBOX_PORT_FORWARD pf;
             pf.host_port = 8022;
             pf.guest_port = 22;
             pf.is_remote = true;
             vm.port_forwards.push_back(pf);
         },
         [](const QEMU_MACHINE& m, const qemu::QEMU_VM& vm, const std::string& log) {
             EXPECT_TRUE(m.network);
             ASSERT_EQ(m.port_forwards.size(), 2u);
             EXPECT_NE(vm.pf_host_port, 0);
             EXPECT_EQ(m.port_forwards[0].host_port, vm.pf_host_port);
             EXPECT_EQ(m.port_forwards[0].guest_port, 80);
             EXPECT_EQ(m.port_forwards[1].host_port, 8022);
             EXPECT_EQ(m.port_forwards[1].guest_port, 22);
             EXPECT_NE(log.find("A port forward from every host interface (ports are bound to 127.0.0.1) is not "
                                "available"),
                       std::string::npos)
                 << log;
         }},
        {"forwards without the network",
         [](qemu::QEMU_VM& vm) { vm.pf_guest_port = 80; },
         [](const QEMU_MACHINE& m, const qemu::QEMU_VM& vm, const std::string&) {
             EXPECT_FALSE(m.network);
             EXPECT_TRUE(m.port_forwards.empty());
             EXPECT_EQ(vm.pf_host_port, 0);
         }},
        {"a checkpointed port another task holds",
         [](qemu::QEMU_VM& vm) {
             vm.enable_network = true;
             vm.pf_guest_port = 80;
             vm.pf_host_port = 1;
             vm.ports_held_elsewhere = {1};
         },
         [](const QEMU_MACHINE& m, const qemu::QEMU_VM& vm, const std::string& log) {
             ASSERT_EQ(m.port_forwards.size(), 1u);
             EXPECT_NE(vm.pf_host_port, 1);
             EXPECT_EQ(m.port_forwards[0].host_port, vm.pf_host_port);
             EXPECT_NE(log.find("Host port 1 from the checkpoint is held by another task; choosing another."),
                       std::string::npos)
                 << log;
         }},
        {"floppy, share, restore and a numbered image",
         [](qemu::QEMU_VM& vm) {
             vm.enable_floppyio = true;
             vm.floppy_image_filename = "vm_floppy_0.img";
             vm.enable_shared_directory = true;
             vm.loadvm = "tovrel-7";
             vm.disk_image_filename = "vm_image_3.vdi";
             vm.enable_remotedesktop = true;
         },
         [](const QEMU_MACHINE& m, const qemu::QEMU_VM&, const std::string& log) {
             EXPECT_EQ(m.floppy, "vm_floppy_0.img");
             EXPECT_EQ(m.shared_dir, "shared");
             EXPECT_EQ(m.loadvm, "tovrel-7");
             EXPECT_EQ(m.disk, "vm_image_3.qcow2");
             EXPECT_NE(log.find("QEMU: The remote desktop (the VM has no display) is not available; the task runs "
                                "without it."),
                       std::string::npos)
                 << log;
         }},
    };
    for (const Case& c : cases) {
        qemu::QEMU_VM vm;
        vm.disk_image_filename = "vm_image.vdi";
        vm.vm_config_name = "zelka_test";
        vm.vm_cpu_count = "1";
        c.job(vm);
        QEMU_MACHINE m;
        testing::internal::CaptureStderr();
        int rc = vm.machine(m);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 0) << c.name;
        SCOPED_TRACE(c.name);
        c.check(m, vm, log);
        std::vector<std::string> argv;
        EXPECT_EQ(qemu_command(m, argv), 0) << c.name;
        vm.release_host_ports();
    }
}

}  // namespace

namespace {

std::string relay(qemu::QEMU_VM& vm) {
    testing::internal::CaptureStderr();
    vm.dump_vmguestlog_entries();
    return testing::internal::GetCapturedStderr();
}

// The console's complete lines are relayed once each, without their CR and
// control bytes, a long one cut; a panic on it marks the VM crashed.
TEST(QemuVmConsole, LinesAreRelayedOnceAndAPanicIsACrash) {
    TEST_SLOT slot;
    qemu::QEMU_VM vm;
    vm.online = true;
    put("qemu_serial.log", "guest: one\r\n\r\nguest: t\x01wo\r\nguest: half");
    std::string log = relay(vm);
    EXPECT_EQ(count_of(log, "Guest Log: "), 2u) << log;
    EXPECT_NE(log.find("): Guest Log: guest: one\n"), std::string::npos) << log;
    EXPECT_EQ(log.find('\r'), std::string::npos) << log;
    EXPECT_EQ(log.find('\x01'), std::string::npos) << log;
    EXPECT_EQ(log.find("half"), std::string::npos) << log;
    EXPECT_EQ(relay(vm), "");
    put("qemu_serial.log", "guest: one\r\n\r\nguest: t\x01wo\r\nguest: half line\r\n" + std::string(5000, 'x') +
                               "\r\n[    2.2] Kernel panic - not syncing: sysrq triggered crash\r\n");
    log = relay(vm);
    EXPECT_EQ(count_of(log, "Guest Log: "), 3u) << log;
    EXPECT_NE(log.find("Guest Log: guest: half line\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Guest Log: " + std::string(1024, 'x') + "\n"), std::string::npos);
    EXPECT_NE(log.find("The guest kernel panicked."), std::string::npos) << log;
    EXPECT_TRUE(vm.crashed);
    EXPECT_FALSE(vm.online);
}

// A console past its bound is emptied; what was not relayed of it is said.
TEST(QemuVmConsole, AFloodedConsoleStaysBounded) {
    TEST_SLOT slot;
    qemu::QEMU_VM vm;
    std::string line = std::string(99, 'y') + "\n";
    std::string flood;
    while (flood.size() <= 4 * 1024 * 1024) flood += line;
    put("qemu_serial.log", flood);
    std::string log = relay(vm);
    EXPECT_LE(count_of(log, "Guest Log: "), 64 * 1024 / line.size() + 1);
    EXPECT_NE(log.find("The guest's console wrote faster than it is relayed: "), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat("qemu_serial.log", &st), 0);
    EXPECT_EQ(st.st_size, 0);
    put("qemu_serial.log", "guest: after\n");
    EXPECT_NE(relay(vm).find("Guest Log: guest: after\n"), std::string::npos);
}

// The failure report names QEMU, not the other engine, and quotes what QEMU
// said: its messages stay in a file of the slot, which goes with the slot.
TEST(QemuVmMessages, OutOfMemoryIsReportedInQemusWords) {
    const std::string said = "qemu-system-x86_64: cannot set up guest memory 'pc.ram': Cannot allocate memory\n";
    const std::string glib = "qemu-system-x86_64: GLib: ../../../glib/gmem.c:207: failed to allocate 53248 bytes\n";
    struct Case { bool at_start; std::string start_log, stderr_file, first_line, quoted; };
    const Case cases[] = {
        {true, said, "", "   NOTE: QEMU has failed to allocate enough memory to start", said},
        {false, "", glib, "NOTE: QEMU has failed to allocate enough memory to continue.\n", glib},
        {false, "", std::string(9000, 'x') + "\n" + glib, "NOTE: QEMU has failed", glib},
    };
    for (const Case& c : cases) {
        TEST_SLOT slot;
        qemu::QEMU_VM vm;
        vm.start_log = c.start_log;
        put("qemu_stderr.txt", c.stderr_file);
        ASSERT_TRUE(vm.is_logged_failure_host_out_of_memory()) << c.quoted;
        std::string text = vm.host_out_of_memory_text(c.at_start);
        EXPECT_EQ(text.find(c.first_line), 0u) << text;
        size_t quote = text.find("QEMU's messages:\n");
        EXPECT_NE(quote, std::string::npos) << text;
        EXPECT_NE(text.find(c.quoted.substr(0, c.quoted.size() - 1), quote), std::string::npos) << text;
        EXPECT_EQ(text.find("VirtualBox"), std::string::npos) << text;
        EXPECT_LE(text.size(), 4096 + 200) << "the quote is bounded";
    }
}

}  // namespace

namespace {

// Without usable KVM the job's permission decides; what QEMU said about KVM
// tells the start-up's failure detectors whether another hypervisor holds
// it (a later try may work) or it is missing. The probe runs a stand-in
// for QEMU here, never KVM.
TEST(QemuVmAccel, TheProbeAndTheJobChooseAndQemusWordsExplain) {
    TEST_SLOT slot;
    put("kvm", "");
    const char* forced = getenv("TOVREL_QEMU_ACCEL");
    std::string saved = forced ? forced : "";
    unsetenv("TOVREL_QEMU_ACCEL");
    const std::string busy = "echo 'ioctl(KVM_CREATE_VM) failed: 16 Device or resource busy' >&2; exit 1";
    const std::string missing = "echo 'Could not access KVM kernel module: No such file or directory' >&2; exit 1";
    struct Case {
        const char* name;
        std::string probe;
        bool device;
        bool emulation;
        int rc;
        QEMU_ACCEL accel;
        bool in_use, disabled;
        const char* logged;
    };
    const Case cases[] = {
        {"KVM runs the test guest", "exit 3", true, false, 0, QEMU_ACCEL_KVM, false, false,
         "QEMU: running with KVM hardware acceleration."},
        {"KVM held elsewhere, no emulation", busy, true, false, ERR_EXEC, QEMU_ACCEL_TCG, true, false,
         "ERROR: QEMU: KVM is not usable on this host (ioctl(KVM_CREATE_VM) failed: 16 Device or resource busy), and "
         "the job does not allow software emulation"},
        {"KVM missing, no emulation", missing, true, false, ERR_EXEC, QEMU_ACCEL_TCG, false, true,
         "and the job does not allow software emulation"},
        {"KVM held elsewhere, emulation allowed", busy, true, true, 0, QEMU_ACCEL_TCG, false, false,
         "the job allows software emulation, which is much slower."},
        {"no device, no emulation", "exit 3", false, false, ERR_EXEC, QEMU_ACCEL_TCG, false, false,
         "(/dev/kvm: No such file or directory)"},
    };
    for (const Case& c : cases) {
        qemu::QEMU_VM vm;
        vm.program = slot.path + "/qemu";
        put("qemu", "#!/bin/sh\n" + c.probe + "\n");
        chmod("qemu", 0755);
        vm.kvm_device = c.device ? slot.path + "/kvm" : slot.path + "/no-kvm";
        vm.qemu_allow_emulation = c.emulation;
        testing::internal::CaptureStderr();
        int rc = vm.choose_accel();
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc) << c.name;
        if (rc == 0) {
            EXPECT_EQ(vm.accel, c.accel) << c.name;
        }
        EXPECT_EQ(vm.is_logged_failure_vm_extensions_in_use(), c.in_use) << c.name;
        EXPECT_EQ(vm.is_logged_failure_vm_extensions_disabled(), c.disabled) << c.name;
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
    }
    if (forced) setenv("TOVREL_QEMU_ACCEL", saved.c_str(), 1);
}

}  // namespace
