/*
 * Runs snapshot creation, clean-up and restore against a scripted tool, so the results depend on
 * canned replies and not on an installed hypervisor. A test registers a reply, and sometimes a
 * failing status, under part of a command, then calls the VM object and compares the commands the
 * tool recorded, in order. The replies steer the code: the snapshot list decides what is deleted,
 * and a status decides whether the sequence goes on. Flags such as suspended are set beforehand or
 * read afterwards to see who paused the VM. Where log lines matter or would clutter the output,
 * capture() and captured() bracket the call.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "lib/error_numbers.h"
#include "tests/tovrel/engine/vbox/controller_fixture.h"

namespace {

using namespace tovrel_test;

// Each deeper indent is a child of the line above, and the star marks the current snapshot, here
// cccc-3333. The tests depend on this order, because deletions are expected from the bottom up.
const char* const CHAIN =
    "   Name: zelka_600 (UUID: aaaa-1111)\n"
    "      Name: zelka_1200 (UUID: bbbb-2222)\n"
    "         Name: zelka_1800 (UUID: cccc-3333) *\n";

class Snapshots : public ControllerTest {};

TEST_F(Snapshots, TakeNamesTheSnapshotAfterTheWholeSecondsAndDropsTheOlderOnes) {
    tool.answer("snapshot \"zelka_test\" list", CHAIN);
    tool.answer("showvminfo", "VMState=\"running\"\n");
    capture();
    // 3599.9 becomes zelka_3599, so the fraction is cut off and not rounded up to 3600. Of the
    // three listed snapshots the starred cccc-3333 stays, then bbbb-2222 goes before its parent
    // aaaa-1111.
    EXPECT_EQ(vm.create_snapshot(3599.9), 0);
    std::vector<std::string> log = captured();
    EXPECT_EQ(tool.commands, (std::vector<std::string>{
        "controlvm \"zelka_test\" pause",
        "snapshot \"zelka_test\" take zelka_3599",
        "controlvm \"zelka_test\" resume",
        "showvminfo \"zelka_test\" --machinereadable ",
        "snapshot \"zelka_test\" list ",
        "snapshot \"zelka_test\" delete \"bbbb-2222\" ",
        "snapshot \"zelka_test\" delete \"aaaa-1111\" ",
    }));
    // "Checkpoint completed." is the caller's, once the times are stored.
    EXPECT_EQ(log, (std::vector<std::string>{"Creating new snapshot for VM.", "Deleting stale snapshot.",
                                             "Deleting stale snapshot."}));
    // The pause sets this flag, so it must be cleared again by the resume that follows the take.
    EXPECT_FALSE(vm.suspended);
}

TEST_F(Snapshots, APausedVmIsSnapshottedAsItIsAndStaysPaused) {
    vm.suspended = true;
    // The only snapshot listed is the current one, so no delete command may follow the list.
    tool.answer("snapshot \"zelka_test\" list", "   Name: zelka_40 (UUID: aaaa-1111) *\n");
    tool.answer("showvminfo", "VMState=\"paused\"\n");
    capture();
    EXPECT_EQ(vm.create_snapshot(40), 0);
    captured();
    EXPECT_EQ(tool.commands, (std::vector<std::string>{
        "snapshot \"zelka_test\" take zelka_40",
        "showvminfo \"zelka_test\" --machinereadable ",
        "snapshot \"zelka_test\" list ",
    }));
    // A resume here would set running a VM that was already paused before the snapshot.
    EXPECT_TRUE(vm.suspended);
}

// A VM saved outside is snapshotted with its saved state: there is no VM
// process to pause or resume.
TEST_F(Snapshots, ASavedVmIsSnapshottedWithoutPauseOrResume) {
    vm.saved = true;
    tool.answer("snapshot \"zelka_test\" list", "   Name: zelka_40 (UUID: aaaa-1111) *\n");
    tool.answer("showvminfo", "VMState=\"saved\"\n");
    capture();
    EXPECT_EQ(vm.create_snapshot(40), 0);
    captured();
    EXPECT_EQ(tool.commands, (std::vector<std::string>{
        "snapshot \"zelka_test\" take zelka_40",
        "showvminfo \"zelka_test\" --machinereadable ",
        "snapshot \"zelka_test\" list ",
    }));
    EXPECT_TRUE(vm.saved);
}

// The control loop banks no running time for the stretch a snapshot held
// the VM paused: the snapshot says how long that was; a VM that was not
// running was not held.
TEST_F(Snapshots, TheTimeARunningVmWasHeldPausedIsKept) {
    // The field held is the expected outcome. It is true only where the snapshot itself paused the
    // VM; a refused pause still lets the snapshot succeed but counts as not held.
    const struct {
        const char* name;
        bool suspended;
        bool saved;
        bool pause_refused;
        bool held;
    } cases[] = {
        {"running", false, false, false, true},
        {"paused by the client", true, false, false, false},
        {"saved", false, true, false, false},
        {"running, its pause refused", false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so replies and recorded commands are reset for each;
        // otherwise a resume from the first row would be counted in the later ones.
        tool.answers.clear();
        tool.answer("snapshot \"zelka_test\" list", "   Name: zelka_40 (UUID: aaaa-1111) *\n");
        tool.answer("showvminfo", "VMState=\"running\"\n");
        if (c.pause_refused) {
            tool.answer("controlvm \"zelka_test\" pause", "VBoxManage: error: (0x80bb0002)\n",
                        static_cast<int>(0x80bb0002));
        }
        // Stretches the take to at least 0.3 seconds, so that a held VM shows a measurable time.
        tool.on_command = [](const std::string& command) {
            if (command.find(" take ") != std::string::npos) usleep(300 * 1000);
        };
        tool.commands.clear();
        vm.suspended = c.suspended;
        vm.saved = c.saved;
        // Starting from 1 shows that the time is added and not overwritten: 1 + 0.3 gives the
        // lower bound 1.3, while a VM that was not held keeps exactly 1. The upper bound of 3
        // leaves room for a slow machine.
        vm.snapshot_paused_seconds = 1;  // an earlier one the loop has not taken yet
        capture();
        EXPECT_EQ(vm.create_snapshot(40), 0);
        captured();
        if (c.held) {
            EXPECT_GE(vm.snapshot_paused_seconds, 1.3);
            EXPECT_LT(vm.snapshot_paused_seconds, 3);
        } else {
            EXPECT_EQ(vm.snapshot_paused_seconds, 1);
        }
        // Only a VM this snapshot paused is resumed.
        EXPECT_EQ(tool.matching("controlvm \"zelka_test\" resume").size(), c.held ? 1u : 0u);
    }
}

TEST_F(Snapshots, FailedSnapshotLeavesTheVmPaused) {
    tool.answer("snapshot \"zelka_test\" take", "VBoxManage: error: (0x80bb0002)\n", static_cast<int>(0x80bb0002));
    capture();
    // The tool's status is returned unchanged. The take is also the last command, so after a
    // failure there is no resume and no older snapshot is deleted.
    EXPECT_EQ(vm.create_snapshot(10), static_cast<int>(0x80bb0002));
    captured();
    EXPECT_TRUE(vm.suspended);
    EXPECT_EQ(tool.commands.back(), "snapshot \"zelka_test\" take zelka_10");
}

TEST_F(Snapshots, CleanupWithTheCurrentOneDeletesAllLatestFirst) {
    tool.answer("snapshot \"zelka_test\" list", CHAIN);
    // Passing true includes the current snapshot, so cccc-3333 goes too, and each child is deleted
    // before its parent.
    EXPECT_EQ(vm.cleanup_snapshots(true), 0);
    EXPECT_EQ(tool.matching("snapshot \"zelka_test\" delete"), (std::vector<std::string>{
        "snapshot \"zelka_test\" delete \"cccc-3333\" ",
        "snapshot \"zelka_test\" delete \"bbbb-2222\" ",
        "snapshot \"zelka_test\" delete \"aaaa-1111\" ",
    }));
}

TEST_F(Snapshots, NoSnapshotsOrAFailedDeletion) {
    tool.answer("snapshot \"zelka_test\" list", "This machine does not have any snapshots\n");
    EXPECT_EQ(vm.cleanup_snapshots(false), 0);
    // The list is the single command: with nothing to delete the clean-up ends there.
    EXPECT_EQ(tool.commands.size(), 1u);
    // From 5.0 on the line comes with status 1; 4.x made it an error block.
    for (const char* none : {"This machine does not have any snapshots\n",
                             "VBoxManage: error: This machine does not have any snapshots\n"
                             "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n"}) {
        tool.answers.clear();
        // Status 1 would normally be a failure, so the clean-up has to recognise the text itself
        // and return 0.
        tool.answer("snapshot \"zelka_test\" list", none, 1);
        EXPECT_EQ(vm.cleanup_snapshots(true), 0) << none;
    }

    tool.answers.clear();
    tool.commands.clear();
    tool.answer("snapshot \"zelka_test\" list", CHAIN);
    tool.answer("snapshot \"zelka_test\" delete", "VBoxManage: error: (0x80bb0002)\n", static_cast<int>(0x80bb0002));
    capture();
    EXPECT_EQ(vm.cleanup_snapshots(true), static_cast<int>(0x80bb0002));
    // Teardown failures are traced, not logged; the first failure ends the clean-up.
    EXPECT_TRUE(captured() == std::vector<std::string>{"Deleting stale snapshot."});
    // These are the list and the refused delete of cccc-3333; bbbb-2222 and aaaa-1111 are not
    // tried.
    EXPECT_EQ(tool.commands.size(), 2u);
}

TEST_F(Snapshots, RestoreAndTheSwitchThatDisablesBoth) {
    capture();
    EXPECT_EQ(vm.restore_snapshot(), 0);
    EXPECT_EQ(captured(), (std::vector<std::string>{"Restore from previously saved snapshot.", "Restore completed."}));
    EXPECT_EQ(tool.commands, (std::vector<std::string>{"snapshot \"zelka_test\" restorecurrent "}));

    tool.commands.clear();
    // With the switch set, both calls report success without running a command, so a caller cannot
    // tell from the status that nothing was saved or restored.
    vm.disable_automatic_checkpoints = true;
    EXPECT_EQ(vm.create_snapshot(100), 0);
    EXPECT_EQ(vm.restore_snapshot(), 0);
    EXPECT_TRUE(tool.commands.empty());
}

}  // namespace
