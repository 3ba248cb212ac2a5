/*
 * Runs the VM controller against a scripted VBoxManage and checks which commands it issues, in
 * what order, and what it returns and logs. A test queues answers keyed by the beginning of a
 * command, calls run(), deregister_stale_vm(), check_registered_vm(), deregister_vm() or
 * cleanup(), and then compares the recorded command strings, down to their trailing spaces. The
 * cases follow a VM from registration query through repair or removal of leftovers to start and
 * final teardown. The scripted tool, the controller and the global zelka_status keep their state
 * within a test, so tests that loop over cases reset what the previous case changed. Settings
 * files and VM logs are written under relative paths, while the expected commands name files by
 * the slot's full path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/runtime_state.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "tests/tovrel/engine/vbox/controller_fixture.h"

namespace {

using namespace tovrel_test;

// The whole error text matters as well as the exit code: the controller looks at the tool's
// output, so this copies the shape of a real answer with its error lines.
const char* const NOT_FOUND =
    "VBoxManage: error: Could not find a registered machine named 'zelka_test'\n"
    "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component VirtualBoxWrap, "
    "interface IVirtualBox, callee nsISupports\n";
// The tool's result is a 32-bit code with the top bit set, so as an int it is negative: 0x80bb0001
// becomes -2135228415. The cast makes it comparable with the int that the controller returns.
const int NOT_FOUND_CODE = static_cast<int>(0x80bb0001);
// The bandwidth group a whole VM has (not in its description).
const char* const GROUP_LIST = "Name: 'zelka_test_net', Type: Network, Limit: 1099511627776 bytes/sec\n";
// The command that asks for the bandwidth groups, as it is recorded. The space at the end is part
// of the string, because commands are compared exactly.
const char* const GROUP_LISTED = "bandwidthctl \"zelka_test\" list ";
// A whole VM: its disk is attached.
const char* const REGISTERED =
    "name=\"zelka_test\"\nVMState=\"poweroff\"\n\"Hard Disk Controller-0-0\"=\"/slot/vm_image.vdi\"\n";

// Fixture for the tests below: gives the VM a log with a process id and a bandwidth group, so that
// a test only has to script the answers it is about.
class Registration : public ControllerTest {
protected:
    // The shortest readable description, a name and a state with no disk or settings path. It
    // serves where the controller only asks whether the VM has stopped.
    static std::string state_of(const char* s) { return std::string("name=\"zelka_test\"\nVMState=\"") + s + "\"\n"; }
    void SetUp() override {
        // The base set-up has to come first: the lines below write under relative paths and script
        // the tool.
        ControllerTest::SetUp();
        // The VM front end reports its process id in the VM log.
        mkdir("zelka_test", 0755);
        // mkdir makes one level at a time, so the VM's directory has to exist before Logs.
        mkdir("zelka_test/Logs", 0755);
        // 4711 is the number the start test later expects in vm_pid and in the log line about the
        // successful start.
        put("zelka_test/Logs/VBox.log", "00:00:00.100000 Process ID: 4711\n");
        // The group is asked for separately from the description, so a VM that is to pass as whole
        // needs this answer too. A test that clears the answers and still wants a whole VM has to
        // put it back.
        tool.answer("bandwidthctl", GROUP_LIST);
    }
    void TearDown() override {
        // zelka_status is global and outlives the fixture. Clearing the flags here keeps a quit
        // request or a lost heartbeat from reaching the next test, even when an assertion ended
        // this one early.
        zelka_status.quit_request = 0;
        zelka_status.no_heartbeat = 0;
    }
    // Builds a file argument as the controller writes it: the slot's path and the file name, in
    // double quotes.
    std::string q(const std::string& file) { return "\"" + slot.path + "/" + file + "\""; }
};

// The normal start of a VM that is already there. The first showvminfo establishes that it is
// registered and the second, after the group list, reads its state; it is off, so the run goes
// straight on to the snapshots and the start.
TEST_F(Registration, RegisteredVmIsPolledAndStarted) {
    tool.answer("showvminfo", REGISTERED);
    capture();
    EXPECT_EQ(vm.run(false), 0);
    std::vector<std::string> log = captured();
    EXPECT_EQ(tool.commands, (std::vector<std::string>{
        "showvminfo \"zelka_test\" --machinereadable ",
        GROUP_LISTED,
        "showvminfo \"zelka_test\" --machinereadable ",
        "snapshot \"zelka_test\" list ",
        "startvm \"zelka_test\" --type headless",
    }));
    // The process id comes from the VM log written in SetUp, not from an answer of the tool.
    EXPECT_EQ(vm.vm_pid, 4711);
    EXPECT_TRUE(vm.vm_started);
    EXPECT_EQ(log, (std::vector<std::string>{"Starting VM. (zelka_test, slot#3)",
                                             "Successfully started VM. (PID = '4711')"}));
}

TEST_F(Registration, RestoreWithoutSnapshotBootsAfreshAndLosesTheCheckpoint) {
    tool.answer("showvminfo", REGISTERED);
    // The tool reports success here, so only the wording tells the controller that there is no
    // snapshot.
    tool.answer("snapshot", "This machine does not have any snapshots\n");
    capture();
    // Losing the checkpoint is not a failure of the run: it returns 0 and reports the loss through
    // checkpoint_lost and guest_boots.
    EXPECT_EQ(vm.run(true), 0);
    std::vector<std::string> log = captured();
    EXPECT_TRUE(vm.checkpoint_lost);
    EXPECT_TRUE(vm.guest_boots);
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "The VM has no snapshot to go on from: the checkpoint is lost and the task starts again from "
                        "the beginning."),
              log.end());
    // The log must not claim a restore that did not take place.
    EXPECT_EQ(std::find(log.begin(), log.end(), "Restore completed."), log.end());
}

TEST_F(Registration, UnregisteredVmWithSettingsFileIsRegisteredAgain) {
    // Answers with the same beginning are used in turn and the last one stays: this one goes to
    // the first showvminfo, the next one to the two queries after registervm.
    tool.answer("showvminfo", NOT_FOUND, NOT_FOUND_CODE);
    tool.answer("showvminfo", REGISTERED);
    // The settings file is what makes the difference between registering the VM again and creating
    // a new one. Its content is not looked at here, as the tool that would read it is scripted.
    put("zelka_test/zelka_test.vbox", "<VirtualBox/>");
    // A leftover name must not matter: run() sets the VM's name itself before its first command,
    // and every command below uses zelka_test.
    vm.vm_name = "something else";
    capture();
    EXPECT_EQ(vm.run(false), 0);
    std::vector<std::string> log = captured();
    EXPECT_EQ(tool.commands, (std::vector<std::string>{
        "showvminfo \"zelka_test\" --machinereadable ",
        "registervm " + q("zelka_test/zelka_test.vbox") + " ",
        "showvminfo \"zelka_test\" --machinereadable ",
        GROUP_LISTED,
        "showvminfo \"zelka_test\" --machinereadable ",
        "snapshot \"zelka_test\" list ",
        "startvm \"zelka_test\" --type headless",
    }));
    EXPECT_EQ(log.front(), "Register VM. (zelka_test, slot#3)");
}

// The image is still attached to another VM, which has to go before a new VM can take the image.
// The stale VM is addressed by its UUID throughout, even in the name of its bandwidth group,
// 5f3e-77aa_net.
TEST_F(Registration, StaleVmHoldingTheImageIsRemovedByUuidBeforeTheVmIsCreated) {
    tool.answer("showvminfo", NOT_FOUND, NOT_FOUND_CODE);
    // The pattern names no VM, so this answer also serves the state query for 5f3e-77aa. It says
    // poweroff, which is why no controlvm appears among the commands.
    tool.answer("showvminfo", REGISTERED);
    // The VM to remove is taken from the parentheses after "In use by VMs:", not from the UUID on
    // the first line, which is the medium's own.
    tool.answer("showhdinfo", "UUID:           9e0c\nIn use by VMs:  old (UUID: 5f3e-77aa)\n");
    tool.answer("snapshot", "This machine does not have any snapshots\n");
    EXPECT_EQ(vm.run(false), 0);
    // The comparison below takes an iterator eleven places in, which would run past the end of a
    // shorter list. This has to be an ASSERT, so that the test stops here instead.
    ASSERT_GE(tool.commands.size(), 11u);
    // showhdinfo runs twice: once to learn whether the image is registered and once to find its
    // holder. closemedium carries no --delete, because the new VM is made from the same image
    // file.
    EXPECT_EQ(std::vector<std::string>(tool.commands.begin(), tool.commands.begin() + 11), (std::vector<std::string>{
        "showvminfo \"zelka_test\" --machinereadable ",
        "showhdinfo " + q("vm_image.vdi") + " ",
        "showhdinfo " + q("vm_image.vdi") + " ",
        "showvminfo \"5f3e-77aa\" --machinereadable ",
        "snapshot \"5f3e-77aa\" list ",
        "bandwidthctl \"5f3e-77aa\" remove \"5f3e-77aa_net\" ",
        "storagectl \"5f3e-77aa\" --name \"Hard Disk Controller\" --remove ",
        "unregistervm \"5f3e-77aa\" --delete ",
        "closemedium disk " + q("vm_image.vdi") + " ",
        "createvm --name \"zelka_test\" --basefolder \"" + slot.path + "\" --ostype \"Linux26\" --register",
        "modifyvm \"zelka_test\" --description \"result_1\" ",
    }));
    // Only the end of the creation is checked here; what lies between modifyvm and the start is
    // left open.
    EXPECT_EQ(tool.commands.back(), "startvm \"zelka_test\" --type headless");
}

TEST_F(Registration, StaleVmThatStillRunsIsPoweredOffByUuidBeforeItIsRemoved) {
    // The state query of the stale VM comes first among the answers.
    tool.answer("showvminfo \"5f3e-77aa\"", "name=\"old\"\nVMState=\"running\"\n");
    // Stopping is neither running nor off: the controller has to ask again instead of going on
    // with the removal.
    tool.answer("showvminfo \"5f3e-77aa\"", "name=\"old\"\nVMState=\"stopping\"\n");
    tool.answer("showvminfo \"5f3e-77aa\"", "name=\"old\"\nVMState=\"poweroff\"\n");
    tool.answer("showhdinfo", "UUID:           9e0c\nIn use by VMs:  old (UUID: 5f3e-77aa)\n");
    tool.answer("snapshot", "This machine does not have any snapshots\n");
    capture();
    // Called directly, without run(), so the first query about whether the image is registered is
    // absent and showhdinfo appears once.
    EXPECT_EQ(vm.deregister_stale_vm(), 0);
    std::vector<std::string> log = captured();
    // The three answers trace as follows: running leads to controlvm poweroff, stopping leads to a
    // wait, and poweroff lets the removal go on with the snapshot list.
    EXPECT_EQ(std::vector<std::string>(tool.commands.begin(), tool.commands.begin() + 6), (std::vector<std::string>{
        "showhdinfo " + q("vm_image.vdi") + " ",
        "showvminfo \"5f3e-77aa\" --machinereadable ",
        "controlvm \"5f3e-77aa\" poweroff",
        "showvminfo \"5f3e-77aa\" --machinereadable ",
        "showvminfo \"5f3e-77aa\" --machinereadable ",
        "snapshot \"5f3e-77aa\" list ",
    }));
    // One pause of 1, for the single answer that said stopping. The answer poweroff ends the wait
    // without another pause.
    EXPECT_EQ(tool.pauses, (std::vector<double>{1}));
    EXPECT_EQ(log.front(), "Powering off stale VM.");
    // Closing the image comes last, after the VM that held it is gone, and again without --delete.
    EXPECT_EQ(tool.commands.back(), "closemedium disk " + q("vm_image.vdi") + " ");
}

// The image is known to VirtualBox but no VM uses it, so there is no VM to take apart and only the
// registrations are released.
TEST_F(Registration, ImageRegisteredButUnusedIsReleasedWithoutDeletingFiles) {
    vm.enable_floppyio = true;
    vm.floppy_image_filename = "floppy.img";
    // Without an "In use by VMs:" line the controller lists the VMs, to look for unreadable ones
    // that belong to this slot. The list is empty here.
    tool.answer("showhdinfo", "UUID:           9e0c\nLocation:       /x/vm_image.vdi\n");
    EXPECT_EQ(vm.deregister_stale_vm(), 0);
    // The floppy image is closed as well, because the job uses one. Neither command has --delete,
    // so both files stay on disk.
    EXPECT_EQ(tool.commands, (std::vector<std::string>{
        "showhdinfo " + q("vm_image.vdi") + " ",
        "list vms",
        "closemedium disk " + q("vm_image.vdi") + " ",
        "closemedium floppy " + q("floppy.img") + " ",
    }));
}

// A VM whose wrapper crashed left the image with differencing children, and
// its settings went with the slot the client rebuilt: the VMs of this slot
// that cannot be read are unregistered (another slot's stays), a child held
// by a readable VM has that VM taken apart, every child is closed deepest
// first, and then the image.
TEST_F(Registration, ImageWithChildrenOfAStaleVmIsReleased) {
    // The second child stands on a continuation line without a label of its own, so reading only
    // the labelled line would miss c-2. The parent is not among the media to be closed.
    tool.answer("showhdinfo " + q("vm_image.vdi"),
                "UUID:           9e0c\nParent UUID:    base\nChild UUIDs:    c-1\n                c-2\n");
    // Three kinds of VM: an unreadable one of this slot, an unreadable one of another slot, and a
    // readable one that has nothing to do with the image.
    tool.answer("list vms", "\"<inaccessible>\" {lost-here}\n\"<inaccessible>\" {lost-elsewhere}\n\"other\" {ok-1}\n");
    // An unreadable VM gives neither state nor settings path in the machine-readable form. Which
    // slot it belongs to can only be learned from the plain form, scripted next.
    tool.answer("showvminfo \"lost-here\" --machinereadable", "name=\"<inaccessible>\"\nUUID=\"lost-here\"\n");
    // This pattern is also the beginning of the machine-readable command, so the longer one is
    // queued before it. The "Config file:" line lies under this slot's path, which marks the VM as
    // one to remove.
    tool.answer("showvminfo \"lost-here\" ", "Name:            <inaccessible!>\nUUID:            lost-here\n"
                                                "Config file:     " + slot.path + "/zelka_old/zelka_old.vbox\n");
    tool.answer("showvminfo \"lost-elsewhere\" --machinereadable", "name=\"<inaccessible>\"\nUUID=\"x\"\n");
    // The settings path lies in another slot, so this VM must not be touched, however unreadable
    // it is.
    tool.answer("showvminfo \"lost-elsewhere\" ", "Name:            <inaccessible!>\nUUID:            x\n"
                                                     "Config file:     /other/slot/zelka_b/zelka_b.vbox\n");
    tool.answer("showvminfo \"ok-1\"", "name=\"other\"\nVMState=\"poweroff\"\n");
    // c-1 has a child of its own, which makes the tree two levels deep. A medium cannot be closed
    // while it still has children, so c-1-1 has to go before c-1.
    tool.answer("showhdinfo \"c-1\"", "UUID:           c-1\nParent UUID:    9e0c\nChild UUIDs:    c-1-1\n");
    tool.answer("showhdinfo \"c-1-1\"", "UUID:           c-1-1\nParent UUID:    c-1\n");
    // c-2 is attached to a VM, and an attached medium cannot be closed either: held-1 has to be
    // taken apart first.
    tool.answer("showhdinfo \"c-2\"", "UUID:           c-2\nIn use by VMs:  held (UUID: held-1)\n");
    // Aborted means that the VM's process is gone, so it can be removed as it stands.
    tool.answer("showvminfo \"held-1\"", "name=\"held\"\nVMState=\"aborted\"\n");
    tool.answer("snapshot", "This machine does not have any snapshots\n");
    capture();
    EXPECT_EQ(vm.deregister_stale_vm(), 0);
    std::vector<std::string> log = captured();
    // The unreadable VM is unregistered without --delete, the readable holder with it. Neither
    // lost-elsewhere nor ok-1 may appear here.
    EXPECT_EQ(tool.matching("unregistervm"), (std::vector<std::string>{
        "unregistervm \"lost-here\" ",
        "unregistervm \"held-1\" --delete ",
    }));
    // The walk goes c-1, then its child c-1-1, closing on the way back; then c-2, whose holder is
    // removed first. That teardown closes the image too, while c-2 is still there, so the image is
    // closed once more at the end.
    EXPECT_EQ(tool.matching("closemedium"), (std::vector<std::string>{
        "closemedium disk \"c-1-1\" ",
        "closemedium disk \"c-1\" ",
        "closemedium disk " + q("vm_image.vdi") + " ",  // from the teardown of the holder
        "closemedium disk \"c-2\" ",
        "closemedium disk " + q("vm_image.vdi") + " ",
    }));
    // held-1 was taken apart under its own UUID in between. Afterwards the controller must again
    // stand for this task's VM, or later commands would go to the wrong one.
    EXPECT_EQ(vm.vm_name, "zelka_test");
    EXPECT_NE(std::find(log.begin(), log.end(), "Removing stale virtual disk children from VirtualBox."), log.end());
}

// A wrapper killed before its first snapshot (or while its VM started) left
// an image without children and a VM whose settings went with the slot, its
// process perhaps still running: whatever shape the image's registration has,
// this slot's inaccessible VM is powered off by its UUID and then unregistered,
// and another slot's is left alone.
TEST_F(Registration, InaccessibleVmOfThisSlotIsPoweredOffAndRemovedOnEveryStalePath) {
    // The UUID that the media registry holds for the path, as opposed to the one in the image
    // file, which begins with b85d6f69.
    const std::string stale = "8b6ab839-6848-4f96-8309-4ad89b452485";
    // One way in which the image's registration can look: the text and the exit code that
    // showhdinfo gives for its path. The VMs and the expected removal are the same for each case.
    struct CASE {
        const char* name;
        std::string image_info;
        int image_rc;
    } cases[] = {
        {"registered image, no children, no VM", "UUID:           9e0c\nParent UUID:    base\n", 0},
        {"stale registration, no children",
         "VBoxManage: error: UUID {b85d6f69-494b-484a-8ae3-e88f9767d605} of the medium '" + slot.path +
             "/vm_image.vdi' does not match the value {" + stale + "} stored in the media registry "
             "('/home/v/.config/VirtualBox/VirtualBox.xml')\n",
         static_cast<int>(0x80004005)},
    };
    // Both cases use the same controller and tool, so answers and commands are cleared first;
    // otherwise the second would be served by the first one's answers and compared with its
    // commands.
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        tool.answers.clear();
        tool.commands.clear();
        tool.answer("showhdinfo " + q("vm_image.vdi"), c.image_info, c.image_rc);
        // Needed in the second case only: the query by path fails there, and the medium has to be
        // looked up by the UUID from the registry.
        tool.answer("showhdinfo \"" + stale + "\"", "UUID:           " + stale + "\n");
        tool.answer("list vms", "\"<inaccessible>\" {lost-here}\n\"<inaccessible>\" {lost-elsewhere}\n");
        tool.answer("showvminfo \"lost-here\" --machinereadable", "name=\"<inaccessible>\"\nUUID=\"lost-here\"\n");
        tool.answer("showvminfo \"lost-here\" ", "Name:            <inaccessible!>\nUUID:            lost-here\n"
                                                    "Config file:     " + slot.path + "/zelka_old/zelka_old.vbox\n");
        tool.answer("showvminfo \"lost-elsewhere\" --machinereadable", "name=\"<inaccessible>\"\nUUID=\"x\"\n");
        tool.answer("showvminfo \"lost-elsewhere\" ", "Name:            <inaccessible!>\nUUID:            x\n"
                                                         "Config file:     /other/slot/zelka_b/zelka_b.vbox\n");
        capture();
        EXPECT_EQ(vm.deregister_stale_vm(), 0);
        captured();
        std::vector<std::string> removal;
        for (const std::string& cmd : tool.commands) {
            // Keeps the commands that act on one of the two unreadable VMs and drops the queries,
            // which begin with the ten characters of showvminfo. A command against lost-elsewhere
            // would therefore show up in the list.
            if (cmd.find("lost-") != std::string::npos && cmd.compare(0, 10, "showvminfo") != 0) removal.push_back(cmd);
        }
        // The power-off is sent without asking for the state first, since an unreadable VM reports
        // none, and it comes before the unregistering because the VM's process may still be there.
        EXPECT_EQ(removal, (std::vector<std::string>{
            "controlvm \"lost-here\" poweroff",
            "unregistervm \"lost-here\" ",
        }));
    }
}

TEST_F(Registration, RegistrationOfAnotherImageAtTheDiskPathIsClosedBeforeCreation) {
    // The message holds two UUIDs. The first is the one in the file now at the path, the second,
    // after "the value", is the one in the registry, and the second is what has to be closed.
    const std::string mismatch =
        "VBoxManage: error: UUID {b85d6f69-494b-484a-8ae3-e88f9767d605} of the medium '" + slot.path +
        "/vm_image.vdi' does not match the value {8b6ab839-6848-4f96-8309-4ad89b452485} stored in the media "
        "registry ('/home/v/.config/VirtualBox/VirtualBox.xml')\n"
        "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MediumWrap, interface IMedium, "
        "callee nsISupports\n";
    tool.answer("showvminfo", NOT_FOUND, NOT_FOUND_CODE);
    tool.answer("showhdinfo", mismatch, static_cast<int>(0x80004005));
    // Creation is made to fail on purpose: the test is about what happens before it, and this ends
    // the run there.
    tool.answer("createvm", "VBoxManage: error: stop here (0x80bb0004)\n", static_cast<int>(0x80bb0004));
    capture();
    vm.run(false);
    captured();
    std::vector<std::string> closed = tool.matching("closemedium");
    // The medium is closed by its registered UUID, not by path. The file at the path carries
    // another identity, and a query by path has just failed for that reason.
    EXPECT_EQ(closed, (std::vector<std::string>{"closemedium disk \"8b6ab839-6848-4f96-8309-4ad89b452485\" "}));
    EXPECT_FALSE(tool.matching("createvm").empty()) << "the VM is made once the stale registration is gone";
}

// A fresh copy of the task's image at a path whose registration a crashed
// wrapper's VM left: the identity differs (the attached copy was given a new
// one), and the stale registration still has a differencing child held by
// that VM, whose settings went with the old slot. Child and VM go first.
TEST_F(Registration, StaleRegistrationWithAChildOfACrashedVmIsTakenApart) {
    const std::string stale = "8b6ab839-6848-4f96-8309-4ad89b452485";
    // The query by path fails, so the children cannot be learned from it. The error text still
    // gives the registry's UUID, and the next answer is keyed by that.
    tool.answer("showhdinfo " + q("vm_image.vdi"),
                "VBoxManage: error: UUID {b85d6f69-494b-484a-8ae3-e88f9767d605} of the medium '" + slot.path +
                    "/vm_image.vdi' does not match the value {" + stale + "} stored in the media registry "
                    "('/home/v/.config/VirtualBox/VirtualBox.xml')\n",
                static_cast<int>(0x80004005));
    // The child shows only when the stale medium is asked for by its UUID.
    tool.answer("showhdinfo \"" + stale + "\"", "UUID:           " + stale + "\nChild UUIDs:    c-1\n");
    tool.answer("list vms", "\"<inaccessible>\" {lost-here}\n");
    tool.answer("showvminfo \"lost-here\" --machinereadable", "name=\"<inaccessible>\"\nUUID=\"lost-here\"\n");
    tool.answer("showvminfo \"lost-here\" ", "Name:            <inaccessible!>\nUUID:            lost-here\n"
                                                "Config file:     " + slot.path + "/zelka_old/zelka_old.vbox\n");
    tool.answer("showhdinfo \"c-1\"", "UUID:           c-1\nParent UUID:    " + stale + "\n");
    capture();
    EXPECT_EQ(vm.deregister_stale_vm(), 0);
    std::vector<std::string> log = captured();
    // The VM's settings are gone, so it is unregistered without --delete.
    EXPECT_EQ(tool.matching("unregistervm"), (std::vector<std::string>{"unregistervm \"lost-here\" "}));
    // The child goes first, then the registration it hangs from. The image's path is in neither
    // command, so the fresh copy is not touched.
    EXPECT_EQ(tool.matching("closemedium"), (std::vector<std::string>{
        "closemedium disk \"c-1\" ",
        "closemedium disk \"" + stale + "\" ",
    }));
    EXPECT_EQ(vm.vm_name, "zelka_test");
    EXPECT_NE(std::find(log.begin(), log.end(), "Removing stale virtual disk registration from VirtualBox."), log.end());
}

// A listing that names a medium as its own child, or the same children under
// every medium, is followed once per medium: each is closed once, where
// following it as a tree would run the tool without end.
TEST_F(Registration, ChildListingsThatRepeatAreFollowedOncePerMedium) {
    // Following the lists: the image leads to c-1, which names itself and c-2; c-2 names both
    // again, and both are already known. So c-2 is closed, then c-1, and the image's own entry for
    // c-2 adds nothing.
    tool.answer("showhdinfo " + q("vm_image.vdi"), "UUID:           9e0c\nChild UUIDs:    c-1\n                c-2\n");
    tool.answer("list vms", "");
    tool.answer("showhdinfo \"c-1\"", "UUID:           c-1\nChild UUIDs:    c-1\n                c-2\n");
    tool.answer("showhdinfo \"c-2\"", "UUID:           c-2\nChild UUIDs:    c-1\n                c-2\n");
    EXPECT_EQ(vm.deregister_stale_vm(), 0);
    EXPECT_EQ(tool.matching("closemedium"), (std::vector<std::string>{
        "closemedium disk \"c-2\" ",
        "closemedium disk \"c-1\" ",
        "closemedium disk " + q("vm_image.vdi") + " ",
    }));
    // An upper bound, not an exact count: the number of queries may change with the
    // implementation, but it has to stay small for three media.
    EXPECT_LT(tool.matching("showhdinfo").size(), 8u);
}

// The first showhdinfo says that the image is registered, the second, which should tell who holds
// it, fails. Nobody knows then what still uses the image, so run() returns that code and no VM is
// created or started.
TEST_F(Registration, FailedStaleQueryStopsTheRunBeforeCreation) {
    tool.answer("showvminfo", NOT_FOUND, NOT_FOUND_CODE);
    tool.answer("showhdinfo", "UUID: 1\n");
    tool.answer("showhdinfo", "VBoxManage: error: broken (0x80004005)\n", static_cast<int>(0x80004005));
    capture();
    EXPECT_EQ(vm.run(false), static_cast<int>(0x80004005));
    captured();
    EXPECT_TRUE(tool.matching("createvm").empty());
    EXPECT_TRUE(tool.matching("startvm").empty());
}

TEST_F(Registration, RunOutcomes) {
    // Each case gives the preparation, the restore flag for run(), the expected result and the
    // complete list of commands. The preparation receives the fixture as an argument, because the
    // lambdas capture nothing.
    const struct {
        const char* name;
        std::function<void(Registration&)> prepare;
        bool restore;
        int result;
        std::vector<std::string> commands;
    } cases[] = {
        {"hypervisor did not answer in time",
         [](Registration& t) { t.tool.answer("showvminfo", "", ERR_TIMEOUT); }, false, ERR_RETRY_LATER,
         {"showvminfo \"zelka_test\" --machinereadable "}},
        {"registration only",
         [](Registration& t) {
             // The VM is unknown at first and found after registervm, as in the test of the
             // settings file above.
             t.tool.answer("showvminfo", NOT_FOUND, NOT_FOUND_CODE);
             t.tool.answer("showvminfo", REGISTERED);
             put("zelka_test/zelka_test.vbox", "<VirtualBox/>");
             // Registration alone ends the run after the VM has been checked: no state query, no
             // snapshot list and no start. The result is ERR_FOPEN even though registering worked.
             t.vm.register_only = true;
         },
         false, ERR_FOPEN,
         {"showvminfo \"zelka_test\" --machinereadable ",
          "registervm \"" + slot.path + "/zelka_test/zelka_test.vbox\" ",
          "showvminfo \"zelka_test\" --machinereadable ", GROUP_LISTED}},
        // Its log names no process, so it cannot be ended either.
        {"running VM that will not power off",
         [](Registration& t) {
             put("zelka_test/Logs/VBox.log", "00:00:00.100000 no process id\n");
             t.tool.answer("showvminfo",
                           "name=\"zelka_test\"\nVMState=\"running\"\n\"Hard Disk Controller-0-0\"=\"/slot/vm_image.vdi\"\n");
             // With the power-off refused the run stops at once: the snapshots are not listed, and
             // nothing is restored or started on a VM that is still running.
             t.tool.answer("controlvm", "VBoxManage: error: no (0x80bb0002)\n", static_cast<int>(0x80bb0002));
         },
         false, ERR_PROCESS_NOT_EXITED,
         {"showvminfo \"zelka_test\" --machinereadable ", GROUP_LISTED, "showvminfo \"zelka_test\" --machinereadable ",
          "controlvm \"zelka_test\" poweroff"}},
        // A VM stuck in guru meditation is no more restorable or startable
        // than a running one.
        {"VM of an earlier run in guru meditation",
         [](Registration& t) {
             const std::string guru =
                 "name=\"zelka_test\"\nVMState=\"gurumeditation\"\n\"Hard Disk Controller-0-0\"=\"/slot/vm_image.vdi\"\n";
             // Two equal answers are needed, one for the description and one for the state query.
             // The third, after the power-off, shows the VM as off, and the run goes on to restore
             // and start it.
             t.tool.answer("showvminfo", guru);
             t.tool.answer("showvminfo", guru);
             t.tool.answer("showvminfo", REGISTERED);
         },
         true, 0,
         {"showvminfo \"zelka_test\" --machinereadable ", GROUP_LISTED, "showvminfo \"zelka_test\" --machinereadable ",
          "controlvm \"zelka_test\" poweroff", "showvminfo \"zelka_test\" --machinereadable ",
          "snapshot \"zelka_test\" list ", "snapshot \"zelka_test\" restorecurrent ",
          "startvm \"zelka_test\" --type headless"}},
        {"quit requested before the start",
         [](Registration& t) {
             t.tool.answer("showvminfo", REGISTERED);
             // The request is honoured after the snapshots are listed and before startvm.
             // ERR_RETRY_LATER leaves the task to be tried again.
             zelka_status.quit_request = 1;
         },
         false, ERR_RETRY_LATER,
         {"showvminfo \"zelka_test\" --machinereadable ", GROUP_LISTED, "showvminfo \"zelka_test\" --machinereadable ",
          "snapshot \"zelka_test\" list "}},
        {"client gone before the start",
         [](Registration& t) {
             t.tool.answer("showvminfo", REGISTERED);
             zelka_status.no_heartbeat = 1;
         },
         false, ERR_RETRY_LATER,
         {"showvminfo \"zelka_test\" --machinereadable ", GROUP_LISTED, "showvminfo \"zelka_test\" --machinereadable ",
          "snapshot \"zelka_test\" list "}},
        {"resumed task restores the snapshot first",
         [](Registration& t) { t.tool.answer("showvminfo", REGISTERED); }, true, 0,
         {"showvminfo \"zelka_test\" --machinereadable ", GROUP_LISTED, "showvminfo \"zelka_test\" --machinereadable ",
          "snapshot \"zelka_test\" list ", "snapshot \"zelka_test\" restorecurrent ",
          "startvm \"zelka_test\" --type headless"}},
        {"failed restore is not started",
         [](Registration& t) {
             t.tool.answer("showvminfo", REGISTERED);
             // The pattern covers both snapshot commands, so the list fails too. That alone does
             // not stop the run, as the text does not say that there are no snapshots; the failed
             // restore does, and its code is returned.
             t.tool.answer("snapshot", "VBoxManage: error: none (0x80bb0001)\n", NOT_FOUND_CODE);
         },
         true, NOT_FOUND_CODE,
         {"showvminfo \"zelka_test\" --machinereadable ", GROUP_LISTED, "showvminfo \"zelka_test\" --machinereadable ",
          "snapshot \"zelka_test\" list ", "snapshot \"zelka_test\" restorecurrent "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // From here on everything that a case may have changed is put back, because one controller
        // and one directory serve all the cases.
        tool.commands.clear();
        tool.answers.clear();
        // Clearing the answers also removed the one from SetUp, without which the VM would not
        // have its bandwidth group.
        tool.answer("bandwidthctl", GROUP_LIST);
        vm.register_only = false;
        // The registration case leaves its settings file behind. unlink fails harmlessly when
        // there is none.
        unlink("zelka_test/zelka_test.vbox");
        // One case overwrites this log with a text that has no process id, and the following ones
        // need the id again.
        put("zelka_test/Logs/VBox.log", "00:00:00.100000 Process ID: 4711\n");
        c.prepare(*this);
        capture();
        EXPECT_EQ(vm.run(c.restore), c.result);
        captured();
        EXPECT_EQ(tool.commands, c.commands);
        // Reset inside the loop, since TearDown runs only after the last case and a flag left set
        // would keep the next VM from starting.
        zelka_status.quit_request = 0;
        zelka_status.no_heartbeat = 0;
    }
}

// A registered VM is taken as it is only when it is this slot's and has
// every part the job needs; otherwise it is unregistered and the task's VM
// built afresh, or, when it runs for another slot, the task waits.
TEST_F(Registration, RegisteredVmIsCheckedBeforeItIsUsed) {
    // The settings path decides whose VM it is. The name cannot, since a VM of another slot may
    // have the same one.
    const std::string own = "CfgFile=\"" + slot.path + "/zelka_test/zelka_test.vbox\"\n";
    const std::string disk = "\"Hard Disk Controller-0-0\"=\"" + slot.path + "/vm_image.vdi\"\n";
    const std::string floppy = "\"Floppy Controller-0-0\"=\"" + slot.path + "/vm_floppy_3.img\"\n";
    const std::string shared = "SharedFolderNameMachineMapping1=\"shared\"\n";
    const std::string head = "name=\"zelka_test\"\nUUID=\"u-1\"\n";
    // This directory lies inside the slot's own, so its path begins with the slot's path. The
    // cases that use it expect ERR_DUPLICATE_NAME, which shows that a common beginning alone does
    // not make a VM this slot's.
    const std::string held_slot = slot.path + "/held_slot";
    const std::string held_cfg = "CfgFile=\"" + held_slot + "/zelka_test/zelka_test.vbox\"\n";
    const std::string inaccessible = "name=\"<inaccessible>\"\nUUID=\"u-1\"\n";
    // Result 0 means that the VM is kept, ERR_NOT_FOUND that it was removed and is to be built
    // again, and ERR_DUPLICATE_NAME that another slot's live wrapper has it and the task must
    // wait. An answer that cannot be read counts as a reason to keep it.
    const struct {
        const char* name;
        std::string info;
        int result;
        std::vector<std::string> commands;  // the first ones after the description
        std::string details = "";           // the answer to the plain description; none: info
    } cases[] = {
        {"whole", head + own + "VMState=\"poweroff\"\n" + disk + floppy + shared, 0, {}},
        {"unreadable answer", "VBoxManage: error: odd\n", 0, {}},
        {"no storage at all", head + own + "VMState=\"poweroff\"\n", ERR_NOT_FOUND,
         {"snapshot \"zelka_test\" list "}},
        {"disk not attached", head + own + "VMState=\"poweroff\"\n\"Hard Disk Controller-0-0\"=\"none\"\n" + floppy + shared,
         ERR_NOT_FOUND, {"snapshot \"zelka_test\" list "}},
        {"no floppy", head + own + "VMState=\"poweroff\"\n" + disk + shared, ERR_NOT_FOUND,
         {"snapshot \"zelka_test\" list "}},
        {"no shared folder", head + own + "VMState=\"poweroff\"\n" + disk + floppy, ERR_NOT_FOUND,
         {"snapshot \"zelka_test\" list "}},
        {"half built and running", head + own + "VMState=\"running\"\n" + disk + floppy, ERR_NOT_FOUND,
         {"showvminfo \"zelka_test\" --machinereadable ", "controlvm \"zelka_test\" poweroff"}},
        {"another slot's, off", head + "CfgFile=\"/elsewhere/zelka_test/zelka_test.vbox\"\nVMState=\"poweroff\"\n" + disk +
             floppy + shared,
         ERR_NOT_FOUND, {"unregistervm \"u-1\" "}},
        {"another slot's, running, no wrapper there",
         head + "CfgFile=\"/elsewhere/zelka_test/zelka_test.vbox\"\nVMState=\"running\"\n" + disk + floppy + shared,
         ERR_NOT_FOUND,
         {"showvminfo \"u-1\" --machinereadable ", "controlvm \"u-1\" poweroff", "showvminfo \"u-1\" --machinereadable ",
          "unregistervm \"u-1\" "}},
        {"another slot's, running, its wrapper alive", head + held_cfg + "VMState=\"running\"\n" + disk + floppy + shared,
         ERR_DUPLICATE_NAME, {}},
        {"another slot's, off, its wrapper alive", head + held_cfg + "VMState=\"poweroff\"\n" + disk + floppy + shared,
         ERR_DUPLICATE_NAME, {}},
        {"inaccessible, this slot's", inaccessible, ERR_NOT_FOUND,
         {"showvminfo \"u-1\" ", "controlvm \"u-1\" poweroff", "unregistervm \"u-1\" "},
         "Config file:     " + slot.path + "/zelka_test/zelka_test.vbox\n"},
        {"inaccessible, another slot's, no wrapper there", inaccessible, ERR_NOT_FOUND,
         {"showvminfo \"u-1\" ", "controlvm \"u-1\" poweroff", "unregistervm \"u-1\" "},
         "Config file:     /elsewhere/zelka_test/zelka_test.vbox\n"},
        {"inaccessible, another slot's, its wrapper alive", inaccessible, ERR_DUPLICATE_NAME, {"showvminfo \"u-1\" "},
         "Config file:     " + held_slot + "/zelka_test/zelka_test.vbox\n"},
    };
    // A live wrapper of the other slot holds its lock file.
    ASSERT_EQ(mkdir(held_slot.c_str(), 0755), 0);
    // Two pipes for the two directions: ready tells the test that the lock is held, go tells the
    // child that it may end.
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    // The lock is held by a separate process, as it would be by the wrapper of another slot.
    pid_t holder = fork();
    if (holder == 0) {
        FILE_LOCK lock;
        char c = lock.lock((held_slot + "/zelka_lockfile").c_str()) == 0 ? 'y' : 'n';
        // After reporting, the child waits in read, which keeps the lock held while the cases run.
        // _exit ends it without running the test program's exit handlers a second time.
        if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) < 0) _exit(1);
        _exit(0);
    }
    char c = 0;
    // Waits for the child's report. Without it the first cases could run before the lock is taken
    // and find no live wrapper.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // These settings make the floppy and the shared folder required parts; without them the cases
    // that lack one would pass as whole.
    vm.enable_floppyio = true;
    vm.enable_shared_directory = true;
    vm.floppy_image_filename = "vm_floppy_3.img";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tool.answers.clear();
        // Three answers in turn: the first goes to is_registered(), the second to the first
        // showvminfo of the check, and the third says from then on that the VM is off. For the
        // half-built running VM this gives running, a power-off, and then a VM that has stopped.
        tool.answer("showvminfo", c.info);
        tool.answer("showvminfo", c.details.empty() ? c.info : c.details);
        tool.answer("showvminfo", state_of("poweroff"));
        // Has to come before check_registered_vm(), which judges by the description fetched here:
        // for a whole VM it runs no command of its own.
        EXPECT_EQ(vm.is_registered(), 0);
        tool.commands.clear();
        capture();
        EXPECT_EQ(vm.check_registered_vm(), c.result);
        captured();
        // Only as many commands as the case lists are compared. The smaller of the two lengths
        // keeps the range inside the list when fewer commands ran, and the comparison then fails
        // in the ordinary way.
        std::vector<std::string> first(tool.commands.begin(),
                                       tool.commands.begin() + std::min(tool.commands.size(), c.commands.size()));
        EXPECT_EQ(first, c.commands);
        // An empty list would match the beginning of anything, so the cases that expect no command
        // are checked separately.
        if (c.commands.empty()) {
            EXPECT_TRUE(tool.commands.empty());
        }
        // Only a VM of this slot is taken apart with its controllers, and never its files.
        bool own_vm = c.info.find(own) != std::string::npos;
        // One removal with --delete is expected when the readable description names this slot's
        // settings file and the VM was rejected. A foreign or unreadable VM is unregistered by its
        // UUID without --delete and counts as 0 here.
        EXPECT_EQ(tool.matching("unregistervm \"zelka_test\" --delete").size(), own_vm && c.result ? 1u : 0u);
        // The image file is still needed for the VM that is to be built again.
        EXPECT_TRUE(tool.matching("closemedium disk \"" + slot.path + "/vm_image.vdi\" --delete").empty());
    }
    // Lets the child leave its read and end, which releases the lock.
    ASSERT_EQ(write(go[1], "g", 1), 1);
    // Collects the ended child, so that it does not stay behind as a zombie.
    waitpid(holder, nullptr, 0);
    for (int fd : {go[0], go[1], ready[0], ready[1]}) close(fd);
}

// The parts made late in the building, each only where the job asks for
// it: a VM that lacks one is built again, one that has all is kept.
TEST_F(Registration, LatePartsTheJobAsksForAreChecked) {
    const std::string head = "name=\"zelka_test\"\nUUID=\"u-1\"\nCfgFile=\"" + slot.path +
                             "/zelka_test/zelka_test.vbox\"\nVMState=\"poweroff\"\n";
    // The disk and the ISO take the same port 0; which of them belongs there depends on whether
    // the job boots from the ISO.
    const std::string disk = "\"Hard Disk Controller-0-0\"=\"" + slot.path + "/vm_image.vdi\"\n";
    const std::string iso = "\"Hard Disk Controller-0-0\"=\"" + slot.path + "/vm_isocontext.iso\"\n";
    // Port 1 has two uses: the cache disk with the ISO set-up, the guest additions DVD without it.
    // The path is the same in both cases, so it is the port that counts here.
    const std::string port1 = "\"Hard Disk Controller-1-0\"=\"/cache-or-additions\"\n";
    // With the ISO set-up port 1 is taken by the cache disk, so the guest additions move to port
    // 2. That is why port 1 alone is not enough for a job that wants both.
    const std::string port2 = "\"Hard Disk Controller-2-0\"=\"/opt/additions.iso\"\n";
    // Remote desktop needs the extension pack. Without one listed, a VM with remote desktop off is
    // kept, as building it again would not turn it on.
    const std::string pack = "Pack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:    VBoxVRDP\n";
    // Each value is a separate bit, so that a case can ask for several parts: ISO_CACHE |
    // ADDITIONS is 3.
    enum { ISO_CACHE = 1, ADDITIONS = 2, DESKTOP = 4, OLD_HYPERVISOR = 8 };
    // The last field is the name of the part as it appears in the log, so a case checks that the
    // right part was missed and not merely that something was.
    const struct {
        const char* name;
        int job;
        std::string info;
        std::string groups;  // the answer to the group list; "!" fails
        std::string extpacks;
        const char* missing;  // null: whole
    } cases[] = {
        {"cache disk missing", ISO_CACHE, head + iso, GROUP_LIST, "", "cache disk"},
        {"cache disk attached", ISO_CACHE, head + iso + port1, GROUP_LIST, "", nullptr},
        {"guest additions missing", ADDITIONS, head + disk, GROUP_LIST, "", "guest additions DVD"},
        {"guest additions attached", ADDITIONS, head + disk + port1, GROUP_LIST, "", nullptr},
        {"guest additions beside the ISO missing", ISO_CACHE | ADDITIONS, head + iso + port1, GROUP_LIST, "",
         "guest additions DVD"},
        {"guest additions beside the ISO attached", ISO_CACHE | ADDITIONS, head + iso + port1 + port2, GROUP_LIST, "",
         nullptr},
        {"remote desktop off", DESKTOP, head + disk + "vrde=\"off\"\n", GROUP_LIST, pack, "remote desktop"},
        {"remote desktop off without the extension pack", DESKTOP, head + disk + "vrde=\"off\"\n", GROUP_LIST, "",
         nullptr},
        {"remote desktop on", DESKTOP, head + disk + "vrde=\"on\"\n", "", pack, nullptr},
        {"bandwidth group missing", 0, head + disk, "", "", "bandwidth group"},
        {"another VM's group only", 0, head + disk, "Name: 'zelka_other_net', Type: Network, Limit: 1 bytes/sec\n", "",
         "bandwidth group"},
        {"group list failed", 0, head + disk, "!", "", nullptr},
        {"hypervisor without groups", OLD_HYPERVISOR, head + disk, "", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All the options are set anew from the bits of the case, the absent ones to off, so
        // nothing carries over from the case before.
        vm.enable_isocontextualization = (c.job & ISO_CACHE) != 0;
        vm.enable_cache_disk = (c.job & ISO_CACHE) != 0;
        vm.guest_additions_iso = (c.job & ADDITIONS) ? "/opt/additions.iso" : "";
        vm.enable_remotedesktop = (c.job & DESKTOP) != 0;
        // 4.1.40 stands for a hypervisor that has no bandwidth groups and so cannot lack one;
        // 7.0.12 has them.
        vm.hypervisor_version = (c.job & OLD_HYPERVISOR) ? "4.1.40" : "7.0.12";
        tool.answers.clear();
        tool.answer("showvminfo", c.info);
        tool.answer("showvminfo", state_of("poweroff"));
        if (c.groups == "!") {
            // A list that could not be fetched says nothing about the group, so the VM is kept.
            // Treating the failure as a missing group would destroy a good VM.
            tool.answer("bandwidthctl", "VBoxManage: error: odd (0x80004005)\n", static_cast<int>(0x80004005));
        } else {
            tool.answer("bandwidthctl", c.groups);
        }
        tool.answer("list extpacks", c.extpacks);
        EXPECT_EQ(vm.is_registered(), 0);
        tool.commands.clear();
        capture();
        EXPECT_EQ(vm.check_registered_vm(), c.missing ? ERR_NOT_FOUND : 0);
        std::vector<std::string> log = captured();
        // For the first case this gives "The VM was not completely built (no cache disk): building
        // it again."
        std::string rebuilt = std::string("The VM was not completely built (no ") + (c.missing ? c.missing : "") +
                              "): building it again.";
        EXPECT_EQ(std::count(log.begin(), log.end(), rebuilt), c.missing ? 1 : 0);
        if (!c.missing) {
            EXPECT_TRUE(tool.matching("unregistervm").empty());
        }
    }
}

// Three outcomes of the query: an unknown VM is an ordinary answer and is not logged, an odd
// answer is logged but counts as registered, and another failure is logged and returned as it is.
TEST_F(Registration, RegistrationQueryResults) {
    tool.answer("showvminfo", NOT_FOUND, NOT_FOUND_CODE);
    capture();
    EXPECT_EQ(vm.is_registered(), ERR_NOT_FOUND);
    EXPECT_TRUE(captured().empty());

    tool.answers.clear();
    // The call succeeds, but the output lacks the VM's name.
    tool.answer("showvminfo", "VMState=\"poweroff\"\n");
    capture();
    EXPECT_EQ(vm.is_registered(), 0);
    // The entry keeps the exit code, the full command line and the raw output together, in a
    // single log item.
    EXPECT_EQ(captured(), (std::vector<std::string>{
        "Error in registration for VM: 0\nArguments:\nVBoxManage -q showvminfo \"zelka_test\" --machinereadable \n"
        "Output:\nVMState=\"poweroff\"\n"}));

    tool.answers.clear();
    tool.answer("showvminfo", "VBoxManage: error: (0x80004005)\n", static_cast<int>(0x80004005));
    capture();
    EXPECT_EQ(vm.is_registered(), static_cast<int>(0x80004005));
    // One entry for the failure, unlike the silent case of the unknown VM.
    EXPECT_EQ(captured().size(), 1u);
}

TEST_F(Registration, DiskImageRegistrationQuery) {
    // Neither the code nor the text decides alone: an error line about the file means not
    // registered even with code 0, a mismatch means registered even though the call failed, and
    // ordinary output with a failure code does not count.
    const struct {
        const char* output;
        int result;
        bool registered;
    } cases[] = {
        {"UUID: 1\nLocation: x\n", 0, true},
        // Names the tool echoes are data, not its verdict.
        {"UUID: 1\nIn use by VMs:  VBOX_E_FILE_ERROR does not match the value (UUID: 2)\n", 0, true},
        {"VBoxManage: error: Could not find file (VBOX_E_FILE_ERROR)\n", 0, false},
        {"VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n", NOT_FOUND_CODE, false},
        // Registered for another image: a stale registration to clear.
        {"VBoxManage: error: UUID {1} of the medium does not match the value {2} stored in the media registry\n",
         static_cast<int>(0x80004005), true},
        {"UUID: 1\n", static_cast<int>(0x80004005), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        tool.answers.clear();
        tool.answer("showhdinfo", c.output, c.result);
        EXPECT_EQ(vm.is_disk_image_registered(), c.registered);
    }
    // The ISO set-up with a cache disk asks about the cache disk as well.
    vm.enable_isocontextualization = true;
    vm.enable_cache_disk = true;
    vm.cache_disk_filename = "vm_cache.vdi";
    // Cleared so that the count below covers this one call.
    tool.commands.clear();
    tool.answers.clear();
    // The image is not registered, so a true result can only come from the cache disk; a stale
    // registration of either would be in the way of a new VM.
    tool.answer("showhdinfo " + q("vm_image.vdi"), "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)\n");
    tool.answer("showhdinfo " + q("vm_cache.vdi"), "UUID: 2\n");
    EXPECT_TRUE(vm.is_disk_image_registered());
    // One query for the image and one for the cache disk.
    EXPECT_EQ(tool.commands.size(), 2u);
}

// The order is needed: VirtualBox does not close a medium that is still attached, so the snapshots
// and controllers go first, then the VM, and the media last.
TEST_F(Registration, TeardownRemovesEverythingInOrder) {
    vm.enable_floppyio = true;
    vm.floppy_image_filename = "floppy.img";
    // With the ISO set-up the ISO and the cache disk take the place of the image, so vm_image.vdi
    // does not appear among the closed media.
    vm.enable_isocontextualization = true;
    vm.enable_cache_disk = true;
    vm.context_iso_filename = "vm_isocontext.iso";
    vm.cache_disk_filename = "vm_cache.vdi";
    tool.answer("snapshot", "This machine does not have any snapshots\n");
    // The flag concerns only the media: unregistervm has --delete in both rounds, while the three
    // closemedium commands have it only in the first.
    for (bool del : {true, false}) {
        SCOPED_TRACE(del);
        tool.commands.clear();
        const std::string d = del ? "--delete " : "";
        capture();
        EXPECT_EQ(vm.deregister_vm(del), 0);
        std::vector<std::string> log = captured();
        EXPECT_EQ(tool.commands, (std::vector<std::string>{
            "snapshot \"zelka_test\" list ",
            "bandwidthctl \"zelka_test\" remove \"zelka_test_net\" ",
            "storagectl \"zelka_test\" --name \"Hard Disk Controller\" --remove ",
            "storagectl \"zelka_test\" --name \"Floppy Controller\" --remove ",
            "unregistervm \"zelka_test\" --delete ",
            "closemedium dvd " + q("vm_isocontext.iso") + " " + d,
            "closemedium disk " + q("vm_cache.vdi") + " " + d,
            "closemedium floppy " + q("floppy.img") + " " + d,
        }));
        EXPECT_EQ(log, (std::vector<std::string>{
            "Deregistering VM. (zelka_test, slot#3)",
            "Removing network bandwidth throttle group from VM.",
            "Removing storage controller(s) from VM.",
            "Removing VM from VirtualBox.",
            "Removing virtual ISO 9660 disk from VirtualBox.",
            "Removing virtual cache disk from VirtualBox.",
            "Removing virtual floppy disk from VirtualBox.",
        }));
    }
    // Older hypervisors have no bandwidth group to remove; failures are ignored.
    vm.hypervisor_version = "4.2.0";
    tool.commands.clear();
    // Failing to remove a controller must not stop the teardown, as the part may be gone already;
    // the result stays 0.
    tool.answer("storagectl", "VBoxManage: error: gone (0x80bb0001)\n", NOT_FOUND_CODE);
    EXPECT_EQ(vm.deregister_vm(true), 0);
    EXPECT_TRUE(tool.matching("bandwidthctl").empty());
}

// Removing a VM with --delete also deletes the disks its snapshots hold: a
// stale VM whose snapshots may stay is unregistered without it, and the
// snapshots' differencing disks are closed (deepest first) so that the image
// can be used again. At the end of the task the media go anyway.
TEST_F(Registration, StaleVmWhoseSnapshotsMayStayIsUnregisteredWithoutDelete) {
    // A listing with one snapshot, s1, enough to make the controller try to delete something.
    const char* const CHAIN = "   Name: s1 (UUID: aaaa-1111) *\n";
    const char* const FAILED = "VBoxManage: error: busy\nVBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE "
                               "(0x80bb0002)\n";
    const int FAILED_CODE = static_cast<int>(0x80bb0002);
    // keeps_disks is the expected outcome: true when listing or deleting the snapshots fails and
    // the media are not to be deleted. In the last row the deletion fails too, but delete_media
    // overrides it.
    const struct {
        const char* name;
        bool list_fails, delete_fails, delete_media, keeps_disks;
    } rows[] = {
        {"no snapshots", false, false, false, false},
        {"snapshot delete fails", false, true, false, true},
        {"snapshot list fails", true, false, false, true},
        {"end of the task", false, true, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        tool.answers.clear();
        tool.commands.clear();
        if (row.list_fails) {
            tool.answer("snapshot \"zelka_test\" list", FAILED, FAILED_CODE);
        } else if (row.delete_fails) {
            tool.answer("snapshot \"zelka_test\" list", CHAIN);
            tool.answer("snapshot \"zelka_test\" delete", FAILED, FAILED_CODE);
        } else {
            // The exit code is 1 and still this means that there are no snapshots: the text
            // decides, and the VM is removed with --delete.
            tool.answer("snapshot \"zelka_test\" list", "This machine does not have any snapshots\n", 1);
        }
        // A chain of the image, c-1 and c-2, each the child of the one before. It can only be
        // closed from its end: c-2, c-1, then the image.
        tool.answer("showhdinfo " + q("vm_image.vdi"), "UUID:           9e0c\nChild UUIDs:    c-1\n");
        tool.answer("showhdinfo \"c-1\"", "UUID:           c-1\nChild UUIDs:    c-2\n");
        tool.answer("showhdinfo \"c-2\"", "UUID:           c-2\n");
        capture();
        EXPECT_EQ(vm.deregister_vm(row.delete_media), 0);
        std::vector<std::string> log = captured();
        std::vector<std::string> expected;
        // When the disks are kept, the VM is unregistered without --delete and the two
        // differencing disks are closed one by one. Otherwise only the image is closed, with
        // --delete at the end of the task.
        if (row.keeps_disks) {
            expected = {"unregistervm \"zelka_test\" ", "closemedium disk \"c-2\" ", "closemedium disk \"c-1\" ",
                        "closemedium disk " + q("vm_image.vdi") + " "};
        } else {
            expected = {"unregistervm \"zelka_test\" --delete ",
                        "closemedium disk " + q("vm_image.vdi") + " " + (row.delete_media ? "--delete " : "")};
        }
        // The unregistering commands are collected first and the closing ones appended, so the
        // list is grouped by kind and not a record of the order between the two groups.
        std::vector<std::string> ran = tool.matching("unregistervm");
        for (const std::string& c : tool.matching("closemedium")) ran.push_back(c);
        EXPECT_EQ(ran, expected);
        // The explanation has to be in the log exactly when the disks were kept, and be absent
        // otherwise.
        EXPECT_EQ(std::find(log.begin(), log.end(),
                            "Removing VM from VirtualBox without its disks: its snapshots could not all be deleted.") !=
                      log.end(),
                  row.keeps_disks);
    }
}

TEST_F(Registration, CleanupPowersOffUnregistersAndWaits) {
    tool.answer("snapshot", "This machine does not have any snapshots\n");
    // The VM counts as not running, so no power-off is sent and the teardown starts with the
    // snapshot list.
    vm.online = false;
    capture();
    vm.cleanup();
    captured();
    EXPECT_EQ(tool.commands.front(), "snapshot \"zelka_test\" list ");
    // Cleanup ends the task, so the image is deleted along with its registration, unlike in the
    // removal of a stale VM.
    EXPECT_EQ(tool.commands.back(), "closemedium disk " + q("vm_image.vdi") + " --delete ");
    EXPECT_EQ(tool.pauses, (std::vector<double>{5}));
}

// A start refused before the VM was made has nothing to take apart.
TEST_F(Registration, CleanupOfAVmNeverMadeRunsNoTeardown) {
    // The VM is off here too, so that vm_unmade alone makes the difference from the test above.
    vm.online = false;
    vm.vm_unmade = true;
    capture();
    vm.cleanup();
    std::vector<std::string> log = captured();
    EXPECT_EQ(tool.commands, std::vector<std::string>{});
    EXPECT_EQ(std::find(log.begin(), log.end(), "Deregistering VM. (zelka_test, slot#3)"), log.end());
    // The closing pause of 5 is kept even though no command ran.
    EXPECT_EQ(tool.pauses, (std::vector<double>{5}));
}

}  // namespace
