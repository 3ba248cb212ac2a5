// What the stand-in refuses as the real tool does: numbers outside what a
// guest may have, guest OS types it does not know, a command its release
// lacks; and where it keeps its per-user data when VBOX_USER_HOME is unset.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "tests/sim/vbox_sim_env.h"

namespace {

// Checks where the simulated VBoxManage says no, and that a refusal leaves the machine as it was.
// Tests pick a release by writing a version rule into the tool's home, run a command, compare
// status and error text, and read settings back through showvminfo. Tables of cases cover the
// values on both sides of a limit and the texts that differ between releases. The last two tests
// look at state outside a single call: the folder the tool picks for its data, and the lock a slow
// snapshot holds while other commands run beside it.
class VboxLimits : public ::testing::Test {
protected:
    VBOX_SIM_ENV env;

    // Sets the release for the calls that follow, replacing any earlier rules. This fixture makes
    // no call up front, so the home may not exist yet; mkdir's result is ignored because on a
    // second use the directory is already there.
    void release(const std::string& version) {
        mkdir(env.home.c_str(), 0755);
        VBOX_SIM_ENV::write_file(env.home + "/faults.txt", "version " + version + "\n");
    }
    // Gives key=value lines. Tests search with the line end included, since "cpus=1" alone would
    // also match "cpus=16".
    std::string info(const std::string& vm) { return env.run({"-q", "showvminfo", vm, "--machinereadable"}).output; }
};

// Each refusal is the machine's setter's error block; nothing of the command
// is kept, and values at the limits go through.
TEST_F(VboxLimits, ModifyvmRefusesNumbersOutsideTheGuestLimits) {
    ASSERT_TRUE(env.make_vm("zelka_l", "burn 1\n"));
    const std::string memory_details =
        "VBoxManage: error: Details: code NS_ERROR_INVALID_ARG (0x80070057), component SessionMachine, interface "
        "IMachine, callee nsISupports\n"
        "VBoxManage: error: Context: \"COMSETTER(MemorySize)(ValueUnion.u32)\" at line 669 of file "
        "VBoxManageModifyVM.cpp\n";
    const std::string cpu_details =
        "VBoxManage: error: Details: code NS_ERROR_INVALID_ARG (0x80070057), component SessionMachine, interface "
        "IMachine, callee nsISupports\n"
        "VBoxManage: error: Context: \"COMSETTER(CPUCount)(ValueUnion.u32)\" at line 653 of file "
        "VBoxManageModifyVM.cpp\n";
    // Status 1 goes with a number that was read but lies out of range, status 2 with one that
    // could not be read as an unsigned 32-bit value: 4294967296 is one more than fits, and -1 has
    // a sign. The acpi case puts a valid option before a bad one to see whether the first is kept.
    const struct {
        std::vector<std::string> options;
        int status;
        std::string output;
    } cases[] = {
        {{"--memory", "99999999"}, 1,
         "VBoxManage: error: Invalid RAM size: 99999999 MB (must be in range [4, 2097152] MB)\n" + memory_details},
        {{"--memory", "3"}, 1, "VBoxManage: error: Invalid RAM size: 3 MB (must be in range [4, 2097152] MB)\n" +
                                   memory_details},
        {{"--memory", "0"}, 1, "VBoxManage: error: Invalid RAM size: 0 MB (must be in range [4, 2097152] MB)\n" +
                                   memory_details},
        {{"--cpus", "200"}, 1,
         "VBoxManage: error: Invalid virtual CPU count: 200 (must be in range [1, 64])\n" + cpu_details},
        {{"--cpus", "0"}, 1, "VBoxManage: error: Invalid virtual CPU count: 0 (must be in range [1, 64])\n" + cpu_details},
        {{"--acpi", "off", "--cpus", "65"}, 1,
         "VBoxManage: error: Invalid virtual CPU count: 65 (must be in range [1, 64])\n" + cpu_details},
        {{"--vram", "257"}, 1,
         "VBoxManage: error: Invalid VRAM size: 257 MB (must be in range [0, 256] MB)\n"
         "VBoxManage: error: Details: code NS_ERROR_INVALID_ARG (0x80070057), component GraphicsAdapterWrap, interface "
         "IGraphicsAdapter, callee nsISupports\n"
         "VBoxManage: error: Context: \"pGraphicsAdapter->COMSETTER(VRAMSize)(ValueUnion.u32)\" at line 815 of file "
         "VBoxManageModifyVM.cpp\n"},
        // More than the tool's 32-bit number holds is no number to it at all.
        {{"--memory", "4294967296"}, 2, "VBoxManage: error: --memory: VERR_GETOPT_INVALID_ARGUMENT_FORMAT\n"},
        {{"--cpus", "-1"}, 2, "VBoxManage: error: --cpus: VERR_GETOPT_INVALID_ARGUMENT_FORMAT\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-q", "modifyvm", "zelka_l"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // The last option is the refused value, so a failure names the number at fault.
        SCOPED_TRACE(c.options.back());
        VBOX_RESULT r = env.run(args);
        EXPECT_EQ(r.status, c.status);
        // Compares only as much output as the case spells out, so more text may follow.
        EXPECT_EQ(r.output.substr(0, c.output.size()), c.output);
    }
    std::string out = info("zelka_l");
    EXPECT_EQ(out.find("memory=99999999\n"), std::string::npos);
    EXPECT_EQ(out.find("cpus=200\n"), std::string::npos);
    // The refused "--acpi off --cpus 65" would show here as acpi="off" if options were saved one
    // by one.
    EXPECT_NE(out.find("acpi=\"on\"\n"), std::string::npos) << "a refused command saves nothing";
    // The two commands cover both ends of the three ranges: lowest memory with most CPUs and video
    // memory, then the reverse. The second overwrites the first, so the read-back below expects
    // 2097152 and 1.
    EXPECT_EQ(env.run({"-q", "modifyvm", "zelka_l", "--memory", "4", "--cpus", "64", "--vram", "256"}).status, 0);
    EXPECT_EQ(env.run({"-q", "modifyvm", "zelka_l", "--memory", "2097152", "--cpus", "1", "--vram", "0"}).status, 0);
    out = info("zelka_l");
    EXPECT_NE(out.find("memory=2097152\n"), std::string::npos);
    EXPECT_NE(out.find("cpus=1\n"), std::string::npos);
    // What the tool says it allows is what it refuses beyond.
    std::string props = env.run({"-q", "list", "systemproperties"}).output;
    for (const char* line : {"Minimum guest RAM size:          4 Megabytes\n",
                             "Maximum guest RAM size:          2097152 Megabytes\n",
                             "Maximum video RAM size:          256 Megabytes\n",
                             "Minimum guest CPU count:         1\n", "Maximum guest CPU count:         64\n"}) {
        EXPECT_NE(props.find(line), std::string::npos) << line;
    }
}

TEST_F(VboxLimits, VideoMemoryBelongsToTheMachineBefore61) {
    // The range is the same as in the current release, but the error names SessionMachine and a
    // plain COMSETTER, where the table above expects GraphicsAdapterWrap and a call through
    // pGraphicsAdapter.
    release("6.0.12r133076");
    ASSERT_TRUE(env.make_vm("zelka_v", "burn 1\n"));
    VBOX_RESULT r = env.run({"-q", "modifyvm", "zelka_v", "--vram", "300"});
    EXPECT_EQ(r.output,
              "VBoxManage: error: Invalid VRAM size: 300 MB (must be in range [0, 256] MB)\n"
              "VBoxManage: error: Details: code NS_ERROR_INVALID_ARG (0x80070057), component SessionMachine, "
              "interface IMachine, callee nsISupports\n"
              "VBoxManage: error: Context: \"COMSETTER(VRAMSize)(ValueUnion.u32)\" at line 806 of file "
              "VBoxManageModifyVM.cpp\n");
}

// Current releases check the type before creating; older ones refuse it
// through the API. A known type in any letter case is a type.
TEST_F(VboxLimits, UnknownGuestOsTypesAreRefused) {
    // Only the 7.0 refusal ends with this block, because it comes out of the CreateMachine call.
    // The 7.1 refusal is a single line.
    const std::string context =
        "VBoxManage: error: Context: \"CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), "
        "ComSafeArrayAsInParam(groups), bstrOsTypeId.raw(), createFlags.raw(), machine.asOutParam())\" at line 272 "
        "of file VBoxManageMisc.cpp\n";
    const struct {
        const char* version;
        const char* ostype;
        int status;
        std::string output;
    } cases[] = {
        {"7.0.14r161095", "Linux26_64", 0, "Virtual machine 'zelka_o' is created.\n"},
        {"7.0.14r161095", "linux26_64", 0, "Virtual machine 'zelka_o' is created.\n"},
        {"7.0.14r161095", "Linux99_64", 1,
         "VBoxManage: error: Guest OS type 'Linux99_64' is invalid\n"
         "VBoxManage: error: Details: code NS_ERROR_INVALID_ARG (0x80070057), component VirtualBoxWrap, interface "
         "IVirtualBox, callee nsISupports\n" + context},
        {"7.1.8r164202", "Linux99_64", 1, "VBoxManage: error: Unknown or invalid guest OS type given.\n"},
        {"7.1.8r164202", "", 1, "VBoxManage: error: Unknown or invalid guest OS type given.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.ostype);
        // Must come before the run, since the tool takes its release from the rules at each call.
        release(c.version);
        // The base folder is built from version and type, so the two successful cases, which
        // create the same machine name, are given different folders.
        VBOX_RESULT r = env.run({"-q", "createvm", "--name", "zelka_o", "--basefolder", env.slot + "/" + c.version + c.ostype,
                                 "--ostype", c.ostype});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.output.substr(0, c.output.size()), c.output);
    }
    // The last case left 7.1.8 in force, so the machine is made and modified under that release.
    // Its modifyvm names the bad type in the error, which its createvm does not.
    ASSERT_TRUE(env.make_vm("zelka_t", "burn 1\n"));
    VBOX_RESULT r = env.run({"-q", "modifyvm", "zelka_t", "--ostype", "Plan9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "VBoxManage: error: Invalid guest OS type 'Plan9'\n");
    EXPECT_EQ(env.run({"-q", "modifyvm", "zelka_t", "--ostype", "Ubuntu_64"}).status, 0);
}

TEST_F(VboxLimits, BandwidthGroupsDoNotExistBefore42) {
    release("4.1.24r82872");
    ASSERT_TRUE(env.make_vm("zelka_b", "burn 1\n"));
    VBOX_RESULT r = env.run({"-q", "bandwidthctl", "zelka_b", "add", "zelka_b_net", "--type", "network", "--limit", "1G"});
    // Status 2 with "Invalid command": the old release rejects the word itself before looking at
    // the machine or the group.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output, "VBoxManage: error: Invalid command 'bandwidthctl'\n");
    // Same machine, same arguments, only the version rule changes, so the release alone decides
    // whether the command exists.
    release("4.2.16r86992");
    EXPECT_EQ(env.run({"-q", "bandwidthctl", "zelka_b", "add", "zelka_b_net", "--type", "network", "--limit", "1G"})
                  .status,
              0);
}

// Without VBOX_USER_HOME: the folder of old releases while it exists, else
// the one current releases use on this platform.
TEST_F(VboxLimits, PerUserFolderIsFoundAsTheRealToolFindsIt) {
#ifdef __APPLE__
    const std::string current = env.dir + "/Library/VirtualBox";
#else
    // env.dir acts as the user's home directory here, and the folder is looked for below it.
    const std::string current = env.dir + "/.config/VirtualBox";
#endif
    env.home = "";  // an empty VBOX_USER_HOME counts as unset
    ASSERT_EQ(env.run({"-q", "list", "vms"}).status, 0);
    EXPECT_TRUE(path_exists(current + "/invocations.txt"));
    // The first call creates the current folder and must not create the old one, or the next step
    // would prove nothing.
    EXPECT_FALSE(path_exists(env.dir + "/.VirtualBox"));
    // An empty old folder is enough to turn the lookup around, even though the current one already
    // holds data.
    ASSERT_EQ(mkdir((env.dir + "/.VirtualBox").c_str(), 0755), 0);
    ASSERT_EQ(env.run({"-q", "list", "vms"}).status, 0);
    EXPECT_TRUE(path_exists(env.dir + "/.VirtualBox/invocations.txt"));
    // Still one line, the first call's, with its arguments separated by tabs. The second call was
    // recorded in the old folder only.
    EXPECT_EQ(VBOX_SIM_ENV::read_file(current + "/invocations.txt"), "-q\tlist\tvms\n");
}

// An offline snapshot operation shows its transitional state while it runs,
// and holds the machine: another session's lock fails at once.
TEST_F(VboxLimits, OfflineSnapshotOperationsShowTheirStateAndHoldTheMachine) {
    // The order of the cases matters: restore needs the snapshot "first", and delete removes it,
    // so delete comes last. Release 4.3 shows an offline take as "saving", where 7.0 has
    // "snapshotting".
    const struct {
        const char* version;
        const char* action;
        const char* state;
        const char* word;  // as the texts name the state
    } cases[] = {
        {"7.0.14r161095", "take", "snapshotting", "Snapshotting"},
        {"4.3.28r100309", "take", "saving", "Saving"},
        {"7.0.14r161095", "restore", "restoringsnapshot", "RestoringSnapshot"},
        {"7.0.14r161095", "delete", "deletingsnapshot", "DeletingSnapshot"},
    };
    ASSERT_TRUE(env.make_vm("zelka_p", "burn 1\n"));
    ASSERT_EQ(env.run({"-q", "snapshot", "zelka_p", "take", "first"}).status, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.action);
        // Version and slow rule go into one text, because a second write would replace the first.
        // The state then lasts 1.5 s.
        VBOX_SIM_ENV::write_file(env.home + "/faults.txt", std::string("version ") + c.version + "\nslow " +
                                                               c.state + " 1.5\n");
        std::vector<std::string> args = {"-q", "snapshot", "zelka_p", c.action, "first"};
        // A take needs a new name. Restore and delete work on "first".
        if (std::string(c.action) == "take") args.back() = "second";
        VBOX_RESULT op;
        // The worker alone writes op until the join, so op may be read only after it. Nothing
        // between here and the join may be an ASSERT: leaving the function with the thread still
        // joinable would end the whole process.
        std::thread worker([&] { op = env.run(args); });
        // Waits at most 1.2 s of the 1.5 s, since the four commands below have to run while the
        // operation still holds the machine. Their results are kept and checked after the join.
        bool seen = env.wait_state("zelka_p", c.state, 1.2);
        VBOX_RESULT modify = env.run({"-q", "modifyvm", "zelka_p", "--cpus", "2"});
        VBOX_RESULT start = env.run({"-q", "startvm", "zelka_p", "--type", "headless"});
        VBOX_RESULT take = env.run({"-q", "snapshot", "zelka_p", "take", "third"});
        VBOX_RESULT list = env.run({"-q", "snapshot", "zelka_p", "list"});
        worker.join();
        // Only the first line is compared. A second take is refused because of the machine's
        // state, which it names, whereas modifyvm and startvm are refused because of the lock.
        EXPECT_EQ(take.output.substr(0, take.output.find('\n')),
                  std::string("VBoxManage: error: Cannot take a snapshot of the machine while it is changing the state "
                              "(machine state: ") + c.word + ")");
        EXPECT_NE(take.output.find("code VBOX_E_INVALID_VM_STATE (0x80bb0002)"), std::string::npos) << take.output;
        EXPECT_EQ(list.status, 0) << "a shared lock is granted";
        EXPECT_TRUE(seen);
        EXPECT_EQ(op.status, 0) << op.output;
        EXPECT_EQ(modify.status, 1);
        EXPECT_EQ(modify.output.substr(0, modify.output.find('\n')),
                  "VBoxManage: error: The machine 'zelka_p' is already locked for a session (or being unlocked)");
        // The two lock errors differ in wording: modifyvm says "locked for a session (or being
        // unlocked)", startvm "locked by a session (or being locked or unlocked)".
        EXPECT_NE(modify.output.find("of file VBoxManageModifyVM.cpp\n"), std::string::npos) << modify.output;
        EXPECT_EQ(start.status, 1);
        EXPECT_NE(start.output.find("VBoxManage: error: The machine 'zelka_p' is already locked by a session (or "
                                    "being locked or unlocked)\n"),
                  std::string::npos)
            << start.output;
        EXPECT_EQ(env.state("zelka_p"), "poweroff") << "the state it had, once done";
        if (std::string(c.action) == "take") {
            // Removes the extra snapshot so that the next take case can use the name "second"
            // again.
            EXPECT_EQ(env.run({"-q", "snapshot", "zelka_p", "delete", "second"}).status, 0);
        }
    }
}

}  // namespace
