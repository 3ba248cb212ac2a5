/*
 * Runs vbox_host_check with scripted tool answers and a temporary folder on the search path, then
 * checks the verdict: whether the host is usable, the problems with their reasons and fixes, the
 * milder notes, and the message a task would report. The fixture starts from a healthy host; a
 * test changes the search path, the host facts or the answers and then calls run(). The sample
 * outputs below serve as answers to list hostinfo, and the launcher warnings among them are also
 * fed straight to vbox_launcher_advice in the last test.
 */
#include "tovrel/engine/vbox/vbox_host_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "lib/error_numbers.h"
#include "tests/temp_dir.h"
#include "tests/tovrel/engine/vbox/fake_tool.h"
#include "tovrel/engine/vbox/vbox_readiness.h"

namespace {

using tovrel_test::FAKE_TOOL;

// The healthy answer. Rows put a launcher warning in front of it, so the check has to notice the
// warning although good host information follows.
const char* const HOST_INFO = "Host Information:\n\nProcessor online count: 4\nProcessor count: 4\n"
                              "Processor supports HW virtualization: yes\n";
const char* const NO_VTX = "Host Information:\n\nProcessor count: 4\nProcessor supports HW virtualization: no\n";
// The command to run stands on its own indented line between blank lines; the advice test expects
// exactly that line, without the indent.
const char* const MODULE = "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
                           "         available for the current kernel (6.1.0) or it failed to\n"
                           "         load. Please recompile the kernel module and install it by\n\n"
                           "           sudo /sbin/vboxconfig\n\n"
                           "         You will not be able to start VMs until this problem is fixed.\n";
const char* const MODULE_RPM = "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
                               "         load. Please try load the kernel module by executing as root\n\n"
                               "           akmods --kernels $(uname -r) && systemctl restart vboxdrv.service\n\n";
// Here the advice is a sentence wrapped over two tabbed lines, which must come out as one line
// with single spaces.
const char* const DEVICE_DEB = "WARNING: The character device /dev/vboxdrv does not exist.\n"
                               "\t Please install the virtualbox-dkms package and the appropriate\n"
                               "\t headers, most likely linux-headers-generic.\n\n";
// This warning names no remedy, so the launcher advice is empty and the fix that mentions headers
// has to come from the check itself.
const char* const BUILD = "WARNING: The compilation of the vboxdrv.ko kernel module failed during the\n"
                          "         installation for some reason. Starting a VM will not be possible.\n";
const char* const UNREACHABLE = "VBoxManage: error: Failed to create the VirtualBox object!\n"
                                "VBoxManage: error: Code NS_ERROR_ABORT (0x80004004) - Operation aborted\n";

// GoogleTest builds a new fixture object for each test, so changes to env, host and tool do not
// leak between tests. Within one test they persist from one run() to the next.
class VboxHostCheck : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(bin.path().empty());
        // The search needs an executable file of this name to find. Its script does nothing, since
        // the answers come from the runner.
        std::ofstream(bin.file("VBoxManage")) << "#!/bin/sh\n";
        chmod(bin.file("VBoxManage").c_str(), 0755);
        // The folder that does not exist comes first, so the search must go on past it to reach
        // the tool.
        env.path = {"/nonexistent", bin.path()};
        env.install_folders = {"/nonexistent/install"};
        env.home = "/home/volunteer";
        // Known flags with VT-x present are the quiet baseline: the "ready" row and the first row
        // of the flags test expect no complaint from them.
        host.cpu_flags_known = true;
        host.vtx = true;
    }
    ENGINE_CHECK run() {
        // The runner is fetched at each run, after the test has scripted its answers or replaced
        // the tool.
        env.runner = tool.runner();
        return vbox_host_check(env, host);
    }
    TempDir bin{"tovrel_check_bin"};
    FAKE_TOOL tool;
    VBOX_CHECK_ENV env;
    HOST_FACTS host;
};

// Each host situation the tool's answers show: usable or not, the first
// problem's reason and fix, and what a task would report on stopping.
TEST_F(VboxHostCheck, HostsByTheToolsAnswers) {
    const struct {
        const char* name;
        // A warning line ahead of the version is tolerated, and text without a version does not by
        // itself make the host unusable. The number matters for missing VT-x: the same NO_VTX
        // answer is a problem with 7.0.14 but passes with 5.2.6.
        const char* version;
        int version_result;
        std::string host_info;
        // Codes such as 0x80004005 are too large for a 32-bit int, so the rows cast them; inside
        // braces the bare constant would be rejected as a narrowing conversion.
        int host_info_result;
        bool usable;
        const char* reason;  // part of the first problem's reason ("" for none)
        const char* fix;     // part of its fix
        // Empty for usable hosts, but also for the missing VT-x problem, so an empty message does
        // not mean that the host is usable. A failed --version gives the "Detection" text, a
        // failed list hostinfo the "Communication" one.
        const char* task_message;
    } cases[] = {
        {"ready", "7.0.14r161095\n", 0, HOST_INFO, 0, true, "", "", ""},
        {"version after a launcher warning", "WARNING: something\n6.1.50r161033\n", 0, HOST_INFO, 0, true, "", "", ""},
        {"version unknown", "garbage\n", 0, HOST_INFO, 0, true, "", "", ""},
        {"no answer to --version", "", ERR_EXEC, HOST_INFO, 0, false, "'VBoxManage --version' failed", "reinstall",
         "Detection of VM Hypervisor failed."},
        {"refused version", "4.3.0r12345\n", 0, HOST_INFO, 0, false, "VirtualBox 4.3.0 has faults", "upgrade",
         "Incompatible version of VirtualBox detected; please upgrade."},
        {"module not loaded", "7.0.14r1\n", 0, (std::string(MODULE) + HOST_INFO), 0, false,
         "kernel module (vboxdrv) is not loaded", "sudo /sbin/vboxconfig",
         "Please update/recompile VirtualBox kernel drivers."},
        {"module not loaded, rpm", "7.0.14r1\n", 0, (std::string(MODULE_RPM) + HOST_INFO), 0, false,
         "kernel module (vboxdrv) is not loaded", "akmods --kernels", "Please update/recompile VirtualBox kernel drivers."},
        {"device missing, deb", "7.0.14r1\n", 0, (std::string(DEVICE_DEB) + HOST_INFO), 0, false,
         "/dev/vboxdrv does not exist", "virtualbox-dkms package and the appropriate headers",
         "Please update/recompile VirtualBox kernel drivers."},
        {"module build failed", "7.0.14r1\n", 0, (std::string(BUILD) + HOST_INFO), 0, false,
         "failed to build", "headers", "Please update/recompile VirtualBox kernel drivers."},
        {"libxml", "7.0.14r1\n", 0, (std::string("Warning: program compiled against libxml 212 using older 209\n") +
                                     HOST_INFO), 0, false, "libxml2", "reinstall",
         "Please update/reinstall VirtualBox"},
        {"empty host info", "7.0.14r1\n", 0, "", 0, false, "printed nothing", "free memory",
         "Communication with VM Hypervisor failed."},
        {"service unreachable", "7.0.14r1\n", 0, UNREACHABLE, static_cast<int>(0x80080005), false,
         "service (VBoxSVC) is not answering", "restart", "Communication with VM Hypervisor failed."},
        {"settings folder", "7.0.14r1\n", 0,
         "VBoxManage: error: Failed to initialize COM because the global settings directory '/h/.config/VirtualBox' "
         "is not accessible!\n", static_cast<int>(0x80004005), false, "cannot use its settings folder", "writable",
         "Communication with VM Hypervisor failed."},
        {"--version hangs", "", ERR_TIMEOUT, HOST_INFO, 0, false,
         "VirtualBox did not answer 'VBoxManage --version' within 45 s (6 tries)", "restart VirtualBox's service",
         "Detection of VM Hypervisor failed."},
        {"list hostinfo hangs", "7.0.14r1\n", 0, "", ERR_TIMEOUT, false,
         "VirtualBox did not answer 'VBoxManage list hostinfo' within 45 s (6 tries)", "restart VirtualBox's service",
         "Communication with VM Hypervisor failed."},
        {"settings folder at --version",
         "VBoxManage: error: Failed to initialize COM because the global settings directory '/h/vb' is not "
         "accessible!\n", static_cast<int>(0x80004005), HOST_INFO, 0, false,
         "VirtualBox cannot use its settings folder: Failed to initialize COM because the global settings directory "
         "'/h/vb' is not accessible", "writable", "Detection of VM Hypervisor failed."},
        {"no VT-x from 6.1", "7.0.14r1\n", 0, NO_VTX, 0, false, "no VT-x/AMD-V", "firmware", ""},
        {"no VT-x before 6.1", "5.2.6r1\n", 0, NO_VTX, 0, true, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tool drops the answers and the recorded commands of the row before, which would
        // otherwise mix into this one.
        tool = FAKE_TOOL();
        tool.answer("--version", c.version, c.version_result);
        tool.answer("list hostinfo", c.host_info, c.host_info_result);
        ENGINE_CHECK check = run();
        // Being found depends on the search path alone, so it holds even in rows where the tool
        // gives no proper answer.
        EXPECT_TRUE(check.found);
        EXPECT_EQ(check.path, bin.file("VBoxManage"));
        EXPECT_EQ(check.usable(), c.usable);
        EXPECT_EQ(check.task_message, c.task_message);
        // An empty reason marks a row without an expected problem; indexing problems[0] there
        // would read past the end of an empty list.
        if (*c.reason) {
            ASSERT_FALSE(check.problems.empty());
            EXPECT_NE(check.problems[0].reason.find(c.reason), std::string::npos) << check.problems[0].reason;
            EXPECT_NE(check.problems[0].fix.find(c.fix), std::string::npos) << check.problems[0].fix;
            // The verdict puts its own full stop after the reason.
            EXPECT_NE(check.problems[0].reason.back(), '!') << check.problems[0].reason;
        }
        // Only the two questions; nothing that touches a VM.
        for (const std::string& command : tool.commands) {
            // Recorded commands keep the trailing space of their template, while answer() and
            // matching() are given the text without it.
            EXPECT_TRUE(command == "--version " || command == "list hostinfo ") << command;
        }
    }
}

// Retried as start-up retries, so a flaky answer counts as start-up counts it.
TEST_F(VboxHostCheck, FailuresAreRetriedAsStartUpRetriesThem) {
    tool.answer("--version", "7.0.14r1\n");
    // Answers scripted for the same command are used in order: the first try fails, the second
    // succeeds. The count of 2 below also shows that the check stops asking once it has a good
    // answer.
    tool.answer("list hostinfo", "VBoxManage: error: Code E_FAIL (0x80004005)\n", static_cast<int>(0x80004005));
    tool.answer("list hostinfo", HOST_INFO);
    EXPECT_TRUE(run().usable());
    EXPECT_EQ(tool.matching("list hostinfo").size(), 2u);
}

TEST_F(VboxHostCheck, ToolNotOnPath) {
    env.path = {"/nonexistent"};
    ENGINE_CHECK check = run();
    EXPECT_FALSE(check.found);
    EXPECT_FALSE(check.usable());
    // Without a program to run, the check must reach its verdict without asking the tool anything.
    EXPECT_TRUE(tool.commands.empty());
    EXPECT_EQ(check.looked_in, env.path);
    ASSERT_EQ(check.problems.size(), 1u);
    EXPECT_NE(check.problems[0].reason.find("found neither on PATH nor in /nonexistent/install"), std::string::npos);
    EXPECT_EQ(check.task_message, "Detection of VM Hypervisor failed.");

    // The search path still lacks the tool, but an install folder now has it. That remains a
    // problem, with a different reason and a fix that names the folder to add.
    env.install_folders = {"/nonexistent/install", bin.path()};
    check = run();
    ASSERT_EQ(check.problems.size(), 1u);
    EXPECT_EQ(check.problems[0].reason, "VBoxManage is in " + bin.path() + ", which is not on PATH");
    EXPECT_EQ(check.problems[0].fix, "add " + bin.path() + " to the PATH the client starts its tasks with");
}

// What the host's own facts add: KVM holding VT-x, or loaded beside.
TEST_F(VboxHostCheck, KvmBesideVirtualBox) {
    tool.answer("--version", "7.0.14r1\n");
    tool.answer("list hostinfo", HOST_INFO);
    host.kvm_module = "kvm_intel";
    // This flag decides how serious a loaded KVM module is: set, it makes the host unusable;
    // cleared further down, with the same module and the same answers, it leaves a note on a
    // usable host.
    host.kvm_takes_vtx_at_load = true;
    ENGINE_CHECK check = run();
    EXPECT_FALSE(check.usable());
    ASSERT_EQ(check.problems.size(), 1u);
    EXPECT_NE(check.problems[0].reason.find("KVM (kvm_intel) holds VT-x"), std::string::npos);
    EXPECT_NE(check.problems[0].fix.find("kvm.enable_virt_at_load=0"), std::string::npos);
    EXPECT_EQ(check.task_message, "Forign VM Hypervisor locked hardware acceleration features.");

    host.kvm_takes_vtx_at_load = false;
    check = run();
    EXPECT_TRUE(check.usable());
    ASSERT_EQ(check.notes.size(), 1u);
    EXPECT_NE(check.notes[0].reason.find("KVM (kvm_intel) is loaded"), std::string::npos);
}

// Where start-up would turn VT-x/AMD-V off, 64-bit guests cannot run: a
// note, since 32-bit guests still can.
TEST_F(VboxHostCheck, ProcessorFlagsThatTurnAccelerationOff) {
    tool.answer("--version", "7.0.14r1\n");
    tool.answer("list hostinfo", HOST_INFO);
    // Either fact is enough for the note: the second row lacks the flag, and the third has it but
    // runs inside a virtual machine. The tool reports hardware virtualization as supported
    // throughout, so the note can come just from the host facts.
    const struct {
        bool vtx, in_vm;
        const char* note;  // "" for none
    } cases[] = {
        {true, false, ""},
        {false, false, "(the processor flags show none): jobs with a 64-bit guest cannot run"},
        {true, true, "(the processor flags show a virtual machine): jobs with a 64-bit guest cannot run"},
    };
    for (const auto& c : cases) {
        host.vtx = c.vtx;
        host.in_vm = c.in_vm;
        ENGINE_CHECK check = run();
        EXPECT_TRUE(check.usable());
        // The baseline row must give no note at all, and the continue keeps it away from the
        // notes[0] lookup.
        if (!*c.note) {
            EXPECT_TRUE(check.notes.empty());
            continue;
        }
        ASSERT_EQ(check.notes.size(), 1u);
        EXPECT_NE(check.notes[0].reason.find(c.note), std::string::npos) << check.notes[0].reason;
    }
}

TEST(VboxReadiness, LauncherAdvice) {
    EXPECT_EQ(vbox_launcher_advice(MODULE), "sudo /sbin/vboxconfig");
    // Shell syntax such as $(uname -r) and && must pass through unchanged, so that the user can
    // paste the command as printed.
    EXPECT_EQ(vbox_launcher_advice(MODULE_RPM), "akmods --kernels $(uname -r) && systemctl restart vboxdrv.service");
    EXPECT_EQ(vbox_launcher_advice(DEVICE_DEB),
              "Please install the virtualbox-dkms package and the appropriate headers, most likely linux-headers-generic.");
    EXPECT_EQ(vbox_launcher_advice(BUILD), "");
}

}  // namespace
