/*
 * Checks how the controller starts, polls, pauses, stops and kills a VM, and which flags and log
 * text remain afterwards. poll() turns the state in the scripted showvminfo output into flags of
 * vm, and the stopping calls use those flags to choose a command and to end their wait. Answers
 * for the same command are given in the order they were added, so a list of them plays a VM
 * changing state. Where signals, priorities or threads matter, vm.vm_pid is pointed at a real
 * child process.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/runtime_state.h"
#include "lib/error_numbers.h"
#include "tests/tovrel/engine/vbox/controller_fixture.h"

namespace {

using namespace tovrel_test;

// The smallest showvminfo output the tests need. The state sits between two other keys, one of
// which also begins with VMState.
std::string state(const char* s) { return std::string("name=\"zelka_test\"\nVMState=\"") + s + "\"\nVMStateChangeTime=\"x\"\n"; }

// A child process standing in for the VM front end, with `threads` threads
// besides its main one; killed and reaped at the end.
class FRONT_END {
public:
    pid_t pid;
    // Returns only once the child has written its byte, which it does after creating its threads.
    // Without that handshake a test could list the threads or change their priority before they
    // all exist.
    explicit FRONT_END(int threads = 0) {
        int ready[2];
        if (pipe(ready) != 0) abort();
        pid = fork();
        if (pid == 0) {
            // The thread objects end within the loop, and destroying one that is still joinable
            // would terminate the process, hence detach().
            for (int i = 0; i < threads; i++) std::thread([] { pause(); }).detach();
            if (write(ready[1], "x", 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        // Must be closed before the read. With the parent's own write end open, a child that died
        // early would leave read() blocked instead of returning 0, which leads to abort().
        close(ready[1]);
        char c;
        if (read(ready[0], &c, 1) != 1) abort();
        close(ready[0]);
    }
    ~FRONT_END() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

class Power : public ControllerTest {
public:
    // The base class goes first, because the folders are made relative to the working directory.
    // put() can then write the VM log in each test, as it needs Logs to exist.
    void SetUp() override {
        ControllerTest::SetUp();
        mkdir("zelka_test", 0755);
        mkdir("zelka_test/Logs", 0755);
    }
    // Polls once with vm_state as the only scripted answer and returns the lines logged. It drops
    // all answers scripted earlier, so a test has to add its own after calling this. With
    // log_state false, state changes are not reported.
    std::vector<std::string> poll_log(const char* vm_state, bool log_state) {
        tool.answers.clear();
        tool.answer("showvminfo", state(vm_state));
        capture();
        EXPECT_EQ(vm.poll(log_state), 0);
        return captured();
    }
};

TEST_F(Power, PollSetsTheFlagsFromTheStateTable) {
    // The rows run on one vm, so each poll also has to clear flags set by the row before, such as
    // crashed after "aborted-saved". Their order matters: "onlinesnapshotting" expects suspended
    // to be carried over from "paused" above it and would fail if moved elsewhere.
    const struct {
        const char* state;
        bool online, suspended, saving, restoring, crashed, frontend, saved;
    } cases[] = {
        {"running", true, false, false, false, false, true, false},
        {"starting", true, false, false, false, false, true, false},
        {"stopping", true, false, false, false, false, true, false},
        {"livesnapshotting", true, false, false, false, false, true, false},
        {"deletingsnapshotlive", true, false, false, false, false, true, false},
        {"deletingsnapshotlivepaused", true, false, false, false, false, true, false},
        {"paused", true, true, false, false, false, true, false},
        // A snapshot of a paused VM: still online, and as suspended as it was.
        {"onlinesnapshotting", true, true, false, false, false, true, false},
        {"saving", true, false, true, false, false, true, false},
        {"restoring", true, false, false, true, false, true, false},
        {"aborted", false, false, false, false, true, false, false},
        // Stuck, but its process still holds the VM.
        {"gurumeditation", false, false, false, false, true, true, false},
        // 7.0 on: the VM process died, keeping a saved state.
        {"aborted-saved", false, false, false, false, true, false, false},
        {"poweroff", false, false, false, false, false, false, false},
        {"saved", false, false, false, false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        poll_log(c.state, false);
        EXPECT_EQ(vm.online, c.online);
        EXPECT_EQ(vm.suspended, c.suspended);
        EXPECT_EQ(vm.saving, c.saving);
        EXPECT_EQ(vm.restoring, c.restoring);
        EXPECT_EQ(vm.crashed, c.crashed);
        EXPECT_EQ(vm.frontend_running, c.frontend);
        EXPECT_EQ(vm.saved, c.saved);
    }
    EXPECT_EQ(tool.commands.back(), "showvminfo \"zelka_test\" --machinereadable ");
    // The state query is neither logged nor traced.
    EXPECT_FALSE(exists("vbox_trace.txt"));
}

TEST_F(Power, PollLogsStateChangesSinceTheLastLoggedState) {
    poll_log("poweroff", true);  // the remembered state is process-wide
    EXPECT_EQ(poll_log("running", true),
              (std::vector<std::string>{"VM state change detected. (old = 'poweroff', new = 'running')"}));
    EXPECT_TRUE(poll_log("running", true).empty());
    // Leaving an online state for "saved" logs an extra line before the change itself. The step
    // from "saved" to "aborted" below does not, as the VM was already offline.
    EXPECT_EQ(poll_log("saved", true), (std::vector<std::string>{
        "VM is no longer is a running state. It is in 'saved'.",
        "VM state change detected. (old = 'running', new = 'saved')"}));
    EXPECT_EQ(poll_log("aborted", true),
              (std::vector<std::string>{"VM state change detected. (old = 'saved', new = 'aborted')"}));
    EXPECT_TRUE(vm.crashed);
    // An unlogged poll updates the flags but not the remembered state: the next logged change
    // still names 'aborted' as the old one, not 'running'.
    EXPECT_TRUE(poll_log("running", false).empty());
    EXPECT_EQ(poll_log("paused", true),
              (std::vector<std::string>{"VM state change detected. (old = 'aborted', new = 'paused')"}));
    EXPECT_TRUE(vm.suspended);
    EXPECT_FALSE(poll_log("running", true).empty());
    EXPECT_FALSE(vm.suspended);
}

TEST_F(Power, PollWithoutStateKeepsTheFlagsAndStillRelaysTheGuestLog) {
    // Sets online and suspended, so that the checks below can tell flags that were kept from flags
    // that were cleared.
    poll_log("paused", false);
    // The percent sign would be mangled if guest text were ever used as a format string.
    put("zelka_test/Logs/VBox.log", "00:00:01.000000 VMMDev: Guest Log: hello 100%\n");
    tool.answers.clear();
    // The command itself succeeds but names no state, and poll() reports that as ERR_EXEC.
    tool.answer("showvminfo", "something else\n");
    capture();
    EXPECT_EQ(vm.poll(true), ERR_EXEC);
    std::vector<std::string> log = captured();
    EXPECT_TRUE(vm.online);
    EXPECT_TRUE(vm.suspended);
    EXPECT_EQ(log, (std::vector<std::string>{"Guest Log: hello 100%"}));
    // Online: the tail of the VM log is kept for the failure detectors.
    EXPECT_EQ(vm.vm_log_tail, "00:00:01.000000 VMMDev: Guest Log: hello 100%\n");
    // Polling also copies the VM's log into the slot folder.
    EXPECT_EQ(slurp("VBox.log"), slurp("zelka_test/Logs/VBox.log"));
}

// A query cut off at its limit is told apart from one that failed, so that
// the control loop can ask again; the flags stay as last read either way.
TEST_F(Power, AQueryCutOffAtItsLimitIsToldApart) {
    const struct {
        const char* name;
        int tool_result;
        void (*request)();  // what the client asks while the query runs
        bool loop_query;    // the loop's query (it logs the state)
        int poll_result;
    } cases[] = {
        {"timed out", ERR_TIMEOUT, [] {}, true, ERR_TIMEOUT},
        {"failed", static_cast<int>(0x80004005), [] {}, true, ERR_EXEC},
        {"no such program", ERR_FORK, [] {}, true, ERR_EXEC},
        // The loop's query stopped for a request: acted on at once, not
        // asked again as a hung one.
        {"stopped by a quit", ERR_TIMEOUT, [] { zelka_status.quit_request = 1; }, true, ERR_CUT_SHORT},
        {"stopped by an abort", ERR_TIMEOUT, [] { zelka_status.abort_request = 1; }, true, ERR_CUT_SHORT},
        {"stopped by the client lost", ERR_TIMEOUT, [] { zelka_status.no_heartbeat = 1; }, true, ERR_CUT_SHORT},
        {"stopped by a suspend", ERR_TIMEOUT, [] { zelka_status.suspended = 1; }, true, ERR_CUT_SHORT},
        // A teardown's wait for a state is not stopped by the quit it serves.
        {"a teardown's query, timed out with a quit", ERR_TIMEOUT, [] { zelka_status.quit_request = 1; }, false,
         ERR_TIMEOUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The requests live in a global object, so the one made by the previous case has to be
        // withdrawn first.
        zelka_status.clear();
        // Gives the flags a known state, online and suspended, that the interrupted query must not
        // change.
        poll_log("paused", false);
        tool.answers.clear();
        tool.answer("showvminfo", "", c.tool_result);
        // Runs when the command is sent, so the request arrives while the query is under way and
        // not before poll() is called.
        tool.on_command = [&c](const std::string&) { c.request(); };
        capture();
        EXPECT_EQ(vm.poll(c.loop_query), c.poll_result);
        captured();
        // The callback refers to the loop variable and would make its request again during the
        // next case's poll_log, which sends a command too.
        tool.on_command = nullptr;
        EXPECT_TRUE(vm.online);
        EXPECT_TRUE(vm.suspended);
        // Tried once: the loop decides whether to ask again.
        EXPECT_EQ(tool.matching("showvminfo").size(), 2u);
        tool.commands.clear();
    }
    // Leaves no request behind in the global status for tests that run later.
    zelka_status.clear();
}

TEST_F(Power, PollOfAStoppedVmStillReadsTheLogAsItIsNow) {
    // Makes the VM online first, so that the next poll is the one that finds it stopped.
    poll_log("running", false);
    // The VM logs why it ends and is gone before the next query.
    put("zelka_test/Logs/VBox.log", "00:00:09.000000 PGM: Failed to allocate guest RAM (VERR_NO_MEMORY)\n");
    // The log must be read even by the poll that finds the VM offline. Reading it only while the
    // VM is online would lose the last lines, and with them the reason for the end.
    poll_log("aborted", false);
    EXPECT_FALSE(vm.online);
    EXPECT_TRUE(vm.is_logged_failure_host_out_of_memory());
}

TEST_F(Power, PollNoticesThatTheFrontEndIsGone) {
    // A child that has exited and been reaped provides the process id of a process that is gone.
    // The tool still answers "running", so this id is the only sign that the front end has ended.
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    vm.vm_started = true;
    vm.vm_pid = pid;
    std::vector<std::string> log = poll_log("running", false);
    EXPECT_EQ(log, (std::vector<std::string>{"Status Report: virtualbox/vboxheadless is no longer running."}));
}

TEST_F(Power, StartWaitsForTheProcessIdInTheVmLog) {
    int pauses = 0;
    // Replaces the real wait, so no time passes. The log with the process id appears during the
    // tenth one-second pause, and start() has to notice it then and ask for no further pause.
    vm.runner.pause = [&](double s) {
        EXPECT_EQ(s, 1);
        if (++pauses == 10) put("zelka_test/Logs/VBox.log", "00:00:09.000000 Process ID: 4711\r\n");
    };
    // Without headless the command has no --type option, as the last check shows.
    vm.headless = false;
    capture();
    EXPECT_EQ(vm.start(), 0);
    EXPECT_EQ(captured(), (std::vector<std::string>{"Starting VM. (zelka_test, slot#3)",
                                                    "Successfully started VM. (PID = '4711')"}));
    EXPECT_EQ(pauses, 10);
    EXPECT_EQ(vm.vm_pid, 4711);
    EXPECT_TRUE(vm.vm_started);
    EXPECT_EQ(tool.commands, (std::vector<std::string>{"startvm \"zelka_test\""}));
}

TEST_F(Power, StartFailures) {
    // The start's own VM process opens a new log, which names the failure.
    tool.on_command = [](const std::string& command) {
        if (command.compare(0, 7, "startvm") != 0) return;
        rename("zelka_test/Logs/VBox.log", "zelka_test/Logs/VBox.log.1");
        put("zelka_test/Logs/VBox.log", "00:00:00.1 Log opened 2\n00:00:00.5 HM: VERR_VMX_MSR_LOCKED_OR_DISABLED\n");
    };
    capture();
    EXPECT_EQ(vm.start(), ERR_TIMEOUT);
    std::vector<std::string> log = captured();
    // The new log names no process id, so start() went through its whole wait, 46 pauses, before
    // giving up.
    EXPECT_EQ(tool.pauses.size(), 46u);
    EXPECT_EQ(log.back(), "VM failed to start.");
    EXPECT_FALSE(vm.vm_started);
    // The failure detectors see the log of the failed start.
    EXPECT_TRUE(vm.is_logged_failure_vm_extensions_disabled());
    // Emptied so that the last check of this test can pass only if the second start fills it
    // again. on_command is still set, so that start opens a new log as well.
    vm.vm_log_tail.clear();

    tool.commands.clear();
    tool.answer("startvm", "VBoxManage: error: locked (0x80bb0002)\n", static_cast<int>(0x80bb0002));
    capture();
    EXPECT_EQ(vm.start(), static_cast<int>(0x80bb0002));
    log = captured();
    EXPECT_EQ(log.back(), "VM failed to start.");
    // On this error startvm is not repeated; the only other command is the state query that
    // follows a failed start.
    EXPECT_EQ(tool.commands, (std::vector<std::string>{"startvm \"zelka_test\" --type headless",
                                                       "showvminfo \"zelka_test\" --machinereadable "}));
    EXPECT_TRUE(vm.is_logged_failure_vm_extensions_disabled());
}

// A start that gave up may leave the VM starting or running: the state is
// read again, so that the teardown after it powers the VM off.
TEST_F(Power, AFailedStartLeavesTheFlagsAsTheVmIs) {
    const struct {
        const char* name;
        const char* startvm_output;
        int startvm_result;
        int result;
    } cases[] = {
        {"no process id within the wait", "", 0, ERR_TIMEOUT},
        {"start command cut off at its limit", "", ERR_TIMEOUT, ERR_TIMEOUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both flags begin as false, so finding them true after start() proves that the state was
        // read again.
        vm.online = vm.frontend_running = false;
        tool.answers.clear();
        tool.commands.clear();
        tool.answer("startvm", c.startvm_output, c.startvm_result);
        // The first answer is for start(), which finds the VM starting. The second is for
        // cleanup(), whose wait ends when it sees the VM powered off.
        tool.answer("showvminfo", state("starting"));
        tool.answer("showvminfo", state("poweroff"));
        capture();
        EXPECT_EQ(vm.start(), c.result);
        EXPECT_TRUE(vm.online);
        EXPECT_TRUE(vm.frontend_running);
        vm.cleanup();
        captured();
        EXPECT_EQ(tool.matching("controlvm \"zelka_test\" poweroff").size(), 1u);
    }
}

// Guru meditation is not online, but the VM process still holds the VM:
// every way of stopping it powers it off (a saved state is impossible).
TEST_F(Power, AVmInGuruMeditationIsPoweredOff) {
    const struct {
        const char* name;
        std::function<int(vboxmanage::VBOX_VM&)> op;
    } cases[] = {
        {"power off", [](vboxmanage::VBOX_VM& v) { return v.poweroff(); }},
        {"stop", [](vboxmanage::VBOX_VM& v) { return v.stop(); }},
        {"clean-up", [](vboxmanage::VBOX_VM& v) {
             v.cleanup();
             return 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tool.answers.clear();
        tool.commands.clear();
        // The first state is read by the poll() just below, the second by the wait that follows
        // the power-off command.
        tool.answer("showvminfo", state("gurumeditation"));
        tool.answer("showvminfo", state("poweroff"));
        EXPECT_EQ(vm.poll(false), 0);
        capture();
        EXPECT_EQ(c.op(vm), 0);
        std::vector<std::string> log = captured();
        // stop() is expected to log this line too, not "Stopping VM.", because it turns into a
        // power-off for this state.
        EXPECT_EQ(log[0], "Powering off VM.");
        EXPECT_EQ(log[1], "Successfully stopped VM.");
        EXPECT_EQ(tool.matching("controlvm \"zelka_test\" poweroff").size(), 1u);
        EXPECT_TRUE(tool.matching("controlvm \"zelka_test\" savestate").empty());
        EXPECT_FALSE(vm.frontend_running);
    }

    // One whose process will not end is killed like any other.
    FRONT_END front_end;
    vm.vm_pid = front_end.pid;
    tool.answers.clear();
    tool.answer("showvminfo", state("gurumeditation"));
    // The command fails and the state stays as it is, so poweroff() is left with ending the
    // process itself.
    tool.answer("controlvm", "VBoxManage: error: (0x80bb0002)\n", static_cast<int>(0x80bb0002));
    EXPECT_EQ(vm.poll(false), 0);
    capture();
    EXPECT_EQ(vm.poweroff(), 0);
    EXPECT_EQ(captured().back(), "VM was successfully terminated.");
    int status = 0;
    // The controller has not reaped the child, so the test does. WIFSIGNALED shows that it was
    // killed and did not exit by itself.
    EXPECT_EQ(waitpid(front_end.pid, &status, 0), front_end.pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    vm.vm_pid = 0;
}

// A start that ran no VM process leaves the log of an earlier run, whose
// guest could write anything: only the tool's own output tells why this
// start failed.
TEST_F(Power, StartFailureIsJudgedByWhatThisStartWrote) {
    struct Case {
        const char* tool_output;
        bool new_log;   // the start opened a new VM log
        bool vtx_disabled;
        bool out_of_memory;
    };
    // The tool's result code is the same in all three cases, so only text can tell them apart. The
    // first gives no reason, the second gives it in the tool's own message, and the third in the
    // log opened by this start.
    const Case cases[] = {
        {"VBoxManage: error: locked (0x80bb0002)\n", false, false, false},
        {"VBoxManage: error: VT-x is disabled in the BIOS (VERR_VMX_MSR_LOCKED_OR_DISABLED).\n", false, true, false},
        {"VBoxManage: error: locked (0x80bb0002)\n", true, false, true},
    };
    for (const Case& c : cases) {
        // The old log has the VT-x error both as guest text and as a line of the VM's own, and the
        // log tail set below repeats it. If any of this were still consulted, the first and third
        // cases would report VT-x as disabled.
        put("zelka_test/Logs/VBox.log",
            "00:00:00.1 Log opened 1\n00:00:00.5 VMMDev: Guest Log: VERR_VMX_MSR_LOCKED_OR_DISABLED\n"
            "00:00:00.6 HM: VERR_VMX_MSR_LOCKED_OR_DISABLED\n");
        vm.vm_log_tail = "00:00:00.6 HM: VERR_VMX_MSR_LOCKED_OR_DISABLED\n";
        tool.answers.clear();
        tool.answer("startvm", c.tool_output, static_cast<int>(0x80bb0002));
        // Acts as the new VM process in the third case only: the old log is moved aside and a
        // fresh one names another failure. Other commands leave the logs alone.
        tool.on_command = [&c](const std::string& command) {
            if (!c.new_log || command.compare(0, 7, "startvm") != 0) return;
            rename("zelka_test/Logs/VBox.log", "zelka_test/Logs/VBox.log.1");
            put("zelka_test/Logs/VBox.log", "00:00:00.1 Log opened 2\n00:00:00.3 PGM: VERR_NO_MEMORY\n");
        };
        capture();
        EXPECT_EQ(vm.start(), static_cast<int>(0x80bb0002));
        captured();
        EXPECT_EQ(vm.is_logged_failure_vm_extensions_disabled(), c.vtx_disabled) << c.tool_output << c.new_log;
        EXPECT_EQ(vm.is_logged_failure_host_out_of_memory(), c.out_of_memory) << c.tool_output << c.new_log;
        // start_log must hold the same text that the failure detectors have just judged.
        EXPECT_EQ(vm.start_log, vm.vm_log_tail);
    }
}

TEST_F(Power, StopAndPoweroffWaitForTheVmToGoOffline) {
    const struct {
        std::function<int(vboxmanage::VBOX_VM&)> op;
        const char* command;
        const char* first_line;
    } cases[] = {
        {[](vboxmanage::VBOX_VM& v) { return v.stop(); }, "controlvm \"zelka_test\" savestate", "Stopping VM."},
        {[](vboxmanage::VBOX_VM& v) { return v.poweroff(); }, "controlvm \"zelka_test\" poweroff", "Powering off VM."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // For a VM that is already offline the request is logged and succeeds, but no command is
        // sent.
        vm.online = false;
        tool.commands.clear();
        capture();
        EXPECT_EQ(c.op(vm), 0);
        EXPECT_EQ(captured(), (std::vector<std::string>{c.first_line}));
        EXPECT_TRUE(tool.commands.empty());

        vm.online = true;
        tool.answers.clear();
        // "saving" still counts as online, so the wait goes on through two queries and ends with
        // "saved" at the third. The count below also shows that no further query follows.
        tool.answer("showvminfo", state("saving"));
        tool.answer("showvminfo", state("saving"));
        tool.answer("showvminfo", state("saved"));
        capture();
        EXPECT_EQ(c.op(vm), 0);
        EXPECT_EQ(captured(), (std::vector<std::string>{c.first_line, "Successfully stopped VM."}));
        EXPECT_EQ(tool.commands.front(), c.command);
        EXPECT_EQ(tool.matching("showvminfo").size(), 3u);
        EXPECT_FALSE(vm.online);
    }
}

TEST_F(Power, VmThatDoesNotStopIsTerminated) {
    const struct {
        std::function<int(vboxmanage::VBOX_VM&)> op;
        const char* first_line;
        const char* not_stopped;
    } cases[] = {
        {[](vboxmanage::VBOX_VM& v) { return v.stop(); }, "Stopping VM.", "VM did not stop when requested."},
        {[](vboxmanage::VBOX_VM& v) { return v.poweroff(); }, "Powering off VM.", "VM did not power off when requested."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_line);
        FRONT_END front_end;
        vm.vm_pid = front_end.pid;
        vm.online = true;
        tool.answers.clear();
        // The command is refused and no state is scripted, so nothing can take the VM offline and
        // only ending its process remains.
        tool.answer("controlvm", "VBoxManage: error: (0x80bb0002)\n", static_cast<int>(0x80bb0002));
        capture();
        EXPECT_EQ(c.op(vm), 0);
        std::vector<std::string> log = captured();
        ASSERT_EQ(log.size(), 4u);
        EXPECT_EQ(log[0], c.first_line);
        // The second of the four lines is not compared.
        EXPECT_EQ(log[2], c.not_stopped);
        EXPECT_EQ(log[3], "VM was successfully terminated.");
        int status = 0;
        EXPECT_EQ(waitpid(front_end.pid, &status, 0), front_end.pid);
        EXPECT_TRUE(WIFSIGNALED(status));
    }
    // A VM removed from outside: its process is gone, and no termination
    // is claimed.
    pid_t gone = fork();
    // The answers of the loop are still in place, so the command keeps failing here. A process
    // that is already gone counts as success, since the VM holds nothing any more.
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    vm.vm_pid = gone;
    vm.online = true;
    capture();
    EXPECT_EQ(vm.poweroff(), 0);
    EXPECT_EQ(captured().back(), "The VM's process had already ended.");
    // Without a process id there is nothing to kill and no way to tell whether the VM has ended,
    // so this case fails with ERR_KILL.
    vm.vm_pid = 0;
    vm.online = true;
    capture();
    EXPECT_EQ(vm.poweroff(), ERR_KILL);
    EXPECT_EQ(captured().back(), "VM was NOT successfully terminated.");
}

// The nice value of each thread of `pid`.
std::vector<int> thread_nice_values(pid_t pid) {
    std::vector<int> nice;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return nice;
    while (struct dirent* e = readdir(d)) {
        // Skips "." and "..", which atoi would turn into 0, the calling process itself.
        if (e->d_name[0] == '.') continue;
        nice.push_back(getpriority(PRIO_PROCESS, static_cast<id_t>(atoi(e->d_name))));
    }
    closedir(d);
    return nice;
}

TEST_F(Power, ThePriorityReachesEveryThreadOfTheVmProcess) {
    // Two extra threads and the main one make the three values expected below, each at nice 10.
    FRONT_END front_end(2);
    vm.vm_pid = front_end.pid;
    vm.lower_vm_process_priority();
    EXPECT_EQ(thread_nice_values(front_end.pid), std::vector<int>(3, 10));

    // Threads that did not get it yet get it at the next CPU-time reading.
    FRONT_END later(2);
    vm.vm_pid = later.pid;
    vm.get_vm_cpu_time();
    EXPECT_EQ(thread_nice_values(later.pid), std::vector<int>(3, 10));

    vm.reset_vm_process_priority();
    // Going back from nice 10 to 0 raises the priority, which an ordinary user may not be allowed
    // to do, so the result is checked only for root.
    if (geteuid() == 0) {
        EXPECT_EQ(thread_nice_values(later.pid), std::vector<int>(3, 0));
    }
    // Back at the normal priority, the readings leave the threads alone.
    FRONT_END normal(2);
    vm.vm_pid = normal.pid;
    vm.get_vm_cpu_time();
    EXPECT_EQ(thread_nice_values(normal.pid), std::vector<int>(3, 0));
}

TEST_F(Power, ASaveThatOutlastsItsCommandIsWaitedFor) {
    FRONT_END front_end;
    vm.vm_pid = front_end.pid;
    vm.online = true;
    // The save command reaches its time limit, but the first state read afterwards is "saving".
    // stop() therefore goes on waiting until the third query answers "saved", instead of killing
    // the process in the middle of its save.
    tool.answer("controlvm", "", ERR_TIMEOUT);
    tool.answer("showvminfo", state("saving"));
    tool.answer("showvminfo", state("saving"));
    tool.answer("showvminfo", state("saved"));
    capture();
    EXPECT_EQ(vm.stop(), 0);
    std::vector<std::string> log = captured();
    EXPECT_EQ(log.back(), "Successfully stopped VM.");
    EXPECT_FALSE(vm.online);
    EXPECT_EQ(tool.matching("showvminfo").size(), 3u);
    // With WNOHANG, 0 means that the child is still running; its process id would come back if it
    // had ended.
    EXPECT_EQ(waitpid(front_end.pid, nullptr, WNOHANG), 0) << "the VM was not killed";

    // A VM that is not saving when the command gave up is stuck: it is killed.
    vm.online = true;
    tool.answers.clear();
    tool.answer("controlvm", "", ERR_TIMEOUT);
    tool.answer("showvminfo", state("running"));
    capture();
    EXPECT_EQ(vm.stop(), 0);
    log = captured();
    EXPECT_EQ(log.back(), "VM was successfully terminated.");
}

TEST_F(Power, PauseAndResumeSetTheFlagAndThePriority) {
    FRONT_END front_end;
    vm.vm_pid = front_end.pid;
    // The VM was never paused, yet the command is sent and the priority lowered to 10. pause()
    // then sets it back to 0, which is checked only for root because it lowers the nice value.
    EXPECT_EQ(vm.resume(), 0);
    EXPECT_FALSE(vm.suspended);
    EXPECT_EQ(getpriority(PRIO_PROCESS, front_end.pid), 10);
    EXPECT_EQ(vm.pause(), 0);
    EXPECT_TRUE(vm.suspended);
    if (geteuid() == 0) {
        EXPECT_EQ(getpriority(PRIO_PROCESS, front_end.pid), 0);
    }
    EXPECT_EQ(tool.commands, (std::vector<std::string>{"controlvm \"zelka_test\" resume", "controlvm \"zelka_test\" pause"}));

    // A refused resume has to leave suspended set: the flag changes only when the tool succeeds,
    // or the VM would be taken for running while it is still paused.
    tool.answer("controlvm", "VBoxManage: error: (0x80bb0002)\n", static_cast<int>(0x80bb0002));
    capture();
    EXPECT_EQ(vm.resume(), static_cast<int>(0x80bb0002));
    captured();
    EXPECT_TRUE(vm.suspended);
}

}  // namespace
