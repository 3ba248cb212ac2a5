/*
 * Runs make_engine over a table of job settings and PATH contents, and checks which engine class
 * comes back and what stderr says about it. For each case the job file and the stub programs are
 * laid out first, then PATH is switched for the length of the call, and only then are the results
 * compared. The slot and the temporary directory are shared by the cases, so each round starts by
 * removing what the last one left.
 */
#include "tovrel/wrapper/engine_choice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "tests/temp_dir.h"
#include "tests/tovrel/test_util.h"
#include "tovrel/engine/qemu/qemu_vm.h"
#include "tovrel/engine/vbox/vbox_vboxmanage.h"

namespace {

using namespace tovrel_test;

// The unnamed stream is closed at the end of its own statement, so the script is complete on disk
// before it becomes executable.
void program(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
}

// The job's hypervisor and the programs on PATH pick the engine; a choice
// the job made is logged, the default says nothing.
TEST(EngineChoice, TheJobAndTheHostPickTheEngine) {
    TEST_SLOT slot;
    TempDir bin;
    const char* path = getenv("PATH");
    // Copied into a string because a later setenv may invalidate the pointer that getenv gave.
    std::string saved = path ? path : "";
    const std::string ready = "echo 'Processor count: 4'";
    const std::string not_ready = "echo 'WARNING: The vboxdrv kernel module is not loaded.'";
    // A null job means no job file, while "" gives a file without a hypervisor element. A null
    // vboxmanage means no such program, and a null logged demands that no "VM engine" line
    // appears.
    struct Case { const char* job; const char* vboxmanage; bool qemu; bool is_qemu; const char* logged; };
    const Case cases[] = {
        {nullptr, nullptr, true, false, nullptr},
        {"", nullptr, true, false, nullptr},
        {"<hypervisor>virtualbox</hypervisor>", nullptr, true, false, nullptr},
        // The start-up reports a name it does not know, as a job-file error.
        {"<hypervisor>kvm</hypervisor>", nullptr, true, false, nullptr},
        {"<hypervisor>qemu</hypervisor>", nullptr, false, true, "Detected: VM engine qemu (the job asks for it)"},
        {"<hypervisor>auto</hypervisor>", ready.c_str(), true, false,
         "Detected: VM engine virtualbox (auto: VBoxManage is found and ready)"},
        {"<hypervisor>auto</hypervisor>", not_ready.c_str(), true, true,
         "Detected: VM engine qemu (auto: VBoxManage is not ready)"},
        {"<hypervisor>auto</hypervisor>", not_ready.c_str(), false, false,
         "Detected: VM engine virtualbox (auto: VBoxManage is not ready and QEMU is not found)"},
        {"<hypervisor>auto</hypervisor>", nullptr, true, true, "Detected: VM engine qemu (auto: VBoxManage is not found)"},
        {"<hypervisor>auto</hypervisor>", nullptr, false, false,
         "Detected: VM engine virtualbox (auto: neither VBoxManage nor QEMU is found)"},
    };
    for (const Case& c : cases) {
        unlink("vbox_job.xml");
        if (c.job) put("vbox_job.xml", std::string("<vbox_job>") + c.job + "</vbox_job>");
        unlink(bin.file("VBoxManage").c_str());
        unlink(bin.file("qemu-system-x86_64").c_str());
        if (c.vboxmanage) program(bin.file("VBoxManage"), c.vboxmanage);
        if (c.qemu) program(bin.file("qemu-system-x86_64"), "exit 0");
        // PATH holds just the temporary directory, so programs installed on the machine can't sway
        // the choice. The stubs still run, because /bin/sh is named by its full path and echo and
        // exit are built into the shell.
        setenv("PATH", bin.path().c_str(), 1);
        testing::internal::CaptureStderr();
        std::unique_ptr<VBOX_VM> vm(make_engine());
        std::string log = testing::internal::GetCapturedStderr();
        setenv("PATH", saved.c_str(), 1);
        std::string what = c.job ? c.job : "no job file";
        // Both casts are checked, so a null engine fails too: one of the two expectations wants a
        // match in every case.
        EXPECT_EQ(dynamic_cast<qemu::QEMU_VM*>(vm.get()) != nullptr, c.is_qemu) << what;
        EXPECT_EQ(dynamic_cast<vboxmanage::VBOX_VM*>(vm.get()) != nullptr, !c.is_qemu) << what;
        if (c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << what << "\n" << log;
        } else {
            EXPECT_EQ(log.find("VM engine"), std::string::npos) << what << "\n" << log;
        }
    }
}

}  // namespace
