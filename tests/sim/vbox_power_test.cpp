// The stand-in's VM process and guest: start, pause, resume, save and
// restore, power-off, crash, a pause by the hypervisor, the execution cap,
// the VM log and the guest's script commands.
#include <gtest/gtest.h>

#include <dirent.h>
#include <map>
#include <sys/resource.h>
#include <thread>

#include "tests/sim/vbox_sim_env.h"

namespace {

// CPU seconds used so far by process `pid` (0 when it is gone).
double cpu_seconds(long pid) {
    // Linux reports a process's counters on one line of /proc/PID/stat, with the command name in
    // parentheses as the second field. That name may itself hold spaces or parentheses, so the
    // fields are counted from the last ')' and not from the start of the line.
    std::string stat = VBOX_SIM_ENV::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    // A process that has gone gives an empty read and so no parenthesis. Callers then see 0, the
    // same as for a process that has used no time, so a test that needs the process alive must
    // check that separately.
    if (close_paren == std::string::npos) return 0;
    // Skipping the parenthesis and the blank after it makes the next word field 3, the process
    // state, which is why the loop below starts counting at 3 and not at 1.
    std::istringstream in(stat.substr(close_paren + 2));
    std::string field;
    double utime = 0, stime = 0;
    // Fields 14 and 15 are the user and system time summed over the threads of the process, so the
    // work of the guest's CPU threads is included. A short line ends the loop early and leaves the
    // missing value at 0.
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14) utime = atof(field.c_str());
        if (i == 15) stime = atof(field.c_str());
    }
    // Both values are in clock ticks. At 100 ticks per second, 120 user and 30 system ticks give
    // 1.5 seconds.
    return (utime + stime) / sysconf(_SC_CLK_TCK);
}

// Polls /proc about every 20 ms until the process has ended or the time is up. The result is false
// only when the limit passes first, so a limit of 0 gives false without a look at the process.
bool process_gone(long pid, double seconds) {
    double end = dtime() + seconds;
    while (dtime() < end) {
        std::string stat = VBOX_SIM_ENV::read_file("/proc/" + std::to_string(pid) + "/stat");
        // A zombie counts as gone: it has ended, and its entry stays only until its parent
        // collects it. Looking for ") Z" ties the letter to the state field, which directly
        // follows the command name.
        if (stat.empty() || stat.find(") Z") != std::string::npos) return true;
        zelka_sleep(0.02);
    }
    return false;
}

// GoogleTest builds a new fixture object for each test, so each one gets its own simulated home
// and may reuse short VM names. The helpers go through the same command line as the tests and keep
// no state of their own.
class VboxPower : public ::testing::Test {
protected:
    VBOX_SIM_ENV env;

    // Takes the machine's id from the showvminfo listing, for looking up its front-end process or
    // its state file. The machine must be registered when this is called, since the position found
    // is used as it is.
    std::string uuid_of(const std::string& vm) {
        std::string out = env.run({"-q", "showvminfo", vm, "--machinereadable"}).output;
        // The leading line break keeps longer keys that merely end in UUID from matching. The
        // search text is 7 characters long, so adding 7 lands on the first character of the value,
        // and 36 is the length of a UUID written with its hyphens.
        size_t at = out.find("\nUUID=\"") + 7;
        return out.substr(at, 36);
    }
    VBOX_RESULT start(const std::string& vm) { return env.run({"-q", "startvm", vm, "--type", "headless"}); }
    // Passes a single action word. Actions that take a value, such as setlinkstate1 or
    // cpuexecutioncap, are sent with env.run directly.
    VBOX_RESULT control(const std::string& vm, const std::string& action) {
        return env.run({"-q", "controlvm", vm, action});
    }
    // Covers the latest start only, because the log of an earlier start is moved aside to
    // VBox.log.1. A line found here therefore belongs to the current run of the VM.
    std::string vm_log(const std::string& vm) { return VBOX_SIM_ENV::read_file(env.slot + "/" + vm + "/Logs/VBox.log"); }
    // Rereads the whole file until the text appears anywhere in it; a file not there yet simply
    // does not match. Callers that compare the contents afterwards include the line break in the
    // text, as in "0.2\n", so that a half-written line does not end the wait.
    bool wait_file(const std::string& path, const std::string& text, double seconds) {
        double end = dtime() + seconds;
        while (dtime() < end) {
            if (VBOX_SIM_ENV::read_file(path).find(text) != std::string::npos) return true;
            zelka_sleep(0.05);
        }
        return false;
    }
};

// Walks one VM through its whole life. The order matters: the saved state checked in the middle
// exists only between the save and the next start, and the rotated log at the end needs that
// second start.
TEST_F(VboxPower, StartPauseResumeSaveRestoreAndPowerOff) {
    ASSERT_TRUE(env.make_vm("zelka_p", "burn 60\n"));
    VBOX_RESULT r = start("zelka_p");
    EXPECT_EQ(r.output, "Waiting for VM \"zelka_p\" to power on...\nVM \"zelka_p\" has been successfully started.\n");
    EXPECT_EQ(env.state("zelka_p"), "running");
    long pid = env.frontend_pid(uuid_of("zelka_p"));
    ASSERT_GT(pid, 0);
    EXPECT_NE(vm_log("zelka_p").find(" Process ID: " + std::to_string(pid) + "\n"), std::string::npos);

    double c0 = cpu_seconds(pid);
    zelka_sleep(1.0);
    // The limit is far below the full second a free CPU would give, so that a busy host does not
    // fail the test, yet well above what an idle process uses.
    EXPECT_GT(cpu_seconds(pid) - c0, 0.2) << "the guest burns CPU";

    EXPECT_EQ(control("zelka_p", "pause").output, "");
    EXPECT_EQ(env.state("zelka_p"), "paused");
    // The baseline is taken again after the pause has been confirmed, so CPU time used before it
    // does not count against the paused guest.
    c0 = cpu_seconds(pid);
    zelka_sleep(0.6);
    EXPECT_LT(cpu_seconds(pid) - c0, 0.1) << "a paused guest uses no CPU";
    EXPECT_EQ(control("zelka_p", "resume").output, "");
    EXPECT_EQ(env.state("zelka_p"), "running");

    r = control("zelka_p", "savestate");
    EXPECT_EQ(r.output, "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n");
    EXPECT_EQ(env.state("zelka_p"), "saved");
    EXPECT_TRUE(process_gone(pid, 5));
    std::string out = env.run({"-q", "showvminfo", "zelka_p", "--machinereadable"}).output;
    size_t at = out.find("VMStateFile=\"");
    ASSERT_NE(at, std::string::npos);
    // The opening text VMStateFile=" is 13 characters long; the value runs from there to the next
    // quote.
    std::string sav = out.substr(at + 13, out.find('"', at + 13) - at - 13);
    std::string saved = VBOX_SIM_ENV::read_file(sav);
    // The saved state records how much of the current command is left; "remaining=" is 10
    // characters long. The guest has burned for more than a second of its 60, so a value of 59.9
    // or more would mean that its progress was lost, and 0 that the command was taken as finished.
    double remaining = atof(saved.c_str() + saved.find("remaining=") + 10);
    EXPECT_LT(remaining, 59.9);
    EXPECT_GT(remaining, 0);

    ASSERT_EQ(start("zelka_p").status, 0);
    EXPECT_EQ(env.state("zelka_p"), "running");
    EXPECT_FALSE(path_exists(sav)) << "the saved state is consumed";
    EXPECT_NE(vm_log("zelka_p").find("Console: Machine state changed to 'Restoring'"), std::string::npos);
    long pid2 = env.frontend_pid(uuid_of("zelka_p"));
    // The first front end ended with the save, so the restored VM has to run in a new process. The
    // pid must be looked up again after each start.
    EXPECT_NE(pid2, pid);
    r = control("zelka_p", "poweroff");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(env.state("zelka_p"), "poweroff");
    EXPECT_TRUE(process_gone(pid2, 5));
    EXPECT_TRUE(path_exists(env.slot + "/zelka_p/Logs/VBox.log.1")) << "logs rotate at each start";
}

// The save falls into the 3 second sleep between the second and third progress lines. Each
// progress command adds a line, so a guest that began again from the top would show up as a second
// 0.1 in the file.
TEST_F(VboxPower, RestoredGuestContinuesWhereItWasSaved) {
    ASSERT_TRUE(env.make_vm("zelka_c", "progress p 0.1\nsleep 0.3\nprogress p 0.2\nsleep 3\nprogress p 0.3\n"));
    ASSERT_EQ(start("zelka_c").status, 0);
    std::string p = env.slot + "/shared/p";
    ASSERT_TRUE(wait_file(p, "0.2\n", 10));
    ASSERT_EQ(control("zelka_c", "savestate").status, 0);
    // Checked before the restart: the third line must still be absent, otherwise the save came too
    // late and the rest would prove nothing.
    EXPECT_EQ(VBOX_SIM_ENV::read_file(p), "0.1\n0.2\n");
    ASSERT_EQ(start("zelka_c").status, 0);
    ASSERT_TRUE(wait_file(p, "0.3\n", 10));
    EXPECT_EQ(VBOX_SIM_ENV::read_file(p), "0.1\n0.2\n0.3\n") << "the script is not run again from the top";
}

TEST_F(VboxPower, RegistervmKeepsSnapshotsAndTheSavedState) {
    ASSERT_TRUE(env.make_vm("zelka_r", "progress p A\nsleep 0.3\nprogress p B\nsleep 60\n"));
    ASSERT_EQ(start("zelka_r").status, 0);
    std::string p = env.slot + "/shared/p";
    ASSERT_TRUE(wait_file(p, "B\n", 10));
    ASSERT_EQ(env.run({"-q", "snapshot", "zelka_r", "take", "zelka_7"}).status, 0);
    ASSERT_EQ(control("zelka_r", "savestate").status, 0);
    // The listing is taken while the old registry still exists, to be compared word for word with
    // the one after the machine is registered again.
    std::string list = env.run({"-q", "snapshot", "zelka_r", "list"}).output;
    // Without the registry the machine is unknown, so registervm has to bring back the snapshots
    // and the saved state from what is kept outside that file.
    ASSERT_EQ(unlink((env.home + "/registry.txt").c_str()), 0);
    ASSERT_EQ(env.run({"-q", "registervm", env.slot + "/zelka_r/zelka_r.vbox"}).status, 0);
    EXPECT_EQ(env.state("zelka_r"), "saved");
    EXPECT_EQ(env.run({"-q", "snapshot", "zelka_r", "list"}).output, list);
    ASSERT_EQ(start("zelka_r").status, 0);
    // Long enough for a guest that started over to write A again and, after its 0.3 second sleep,
    // B as well. The file must still hold each line once.
    zelka_sleep(0.5);
    EXPECT_EQ(VBOX_SIM_ENV::read_file(p), "A\nB\n") << "the restored guest does not start over";
}

TEST_F(VboxPower, CrashPowerOffAndGuruEndStates) {
    struct CASE {
        const char* script;
        const char* final_state;
    } cases[] = {
        {"sleep 0.2\ncrash\n", "aborted"},
        {"sleep 0.2\npoweroff 3\n", "poweroff"},
        {"sleep 0.2\nguru\n", "gurumeditation"},
    };
    int n = 0;
    for (const CASE& c : cases) {
        // The names follow the order of the table: zelka_e0 crashes, zelka_e1 powers off with code
        // 3 and zelka_e2 gets stuck. The exit code check after the loop relies on zelka_e1 being
        // the second row.
        std::string vm = "zelka_e" + std::to_string(n++);
        ASSERT_TRUE(env.make_vm(vm, c.script));
        ASSERT_EQ(start(vm).status, 0);
        EXPECT_TRUE(env.wait_state(vm, c.final_state, 10)) << c.script << " -> " << env.state(vm);
    }
    EXPECT_NE(VBOX_SIM_ENV::read_file(env.home + "/run/" + uuid_of("zelka_e1") + ".state").find("exitcode=3\n"),
              std::string::npos);
    // A VM killed from outside is aborted as well.
    ASSERT_TRUE(env.make_vm("zelka_k", "sleep 30\n"));
    ASSERT_EQ(start("zelka_k").status, 0);
    // SIGKILL cannot be caught, so the front end has no chance to record its own end. The state
    // "aborted" has to be worked out from the process being gone.
    kill(static_cast<pid_t>(env.frontend_pid(uuid_of("zelka_k"))), SIGKILL);
    EXPECT_TRUE(env.wait_state("zelka_k", "aborted", 5));
    EXPECT_EQ(start("zelka_k").status, 0) << "an aborted VM starts again";
    // A terminating signal powers the VM off cleanly.
    kill(static_cast<pid_t>(env.frontend_pid(uuid_of("zelka_k"))), SIGTERM);
    EXPECT_TRUE(env.wait_state("zelka_k", "poweroff", 5));
}

// A VM process that dies while it restores a saved state: from 7.0 the
// saved state is kept ("aborted-saved") and the next start restores it;
// before 7.0 it was gone ("aborted").
TEST_F(VboxPower, DyingWhileRestoringKeepsTheSavedStateFrom70) {
    struct CASE {
        const char* version;
        const char* state;
        bool state_file_kept;
    } cases[] = {
        {"7.0.14r161095", "aborted-saved", true},
        {"6.1.50r161033", "aborted", false},
    };
    int n = 0;
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.version);
        std::string vm = "zelka_as" + std::to_string(n++);
        // Sets the version the simulator plays for the commands that follow. Each later write of
        // the file in this loop repeats the version line, because the write replaces the whole
        // file.
        VBOX_SIM_ENV::write_file(env.home + "/faults.txt", std::string("version ") + c.version + "\n");
        ASSERT_TRUE(env.make_vm(vm, "progress p A\nsleep 60\n"));
        ASSERT_EQ(start(vm).status, 0);
        ASSERT_EQ(control(vm, "savestate").status, 0);
        VBOX_SIM_ENV::write_file(env.home + "/faults.txt",
                                 std::string("version ") + c.version + "\nslow restoring 30\n");
        // The start runs on its own thread so that this one can watch for the restoring state and
        // kill the front end while the restore is held up.
        std::thread starting([&] { start(vm); });
        // The result is only stored here. An ASSERT at this point could return from the test with
        // the thread not yet joined, and destroying a joinable std::thread ends the whole program.
        bool restoring = env.wait_state(vm, "restoring", 10);
        // startvm names the state before its front end has written its pid.
        std::string uuid = uuid_of(vm);
        long pid = 0;
        for (double end = dtime() + 10; (pid = env.frontend_pid(uuid)) <= 0 && dtime() < end;) zelka_sleep(0.02);
        // The check guards more than a failed lookup: kill with pid 0 would signal the test's own
        // process group, and with -1 every process it may signal.
        if (pid > 0) kill(static_cast<pid_t>(pid), SIGKILL);
        starting.join();
        ASSERT_TRUE(restoring);
        EXPECT_TRUE(env.wait_state(vm, c.state, 5)) << env.state(vm);
        std::string out = env.run({"-q", "showvminfo", vm, "--machinereadable"}).output;
        EXPECT_EQ(out.find("VMStateFile=\"") != std::string::npos, c.state_file_kept) << out;
        // Drops the slow restore again, so that the next start goes through at normal speed under
        // the same version.
        VBOX_SIM_ENV::write_file(env.home + "/faults.txt", std::string("version ") + c.version + "\n");
        ASSERT_EQ(start(vm).status, 0);
        EXPECT_EQ(env.state(vm), "running");
        // Both versions reach "running" here, so the state alone cannot tell a restore from a
        // fresh boot. The log of this start can: it names the 'Restoring' state only where a saved
        // state was there to use.
        bool restored = vm_log(vm).find("Console: Machine state changed to 'Restoring'") != std::string::npos;
        EXPECT_EQ(restored, c.state_file_kept);
        EXPECT_EQ(control(vm, "poweroff").status, 0);
    }
}

TEST_F(VboxPower, TheHypervisorPausesTheVmWithOrWithoutItsLogLines) {
    struct CASE {
        const char* vm;
        const char* command;
        bool logged;
    } cases[] = {
        {"zelka_hp", "vmpause", true},
        {"zelka_hq", "vmpause quiet", false},
    };
    for (const CASE& c : cases) {
        ASSERT_TRUE(env.make_vm(c.vm, std::string("sleep 0.3\n") + c.command + "\nsleep 30\n"));
        ASSERT_EQ(start(c.vm).status, 0);
        EXPECT_TRUE(env.wait_state(c.vm, "paused", 5)) << c.command;
        std::string log = vm_log(c.vm);
        // The same check serves both rows: the line must be present for "vmpause" and absent for
        // "vmpause quiet". In the quiet case the state reported by the tool is the only sign of
        // the pause.
        EXPECT_EQ(log.find("Console: Machine state changed to 'Paused'") != std::string::npos, c.logged) << log;
        EXPECT_EQ(log.find("Changing the VM state from 'RUNNING' to 'SUSPENDED'") != std::string::npos, c.logged);
        EXPECT_EQ(control(c.vm, "resume").status, 0) << "the paused VM resumes as after a pause command";
        EXPECT_EQ(env.state(c.vm), "running");
        // The resume is logged in both rows, even where the pause before it was not, so a reader
        // of the log may meet a resume with no matching pause.
        EXPECT_NE(vm_log(c.vm).find("Changing the VM state from 'SUSPENDED' to 'RUNNING'"), std::string::npos);
    }
}

TEST_F(VboxPower, AFrontEndWhoseHomeIsGoneEndsByItself) {
    ASSERT_TRUE(env.make_vm("zelka_o", "sleep 60\n"));
    ASSERT_EQ(start("zelka_o").status, 0);
    long pid = env.frontend_pid(uuid_of("zelka_o"));
    ASSERT_GT(pid, 0);
    // Removes the home under a running VM. The quotes keep a path with blanks in one piece for the
    // shell.
    ASSERT_EQ(system(("rm -rf '" + env.home + "'").c_str()), 0);
    // The guest's script sleeps for 60 seconds, so an end within 10 can only come from the missing
    // home and not from the script running out.
    EXPECT_TRUE(process_gone(pid, 10)) << "no orphan VM process is left behind";
}

// The nice value of each thread of `pid`, by thread id.
std::map<std::string, std::string> thread_nice_values(long pid) {
    std::map<std::string, std::string> nice;
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(task_dir.c_str());
    if (!d) return nice;
    while (struct dirent* e = readdir(d)) {
        // Leaves out "." and ".."; the other entries of the directory are named by thread id.
        if (e->d_name[0] == '.') continue;
        std::string stat = VBOX_SIM_ENV::read_file(task_dir + "/" + e->d_name + "/stat");
        std::istringstream in(stat.substr(stat.rfind(')') + 2));
        std::string field;
        // The empty body is intended: each pass overwrites the word before it, so after counting
        // from field 3 to field 19 what remains is the nice value.
        for (int i = 3; i <= 19 && in >> field; i++) {
        }
        nice[e->d_name] = field;
    }
    closedir(d);
    return nice;
}

// With two virtual CPUs the process has 3 threads. After the priority is changed by process id,
// the main thread must show 10 and the two others still 0, which a front end that handed the
// change on to its threads would break.
TEST_F(VboxPower, TheGuestsThreadsKeepTheirOwnPriority) {
    ASSERT_TRUE(env.make_vm("zelka_y", "burn 60\n"));
    ASSERT_EQ(env.run({"-q", "modifyvm", "zelka_y", "--cpus", "2"}).status, 0);
    ASSERT_EQ(start("zelka_y").status, 0);
    long pid = env.frontend_pid(uuid_of("zelka_y"));
    // The front end and one thread per virtual CPU, all there once startvm returns.
    EXPECT_EQ(thread_nice_values(pid).size(), 3u);
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 10), 0);
    // Leaves time for such a handing on to show, if there were one.
    zelka_sleep(0.3);
    std::map<std::string, std::string> nice = thread_nice_values(pid);
    ASSERT_EQ(nice.size(), 3u);
    for (const auto& t : nice) {
        // As on Linux: the process id names the main thread only.
        EXPECT_EQ(t.second, t.first == std::to_string(pid) ? "10" : "0") << "thread " << t.first;
    }
}

TEST_F(VboxPower, ExecutionCapLimitsTheGuestsCpuUse) {
    ASSERT_TRUE(env.make_vm("zelka_x", "burn 60\n"));
    ASSERT_EQ(start("zelka_x").status, 0);
    long pid = env.frontend_pid(uuid_of("zelka_x"));
    EXPECT_EQ(env.run({"-q", "controlvm", "zelka_x", "cpuexecutioncap", "20"}).output, "");
    // Gives the running guest a moment to take up the new cap before the measurement starts.
    zelka_sleep(0.3);
    double c0 = cpu_seconds(pid);
    zelka_sleep(2.0);
    // The cap allows 0.2 * 2.0 = 0.4 seconds, while an uncapped guest with a CPU to itself would
    // use about 2. The limit of 0.9 lies between the two.
    EXPECT_LT(cpu_seconds(pid) - c0, 0.9) << "20% of 2 seconds, with slack";
    EXPECT_NE(env.run({"-q", "showvminfo", "zelka_x", "--machinereadable"}).output.find("cpuexecutioncap=20\n"),
              std::string::npos);
}

TEST_F(VboxPower, CommandsOnAStoppedOrRunningVmFailAsTheRealToolDoes) {
    ASSERT_TRUE(env.make_vm("zelka_n", "sleep 30\n"));
    for (const char* action : {"pause", "resume", "savestate", "poweroff"}) {
        EXPECT_EQ(control("zelka_n", action).output, "VBoxManage: error: Machine 'zelka_n' is not currently running.\n");
    }
    EXPECT_EQ(env.run({"-q", "controlvm", "zelka_n", "setlinkstate1", "off"}).output,
              "VBoxManage: error: Machine 'zelka_n' is not currently running.\n");
    EXPECT_EQ(env.run({"-q", "debugvm", "zelka_n", "statistics", "--pattern", "/Devices/*/ReceiveBytes"}).output,
              "VBoxManage: error: Machine 'zelka_n' is not currently running.\n\n");
    ASSERT_EQ(start("zelka_n").status, 0);
    VBOX_RESULT r = start("zelka_n");
    EXPECT_EQ(r.output,
              "VBoxManage: error: The machine 'zelka_n' is already locked by a session (or being locked or unlocked)\n"
              "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component MachineWrap, interface IMachine, callee nsISupports\n"
              "VBoxManage: error: Context: \"LaunchVMProcess(a->session, sessionType.raw(), ComSafeArrayAsInParam(aBstrEnv), progress.asOutParam())\" at line 727 of file VBoxManageMisc.cpp\n");

    // The front end holds the VM's write lock: no setting changes while it runs.
    EXPECT_EQ(env.run({"-q", "modifyvm", "zelka_n", "--cableconnected1", "off"}).output,
              "VBoxManage: error: The machine 'zelka_n' is already locked for a session (or being unlocked)\n"
              "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component MachineWrap, interface IMachine, callee nsISupports\n"
              "VBoxManage: error: Context: \"LockMachine(a->session, LockType_Write)\" at line 525 of file VBoxManageModifyVM.cpp\n");
    // The third row holds an option that does not exist and still expects the lock error: the lock
    // is reported before the options are judged. The last row shows that a running machine cannot
    // be removed either.
    const std::vector<std::vector<std::string>> locked = {
        {"modifyvm", "zelka_n", "--nicspeed1", "64"},
        {"modifyvm", "zelka_n", "--memory", "512"},
        {"modifyvm", "zelka_n", "--no-such-option", "1"},
        {"storagectl", "zelka_n", "--name", "Hard Disk Controller", "--remove"},
        {"storageattach", "zelka_n", "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
         "--medium", "none"},
        {"sharedfolder", "add", "zelka_n", "--name", "extra", "--hostpath", env.dir},
        {"sharedfolder", "remove", "zelka_n", "--name", "shared"},
        {"unregistervm", "zelka_n", "--delete"},
    };
    // Each row is copied because "-q" is put in front of it. The trace text is built before that,
    // so its indexes 0 and 2 count from the row as written in the table.
    for (std::vector<std::string> args : locked) {
        SCOPED_TRACE(args[0] + " " + args[2]);
        args.insert(args.begin(), "-q");
        r = env.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find("Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"), std::string::npos)
            << r.output;
    }
    // The refused modifyvm above asked for the cable to be off, so it must still read "on": a
    // refused command leaves the settings untouched.
    EXPECT_NE(env.run({"-q", "showvminfo", "zelka_n", "--machinereadable"}).output.find("cableconnected1=\"on\"\n"),
              std::string::npos);

    // Pause and resume only from the state they leave.
    r = control("zelka_n", "resume");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("VBoxManage: error: Cannot resume the machine as it is not paused (machine state: Running)\n"
                            "VBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE (0x80bb0002), component ConsoleWrap"),
              std::string::npos)
        << r.output;
    ASSERT_EQ(control("zelka_n", "pause").status, 0);
    r = control("zelka_n", "pause");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("VBoxManage: error: Invalid machine state: Paused\n"
                            "VBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE (0x80bb0002), component ConsoleWrap"),
              std::string::npos)
        << r.output;
    // The second pause was refused and must not have changed the state, neither back to running
    // nor to an error state.
    EXPECT_EQ(env.state("zelka_n"), "paused");
}

TEST_F(VboxPower, AStuckVmCanOnlyBePoweredOff) {
    ASSERT_TRUE(env.make_vm("zelka_u", "guru\n"));
    ASSERT_EQ(start("zelka_u").status, 0);
    ASSERT_TRUE(env.wait_state("zelka_u", "gurumeditation", 5));
    // Only a running or paused VM is saved; the tool itself words that, without a code.
    EXPECT_EQ(control("zelka_u", "savestate").output, "VBoxManage: error: Machine in invalid state 8 -- guru meditation.\n");
    VBOX_RESULT r = control("zelka_u", "pause");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("VBoxManage: error: Invalid machine state: Stuck\n"
                            "VBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE (0x80bb0002)"),
              std::string::npos)
        << r.output;
    r = control("zelka_u", "resume");
    EXPECT_NE(r.output.find("(machine state: Stuck)\nVBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE (0x80bb0002)"),
              std::string::npos)
        << r.output;
    // Three refused commands later the VM is still stuck, so none of them had a side effect. Only
    // then is the power-off tried, the one action here that has to work.
    EXPECT_EQ(env.state("zelka_u"), "gurumeditation");
    EXPECT_EQ(control("zelka_u", "poweroff").status, 0);
    EXPECT_EQ(env.state("zelka_u"), "poweroff");
}

TEST_F(VboxPower, TheCableOfARunningVmIsSwitchedThroughTheRunningVm) {
    ASSERT_TRUE(env.make_vm("zelka_l", "net 10 20\nsleep 1.5\nnet 100 200\nsleep 60\n"));
    ASSERT_EQ(start("zelka_l").status, 0);
    EXPECT_EQ(env.run({"-q", "controlvm", "zelka_l", "setlinkstate1", "off"}).output, "");
    EXPECT_NE(env.run({"-q", "showvminfo", "zelka_l", "--machinereadable"}).output.find("cableconnected1=\"off\"\n"),
              std::string::npos);
    // Waits past the guest's 1.5 second sleep, so that its second net command has run while the
    // cable is out.
    zelka_sleep(2);
    std::string stats = env.run({"-q", "debugvm", "zelka_l", "statistics", "--pattern", "/Devices/*/TransmitBytes"}).output;
    // The first net command sent 10 bytes before the cable was pulled. Had the second been
    // counted, the total would be 110, and the quotes in the search text keep that from matching.
    EXPECT_NE(stats.find("c=\"10\""), std::string::npos) << "no traffic while the cable is out: " << stats;
    ASSERT_EQ(control("zelka_l", "pause").status, 0);
    EXPECT_EQ(env.run({"-q", "controlvm", "zelka_l", "setlinkstate1", "on"}).output, "") << "a paused VM too";
    EXPECT_NE(env.run({"-q", "showvminfo", "zelka_l", "--machinereadable"}).output.find("cableconnected1=\"on\"\n"),
              std::string::npos);
    EXPECT_NE(env.run({"-q", "controlvm", "zelka_l", "setlinkstate1", "maybe"}).status, 0);
}

TEST_F(VboxPower, ASaveThatFailsEndsItsProgressBarWithTheCode) {
    ASSERT_TRUE(env.make_vm("zelka_w", "sleep 30\n"));
    ASSERT_EQ(start("zelka_w").status, 0);
    // The saved state cannot be written where a file takes the folder's place.
    VBOX_SIM_ENV::write_file(env.slot + "/zelka_w/Snapshots", "not a folder");
    VBOX_SIM_ENV::write_file(env.home + "/faults.txt", "version 6.1.38r153438\n");
    VBOX_RESULT r = control("zelka_w", "savestate");
    EXPECT_EQ(r.status, 1);
    const std::string head = "0%...\nProgress state: VBOX_E_FILE_ERROR\nVBoxManage: error: Failed to save the machine state to '";
    EXPECT_EQ(r.output.compare(0, head.size(), head), 0) << r.output;
    EXPECT_NE(r.output.find("Details: code VBOX_E_FILE_ERROR (0x80bb0004)"), std::string::npos) << r.output;
    // The failed save must leave the VM running. The second attempt below depends on it, as only a
    // running or paused VM can be saved.
    EXPECT_EQ(env.state("zelka_w"), "running");
    VBOX_SIM_ENV::write_file(env.home + "/faults.txt", "");
    // The 24 characters compared are "0%...\n" with 6 and "VBOX_E_FILE_ERROR\n" with 18. The older
    // wording has "Progress state: " before the code and would differ at once.
    EXPECT_EQ(control("zelka_w", "savestate").output.compare(0, 24, "0%...\nVBOX_E_FILE_ERROR\n"), 0)
        << "7.x names the code alone";
}

// One script runs through the guest's commands, and "complete" stands last on purpose: once its
// file appears, the commands before it have been carried out and their results can be read without
// further waiting. The doubled backslash in the write line hands the guest a literal \n to turn
// into a line break; the real one after it ends the command.
TEST_F(VboxPower, GuestScriptWritesFilesLogsAndCounters) {
    std::string script =
        "log hello 100% guest\n"
        "vmlog VERR_VMX_NO_VMX marker\n"
        "write trickle_1 <cpu>1</cpu>\\n\n"
        "tempexit tmp_exit 600 1 back later\n"
        "symlink evil /etc/passwd\n"
        "net 1000 2500\n"
        "net 24 0\n"
        "floppy from_floppy\n"
        "symlink victim " + env.dir + "/victim\n"
        "append victim through the link\n"
        "write ../outside escaped\n"
        "complete zelka_done 3 1 Bad input\n";
    VBOX_SIM_ENV::write_file(env.dir + "/victim", "untouched");
    ASSERT_TRUE(env.make_vm("zelka_g", script, true));
    ASSERT_EQ(start("zelka_g").status, 0);
    // The host side writes its text into the host output area and sets its control byte.
    std::string img = env.slot + "/zelka_g.img";
    {
        // The image is read, changed in memory and written back as a whole. The text and the
        // control byte at offset 28670 thus come from one write, and the rest of the image keeps
        // its contents.
        std::string image = VBOX_SIM_ENV::read_file(img);
        std::string text = "context for the guest";
        image.replace(0, text.size(), text);
        image[28670] = 1;
        VBOX_SIM_ENV::write_file(img, image);
    }
    std::string shared = env.slot + "/shared/";
    ASSERT_TRUE(wait_file(shared + "zelka_done", "Bad input", 10));
    EXPECT_EQ(VBOX_SIM_ENV::read_file(shared + "zelka_done"), "3\n1\nBad input\n");
    EXPECT_EQ(VBOX_SIM_ENV::read_file(shared + "tmp_exit"), "600\n1\nback later\n");
    EXPECT_EQ(VBOX_SIM_ENV::read_file(shared + "trickle_1"), "<cpu>1</cpu>\n");
    EXPECT_EQ(VBOX_SIM_ENV::read_file(shared + "from_floppy"), "context for the guest");
    EXPECT_EQ(VBOX_SIM_ENV::read_file(img)[28670], 0) << "the guest took the text";
    char target[64] = {0};
    // readlink does not add a terminating zero. The array starts zeroed and its last byte is held
    // back, so the target can be compared as a string.
    EXPECT_GT(readlink((shared + "evil").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, "/etc/passwd");
    EXPECT_EQ(VBOX_SIM_ENV::read_file(env.dir + "/victim"), "untouched") << "an append does not follow a planted link";
    EXPECT_FALSE(path_exists(env.slot + "/outside")) << "the guest stays inside its share";
    std::string log = vm_log("zelka_g");
    EXPECT_NE(log.find(" VMMDev: Guest Log: hello 100% guest\n"), std::string::npos);
    EXPECT_NE(log.find(" VERR_VMX_NO_VMX marker\n"), std::string::npos);
    // The counters add up over the net commands, whose first number is bytes sent and second bytes
    // received: 1000 + 24 = 1024 here, and 2500 + 0 = 2500 for the receive counter below.
    EXPECT_EQ(env.run({"-q", "debugvm", "zelka_g", "statistics", "--pattern", "/Devices/*/TransmitBytes"}).output,
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n"
              "<Counter c=\"1024\" unit=\"bytes\" name=\"/Devices/e1000#0/TransmitBytes\"/>\n"
              "</Statistics>\n\n");
    std::string rx = env.run({"-q", "debugvm", "zelka_g", "statistics", "--pattern", "/Devices/*/ReceiveBytes"}).output;
    EXPECT_NE(rx.find("<Counter c=\"2500\" unit=\"bytes\" name=\"/Devices/e1000#0/ReceiveBytes\"/>\n"), std::string::npos);
}

}  // namespace
