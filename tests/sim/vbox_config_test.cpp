// The stand-in's configuration commands, driven as a process: outputs and
// error texts, the registry, settings files and the invocation record.
#include <gtest/gtest.h>

#include "tests/sim/vbox_sim_env.h"

namespace {

class VboxConfig : public ::testing::Test {
protected:
    VBOX_SIM_ENV env;

    // Returns the text alone and drops the exit status, so callers can also search it for the
    // error block of a machine that is not registered.
    std::string info(const std::string& vm) { return env.run({"-q", "showvminfo", vm, "--machinereadable"}).output; }
    std::string uuid_of(const std::string& vm) {
        std::string out = info(vm);
        // The leading newline anchors the match to a line start, which works because the name line
        // comes before the UUID. The searched text is 7 characters long (newline, UUID, equals
        // sign, quote), so adding 7 lands on the first character of the value.
        size_t at = out.find("\nUUID=\"") + 7;
        // A UUID in text form is 36 characters: 32 hex digits and 4 hyphens. The closing quote is
        // left out.
        return out.substr(at, 36);
    }
};

TEST_F(VboxConfig, VersionTextAndAliases) {
    for (const char* opt : {"--version", "-v", "-V"}) {
        VBOX_RESULT r = env.run({"-q", opt});
        EXPECT_EQ(r.output, "7.0.14r161095\n") << opt;
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(VboxConfig, HelpListsTheCommandsAndTouchesNoFile) {
    struct Case {
        std::vector<std::string> args;
        // True when the output must open with the product banner. The cases show that -q
        // suppresses it while the command list still appears.
        bool banner;
    } cases[] = {{{"--help"}, true}, {{"-h"}, true}, {{"help"}, true}, {{"-q", "--help"}, false}};
    for (const Case& c : cases) {
        VBOX_RESULT r = env.run(c.args);
        EXPECT_EQ(r.status, 0) << c.args.back();
        // rfind with position 0 can match only at the start of the text, so this is a prefix test.
        // Comparing its result with the flag checks both presence and absence of the banner.
        EXPECT_EQ(r.output.rfind("Oracle VM VirtualBox Command Line Management Interface Version 7.0.14\n", 0) == 0,
                  c.banner)
            << r.output;
        // The newline and two spaces before a command name require it to head an entry of the
        // list, so a mention inside other text does not count.
        for (const char* word : {"Usage:", "\n  --version", "\n  createvm", "\n  snapshot"}) {
            EXPECT_NE(r.output.find(word), std::string::npos) << word;
        }
        struct stat sb;
        // stat must fail here, which means the directory does not exist. The check holds only
        // while no earlier command in this test has created the home, so do not add a machine
        // setup above it.
        EXPECT_NE(stat(env.home.c_str(), &sb), 0) << "the hypervisor's home was created";
    }
}

TEST_F(VboxConfig, CreatevmPrintsTheRealTextsAndRefusesAnExistingSettingsFile) {
    VBOX_RESULT r = env.run({"-q", "createvm", "--name", "zelka_a", "--basefolder", env.slot, "--ostype",
                             "Linux26_64", "--register"});
    ASSERT_EQ(r.status, 0) << r.output;
    std::string file = env.slot + "/zelka_a/zelka_a.vbox";
    // The UUID is read back by a second process, so the comparison below also proves that the
    // printed value is the one that was stored.
    std::string uuid = uuid_of("zelka_a");
    EXPECT_EQ(r.output, "Virtual machine 'zelka_a' is created and registered.\nUUID: " + uuid +
                            "\nSettings file: '" + file + "'\n");
    // The settings file from the first call is still in place, and that alone must cause the
    // refusal. The operating system type is left out this time, which makes no difference to the
    // error.
    r = env.run({"-q", "createvm", "--name", "zelka_a", "--basefolder", env.slot, "--register"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output,
              "VBoxManage: error: Machine settings file '" + file + "' already exists\n"
              "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004), component MachineWrap, interface IMachine, callee nsISupports\n"
              "VBoxManage: error: Context: \"CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), ComSafeArrayAsInParam(groups), bstrOsTypeId.raw(), createFlags.raw(), machine.asOutParam())\" at line 272 of file VBoxManageMisc.cpp\n");
    r = env.run({"-q", "createvm", "--name", "zelka_b", "--basefolder", env.slot});
    // Cutting at the first newline compares the first line by itself. The wording ends at
    // "created." here, against "created and registered." when --register is given.
    EXPECT_EQ(r.output.substr(0, r.output.find('\n')), "Virtual machine 'zelka_b' is created.");
    EXPECT_NE(env.run({"-q", "showvminfo", "zelka_b"}).status, 0) << "not registered without --register";
}

TEST_F(VboxConfig, UnknownMachineGivesTheNotFoundBlockOfEachCommand) {
    struct CASE {
        std::vector<std::string> args;
        // The one part of the block that differs between commands: the quoted call and its source
        // position. The message and the Details line are the same for all the cases.
        std::string context;
    } cases[] = {
        {{"showvminfo", "nope", "--machinereadable"},
         "\"FindMachine(Bstr(VMNameOrUuid).raw(), machine.asOutParam())\" at line 3138 of file VBoxManageInfo.cpp"},
        {{"modifyvm", "nope", "--memory", "64"},
         "\"FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())\" at line 547 of file VBoxManageModifyVM.cpp"},
        {{"unregistervm", "nope", "--delete"},
         "\"FindMachine(Bstr(VMName).raw(), machine.asOutParam())\" at line 228 of file VBoxManageMisc.cpp"},
        {{"startvm", "nope", "--type", "headless"},
         "\"FindMachine(Bstr(pszVM).raw(), machine.asOutParam())\" at line 711 of file VBoxManageMisc.cpp"},
        {{"controlvm", "nope", "pause"},
         "\"FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())\" at line 106 of file VBoxManageControlVM.cpp"},
        {{"storagectl", "nope", "--name", "x", "--remove"},
         "\"FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())\" at line 1020 of file VBoxManageStorageController.cpp"},
    };
    for (const CASE& c : cases) {
        std::vector<std::string> args = {"-q"};
        // The -q is put in front here, so that args[0] in the table stays the command name and can
        // label a failure.
        args.insert(args.end(), c.args.begin(), c.args.end());
        VBOX_RESULT r = env.run(args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.output,
                  "VBoxManage: error: Could not find a registered machine named 'nope'\n"
                  "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component VirtualBoxWrap, interface IVirtualBox, callee nsISupports\n"
                  "VBoxManage: error: Context: " + c.context + "\n")
            << c.args[0];
    }
    // A name in UUID form is looked up as a UUID, and the message then quotes it in braces after
    // "with UUID" instead of after "named".
    VBOX_RESULT r = env.run({"-q", "showvminfo", "99c6a563-deea-4673-81e3-860a818a6d72"});
    EXPECT_NE(r.output.find("Could not find a registered machine with UUID {99c6a563-deea-4673-81e3-860a818a6d72}\n"),
              std::string::npos);
}

TEST_F(VboxConfig, SyntaxErrorsCarryNoResultCode) {
    // The machine must exist, otherwise the modifyvm and controlvm cases would stop at the lookup
    // and give the not-found block rather than a syntax error.
    ASSERT_TRUE(env.make_vm("zelka_s", "burn 1\n"));
    struct CASE {
        std::vector<std::string> args;
        std::string first_line;
    } cases[] = {
        {{"-q", "frobnicate"}, "VBoxManage: error: Invalid command 'frobnicate'"},
        {{"-q", "modifyvm", "zelka_s", "--bogus", "1"}, "VBoxManage: error: Unknown option: --bogus"},
        {{"-q", "modifyvm", "zelka_s", "--memory"}, "VBoxManage: error: --memory: VERR_GETOPT_REQUIRED_ARGUMENT_MISSING"},
        {{"-q", "createvm", "--basefolder", "/tmp"}, "VBoxManage: error: Parameter --name is required"},
        {{"-q", "controlvm", "zelka_s", "dance"}, "VBoxManage: error: Invalid parameter 'dance'"},
    };
    for (const CASE& c : cases) {
        VBOX_RESULT r = env.run(c.args);
        // Syntax errors end with status 2, while a well-formed command that fails on a missing
        // object ends with 1.
        EXPECT_EQ(r.status, 2) << c.first_line;
        EXPECT_EQ(r.output.substr(0, r.output.find('\n')), c.first_line);
        // Result codes are printed in the form (0x80bb0001), so the absence of "(0x" shows that no
        // Details line follows the message.
        EXPECT_EQ(r.output.find("(0x"), std::string::npos) << c.first_line;
    }
}

TEST_F(VboxConfig, ModifyvmSettingsShowInTheMachineReadableDescription) {
    ASSERT_TRUE(env.make_vm("zelka_m", "burn 1\n"));
    ASSERT_EQ(env.run({"-q", "modifyvm", "zelka_m", "--memory", "2047", "--cpus", "2", "--acpi", "on", "--boot1",
                       "disk", "--boot2", "dvd", "--boot3", "none", "--boot4", "none"}).status, 0);
    ASSERT_EQ(env.run({"-q", "modifyvm", "zelka_m", "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"}).status, 0);
    ASSERT_EQ(env.run({"-q", "modifyvm", "zelka_m", "--natpf1", ",tcp,127.0.0.1,8080,,80"}).status, 0);
    // Quotes test the escaping: the machine-readable form must put a backslash before each, and
    // the human-readable form must show them bare. The "(0x1)" puts text that looks like a result
    // code into ordinary output.
    ASSERT_EQ(env.run({"-q", "modifyvm", "zelka_m", "--description", "a \"quoted\" text (0x1)"}).status, 0);
    ASSERT_EQ(env.run({"-q", "modifyvm", "zelka_m", "--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary",
                       "default", "--vrdeauthtype", "external", "--vrdeport", "5000", "--vrdeaddress", "127.0.0.1"}).status, 0);
    std::string out = info("zelka_m");
    // Each expected line includes its newline, so a value is matched to its end: "cpus=2" cannot
    // be satisfied by "cpus=20".
    for (const char* line : {"memory=2047\n", "cpus=2\n", "boot1=\"disk\"\n", "boot3=\"none\"\n",
                             "cableconnected1=\"off\"\n", "Forwarding(0)=\"tcp_8080_80,tcp,127.0.0.1,8080,,80\"\n",
                             "description=\"a \\\"quoted\\\" text (0x1)\"\n", "vrde=\"on\"\n", "vrdeport=5000\n",
                             "vrdeaddress=\"127.0.0.1\"\n", "VMState=\"poweroff\"\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line;
    }
    // The name line must come first. It is 15 characters: 5 for the key and equals sign, 2 quotes,
    // 7 for zelka_m and the newline.
    EXPECT_EQ(out.compare(0, 15, "name=\"zelka_m\"\n"), 0);
    EXPECT_NE(env.run({"-q", "showvminfo", "zelka_m"}).output.find("\nDescription:\na \"quoted\" text (0x1)\n"),
              std::string::npos)
        << "the human-readable form shows it too";
    // The same unnamed rule yields the same derived name, tcp_8080_80, and so collides with the
    // one already stored.
    VBOX_RESULT r = env.run({"-q", "modifyvm", "zelka_m", "--natpf1", ",tcp,127.0.0.1,8080,,80"});
    EXPECT_NE(r.output.find("A NAT rule of this name already exists"), std::string::npos);
    EXPECT_NE(r.output.find("(0x80070057)"), std::string::npos);
    r = env.run({"-q", "modifyvm", "zelka_m", "--acpi", "maybe"});
    // Equality with the whole output shows that a bad option value gives this single line, with no
    // Details or Context after it.
    EXPECT_EQ(r.output, "VBoxManage: error: Invalid --acpi argument 'maybe'\n");
}

TEST_F(VboxConfig, StorageControllersAndAttachments) {
    // Created bare instead of with make_vm, whose machines already have a controller called "Hard
    // Disk Controller". The first storagectl call below needs that name to be free.
    ASSERT_EQ(env.run({"-q", "createvm", "--name", "zelka_d", "--basefolder", env.slot, "--register"}).status, 0);
    std::vector<std::string> add = {"-q", "storagectl", "zelka_d", "--name", "Hard Disk Controller", "--add", "sata",
                                    "--controller", "IntelAHCI", "--hostiocache", "off", "--portcount", "3"};
    ASSERT_EQ(env.run(add).status, 0);
    // Repeating the identical argument list makes the name the only possible cause of the refusal.
    VBOX_RESULT r = env.run(add);
    EXPECT_EQ(r.output,
              "VBoxManage: error: Storage controller named 'Hard Disk Controller' already exists\n"
              "VBoxManage: error: Details: code VBOX_E_OBJECT_IN_USE (0x80bb000c), component SessionMachine, interface IMachine, callee nsISupports\n"
              "VBoxManage: error: Context: \"AddStorageController(Bstr(pszCtl).raw(), StorageBus_SATA, ctl.asOutParam())\" at line 1044 of file VBoxManageStorageController.cpp\n");
    std::string disk = env.slot + "/vm_image.vdi";
    // The image is written before the attach with the wrong controller name, so the failure comes
    // from the controller and not from a missing medium.
    VBOX_SIM_ENV::write_image(disk, "burn 1\n");
    r = env.run({"-q", "storageattach", "zelka_d", "--storagectl", "SATA", "--port", "0", "--device", "0", "--type",
                 "hdd", "--medium", disk});
    // The block has a fourth line after the Context, which repeats the controller name without any
    // code. It is compared as part of the whole output.
    EXPECT_EQ(r.output,
              "VBoxManage: error: Could not find a storage controller named 'SATA'\n"
              "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component SessionMachine, interface IMachine, callee nsISupports\n"
              "VBoxManage: error: Context: \"GetStorageControllerByName(Bstr(pszCtl).raw(), ctl.asOutParam())\" at line 1132 of file VBoxManageStorageController.cpp\n"
              "VBoxManage: error: Couldn't find the controller with the name: 'SATA'\n");
    // Now the controller is right and the file is missing, so the error changes to the medium's,
    // with the file error code.
    r = env.run({"-q", "storageattach", "zelka_d", "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
                 "0", "--type", "hdd", "--medium", env.slot + "/missing.vdi"});
    EXPECT_NE(r.output.find("Could not find file for the medium '" + env.slot + "/missing.vdi' (VERR_FILE_NOT_FOUND)"),
              std::string::npos);
    EXPECT_NE(r.output.find("(0x80bb0004)"), std::string::npos);
    ASSERT_EQ(env.run({"-q", "storageattach", "zelka_d", "--storagectl", "Hard Disk Controller", "--port", "0",
                       "--device", "0", "--type", "hdd", "--setuuid", "", "--medium", disk}).status, 0);
    // A floppy controller takes a medium without --type.
    std::string img = env.slot + "/floppy.img";
    VBOX_SIM_ENV::write_file(img, std::string(28672, '\0'));
    ASSERT_EQ(env.run({"-q", "storagectl", "zelka_d", "--name", "Floppy Controller", "--add", "floppy"}).status, 0);
    ASSERT_EQ(env.run({"-q", "storageattach", "zelka_d", "--storagectl", "Floppy Controller", "--port", "0",
                       "--device", "0", "--medium", img}).status, 0);
    std::string out = info("zelka_d");
    // An attachment is keyed by controller name, port and device, so port 0 and device 0 can be
    // used on both controllers without a clash.
    EXPECT_NE(out.find("\"Hard Disk Controller-0-0\"=\"" + disk + "\"\n"), std::string::npos);
    EXPECT_NE(out.find("\"Floppy Controller-0-0\"=\"" + img + "\"\n"), std::string::npos);
    EXPECT_NE(out.find("storagecontrollerportcount0=\"3\"\n"), std::string::npos);
    // The type is given as IntelAHCI but reported as IntelAhci, so a reader of this listing must
    // not expect the spelling it passed in. The trailing 0 is the index of the first controller
    // added.
    EXPECT_NE(out.find("storagecontrollertype0=\"IntelAhci\"\n"), std::string::npos);
}

TEST_F(VboxConfig, ShowhdinfoNamesTheUsingMachineAndReportsMissingFiles) {
    ASSERT_TRUE(env.make_vm("zelka_h", "burn 1\n"));
    std::string disk = env.slot + "/zelka_h.vdi";
    VBOX_RESULT r = env.run({"-q", "showhdinfo", disk});
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("Location:       " + disk + "\n"), std::string::npos);
    // The using machine is named together with its UUID, which is fetched separately from
    // showvminfo, so the two commands must agree.
    EXPECT_NE(r.output.find("In use by VMs:  zelka_h (UUID: " + uuid_of("zelka_h") + ")\n"), std::string::npos);
    std::string loose = env.slot + "/loose.vdi";
    // This image is attached to nothing. Querying it must still succeed, and the line about
    // machines using it must be left out altogether.
    VBOX_SIM_ENV::write_image(loose, "x");
    r = env.run({"-q", "showhdinfo", loose});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output.find("In use by VMs:"), std::string::npos);
    r = env.run({"-q", "showhdinfo", env.slot + "/gone.vdi"});
    EXPECT_EQ(r.output,
              "VBoxManage: error: Could not find file for the medium '" + env.slot + "/gone.vdi' (VERR_FILE_NOT_FOUND)\n"
              "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004), component MediumWrap, interface IMedium, callee nsISupports\n"
              "VBoxManage: error: Context: \"OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, fForceNewUuidOnOpen, pMedium.asOutParam())\" at line 187 of file VBoxManageDisk.cpp\n");
}

TEST_F(VboxConfig, AnotherImageAtARegisteredPathIsAnotherMedium) {
    ASSERT_TRUE(env.make_vm("zelka_i", "burn 1\n"));
    std::string disk = env.slot + "/zelka_i.vdi";
    std::string info_before = env.run({"-q", "showhdinfo", disk}).output;
    // The label and its padding take 16 characters and the UUID after them 36. This value is what
    // the registry holds for the path, and later steps compare against it.
    std::string registered = info_before.substr(info_before.find("UUID:           ") + 16, 36);
    // New content at the same path changes the image's identity while the registry still maps the
    // path to the old UUID, which is the mismatch the next query must report.
    VBOX_SIM_ENV::write_image(disk, "burn 2\n");
    VBOX_RESULT r = env.run({"-q", "showhdinfo", disk});
    EXPECT_EQ(r.status, 1);
    const std::string head = "VBoxManage: error: UUID {";
    // Asserted rather than expected, because the UUID is cut from the text right after this prefix
    // and would be meaningless if the output were something else.
    ASSERT_EQ(r.output.compare(0, head.size(), head), 0) << r.output;
    std::string own = r.output.substr(head.size(), 36);
    EXPECT_NE(own, registered);
    // Message and Details only: the mismatch block has no Context line.
    EXPECT_EQ(r.output,
              head + own + "} of the medium '" + disk + "' does not match the value {" + registered +
                  "} stored in the media registry ('" + env.home + "/VirtualBox.xml')\n"
                  "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MediumWrap, interface "
                  "IMedium, callee nsISupports\n");
    // Attaching must run into the same identity check as showhdinfo, so a swapped image cannot be
    // attached through its registered path.
    r = env.run({"-q", "storageattach", "zelka_i", "--storagectl", "Hard Disk Controller", "--port", "1", "--device",
                 "0", "--type", "hdd", "--medium", disk});
    EXPECT_NE(r.output.find("does not match the value {" + registered + "}"), std::string::npos) << r.output;
    // A fresh copy of the image it was attached from is another medium too:
    // --setuuid wrote the new identity into the attached one. That one back
    // is the same medium; an unregistered copy carries the image's own identity.
    VBOX_SIM_ENV::write_image(disk, "burn 1\n");
    EXPECT_NE(env.run({"-q", "showhdinfo", disk}).output.find("does not match the value {" + registered + "}"),
              std::string::npos);
    // The identity line at the head of the image carries the registered UUID, so file and registry
    // agree again and the query succeeds.
    VBOX_SIM_ENV::write_image(disk, "#identity " + registered + "\nburn 1\n");
    EXPECT_EQ(env.run({"-q", "showhdinfo", disk}).status, 0);
    std::string copy = env.slot + "/copy.vdi";
    VBOX_SIM_ENV::write_image(copy, "burn 2\n");
    // The copy has the same content as the swapped image and no registry entry for its path, so it
    // must report the UUID that the mismatch message gave for that content.
    EXPECT_NE(env.run({"-q", "showhdinfo", copy}).output.find("UUID:           " + own + "\n"), std::string::npos);
}

TEST_F(VboxConfig, TeardownReleasesControllersMachineAndMedia) {
    // With the third argument set, the machine also has a floppy controller with an image named
    // after it, and both are used below.
    ASSERT_TRUE(env.make_vm("zelka_t", "burn 1\n", true));
    std::string disk = env.slot + "/zelka_t.vdi", img = env.slot + "/zelka_t.img";
    VBOX_RESULT r = env.run({"-q", "closemedium", "disk", disk});
    // The code is the one for an object in use, as for a duplicate controller. The disk can be
    // closed only after its controller has gone, so the order of the steps below matters.
    EXPECT_NE(r.output.find("(0x80bb000c)"), std::string::npos) << "attached media stay open";
    ASSERT_EQ(env.run({"-q", "bandwidthctl", "zelka_t", "add", "zelka_t_net", "--type", "network", "--limit", "1024G"}).status, 0);
    EXPECT_EQ(env.run({"-q", "bandwidthctl", "zelka_t", "remove", "zelka_t_net"}).status, 0);
    // Removing the controllers detaches their media. This must come before the unregistering with
    // --delete, so that the disk is no longer part of the machine and its file is kept.
    EXPECT_EQ(env.run({"-q", "storagectl", "zelka_t", "--name", "Hard Disk Controller", "--remove"}).status, 0);
    EXPECT_EQ(env.run({"-q", "storagectl", "zelka_t", "--name", "Floppy Controller", "--remove"}).status, 0);
    r = env.run({"-q", "unregistervm", "zelka_t", "--delete"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n");
    EXPECT_FALSE(path_exists(env.slot + "/zelka_t/zelka_t.vbox"));
    // The machine's own folder goes too, not just the settings file in it.
    EXPECT_FALSE(path_exists(env.slot + "/zelka_t"));
    EXPECT_TRUE(path_exists(disk)) << "a detached disk survives the machine";
    // Without --delete, closing takes the disk out of the registry. The floppy below is closed
    // with --delete, and its file must disappear as well.
    EXPECT_EQ(env.run({"-q", "closemedium", "disk", disk}).status, 0);
    EXPECT_EQ(env.run({"-q", "closemedium", "floppy", img, "--delete"}).status, 0);
    EXPECT_FALSE(path_exists(img));
    EXPECT_NE(info("zelka_t").find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);
}

TEST_F(VboxConfig, RegistervmRestoresTheMachineAfterTheRegistryIsLost) {
    ASSERT_TRUE(env.make_vm("zelka_r", "burn 1\n", true));
    // A setting changed after creation shows that the settings file is kept up to date, and not
    // just written once by createvm.
    ASSERT_EQ(env.run({"-q", "modifyvm", "zelka_r", "--memory", "512"}).status, 0);
    std::string before = info("zelka_r");
    // Removes the registry while the machine's settings file stays, so everything that registervm
    // brings back has to come from that file.
    ASSERT_EQ(unlink((env.home + "/registry.txt").c_str()), 0);
    EXPECT_NE(info("zelka_r").find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);
    VBOX_RESULT r = env.run({"-q", "registervm", env.slot + "/zelka_r/zelka_r.vbox"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
    std::string after = info("zelka_r");
    // The state change time may differ after registering, so its line is cut from both texts. The
    // erase stops before the newline and leaves an empty line in each, which keeps the two
    // comparable.
    after.erase(after.find("VMStateChangeTime"), after.find('\n', after.find("VMStateChangeTime")) - after.find("VMStateChangeTime"));
    before.erase(before.find("VMStateChangeTime"), before.find('\n', before.find("VMStateChangeTime")) - before.find("VMStateChangeTime"));
    EXPECT_EQ(after, before);
    r = env.run({"-q", "showhdinfo", env.slot + "/zelka_r.vdi"});
    EXPECT_NE(r.output.find("In use by VMs:  zelka_r (UUID: "), std::string::npos) << "media registered again";
    r = env.run({"-q", "registervm", env.slot + "/zelka_r/zelka_r.vbox"});
    EXPECT_NE(r.output.find("(0x80bb000c)"), std::string::npos) << "already registered";
    // A missing settings file is reported as a runtime error with the number -102, and not with
    // the not-found block used for machines and media.
    r = env.run({"-q", "registervm", env.slot + "/none.vbox"});
    EXPECT_NE(r.output.find("VBoxManage: error: Runtime error opening '" + env.slot +
                            "/none.vbox' for reading: -102(File not found.).\n"),
              std::string::npos);
}

TEST_F(VboxConfig, UnregisterWithoutDeleteKeepsTheMediaRegistered) {
    ASSERT_TRUE(env.make_vm("zelka_k", "burn 1\n"));
    std::string disk = env.slot + "/zelka_k.vdi";
    std::string before = env.run({"-q", "showhdinfo", disk}).output;
    ASSERT_EQ(env.run({"-q", "unregistervm", "zelka_k"}).status, 0);
    std::string after = env.run({"-q", "showhdinfo", disk}).output;
    // The label's 16 characters and the UUID's 36 make 52, so this compares the UUID line and
    // leaves out later lines, such as the one naming the using machine, which must change here.
    EXPECT_EQ(after.substr(0, 52), before.substr(0, 52)) << "the registered UUID stays";
    EXPECT_EQ(after.find("In use by VMs:"), std::string::npos);
    EXPECT_EQ(env.run({"-q", "closemedium", "disk", disk}).status, 0);
    EXPECT_EQ(env.run({"-q", "showhdinfo", disk}).output.substr(0, 52), before.substr(0, 52))
        << "closed, the file shows the identity --setuuid wrote into it";
    VBOX_SIM_ENV::write_image(disk, "burn 1\n");
    EXPECT_NE(env.run({"-q", "showhdinfo", disk}).output.substr(0, 52), before.substr(0, 52))
        << "a fresh copy shows its own";
}

TEST_F(VboxConfig, AMachineWhoseSettingsAreGoneIsInaccessibleAndCanBeUnregistered) {
    ASSERT_TRUE(env.make_vm("zelka_i", "burn 1\n"));
    // Taken while the settings can still be read, to be compared with what the registry alone can
    // tell afterwards.
    std::string uuid = uuid_of("zelka_i");
    ASSERT_EQ(unlink((env.slot + "/zelka_i/zelka_i.vbox").c_str()), 0);
    // The whole output is compared: a placeholder name and the UUID are all that is left, with no
    // setting and no error block.
    EXPECT_EQ(info("zelka_i"), "name=\"<inaccessible>\"\nUUID=\"" + uuid + "\"\n");
    EXPECT_EQ(env.run({"-q", "unregistervm", "zelka_i"}).status, 0);
    EXPECT_NE(info("zelka_i").find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);
}

TEST_F(VboxConfig, InvocationRecordKeepsArgumentBoundaries) {
    // The name holds a space, a tab, a backslash and a newline, and the last argument is empty. A
    // record that split on whitespace, or did not escape its own separators, would lose at least
    // one of these boundaries.
    std::vector<std::string> args = {"-q", "createvm", "--name", "a b\tc\\d\ne", "--basefolder", env.slot, "--ostype", ""};
    // The result is ignored on purpose: the call has to be recorded whatever its outcome.
    env.run(args);
    env.run({"-q", "--version"});
    auto calls = env.invocations();
    // Must stop the test on a mismatch, since the lines below index the first two entries. Both
    // calls have to be there, in the order they were made.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], args);
    EXPECT_EQ(calls[1], (std::vector<std::string>{"-q", "--version"}));
}

TEST_F(VboxConfig, ListQueriesGiveWhatTheWrapperLooksFor) {
    EXPECT_NE(env.run({"-q", "list", "hostinfo"}).output.find("\nProcessor count: "), std::string::npos);
    std::string ext = env.run({"-q", "list", "extpacks"}).output;
    EXPECT_NE(ext.find("Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"), std::string::npos);
    EXPECT_NE(ext.find("VRDE Module:    VBoxVRDP\n"), std::string::npos);
    std::string props = env.run({"-q", "list", "systemproperties"}).output;
    size_t at = props.find("Default Guest Additions ISO:     ");
    ASSERT_NE(at, std::string::npos);
    // The label with its padding is 33 characters, so the path starts at that offset and runs to
    // the end of the line. The length is the newline's position less the start of the label and
    // those 33.
    std::string iso = props.substr(at + 33, props.find('\n', at) - at - 33);
    // The reported path has to lead to a real file, so the text alone is not enough.
    EXPECT_TRUE(path_exists(iso)) << iso;
    EXPECT_EQ(env.run({"-q", "list", "bridgedifs"}).output.compare(0, 21, "Name:            eth0"), 0);
}

TEST_F(VboxConfig, MediumFolderGroupAndSnapshotErrorsCarryTheirCodes) {
    ASSERT_TRUE(env.make_vm("zelka_e", "burn 1\n"));
    struct CASE {
        std::vector<std::string> args;
        std::string first_line;
        // The result code expected somewhere in the output, or empty when the message must come
        // without one.
        std::string code;
    } cases[] = {
        {{"-q", "closemedium", "disk", env.slot + "/gone.vdi"},
         "VBoxManage: error: Could not find file for the medium '" + env.slot + "/gone.vdi' (VERR_FILE_NOT_FOUND)",
         "(0x80bb0004)"},
        {{"-q", "closemedium", "disk", "99c6a563-deea-4673-81e3-860a818a6d72"},
         "VBoxManage: error: Could not find an open hard disk with UUID {99c6a563-deea-4673-81e3-860a818a6d72}",
         "(0x80bb0001)"},
        {{"-q", "bandwidthctl", "zelka_e", "set", "nothere", "--limit", "1K"},
         "VBoxManage: error: Could not find a bandwidth group named 'nothere'", "(0x80bb0001)"},
        {{"-q", "sharedfolder", "add", "zelka_e", "--name", "rel", "--hostpath", "relative/dir"},
         "VBoxManage: error: Shared folder path 'relative/dir' is not absolute", "(0x80070057)"},
        {{"-q", "createvm", "--name", "zelka_bad", "--basefolder", env.slot, "--ostype", "$(touch x)"},
         "VBoxManage: error: Guest OS type '$(touch x)' is invalid", "(0x80070057)"},
        {{"-q", "snapshot", "zelka_e", "delete", "nothere"},
         "VBoxManage: error: Could not find a snapshot named 'nothere'", "(0x80bb0001)"},
        {{"-q", "startvm", "zelka_e", "--type", "bogus"}, "VBoxManage: error: Invalid session type 'bogus'", ""},
    };
    for (const CASE& c : cases) {
        VBOX_RESULT r = env.run(c.args);
        // All these calls are well formed, so they end with 1, not with the 2 of a syntax error.
        // That includes the bad session type, although it carries no result code.
        EXPECT_EQ(r.status, 1) << c.first_line;
        EXPECT_EQ(r.output.substr(0, r.output.find('\n')), c.first_line);
        if (c.code.empty()) {
            EXPECT_EQ(r.output.find("(0x"), std::string::npos) << c.first_line;
        } else {
            EXPECT_NE(r.output.find(c.code), std::string::npos) << c.first_line;
        }
    }
    // The operating system type has to be checked before the folder is made, so that a refused
    // createvm leaves nothing behind in the slot.
    EXPECT_FALSE(path_exists(env.slot + "/zelka_bad")) << "nothing is created for a refused call";
}

TEST_F(VboxConfig, SharedFoldersAndBandwidthGroups) {
    ASSERT_TRUE(env.make_vm("zelka_f", "burn 1\n"));
    // The machine from make_vm already has a folder named "shared", so adding that name again must
    // be refused.
    VBOX_RESULT r = env.run({"-q", "sharedfolder", "add", "zelka_f", "--name", "shared", "--hostpath", env.slot + "/shared"});
    EXPECT_NE(r.output.find("Shared folder named 'shared' already exists"), std::string::npos);
    EXPECT_NE(r.output.find("(0x80bb000c)"), std::string::npos);
    EXPECT_EQ(env.run({"-q", "sharedfolder", "add", "zelka_f", "--name", "scratch", "--hostpath", "/tmp"}).status, 0);
    std::string out = info("zelka_f");
    // Mappings are numbered from 1 in the listing. The folder that came with the machine takes the
    // first place, so the one added here is the second.
    EXPECT_NE(out.find("SharedFolderNameMachineMapping2=\"scratch\"\nSharedFolderPathMachineMapping2=\"/tmp\"\n"), std::string::npos);
    EXPECT_EQ(env.run({"-q", "bandwidthctl", "zelka_f", "add", "zelka_f_net", "--type", "network", "--limit", "1024G"}).status, 0);
    // Replaces the limit of 1024G. The suffix K counts 1024 bytes, so 512K is stored as 512 * 1024
    // = 524288, the figure in the listing at the end.
    EXPECT_EQ(env.run({"-q", "bandwidthctl", "zelka_f", "set", "zelka_f_net", "--limit", "512K"}).status, 0);
    // An unknown suffix must be refused without touching the group: the listing that follows still
    // shows 524288.
    r = env.run({"-q", "bandwidthctl", "zelka_f", "set", "zelka_f_net", "--limit", "5x"});
    EXPECT_EQ(r.output, "VBoxManage: error: Invalid unit suffix. Valid suffixes are: k, m, g, K, M, G\n");
    EXPECT_EQ(env.run({"-q", "bandwidthctl", "zelka_f", "list"}).output,
              "Name: 'zelka_f_net', Type: Network, Limit: 524288 bytes/sec\n");
}

}  // namespace
