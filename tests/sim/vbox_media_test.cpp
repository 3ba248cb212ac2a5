// Media as the real tool keeps them: --setuuid writes the identity into the
// image, an image's identity registered under another path is refused, and
// unregistervm --delete takes the disks the machine's snapshots hold; a
// hard disk's format comes from its content, not its name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "tests/sim/vbox_sim_env.h"

namespace {

class VboxMedia : public ::testing::Test {
protected:
    VBOX_SIM_ENV env;

    std::string uuid_in(const std::string& showhdinfo) {
        size_t at = showhdinfo.find("UUID:           ");
        return at == std::string::npos ? "" : showhdinfo.substr(at + 16, 36);
    }
};

TEST_F(VboxMedia, SetuuidWritesTheNewIdentityIntoTheImage) {
    ASSERT_TRUE(env.make_vm("zelka_u", "burn 1\n"));
    const std::string disk = env.slot + "/zelka_u.vdi";
    std::string uuid = uuid_in(env.run({"-q", "showhdinfo", disk}).output);
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(VBOX_SIM_ENV::read_file(disk), VBOX_SIM_ENV::disk_image("#identity " + uuid + "\nburn 1\n"));
    // A fresh copy of the original at the registered path: the mismatch.
    VBOX_SIM_ENV::write_image(disk, "burn 1\n");
    VBOX_RESULT r = env.run({"-q", "showhdinfo", disk});
    EXPECT_EQ(r.status, 1);
    const std::string head = "VBoxManage: error: UUID {";
    ASSERT_EQ(r.output.compare(0, head.size(), head), 0) << r.output;
    std::string own = r.output.substr(head.size(), 36);
    EXPECT_EQ(r.output,
              head + own + "} of the medium '" + disk + "' does not match the value {" + uuid +
                  "} stored in the media registry ('" + env.home + "/VirtualBox.xml')\n"
                  "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MediumWrap, interface "
                  "IMedium, callee nsISupports\n");
    // Attached again with a new identity, the image is rewritten once more.
    ASSERT_EQ(env.run({"-q", "closemedium", "disk", uuid}).status, 1) << "still attached";
    ASSERT_EQ(env.run({"-q", "storagectl", "zelka_u", "--name", "Hard Disk Controller", "--remove"}).status, 0);
    ASSERT_EQ(env.run({"-q", "closemedium", "disk", uuid}).status, 0);
    ASSERT_EQ(env.run({"-q", "storagectl", "zelka_u", "--name", "c", "--add", "sata"}).status, 0);
    ASSERT_EQ(env.run({"-q", "storageattach", "zelka_u", "--storagectl", "c", "--port", "0", "--device", "0",
                       "--type", "hdd", "--setuuid", "", "--medium", disk}).status, 0);
    std::string again = uuid_in(env.run({"-q", "showhdinfo", disk}).output);
    EXPECT_NE(again, uuid);
    EXPECT_EQ(VBOX_SIM_ENV::read_file(disk), VBOX_SIM_ENV::disk_image("#identity " + again + "\nburn 1\n"));
}

// Opening an unregistered file registers it for the call: a copy of an
// image whose identity is registered under another path is refused.
TEST_F(VboxMedia, ACopyOfARegisteredImageIsRefusedAsAlreadyExisting) {
    ASSERT_TRUE(env.make_vm("zelka_c", "burn 1\n"));
    const std::string disk = env.slot + "/zelka_c.vdi", copy = env.slot + "/copy.vdi";
    std::string uuid = uuid_in(env.run({"-q", "showhdinfo", disk}).output);
    VBOX_SIM_ENV::write_file(copy, VBOX_SIM_ENV::read_file(disk));
    VBOX_RESULT r = env.run({"-q", "showhdinfo", copy});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output,
              "VBoxManage: error: Cannot register the hard disk '" + copy + "' {" + uuid +
                  "} because a hard disk '" + disk + "' with UUID {" + uuid + "} already exists\n"
                  "VBoxManage: error: Details: code NS_ERROR_INVALID_ARG (0x80070057), component VirtualBoxWrap, "
                  "interface IVirtualBox, callee nsISupports\n"
                  "VBoxManage: error: Context: \"OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, "
                  "enmAccessMode, fForceNewUuidOnOpen, pMedium.asOutParam())\" at line 191 of file VBoxManageDisk.cpp\n");
    // Attached with a new identity of its own, the copy is a medium of its own.
    ASSERT_EQ(env.run({"-q", "storageattach", "zelka_c", "--storagectl", "Hard Disk Controller", "--port", "1",
                       "--device", "0", "--type", "hdd", "--setuuid", "", "--medium", copy}).status, 0);
    EXPECT_EQ(env.run({"-q", "showhdinfo", copy}).status, 0);
}

// The hard disks the machine's snapshots hold go with it, not only what its
// current state attaches; a disk another machine uses stays.
TEST_F(VboxMedia, UnregisterDeleteTakesTheDisksTheSnapshotsHold) {
    ASSERT_TRUE(env.make_vm("zelka_s", "burn 1\n"));
    ASSERT_TRUE(env.make_vm("zelka_o", "burn 1\n"));
    const std::string disk = env.slot + "/zelka_s.vdi", shared = env.slot + "/zelka_o.vdi";
    ASSERT_EQ(env.run({"-q", "storageattach", "zelka_s", "--storagectl", "Hard Disk Controller", "--port", "1",
                       "--device", "0", "--type", "dvddrive", "--medium", shared}).status, 0);
    ASSERT_EQ(env.run({"-q", "snapshot", "zelka_s", "take", "held"}).status, 0);
    // The current state no longer attaches anything; the snapshot still holds the disk.
    ASSERT_EQ(env.run({"-q", "storagectl", "zelka_s", "--name", "Hard Disk Controller", "--remove"}).status, 0);
    ASSERT_TRUE(path_exists(disk));
    ASSERT_EQ(env.run({"-q", "unregistervm", "zelka_s", "--delete"}).status, 0);
    EXPECT_FALSE(path_exists(disk));
    EXPECT_FALSE(path_exists(env.slot + "/zelka_s"));
    EXPECT_TRUE(path_exists(shared)) << "the other machine's disk";
    EXPECT_EQ(env.run({"-q", "showhdinfo", shared}).status, 0);
    std::string registry = VBOX_SIM_ENV::read_file(env.home + "/registry.txt");
    EXPECT_EQ(registry.find(disk), std::string::npos) << registry;
}

// A disk image gone from under a registered machine: the medium shows as
// inaccessible with its access error, and the VM fails at power-up.
TEST_F(VboxMedia, AMissingDiskIsInaccessibleAndFailsThePowerUp) {
    ASSERT_TRUE(env.make_vm("zelka_g", "burn 1\n"));
    const std::string disk = env.slot + "/zelka_g.vdi";
    std::string uuid = uuid_in(env.run({"-q", "showhdinfo", disk}).output);
    ASSERT_EQ(unlink(disk.c_str()), 0);
    VBOX_RESULT r = env.run({"-q", "showhdinfo", disk});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output.substr(0, r.output.find("Type:")),
              "UUID:           " + uuid + "\nParent UUID:    base\nState:          inaccessible\n"
              "Access Error:   Could not open the medium '" + disk + "'.\nVD: error VERR_FILE_NOT_FOUND opening image "
              "file '" + disk + "' (VERR_FILE_NOT_FOUND)\n");
    EXPECT_NE(r.output.find("Capacity:       0 MBytes\n"), std::string::npos);
    r = env.run({"-q", "startvm", "zelka_g", "--type", "headless"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output,
              "Waiting for VM \"zelka_g\" to power on...\n"
              "VBoxManage: error: VM cannot start because the hard disk '" + disk +
                  "' is not accessible (Could not open the medium '" + disk + "'.\n"
                  "VBoxManage: error: VD: error VERR_FILE_NOT_FOUND opening image file '" + disk +
                  "' (VERR_FILE_NOT_FOUND))\n"
                  "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, interface "
                  "IConsole\n");
    std::string log = VBOX_SIM_ENV::read_file(env.slot + "/zelka_g/Logs/VBox.log");
    EXPECT_NE(log.find(" Power up failed (vrc=VINF_SUCCESS, rc=NS_ERROR_FAILURE (0X80004005))\n"), std::string::npos)
        << log;
    EXPECT_EQ(env.state("zelka_g"), "poweroff");
}

// The attached disk file changed under a registered machine: power-up
// opens every hard disk, so one that is no disk image, or another image
// than the one registered at that path, fails as a missing one does.
TEST_F(VboxMedia, ADiskNoLongerTheRegisteredImageFailsThePowerUp) {
    ASSERT_TRUE(env.make_vm("zelka_p", "burn 1\n"));
    const std::string disk = env.slot + "/zelka_p.vdi";
    const std::string uuid = uuid_in(env.run({"-q", "showhdinfo", disk}).output);
    ASSERT_EQ(uuid.size(), 36u);
    struct CASE {
        const char* what;
        std::function<void()> replace;
        std::string why;  // the access error; for another identity, what follows it
    } cases[] = {
        {"a client's link file",
         [&] { VBOX_SIM_ENV::write_file(disk, "<soft_link>../../projects/p/vm_image.vdi</soft_link>\n"); },
         "Could not get the storage format of the medium '" + disk + "' (VERR_NOT_SUPPORTED)"},
        {"a FIFO",
         [&] {
             unlink(disk.c_str());
             ASSERT_EQ(mkfifo(disk.c_str(), 0644), 0);
         },
         "Could not get the storage format of the medium '" + disk + "' (VERR_NOT_SUPPORTED)"},
        {"a fresh copy of the original image", [&] { VBOX_SIM_ENV::write_image(disk, "burn 1\n"); },
         "} of the medium '" + disk + "' does not match the value {" + uuid + "} stored in the media registry ('" +
             env.home + "/VirtualBox.xml')"},
    };
    const std::string image = VBOX_SIM_ENV::read_file(disk);
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        c.replace();
        VBOX_RESULT r = env.run({"-q", "startvm", "zelka_p", "--type", "headless"});
        EXPECT_EQ(r.status, 1);
        const std::string head = "Waiting for VM \"zelka_p\" to power on...\n"
                                 "VBoxManage: error: VM cannot start because the hard disk '" + disk +
                                 "' is not accessible (";
        const std::string tail = ")\nVBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
                                 "ConsoleWrap, interface IConsole\n";
        ASSERT_EQ(r.output.compare(0, head.size(), head), 0) << r.output;
        std::string why = r.output.substr(head.size(), r.output.size() - head.size() - std::min(r.output.size() - head.size(), tail.size()));
        if (c.why[0] == '}') {
            // "UUID {<the copy's own>" comes first.
            EXPECT_EQ(why.substr(0, 6), "UUID {") << why;
            EXPECT_EQ(why.substr(why.size() < 42 ? 0 : 42), c.why) << why;
        } else {
            EXPECT_EQ(why, c.why);
        }
        EXPECT_EQ(r.output.substr(r.output.size() - std::min(r.output.size(), tail.size())), tail);
        EXPECT_EQ(env.state("zelka_p"), "poweroff");
        unlink(disk.c_str());
        VBOX_SIM_ENV::write_file(disk, image);
    }
    EXPECT_EQ(env.run({"-q", "startvm", "zelka_p", "--type", "headless"}).status, 0) << "the image put back";
    env.run({"-q", "controlvm", "zelka_p", "poweroff"});
}

// The tool reads only a medium's ends (header, footer) to tell its format
// and identity: a large image costs no more memory than a small one.
TEST_F(VboxMedia, ALargeImageIsProbedByItsEndsOnly) {
    const std::string disk = env.slot + "/large.vdi";
    VBOX_SIM_ENV::write_image(disk, "burn 1\n");
    ASSERT_EQ(truncate(disk.c_str(), 1L << 30), 0);  // sparse: no disk space taken
    VBOX_RESULT r = env.run({"-q", "showhdinfo", disk});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Storage format: VDI\n"), std::string::npos) << r.output;
    EXPECT_LT(r.max_rss_kb, 256 * 1024) << "a gigabyte image";
    ASSERT_TRUE(env.make_vm("zelka_l", "burn 1\n"));
    r = env.run({"-q", "storageattach", "zelka_l", "--storagectl", "Hard Disk Controller", "--port", "1", "--device",
                 "0", "--type", "hdd", "--setuuid", "", "--medium", disk});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_LT(r.max_rss_kb, 256 * 1024) << "a gigabyte image";
    std::string head(64, '\0');
    int fd = open(disk.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, &head[0], head.size(), 0), 64);
    close(fd);
    EXPECT_EQ(head.compare(0, 26, "#disk-image VDI\n#identity "), 0) << "the identity written into the header";
    struct stat st;
    ASSERT_EQ(stat(disk.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, (1L << 30) + 47) << "the rest moved behind the identity line, nothing lost";
}

}  // namespace

// A client's link file (or any text) attached as a hard disk is refused as
// the real tool refuses a file it finds no disk format in, whatever its
// name; the real formats' signatures are known; DVD and floppy images are
// raw, so any file does there.
TEST_F(VboxMedia, AHardDiskFormatComesFromTheContentNotTheName) {
    ASSERT_TRUE(env.make_vm("zelka_f", "burn 1\n"));
    ASSERT_EQ(env.run({"-q", "storagectl", "zelka_f", "--name", "c", "--add", "sata"}).status, 0);
    std::string vdi(72, ' ');
    vdi.replace(0, 40, "<<< a disk image, made by a real tool >>>");
    vdi.replace(64, 4, "\x7f\x10\xda\xbe");
    std::string vhd = std::string(1024, '\0');
    vhd.replace(512, 8, "conectix");
    struct CASE {
        const char* name;
        std::string content;
        bool disk;
    } cases[] = {
        {"link.vdi", "<soft_link>../../projects/p/vm_image.vdi</soft_link>\n", false},
        {"script.vdi", "burn 1\n", false},
        {"empty.vdi", "", false},
        {"other.vdi", "#disk-image QCOW\nburn 1\n", false},
        {"standin.img", VBOX_SIM_ENV::disk_image("burn 1\n"), true},
        {"real.vdi", vdi, true},
        {"descriptor.vmdk", "# Disk DescriptorFile\nversion=1\n", true},
        {"fixed.vhd", vhd, true},
    };
    int port = 1;
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = env.slot + "/" + c.name;
        VBOX_SIM_ENV::write_file(path, c.content);
        VBOX_RESULT r = env.run({"-q", "storageattach", "zelka_f", "--storagectl", "c", "--port",
                                 std::to_string(port), "--device", "0", "--type", "hdd", "--medium", path});
        VBOX_RESULT info = env.run({"-q", "showhdinfo", path});
        if (c.disk) {
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(info.status, 0) << info.output;
            port++;
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output,
                  "VBoxManage: error: Could not get the storage format of the medium '" + path +
                      "' (VERR_NOT_SUPPORTED)\n"
                      "VBoxManage: error: Details: code VBOX_E_IPRT_ERROR (0x80bb0005), component MediumWrap, "
                      "interface IMedium, callee nsISupports\n"
                      "VBoxManage: error: Context: \"OpenMedium(Bstr(pszMedium).raw(), devTypeRequested, accessMode, "
                      "fForceNewUuidOnOpen, pMedium2Mount.asOutParam())\" at line 757 of file "
                      "VBoxManageStorageController.cpp\n");
        EXPECT_EQ(info.status, 1);
        EXPECT_NE(info.output.find("Could not get the storage format of the medium '" + path + "'"),
                  std::string::npos)
            << info.output;
    }
    std::string text = env.slot + "/context.iso";
    VBOX_SIM_ENV::write_file(text, "any bytes");
    ASSERT_EQ(env.run({"-q", "storagectl", "zelka_f", "--name", "IDE", "--add", "ide"}).status, 0);
    VBOX_RESULT r = env.run({"-q", "storageattach", "zelka_f", "--storagectl", "IDE", "--port", "0", "--device", "0",
                             "--type", "dvddrive", "--medium", text});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(env.run({"-q", "closemedium", "floppy", env.slot + "/script.vdi"}).status, 0);
}
