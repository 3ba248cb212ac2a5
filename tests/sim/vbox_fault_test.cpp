// The stand-in's fault rules: injected result codes for the next N calls,
// hangs, latency, CPU cost, release texts, host warnings, missing packs and images, a
// front end without its process id line, and slow state changes.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "tests/sim/vbox_sim_env.h"

namespace {

// Runs the simulated VBoxManage and checks the output, exit status and VM state that injected
// rules lead to. A test puts rule text into faults.txt in the tool's home, then starts commands
// through env.run; env.state and the VM's log show what a call left behind. New text replaces the
// old rules, so the steps of a test depend on their order. The home must exist before rules are
// written, hence the plain version call ahead of each test body. The slow-state test hands run a
// rule file instead, and the parser test starts no command.
class VboxFault : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so this member is fresh each time.
    // Within one test the machines, rules and use counts carry over from step to step.
    VBOX_SIM_ENV env;

    // Replaces the whole rule text rather than adding to it. The power-up test relies on that:
    // writing an empty text takes its failure rule away.
    void faults(const std::string& text) { VBOX_SIM_ENV::write_file(env.home + "/faults.txt", text); }
    void SetUp() override { env.run({"-q", "--version"}); }  // creates the home
};

TEST_F(VboxFault, InjectedCodesApplyToTheNextNCallsOfTheirCommand) {
    ASSERT_TRUE(env.make_vm("zelka_f", "burn 1\n"));
    // The trailing 2 is how many modifyvm calls fail. The loop below uses up both, and the later
    // modifyvm gets through. The rule spells the code in upper case, while the expected text
    // prints it in lower case.
    faults("# the session is locked twice\nfail modifyvm 0x80BB0007 2\n");
    std::string locked =
        "VBoxManage: error: The machine 'zelka_f' is already locked for a session (or being unlocked)\n"
        "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component MachineWrap, interface IMachine, callee nsISupports\n";
    for (int i = 0; i < 2; i++) {
        VBOX_RESULT r = env.run({"-q", "modifyvm", "zelka_f", "--memory", "256"});
        // Only the start is compared, so whatever follows the details line is left open here.
        EXPECT_EQ(r.output.substr(0, locked.size()), locked) << i;
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_EQ(env.run({"-q", "showvminfo", "zelka_f"}).status, 0) << "other commands are untouched";
    EXPECT_EQ(env.run({"-q", "modifyvm", "zelka_f", "--memory", "256"}).status, 0) << "the third call works";
    // The text written next is byte for byte the same as the first one, so its content cannot show
    // that it was written again. The pause puts some time between the two writes.
    zelka_sleep(0.02);
    faults("# the session is locked twice\nfail modifyvm 0x80BB0007 2\n");
    EXPECT_EQ(env.run({"-q", "modifyvm", "zelka_f", "--memory", "256"}).status, 1) << "rules written again count afresh";

    // Service failures come in the forms of this host (XPCOM), whichever
    // code the rule names them by.
    const std::string unreachable =
        "VBoxManage: error: Failed to create the VirtualBox object!\n"
        "VBoxManage: error: Code NS_ERROR_ABORT (0x80004004) - Operation aborted (extended info not available)\n"
        "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to start.\n";
    const std::string lost =
        "VBoxManage: error: Code NS_ERROR_CALL_FAILED (0x800706be) - Call to remote object failed. (extended info "
        "not available)\n";
    // Two rules for one command are used in turn: the first showvminfo call takes the
    // RPC_S_SERVER_UNAVAILABLE rule, the second the NS_ERROR_CALL_FAILED rule, and both print the
    // same text. In the same way 0x80080005 and 0x80004004 both come out as the failure to create
    // the VirtualBox object.
    faults("fail list 0x80080005\nfail showvminfo RPC_S_SERVER_UNAVAILABLE 1\nfail showvminfo NS_ERROR_CALL_FAILED 1\n"
           "fail startvm 0x80004005\nfail storagectl 0x80004004\n");
    EXPECT_EQ(env.run({"-q", "list", "hostinfo"}).output, unreachable);
    EXPECT_EQ(env.run({"-q", "list", "extpacks"}).output, unreachable) << "no count: every call";
    EXPECT_EQ(env.run({"-q", "storagectl", "zelka_f", "--name", "x", "--remove"}).output, unreachable);
    // Two passes, one for each of the one-shot showvminfo rules.
    for (int i = 0; i < 2; i++) {
        VBOX_RESULT r = env.run({"-q", "showvminfo", "zelka_f", "--machinereadable"});
        EXPECT_EQ(r.output, lost) << i;
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_NE(env.run({"-q", "startvm", "zelka_f"}).output.find("NS_ERROR_FAILURE (0x80004005)"), std::string::npos);
    // env.state asks through showvminfo itself, so it gets an answer only because the loop above
    // has used up both rules for that command.
    EXPECT_EQ(env.state("zelka_f"), "poweroff") << "a failed call does nothing";
}

TEST_F(VboxFault, ActionRulesTouchOnlyThatAction) {
    // The guest sleeps for 30 seconds so that the VM is still up when pause and savestate reach
    // it.
    ASSERT_TRUE(env.make_vm("zelka_a", "sleep 30\n"));
    ASSERT_EQ(env.run({"-q", "startvm", "zelka_a"}).status, 0);
    // A target written as command:action matches that action alone, so the pause sent next goes
    // through although it is a controlvm call too.
    faults("fail controlvm:savestate 0x80bb0007\n");
    EXPECT_EQ(env.run({"-q", "controlvm", "zelka_a", "pause"}).status, 0);
    EXPECT_NE(env.run({"-q", "controlvm", "zelka_a", "savestate"}).output.find("(0x80bb0007)"), std::string::npos);
    EXPECT_EQ(env.state("zelka_a"), "paused");
    // The record still holds every call, failed or not.
    auto calls = env.invocations();
    // The newest record is the query env.state has just made, which puts the failed savestate one
    // place before it. Another query added above would shift both positions.
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"-q", "showvminfo", "zelka_a", "--machinereadable"}));
    EXPECT_EQ(calls[calls.size() - 2], (std::vector<std::string>{"-q", "controlvm", "zelka_a", "savestate"}));
}

TEST_F(VboxFault, HangAndLatencyDelayTheCall) {
    // One hang of one second, for one call. The first version call must take it and the second
    // must not.
    faults("hang --version 1 1\n");
    double t0 = dtime();
    EXPECT_EQ(env.run({"-q", "--version"}).output, "7.0.14r161095\n");
    // The bound is a little under the nominal second, which leaves room for rounding in the clock
    // and the sleep.
    EXPECT_GE(dtime() - t0, 0.9);
    t0 = dtime();
    env.run({"-q", "--version"});
    double fast = dtime() - t0;
    // Latency names no command. Writing this text also drops the hang rule, so the delay measured
    // next comes from latency alone.
    faults("latency 0.3\n");
    t0 = dtime();
    env.run({"-q", "--version"});
    EXPECT_GE(dtime() - t0, 0.29);
    EXPECT_LT(fast, 0.9) << "the hang was used up";
}

TEST_F(VboxFault, CostRuleBurnsCpuOnEveryCall) {
    auto children_cpu = [] {
        struct rusage ru;
        // RUSAGE_CHILDREN counts only children that have ended and been waited for, so a sample is
        // complete only after run has returned. The lambda adds user and system time, in seconds.
        getrusage(RUSAGE_CHILDREN, &ru);
        return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    };
    faults("cost 150\n");
    // The counter grows over the life of the test process and already holds the set-up call and
    // earlier tests, so only the difference from this sample means anything.
    double c0 = children_cpu();
    EXPECT_EQ(env.run({"-q", "--version"}).output, "7.0.14r161095\n");
    env.run({"-q", "list", "hostinfo"});
    EXPECT_GE(children_cpu() - c0, 0.3) << "two calls of 150 ms each";
}

TEST_F(VboxFault, VersionRuleSelectsTheReleaseTexts) {
    // The pack's name follows the release: 7.1.8 drops the "VM" that the older ones print. A
    // version text that is no number is printed as it stands and gets the older pack name.
    struct CASE {
        const char* version;
        const char* printed;
        const char* pack;
    } cases[] = {
        {"4.2.0", "4.2.0\n", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"},
        {"4.3.12r1234", "4.3.12r1234\n", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"},
        {"7.1.8r164202", "7.1.8r164202\n", "Pack no. 0:   Oracle VirtualBox Extension Pack\n"},
        {"unknown", "unknown\n", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"},
    };
    for (const CASE& c : cases) {
        faults(std::string("version ") + c.version + "\n");
        EXPECT_EQ(env.run({"-q", "--version"}).output, c.printed);
        EXPECT_NE(env.run({"-q", "list", "extpacks"}).output.find(c.pack), std::string::npos) << c.version;
    }
    // Set before the machine is made, so creation and every later step run under the 4.1 release.
    faults("version 4.1.24r82872\n");
    ASSERT_TRUE(env.make_vm("zelka_o", "log old guest\nsleep 30\n"));
    VBOX_RESULT r = env.run({"-q", "showhdinfo", env.slot + "/zelka_o.vdi"});
    EXPECT_NE(r.output.find("In use by VMs:        zelka_o (UUID: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Accessible:           yes\n"), std::string::npos);
    r = env.run({"-q", "snapshot", "zelka_o", "take", "zelka_1"});
    EXPECT_EQ(r.output.find("Snapshot taken"), std::string::npos) << "4.x prints the progress bar only";
    // This removes the only snapshot, which is what makes the list call below find none.
    EXPECT_EQ(env.run({"-q", "snapshot", "zelka_o", "delete", "zelka_1"}).status, 0);
    EXPECT_NE(env.run({"-q", "snapshot", "zelka_o", "list"}).output.find(
                  "VBoxManage: error: This machine does not have any snapshots\n"),
              std::string::npos)
        << "4.x reports an empty list as an error block";
    ASSERT_EQ(env.run({"-q", "startvm", "zelka_o"}).status, 0);
    std::string log;
    double end = dtime() + 5;
    // The guest's line reaches the log some time after startvm returns, so the file is read again
    // every 0.05 s for up to 5 s. If the line never comes, the checks below judge the last text
    // read.
    while (dtime() < end && log.find("Guest Log:") == std::string::npos) {
        log = VBOX_SIM_ENV::read_file(env.slot + "/zelka_o/Logs/VBox.log");
        zelka_sleep(0.05);
    }
    EXPECT_NE(log.find(" Guest Log: old guest\n"), std::string::npos);
    EXPECT_EQ(log.find("VMMDev:"), std::string::npos);
    // 14 is the length of "VirtualBox VM ". A wrong count would make compare fail even on the
    // right text, so the two change together.
    EXPECT_EQ(log.compare(0, 14, "VirtualBox VM "), 0) << "an unstamped title before 6.0";
}

TEST_F(VboxFault, HostWarningsPacksAndAdditionsImage) {
    faults("hostinfo kernel-module\n");
    VBOX_RESULT r = env.run({"-q", "--version"});
    // The count must equal the literal's length, here 50, and the same goes for the 57 and 58
    // below.
    EXPECT_EQ(r.output.compare(0, 50, "WARNING: The vboxdrv kernel module is not loaded. "), 0);
    EXPECT_NE(r.output.find("           sudo /sbin/vboxconfig\n"), std::string::npos);
    // The warning comes ahead of the normal answer and does not replace it: the version line still
    // follows.
    EXPECT_NE(r.output.find("problem is fixed.\n7.0.14r161095\n"), std::string::npos);
    EXPECT_NE(env.run({"-q", "list", "hostinfo"}).output.find("Processor count: "), std::string::npos);
    faults("hostinfo kernel-module-4x\n");
    EXPECT_NE(env.run({"-q", "--version"}).output.find("sudo /etc/init.d/vboxdrv setup"), std::string::npos);
    faults("hostinfo kernel-module-new\n");
    EXPECT_EQ(env.run({"-q", "--version"}).output.compare(0, 57, "WARNING: The VirtualBox kernel modules are not loaded. Ei"), 0);
    faults("hostinfo device-missing\n");
    EXPECT_EQ(env.run({"-q", "--version"}).output.compare(0, 58, "WARNING: The character device /dev/vboxdrv does not exist."), 0);
    faults("hostinfo libxml\n");
    EXPECT_EQ(env.run({"-q", "--version"}).output,
              "Warning: program compiled against libxml 212 using older 209\n7.0.14r161095\n");
    // Unlike the modes above this one adds no warning; it leaves the hostinfo answer with no text
    // at all.
    faults("hostinfo empty\n");
    EXPECT_EQ(env.run({"-q", "list", "hostinfo"}).output, "");
    faults("extpack none\n");
    EXPECT_EQ(env.run({"-q", "list", "extpacks"}).output, "Extension Packs: 0\n");
    faults("extpack no-vrdp\n");
    EXPECT_EQ(env.run({"-q", "list", "extpacks"}).output.find("VBoxVRDP"), std::string::npos);
    faults("guestadditions none\n");
    EXPECT_NE(env.run({"-q", "list", "systemproperties"}).output.find("Default Guest Additions ISO:     \n"),
              std::string::npos);
    // "none" leaves the path after the label blank, while "missing" still names an ISO but no file
    // exists at that path. The checks below need both halves.
    faults("guestadditions missing\n");
    std::string props = env.run({"-q", "list", "systemproperties"}).output;
    // 33 is the length of the label with its five spaces, so the path runs from there to the end
    // of the line.
    size_t at = props.find("Default Guest Additions ISO:     ") + 33;
    std::string iso = props.substr(at, props.find('\n', at) - at);
    EXPECT_FALSE(iso.empty());
    EXPECT_FALSE(path_exists(iso));
}

TEST_F(VboxFault, FrontEndWithoutProcessIdAndSlowStates) {
    ASSERT_TRUE(env.make_vm("zelka_s", "sleep 60\n"));
    // The rules come through ZELKA_VBOX_FAULTS here; the front end follows them too.
    // The front end's rules add up: the later one leaves the process id out still.
    std::string file = env.dir + "/rules.txt";
    // Each slow rule holds its state for 1.5 s. The waits below allow 1.4 s, so a state has to
    // show up while its rule is still holding it.
    VBOX_SIM_ENV::write_file(file, "frontend no-pid\nfrontend keeps-running\nslow starting 1.5\nslow saving 1.5\nslow livesnapshotting 1.5\n"
                                   "slow onlinesnapshotting 1.5\n");
    // startvm blocks until the VM runs, so it goes on a thread of its own while this one watches
    // for the passing state. The join must come before the check for "running".
    std::thread boot([&] { EXPECT_EQ(env.run({"-q", "startvm", "zelka_s"}, file).status, 0); });
    EXPECT_TRUE(env.wait_state("zelka_s", "starting", 1.4));
    boot.join();
    EXPECT_EQ(env.state("zelka_s"), "running") << "startvm returns once the VM runs";
    std::string log = VBOX_SIM_ENV::read_file(env.slot + "/zelka_s/Logs/VBox.log");
    // Finding this header line shows that the log was written and read, so the absence of the
    // process id below is not just an empty file.
    EXPECT_NE(log.find("Executable: "), std::string::npos);
    EXPECT_EQ(log.find("Process ID: "), std::string::npos);

    // A snapshot of a running VM passes through livesnapshotting and ends in running again; the
    // paused one further down goes through onlinesnapshotting.
    std::thread snap([&] { env.run({"-q", "snapshot", "zelka_s", "take", "zelka_9"}, file); });
    EXPECT_TRUE(env.wait_state("zelka_s", "livesnapshotting", 1.4));
    snap.join();
    EXPECT_EQ(env.state("zelka_s"), "running");
    // A paused VM is snapshotted as it is, and stays paused.
    ASSERT_EQ(env.run({"-q", "controlvm", "zelka_s", "pause"}, file).status, 0);
    std::thread paused_snap([&] { env.run({"-q", "snapshot", "zelka_s", "take", "zelka_10"}, file); });
    EXPECT_TRUE(env.wait_state("zelka_s", "onlinesnapshotting", 1.4));
    paused_snap.join();
    EXPECT_EQ(env.state("zelka_s"), "paused");
    // Resumed first, so that the savestate below starts from a running VM.
    ASSERT_EQ(env.run({"-q", "controlvm", "zelka_s", "resume"}, file).status, 0);

    std::thread save([&] { env.run({"-q", "controlvm", "zelka_s", "savestate"}, file); });
    EXPECT_TRUE(env.wait_state("zelka_s", "saving", 1.4));
    save.join();
    EXPECT_EQ(env.state("zelka_s"), "saved");
}

TEST_F(VboxFault, PowerUpFailureLeavesItsMarkersInTheVmLog) {
    ASSERT_TRUE(env.make_vm("zelka_v", "burn 1\n"));
    // The rule gives the reason for the failure, and the expected error text and the log marker
    // both carry that name.
    faults("powerup VERR_VMX_NO_VMX\n");
    VBOX_RESULT r = env.run({"-q", "startvm", "zelka_v", "--type", "headless"});
    EXPECT_EQ(r.output,
              "Waiting for VM \"zelka_v\" to power on...\n"
              "VBoxManage: error: VT-x is not available (VERR_VMX_NO_VMX).\n"
              "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, interface IConsole\n");
    EXPECT_EQ(env.state("zelka_v"), "poweroff");
    EXPECT_FALSE(path_exists(env.slot + "/zelka_v/Logs/VBoxStartup.log")) << "only Windows hosts write one";
    // The front end may still be finishing its last writes on a loaded machine.
    const std::string marker = " Power up failed (vrc=VERR_VMX_NO_VMX, rc=NS_ERROR_FAILURE (0X80004005))\n";
    std::string log;
    // At most 50 reads with 100 ms between them, about five seconds in all. The loop ends as soon
    // as the marker is there.
    for (int i = 0; i < 50; i++) {
        log = VBOX_SIM_ENV::read_file(env.slot + "/zelka_v/Logs/VBox.log");
        if (log.find(marker) != std::string::npos) break;
        usleep(100000);
    }
    EXPECT_NE(log.find(marker), std::string::npos) << log;
    // With no frontend rule set the process id line is present, even though the power-up failed.
    EXPECT_NE(log.find("Process ID: "), std::string::npos);
    // This reason prints two error lines before the details: the short one with the name, then a
    // longer explanation.
    faults("powerup VERR_VMX_IN_VMX_ROOT_MODE\n");
    EXPECT_EQ(env.run({"-q", "startvm", "zelka_v", "--type", "headless"}).output,
              "Waiting for VM \"zelka_v\" to power on...\n"
              "VBoxManage: error: VT-x is being used by another hypervisor (VERR_VMX_IN_VMX_ROOT_MODE).\n"
              "VBoxManage: error: VirtualBox can't operate in VMX root mode. Please disable the KVM kernel extension, "
              "recompile your kernel and reboot (VERR_VMX_IN_VMX_ROOT_MODE)\n"
              "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, interface IConsole\n");
    faults("powerup VERR_NO_LOW_MEMORY\n");
    EXPECT_NE(env.run({"-q", "startvm", "zelka_v"}).output.find(
                  "VBoxManage: error: Out of memory condition when allocating memory with low physical backing. "
                  "(VERR_NO_LOW_MEMORY)\n"),
              std::string::npos)
        << "no second period after the message's own";
    faults("");
    EXPECT_EQ(env.run({"-q", "startvm", "zelka_v"}).status, 0) << "it starts once the fault is gone";
}

TEST_F(VboxFault, LauncherWarningsThatNoVmCanStartMakeStartvmFail) {
    ASSERT_TRUE(env.make_vm("zelka_k", "burn 1\n"));
    // One machine serves all the modes. That works because a failed start leaves it powered off,
    // which is checked at the end of each pass, so the next mode begins from the same state.
    for (const char* mode : {"kernel-module", "kernel-module-4x", "kernel-module-new", "kernel-module-rpm",
                             "device-missing", "device-missing-deb", "compile-failed"}) {
        faults(std::string("hostinfo ") + mode + "\n");
        VBOX_RESULT r = env.run({"-q", "startvm", "zelka_k", "--type", "headless"});
        EXPECT_EQ(r.status, 1) << mode;
        std::string tail = "Waiting for VM \"zelka_k\" to power on...\n"
                           "VBoxManage: error: The virtual machine 'zelka_k' has terminated unexpectedly during "
                           "startup with exit code 1 (0x1)\n"
                           "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, "
                           "interface IMachine\n";
        // Stops here if the output is too short: the subtraction below is unsigned and would wrap
        // to a huge position, on which substr throws.
        ASSERT_GE(r.output.size(), tail.size()) << mode;
        EXPECT_EQ(r.output.substr(r.output.size() - tail.size()), tail) << mode;
        // The warning's wording differs from mode to mode, so only its first word and the common
        // error block at the end are compared.
        EXPECT_EQ(r.output.compare(0, 9, "WARNING: "), 0) << mode;
        EXPECT_EQ(env.state("zelka_k"), "poweroff") << mode;
    }
    faults("hostinfo libxml\n");
    EXPECT_EQ(env.run({"-q", "startvm", "zelka_k"}).status, 0) << "a library warning does not stop a VM";
}

TEST(VboxFaultRules, ParseIgnoresCommentsAndIncompleteRules) {
    // Of the five rule lines three survive. "hang" has neither target nor time and "slow saving"
    // has no duration, so both are dropped, while the trailing comment on the fail rule does not
    // disturb its count of 3.
    auto rules = FAULTS::parse("# header\n\nfail modifyvm 0x80bb0007 3 # trailing\nhang\nslow saving\n"
                               "version 4.3.12r1234\nlatency 0.5\n");
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].kind, "fail");
    EXPECT_EQ(rules[0].target, "modifyvm");
    EXPECT_EQ(rules[0].value, "0x80bb0007");
    EXPECT_EQ(rules[0].count, 3);
    // A rule with a single argument keeps it as the value, and the value stays text: 0.5 is
    // compared as a string below.
    EXPECT_EQ(rules[1].value, "4.3.12r1234");
    EXPECT_EQ(rules[2].kind, "latency");
    EXPECT_EQ(rules[2].value, "0.5");
}

}  // namespace
