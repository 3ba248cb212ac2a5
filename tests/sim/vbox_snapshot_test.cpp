// Snapshots of the stand-in: take (live and offline), the nested list with
// the current one marked, delete by UUID, and restore, after which the guest
// continues from the snapshot.
#include <gtest/gtest.h>

#include "tests/sim/vbox_sim_env.h"

namespace {

// Expected byte for byte in whole-output comparisons. A take prints it before its UUID line, while
// restore and delete print it after the line naming the snapshot.
const char* PROGRESS_BAR = "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n";

// Each test gets a fresh fixture and so its own folder and VMs; when the fixture goes, the
// environment's destructor kills the front ends that are still recorded.
class VboxSnapshot : public ::testing::Test {
protected:
    VBOX_SIM_ENV env;

    // Standard output and standard error come back merged, so tests can match error text in
    // `output` just as they match normal text.
    VBOX_RESULT snap(const std::string& vm, std::vector<std::string> rest) {
        std::vector<std::string> args = {"-q", "snapshot", vm};
        args.insert(args.end(), rest.begin(), rest.end());
        return env.run(args);
    }
    // The UUID printed by "Snapshot taken. UUID: ...".
    static std::string taken_uuid(const VBOX_RESULT& r) {
        // The marker is 22 characters long and a UUID's text form 36. A failed take gives "",
        // which is why tests check for a size of 36 before relying on the result.
        size_t at = r.output.find("Snapshot taken. UUID: ");
        return at == std::string::npos ? "" : r.output.substr(at + 22, 36);
    }
    // Polls for the whole content, not a prefix: a file that grows past `text` between two looks
    // no longer matches. A missing file reads as "". The last read after the deadline catches a
    // change made during the final sleep.
    bool wait_file(const std::string& path, const std::string& text, double seconds) {
        double end = dtime() + seconds;
        while (dtime() < end) {
            if (VBOX_SIM_ENV::read_file(path) == text) return true;
            zelka_sleep(0.05);
        }
        return VBOX_SIM_ENV::read_file(path) == text;
    }
};

TEST_F(VboxSnapshot, NoSnapshotsIsAPlainLine) {
    ASSERT_TRUE(env.make_vm("zelka_0", "burn 1\n"));
    // Both actions must fail with the same line and exit status 1, although one only reads and the
    // other would change the VM.
    for (const char* action : {"list", "restorecurrent"}) {
        VBOX_RESULT r = snap("zelka_0", {action});
        EXPECT_EQ(r.output, "This machine does not have any snapshots\n") << action;
        EXPECT_EQ(r.status, 1);
    }
}

TEST_F(VboxSnapshot, NestedListMarksTheCurrentOneAndDeleteReparents) {
    ASSERT_TRUE(env.make_vm("zelka_n", "burn 1\n"));
    // Each take becomes a child of the current snapshot and then the current one itself, so three
    // takes in a row build a chain, not three siblings.
    std::string u1 = taken_uuid(snap("zelka_n", {"take", "zelka_1"}));
    std::string u2 = taken_uuid(snap("zelka_n", {"take", "zelka_2", "--description", "second"}));
    VBOX_RESULT r = snap("zelka_n", {"take", "zelka_3"});
    // The UUID is parsed from the same output it is compared with, so this checks the text around
    // it; the size check below rules out an empty parse.
    EXPECT_EQ(r.output, std::string(PROGRESS_BAR) + "Snapshot taken. UUID: " + taken_uuid(r) + "\n");
    std::string u3 = taken_uuid(r);
    ASSERT_EQ(u3.size(), 36u);
    // Each level indents by three more spaces, a description lines up with its own name, and the
    // star marks the current snapshot.
    EXPECT_EQ(snap("zelka_n", {"list"}).output,
              "   Name: zelka_1 (UUID: " + u1 + ")\n"
              "      Name: zelka_2 (UUID: " + u2 + ")\n"
              "      Description: second\n"
              "         Name: zelka_3 (UUID: " + u3 + ") *\n");
    std::string info = env.run({"-q", "showvminfo", "zelka_n", "--machinereadable"}).output;
    // Every level below the root adds "-1" to the key, so the grandchild zelka_3 is
    // SnapshotName-1-1. CurrentSnapshotNode holds that key, not the snapshot's name.
    EXPECT_NE(info.find("SnapshotName-1-1=\"zelka_3\"\n"), std::string::npos);
    EXPECT_NE(info.find("CurrentSnapshotNode=\"SnapshotName-1-1\"\n"), std::string::npos);

    EXPECT_EQ(snap("zelka_n", {"list", "--machinereadable"}).output,
              "SnapshotName=\"zelka_1\"\nSnapshotUUID=\"" + u1 + "\"\n"
              "SnapshotName-1=\"zelka_2\"\nSnapshotUUID-1=\"" + u2 + "\"\nSnapshotDescription-1=\"second\"\n"
              "SnapshotName-1-1=\"zelka_3\"\nSnapshotUUID-1-1=\"" + u3 + "\"\n"
              "CurrentSnapshotName=\"zelka_3\"\nCurrentSnapshotUUID=\"" + u3 + "\"\n"
              "CurrentSnapshotNode=\"SnapshotName-1-1\"\n");
    // Restoring an older one makes it the current snapshot.
    r = snap("zelka_n", {"restore", "zelka_1"});
    EXPECT_EQ(r.output, "Restoring snapshot 'zelka_1' (" + u1 + ")\n" + PROGRESS_BAR);
    EXPECT_NE(snap("zelka_n", {"list"}).output.find("   Name: zelka_1 (UUID: " + u1 + ") *\n"), std::string::npos);
    // Restore also accepts a UUID. This makes zelka_3 current again, which the star in the list
    // after the delete depends on.
    EXPECT_EQ(snap("zelka_n", {"restore", u3}).status, 0);

    // The middle of the chain goes: zelka_3 moves up to be a child of zelka_1, its indent dropping
    // from nine spaces to six, and stays current.
    r = snap("zelka_n", {"delete", u2});
    EXPECT_EQ(r.output, "Deleting snapshot 'zelka_2' (" + u2 + ")\n" + PROGRESS_BAR);
    EXPECT_EQ(snap("zelka_n", {"list"}).output,
              "   Name: zelka_1 (UUID: " + u1 + ")\n"
              "      Name: zelka_3 (UUID: " + u3 + ") *\n");
    r = snap("zelka_n", {"delete", u2});
    EXPECT_NE(r.output.find("Could not find a snapshot with UUID {" + u2 + "}"), std::string::npos);
    EXPECT_NE(r.output.find("(0x80bb0001)"), std::string::npos);
    // The leaf goes first, then the root, and with none left the list returns to its plain line.
    EXPECT_EQ(snap("zelka_n", {"delete", u3}).status, 0);
    EXPECT_EQ(snap("zelka_n", {"delete", u1}).status, 0);
    EXPECT_EQ(snap("zelka_n", {"list"}).output, "This machine does not have any snapshots\n");
}

TEST_F(VboxSnapshot, ASnapshotHoldsTheDiskUntilItIsDeleted) {
    ASSERT_TRUE(env.make_vm("zelka_d", "sleep 60\n"));
    std::string disk = env.slot + "/zelka_d.vdi";
    // Returns the rest of the line after the first `label`, or "" when the label is absent. Labels
    // carry their padding, which keeps the long-padded "UUID:" label from matching inside "Parent
    // UUID:".
    auto field = [](const std::string& text, const std::string& label) {
        size_t at = text.find(label);
        return at == std::string::npos ? std::string() : text.substr(at + label.size(), text.find('\n', at) - at - label.size());
    };
    std::string info = env.run({"-q", "showvminfo", "zelka_d", "--machinereadable"}).output;
    // The leading newline ties the match to a line start, so a key that merely ends in UUID is not
    // taken. Cutting at 36 drops the closing quote.
    std::string vm_uuid = field(info, "\nUUID=\"").substr(0, 36);
    std::string base = field(env.run({"-q", "showhdinfo", disk}).output, "UUID:           ");
    ASSERT_EQ(env.run({"-q", "startvm", "zelka_d", "--type", "headless"}).status, 0);
    std::string s1 = taken_uuid(snap("zelka_d", {"take", "zelka_1"}));
    ASSERT_EQ(s1.size(), 36u);

    // The running VM now writes to a differencing image in its snapshot folder.
    info = env.run({"-q", "showvminfo", "zelka_d", "--machinereadable"}).output;
    std::string diff = field(info, "\"Hard Disk Controller-0-0\"=\"");
    // Drops the closing quote. For an empty value the count wraps to the largest size, and substr
    // still returns "".
    diff = diff.substr(0, diff.size() - 1);
    // Only the prefix up to the brace is compared, since the rest of the image's name differs from
    // run to run.
    const std::string folder = env.slot + "/zelka_d/Snapshots/{";
    EXPECT_EQ(diff.compare(0, folder.size(), folder), 0) << diff;
    std::string diff_info = env.run({"-q", "showhdinfo", diff}).output;
    std::string diff_uuid = field(diff_info, "UUID:           ");
    // The link is checked from both ends: the new image names the base disk as parent, and further
    // down the base lists the new image as child.
    EXPECT_EQ(field(diff_info, "Parent UUID:    "), base);
    EXPECT_EQ(field(diff_info, "Type:           "), "normal (differencing)");
    EXPECT_EQ(field(diff_info, "In use by VMs:  "), "zelka_d (UUID: " + vm_uuid + ")");
    std::string base_info = env.run({"-q", "showhdinfo", disk}).output;
    // The bracketed part shows that the VM uses the base disk through the snapshot; the
    // differencing image, attached directly, has no such part.
    EXPECT_EQ(field(base_info, "In use by VMs:  "), "zelka_d (UUID: " + vm_uuid + ") [zelka_1 (UUID: " + s1 + ")]");
    EXPECT_EQ(field(base_info, "Child UUIDs:    "), diff_uuid);
    // While the VM runs, the base is only read and the new image takes the writes, hence the two
    // kinds of lock.
    EXPECT_EQ(field(base_info, "State:          "), "locked read");
    EXPECT_EQ(field(diff_info, "State:          "), "locked write");

    // Neither the held disk nor the attached image can be closed.
    for (const std::string& medium : {disk, diff}) {
        VBOX_RESULT r = env.run({"-q", "closemedium", "disk", medium});
        EXPECT_NE(r.output.find("VBOX_E_OBJECT_IN_USE (0x80bb000c)"), std::string::npos) << medium << r.output;
    }
    // Powering off and removing the controller detaches the VM's current image, so the refusal
    // that follows can only come from the snapshot.
    ASSERT_EQ(env.run({"-q", "controlvm", "zelka_d", "poweroff"}).status, 0);
    ASSERT_EQ(env.run({"-q", "storagectl", "zelka_d", "--name", "Hard Disk Controller", "--remove"}).status, 0);
    VBOX_RESULT r = env.run({"-q", "closemedium", "disk", disk});
    EXPECT_NE(r.output.find("VBOX_E_OBJECT_IN_USE (0x80bb000c)"), std::string::npos) << "held by the snapshot";

    // Deleting the snapshot merges the image back: the disk is free again.
    ASSERT_EQ(snap("zelka_d", {"delete", s1}).status, 0);
    EXPECT_FALSE(path_exists(diff));
    EXPECT_EQ(field(env.run({"-q", "showhdinfo", disk}).output, "In use by VMs:  "), "");
    EXPECT_EQ(env.run({"-q", "closemedium", "disk", disk}).status, 0);
}

TEST_F(VboxSnapshot, LiveSnapshotRestoresToSavedAndTheGuestContinuesFromIt) {
    // B is followed by a one-second pause, long enough for the 0.05 s polling to see "A\nB\n" and
    // for the snapshot to be taken before C. The final sleep keeps the guest busy during the later
    // checks.
    ASSERT_TRUE(env.make_vm("zelka_l", "progress p A\nsleep 0.3\nprogress p B\nsleep 1\nprogress p C\nsleep 60\n"));
    ASSERT_EQ(env.run({"-q", "startvm", "zelka_l", "--type", "headless"}).status, 0);
    std::string p = env.slot + "/shared/p";
    ASSERT_TRUE(wait_file(p, "A\nB\n", 10));
    VBOX_RESULT r = snap("zelka_l", {"take", "zelka_5"});
    ASSERT_EQ(r.status, 0) << r.output;
    std::string uuid = taken_uuid(r);
    EXPECT_EQ(env.state("zelka_l"), "running") << "a live snapshot leaves the VM running";
    ASSERT_TRUE(wait_file(p, "A\nB\nC\n", 10));
    ASSERT_EQ(env.run({"-q", "controlvm", "zelka_l", "poweroff"}).status, 0);

    // The VM has to be off first, as the last check of this test shows. Because the snapshot was
    // taken live, the VM ends up "saved" and the next start resumes the guest.
    r = snap("zelka_l", {"restorecurrent"});
    EXPECT_EQ(r.output, "Restoring snapshot 'zelka_5' (" + uuid + ")\n" + PROGRESS_BAR);
    EXPECT_EQ(env.state("zelka_l"), "saved");
    ASSERT_EQ(env.run({"-q", "startvm", "zelka_l", "--type", "headless"}).status, 0);
    // The file lives on the host, so the restore does not roll it back. The resumed guest adds
    // only its pending C; a fresh boot would have added A first and never matched.
    EXPECT_TRUE(wait_file(p, "A\nB\nC\nC\n", 10)) << "the guest goes on from the snapshot: " << VBOX_SIM_ENV::read_file(p);
    r = snap("zelka_l", {"restorecurrent"});
    EXPECT_NE(r.output.find("(0x80bb0002)"), std::string::npos) << "no restore while running";
}

}  // namespace
