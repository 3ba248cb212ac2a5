// Sixteen VMs of one home created, started, snapshotted and removed at once:
// the shared registry and record must lose or mangle nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/sim/vbox_sim_env.h"

namespace {

TEST(VboxParallel, SixteenVmsAtOnceLoseNoRecord) {
    VBOX_SIM_ENV env;
    const int n = 16;
    std::atomic<int> failures(0);
    std::vector<std::string> problems(n);
    std::atomic<int> started(0);
    auto life = [&](int i) {
        std::string vm = "zelka_" + std::to_string(i);
        auto step = [&](const VBOX_RESULT& r, const char* what) {
            if (r.status != 0) {
                failures++;
                problems[static_cast<size_t>(i)] += std::string(what) + ": " + r.output;
            }
        };
        if (!env.make_vm(vm, "log up\nsleep 60\n", true)) {
            failures++;
            problems[static_cast<size_t>(i)] += "make_vm failed";
            started++;  // the others must not wait for this one
            return;
        }
        step(env.run({"-q", "modifyvm", vm, "--memory", std::to_string(256 + i)}), "modifyvm");
        step(env.run({"-q", "startvm", vm, "--type", "headless"}), "startvm");
        started++;
        while (started < n) zelka_sleep(0.02);
        step(env.run({"-q", "snapshot", vm, "take", "zelka_" + std::to_string(100 + i)}), "snapshot");
        step(env.run({"-q", "controlvm", vm, "poweroff"}), "poweroff");
        env.run({"-q", "snapshot", vm, "list"});
        step(env.run({"-q", "storagectl", vm, "--name", "Hard Disk Controller", "--remove"}), "storagectl");
        step(env.run({"-q", "storagectl", vm, "--name", "Floppy Controller", "--remove"}), "storagectl");
        // The disk the snapshot holds goes with the machine.
        step(env.run({"-q", "unregistervm", vm, "--delete"}), "unregistervm");
        if (path_exists(env.slot + "/" + vm + ".vdi")) problems[static_cast<size_t>(i)] += "disk kept";
        step(env.run({"-q", "closemedium", "floppy", env.slot + "/" + vm + ".img", "--delete"}), "closemedium");
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++) threads.emplace_back(life, i);
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < n; i++) EXPECT_EQ(problems[static_cast<size_t>(i)], "") << i;
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(env.run({"-q", "list", "vms"}).output, "");
    EXPECT_EQ(VBOX_SIM_ENV::read_file(env.home + "/registry.txt"), "") << "every machine and medium released";
    // Each VM made 6 calls in make_vm and 9 more, then came "list vms";
    // every record line is whole.
    auto calls = env.invocations();
    EXPECT_EQ(calls.size(), static_cast<size_t>(n * 15 + 1));
    int starts = 0;
    for (const auto& c : calls) {
        ASSERT_GE(c.size(), 2u);
        EXPECT_EQ(c[0], "-q");
        starts += c[1] == "startvm";
    }
    EXPECT_EQ(starts, n);
}

}  // namespace
