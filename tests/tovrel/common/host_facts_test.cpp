/*
 * Checks the host facts against small made-up system trees in a temporary folder, so the results
 * don't depend on the real machine's processor or modules. Each test writes the proc, sys, etc or
 * dev entries it needs, then calls read_host_facts with the folder whose disk space is measured
 * and the root that system paths are looked up under. Disk space, the processor count and the
 * process's own group still come from the real host.
 */
#include "tovrel/common/host_facts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/temp_dir.h"

namespace {

// Creates the parent folders first, so `path` must contain a slash. A failed ASSERT here returns
// from this helper only; the calling test goes on.
void write(const std::string& path, const std::string& text) {
    std::string dir = path.substr(0, path.rfind('/'));
    std::string cmd = "mkdir -p '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ofstream(path) << text;
}

// A host of our own under a root folder: the facts come from its files.
TEST(HostFacts, ReadFromTheSystemsFiles) {
    // `vtx` is expected for either vendor's flag, and `amd` tells them apart. The tab in the AMD-V
    // row checks that flags are split on more than spaces.
    const struct {
        const char* name;
        const char* flags;
        const char* module;  // loaded vendor module, or ""
        const char* at_load;  // enable_virt_at_load's value, or null for none
        bool vtx, amd, in_vm;
        const char* kvm_module;
        bool takes_at_load;
    } cases[] = {
        {"VT-x", "fpu vme vmx sse2", "", nullptr, true, false, false, "", false},
        {"AMD-V", "fpu svm\tsse2", "", nullptr, true, true, false, "", false},
        {"a virtual host", "fpu sse2 hypervisor", "", nullptr, false, false, true, "", false},
        {"vmx only as part of a word", "fpu vmxfoo sse2", "", nullptr, false, false, false, "", false},
        {"KVM that takes VT-x at load", "vmx", "kvm_intel", "Y\n", true, false, false, "kvm_intel", true},
        {"KVM that waits", "vmx", "kvm_intel", "N\n", true, false, false, "kvm_intel", false},
        {"KVM of a kernel without the option", "svm", "kvm_amd", nullptr, true, true, false, "kvm_amd", false},
        {"the option without a vendor module", "vmx", "", "Y\n", true, false, false, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root("tovrel_host_root");
        write(root.file("proc/cpuinfo"), std::string("processor\t: 0\nflags\t\t: ") + c.flags + "\n\nprocessor\t: 1\n");
        // Sizes are divided by 1024: 8192000 kB gives 8000 and 4096000 kB gives 4000. The free
        // figure must come from MemAvailable, as MemFree's 100 kB would give 0.
        write(root.file("proc/meminfo"), "MemTotal:        8192000 kB\nMemFree:  100 kB\nMemAvailable:    4096000 kB\n");
        if (*c.module) write(root.file(std::string("sys/module/") + c.module + "/initstate"), "live\n");
        if (c.at_load) write(root.file("sys/module/kvm/parameters/enable_virt_at_load"), c.at_load);
        HOST_FACTS f = read_host_facts(root.path(), root.path());
        EXPECT_TRUE(f.cpu_flags_known);
        EXPECT_EQ(f.vtx, c.vtx);
        EXPECT_EQ(f.amd, c.amd);
        EXPECT_EQ(f.in_vm, c.in_vm);
        EXPECT_EQ(f.kvm_module, c.kvm_module);
        EXPECT_EQ(f.kvm_takes_vtx_at_load, c.takes_at_load);
        EXPECT_EQ(f.memory_mb, 8000);
        EXPECT_EQ(f.memory_free_mb, 4000);
        EXPECT_GT(f.disk_free_mb, 0);
        EXPECT_EQ(f.folder, root.path());
        EXPECT_GT(f.processors, 0);
        EXPECT_FALSE(f.kvm.exists);
        EXPECT_FALSE(f.vboxdrv.exists);
    }
}

TEST(HostFacts, DeviceNodesAreLookedAtNotOpened) {
    TempDir root("tovrel_host_root");
    // The "bad" line has the right group number with an "x" stuck on, such as 1000x, and comes
    // before the kvm line. A parser that stopped at the first non-digit would report "bad" as the
    // group.
    write(root.file("etc/group"), "other:x:99999:\nbroken\nbad:x:" + std::to_string(getgid()) + "x:\nkvm:x:" + std::to_string(getgid()) + ":someone\n");
    // A FIFO: opening it would block, so a look that opened it would hang.
    ASSERT_EQ(system(("mkdir -p '" + root.file("dev") + "' && mkfifo '" + root.file("dev/kvm") + "'").c_str()), 0);
    HOST_FACTS f = read_host_facts(root.path(), root.path());
    EXPECT_TRUE(f.kvm.exists);
    EXPECT_TRUE(f.kvm.accessible);
    EXPECT_EQ(f.kvm.group, "kvm");
    EXPECT_FALSE(f.cpu_flags_known);
    chmod(root.file("dev/kvm").c_str(), 0);
    // Only a user other than root can be refused.
    if (geteuid() != 0) {
        EXPECT_FALSE(device_fact(root.file("dev/kvm"), root.file("etc/group")).accessible);
    }
    // A negative value stands for disk space that could not be read.
    EXPECT_FALSE(read_host_facts(root.file("missing"), root.path()).disk_free_mb >= 0) << "no such folder";
}

}  // namespace
