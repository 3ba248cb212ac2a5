/*
 * Checks qemu_host_check, which judges whether a host can run the QEMU engine and words the reason
 * and the fix for the user. The lookups of programs, version and KVM probe are callbacks in
 * QEMU_CHECK_ENV, and the host's facts are filled in by hand, so the first test needs neither QEMU
 * nor KVM. The second test reads the facts of a made-up device node from a temporary folder and
 * looks at the advice about its group.
 */
#include "tovrel/engine/qemu/qemu_host_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "lib/error_numbers.h"
#include "tests/temp_dir.h"

namespace {

// Each host as the engine would judge it; the test guest under KVM is
// answered by the table, never run.
TEST(QemuHostCheck, Hosts) {
    // Becomes two facts below: MISSING is neither there nor accessible, NO_ACCESS is there but not
    // accessible, PRESENT is both.
    enum KVM { MISSING, NO_ACCESS, PRESENT };
    const struct {
        const char* name;
        // A missing emulator ends the check before the probe, as does a failing version. A missing
        // qemu-img does not: that row still expects one probe, yet the host is not usable.
        bool qemu, img;
        int version_result;
        // "kvm" makes the host usable even with /dev/kvm missing, and without a probe. "tcg" also
        // skips the probe, but needs emulation to be allowed.
        const char* forced;
        KVM kvm;
        bool in_vm, vtx;
        int probe;  // -1: must not be asked; 0: fails; 1: runs
        const char* probe_output;
        // Moves the same finding from the problems to the notes: "tcg" forced is a problem when
        // this is false and a note when it is true.
        bool allow_emulation;
        bool usable;
        // Empty means that neither list is looked at for the row.
        const char* reason;  // part of the first problem's reason, or of the first note's when usable
        const char* fix;
    } cases[] = {
        {"no emulator", false, true, 0, nullptr, PRESENT, false, true, -1, "", false, false,
         "qemu-system-x86_64 was not found on PATH", "apt-get install qemu-system-x86"},
        {"no version", true, true, ERR_EXEC, nullptr, PRESENT, false, true, -1, "", false, false,
         "did not give a version", "reinstall QEMU"},
        {"no disk tool", true, false, 0, nullptr, PRESENT, false, true, 1, "", false, false,
         "qemu-img (which converts the task's disk) was not found", "qemu-utils"},
        {"KVM runs", true, true, 0, nullptr, PRESENT, false, true, 1, "", false, true, "", ""},
        {"KVM busy", true, true, 0, nullptr, PRESENT, false, true, 0,
         "qemu-system-x86_64: failed to initialize kvm: Device or resource busy\n", false, false,
         "KVM is busy: another hypervisor holds VT-x/AMD-V (qemu-system-x86_64: failed to initialize kvm", "VirtualBox"},
        {"KVM hangs", true, true, 0, nullptr, PRESENT, true, true, 0, "", false, false,
         "a test guest did not run under KVM", "nested"},
        {"no /dev/kvm in a VM", true, true, 0, nullptr, MISSING, true, false, -1, "", false, false,
         "/dev/kvm does not exist", "nested"},
        {"no /dev/kvm, no VT-x", true, true, 0, nullptr, MISSING, false, false, -1, "", false, false,
         "/dev/kvm does not exist", "firmware"},
        {"no /dev/kvm, VT-x", true, true, 0, nullptr, MISSING, false, true, -1, "", false, false,
         "/dev/kvm does not exist", "modprobe kvm_intel"},
        {"/dev/kvm not ours", true, true, 0, nullptr, NO_ACCESS, false, true, -1, "", false, false,
         "/dev/kvm is not usable by this user", "join the group kvm (sudo usermod -aG kvm USER)"},
        {"no KVM, emulation allowed", true, true, 0, nullptr, MISSING, false, true, -1, "", true, true,
         "/dev/kvm does not exist: the guest runs under software emulation", "modprobe"},
        {"forced emulation", true, true, 0, "tcg", PRESENT, false, true, -1, "", false, false,
         "TOVREL_QEMU_ACCEL=tcg", "unset"},
        {"forced emulation, allowed", true, true, 0, "tcg", PRESENT, false, true, -1, "", true, true,
         "TOVREL_QEMU_ACCEL=tcg", "unset"},
        {"forced KVM", true, true, 0, "kvm", MISSING, false, true, -1, "", false, true, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QEMU_CHECK_ENV env;
        env.path = {"/bin"};
        env.forced_accel = c.forced;
        // Any program but "qemu-img" is answered as the emulator, so the two can be missing
        // independently.
        env.find = [&c](const std::string& program, std::string& path) {
            bool there = program == "qemu-img" ? c.img : c.qemu;
            path = there ? "/bin/" + program : "";
            return there;
        };
        env.version = [&c](const std::string&, std::string& version) {
            version = "7.2.22";
            return c.version_result;
        };
        // Declared inside the loop so that each host starts from 0; the callback below holds it by
        // reference.
        int probes = 0;
        env.kvm_usable = [&c, &probes](const std::string& program, std::string& output) {
            // The probe must get the full path that find gave, not the bare program name.
            EXPECT_EQ(program, "/bin/qemu-system-x86_64");
            probes++;
            output = c.probe_output;
            return c.probe == 1;
        };
        HOST_FACTS host;
        host.kvm.exists = c.kvm != MISSING;
        host.kvm.accessible = c.kvm == PRESENT;
        host.kvm.group = "kvm";
        host.kvm.group_rw = true;
        host.in_vm = c.in_vm;
        host.vtx = c.vtx;
        host.cpu_flags_known = true;
        ENGINE_CHECK check = qemu_host_check(env, host, c.allow_emulation);
        EXPECT_EQ(check.engine, "qemu");
        // Depends on the emulator alone: the row without qemu-img is found but not usable.
        EXPECT_EQ(check.found, c.qemu);
        EXPECT_EQ(check.usable(), c.usable);
        EXPECT_EQ(probes, c.probe < 0 ? 0 : 1) << "the test guest is run only where the engine would run it";
        if (*c.reason) {
            // Only the first entry is compared, so the order in which the check reports its
            // findings matters here.
            const std::vector<CHECK_PROBLEM>& list = c.usable ? check.notes : check.problems;
            ASSERT_FALSE(list.empty());
            EXPECT_NE(list[0].reason.find(c.reason), std::string::npos) << list[0].reason;
            EXPECT_NE(list[0].fix.find(c.fix), std::string::npos) << list[0].fix;
        }
        // Start-up puts a task off only for a KVM held by another hypervisor.
        bool put_off = !c.usable && c.probe_output[0] && !c.allow_emulation;
        // Of these rows only "KVM busy" gets the message. "KVM hangs" is just as unusable, but its
        // probe gave no output, so it must leave the message empty.
        EXPECT_EQ(check.task_message, put_off ? "Forign VM Hypervisor locked hardware acceleration features." : "");
    }
}

// A /dev/kvm this user cannot use: its group is named as the one to join
// only where the node's mode lets that group use it, and never root.
TEST(QemuHostCheck, KvmNodeRefused) {
    const struct {
        mode_t mode;
        const char* group;
        const char* fix;
    } cases[] = {
        {0660, "kvm", "join the group kvm (sudo usermod -aG kvm USER)"},
        {0660, "hvusers", "join the group hvusers (sudo usermod -aG hvusers USER)"},
        {0600, "root", "owned by the group kvm with mode 0660"},
        {0660, "root", "owned by the group kvm with mode 0660"},
        {0640, "kvm", "owned by the group kvm with mode 0660"},
        {0606, "kvm", "owned by the group kvm with mode 0660"},
    };
    for (const auto& c : cases) {
        // The mode is shown in decimal: 0660 appears as 432.
        SCOPED_TRACE(std::string(c.group) + " " + std::to_string(c.mode));
        TempDir root("tovrel_kvm_node");
        // A line in the format of /etc/group that gives this process's group id the name of the
        // row, so the node made below appears to belong to that group whatever the host calls it.
        std::ofstream(root.file("group")) << c.group << ":x:" << getgid() << ":\n";
        std::ofstream(root.file("kvm")) << "";
        // Set explicitly because the mode of a newly created file depends on the umask.
        ASSERT_EQ(chmod(root.file("kvm").c_str(), c.mode), 0);
        HOST_FACTS host;
        host.kvm = device_fact(root.file("kvm"), root.file("group"));
        ASSERT_TRUE(host.kvm.exists);
        EXPECT_EQ(host.kvm.group, c.group);
        // Overrides what was read from the file, which this process owns and may open under these
        // modes.
        host.kvm.accessible = false;  // as for a user outside the node's group
        QEMU_CHECK_ENV env;
        env.find = [](const std::string& program, std::string& path) {
            path = "/bin/" + program;
            return true;
        };
        env.version = [](const std::string&, std::string& version) {
            version = "7.2.22";
            return 0;
        };
        // A probe that would succeed must not hide the refused node: a problem is still expected
        // below.
        env.kvm_usable = [](const std::string&, std::string&) { return true; };
        ENGINE_CHECK check = qemu_host_check(env, host, false);
        ASSERT_FALSE(check.problems.empty());
        EXPECT_NE(check.problems[0].reason.find("/dev/kvm is not usable by this user"), std::string::npos);
        EXPECT_NE(check.problems[0].fix.find(c.fix), std::string::npos) << check.problems[0].fix;
        // The advice names a group in two places, "join the group X" and "-aG X", so root is ruled
        // out in both.
        EXPECT_EQ(check.problems[0].fix.find("group root"), std::string::npos) << check.problems[0].fix;
        EXPECT_EQ(check.problems[0].fix.find("-aG root"), std::string::npos) << check.problems[0].fix;
    }
}

}  // namespace
