/*
 * Checks what the controller finds out before any VM runs: the VirtualBox home folder, the
 * version, host readiness, the guest additions image and limits, the bridged interface and the
 * slot's paths. Most tests script the command-line tool's output with tool.answer, call one method
 * of vm, then compare its result, its output argument and the fields it left in vm. Log lines are
 * collected between capture() and captured(). Tests that loop over such outputs clear tool.answers
 * first, so that an answer from one case cannot serve the next.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>

#include "lib/error_numbers.h"
#include "tests/tovrel/engine/vbox/controller_fixture.h"

namespace {

using namespace tovrel_test;

// Sets or removes an environment variable for one test.
class ENV_VAR {
public:
    // The old value is copied into saved before the change, because setenv and unsetenv may
    // invalidate the pointer that getenv returned. A null value removes the variable while "" sets
    // it to empty, and the tests below use both. Only the pointer to the name is kept, so the name
    // must outlive the object, as a string literal does.
    ENV_VAR(const char* n, const char* value) : name(n) {
        const char* old = getenv(n);
        had = old != nullptr;
        if (had) saved = old;
        if (value) {
            setenv(n, value, 1);
        } else {
            unsetenv(n);
        }
    }
    // Puts back the value found at construction, which also undoes a change made by the code under
    // test in between. Several objects for one variable nest correctly, since locals are destroyed
    // in reverse order and the oldest one restores last.
    ~ENV_VAR() {
        if (had) {
            setenv(name, saved.c_str(), 1);
        } else {
            unsetenv(name);
        }
    }

private:
    const char* name;
    // Tells a variable that was unset from one that was set to an empty string; saved is empty in
    // both cases.
    bool had;
    std::string saved;
};

class Discovery : public ControllerTest {};

TEST_F(Discovery, UserHomeFollowsTheEnvironmentAndTheSandbox) {
    // initialize() reads the version too and fails if that query fails, so one answer is scripted
    // here for all its calls in this test.
    tool.answer("--version", "7.0.12r159484\n");
    {
        // An explicit VBOX_USER_HOME wins over HOME. It is taken as it stands: nothing in the test
        // creates that folder.
        ENV_VAR a("VBOX_USER_HOME", "/somewhere/vbox"), b("HOME", "/home/volunteer");
        EXPECT_EQ(vm.initialize(), 0);
        EXPECT_EQ(vm.vbox_user_home, "/somewhere/vbox");
    }
    {
        // Current releases' folder, unless the old one is there.
#ifdef __APPLE__
        const std::string current = slot.path + "/home/Library/VirtualBox";
#else
        const std::string current = slot.path + "/home/.config/VirtualBox";
#endif
        // The relative name ends up under slot.path, so these tests depend on the slot being the
        // working directory.
        mkdir("home", 0755);
        ENV_VAR a("VBOX_USER_HOME", nullptr), b("HOME", (slot.path + "/home").c_str());
        EXPECT_EQ(vm.initialize(), 0);
        EXPECT_EQ(vm.vbox_user_home, current);
        // An empty VBOX_USER_HOME counts as unset, so the folder under HOME is still chosen. This
        // object is declared after a and therefore destroyed before it, which leaves a to restore
        // the variable's original state.
        ENV_VAR empty("VBOX_USER_HOME", "");
        EXPECT_EQ(vm.initialize(), 0);
        EXPECT_EQ(vm.vbox_user_home, current);
        mkdir("home/.VirtualBox", 0755);
        EXPECT_EQ(vm.initialize(), 0);
        EXPECT_EQ(vm.vbox_user_home, slot.path + "/home/.VirtualBox");
    }
    // The sandbox folder is a sibling of the project folder: projects/p1/../virtualbox resolves to
    // projects/virtualbox. The path goes through p1, so p1 must exist before the folder can be
    // reached that way. update_init_data() has to follow the change of aid and come before the
    // next initialize().
    strcpy(aid.project_dir, (slot.path + "/projects/p1").c_str());
    mkdir("projects", 0755);
    mkdir("projects/p1", 0755);
    update_init_data();
    // Kept with its ".." because the controller stores and exports the path unresolved, and the
    // checks compare strings.
    const std::string sandbox = slot.path + "/projects/p1/../virtualbox";
    {
        // With neither variable set there is no home to derive a folder from, so the sandbox
        // folder is the fallback even before using_sandbox is turned on. It is created on disk and
        // also exported in VBOX_USER_HOME, where programs started later inherit it.
        ENV_VAR a("VBOX_USER_HOME", nullptr), b("HOME", nullptr);
        EXPECT_EQ(vm.initialize(), 0);
        EXPECT_EQ(vm.vbox_user_home, sandbox);
        EXPECT_TRUE(exists(slot.path + "/projects/virtualbox"));
        EXPECT_STREQ(getenv("VBOX_USER_HOME"), sandbox.c_str());
    }
    aid.using_sandbox = true;
    update_init_data();
    {
        // With the sandbox on, even an explicit VBOX_USER_HOME loses, and the variable itself is
        // overwritten. The destructor of a then removes that value again, so it does not reach
        // later tests.
        ENV_VAR a("VBOX_USER_HOME", "/somewhere/vbox"), b("HOME", "/home/volunteer");
        EXPECT_EQ(vm.initialize(), 0);
        EXPECT_EQ(vm.vbox_user_home, sandbox);
        EXPECT_STREQ(getenv("VBOX_USER_HOME"), sandbox.c_str());
    }
    EXPECT_EQ(vm.scratch_directory, slot.path + "/projects/p1/scratch");
    EXPECT_EQ(vm.install_directory, "");
}

// The version is the run of digits and dots that starts the version line, so suffixes such as
// r1234 or _Debianr165100 and a carriage return are dropped. Warnings printed before that line
// must not supply the number: with 5.0.0-27 in the kernel warning the result is still 6.0.12.
// Output without a version gives "Unknown" and still counts as success.
TEST_F(Discovery, VersionTexts) {
    const struct {
        const char* output;
        const char* version;
        const char* display;
    } cases[] = {
        {"4.3.12r1234\n", "4.3.12", "VirtualBox VboxManage Interface (Version: 4.3.12)"},
        {"7.1.4_Debianr165100\r\n", "7.1.4", "VirtualBox VboxManage Interface (Version: 7.1.4)"},
        {"no digits here\n", "Unknown", "VirtualBox VboxManage Interface (Version: Unknown)"},
        // The launcher's warnings come first, with other numbers in them.
        {"WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
         "         available for the current kernel (5.0.0-27-generic) or it failed to\n"
         "         load. Please recompile the kernel module and install it by\n\n"
         "           sudo /sbin/vboxconfig\n\n"
         "         You will not be able to start VMs until this problem is fixed.\n"
         "6.0.12r133076\n",
         "6.0.12", "VirtualBox VboxManage Interface (Version: 6.0.12)"},
        {"Warning: program compiled against libxml 212 using older 209\n7.0.6_Ubuntur155176\n", "7.0.6",
         "VirtualBox VboxManage Interface (Version: 7.0.6)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        tool.answers.clear();
        tool.answer("--version", c.output);
        std::string version, display;
        EXPECT_EQ(vm.get_version_information(version, display), 0);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(display, c.display);
    }
    tool.answers.clear();
    // The code is above the largest int, so the cast turns it into the negative value that an int
    // result carries.
    tool.answer("--version", "VBoxManage: error: (0x80080005)\n", static_cast<int>(0x80080005));
    // A recognisable value, to show that a failed query leaves the stored version alone instead of
    // emptying it or setting it to "Unknown". The tool's own code comes back from initialize().
    vm.hypervisor_version = "kept";
    capture();
    EXPECT_EQ(vm.initialize(), static_cast<int>(0x80080005));
    captured();
    EXPECT_EQ(vm.hypervisor_version, "kept");
}

// is_system_ready judges the text of the host information: a processor count must be present and
// no known driver or dependency warning may be. The warning cases still contain a processor count,
// so they can fail only because of the warning and not for lack of host data.
TEST_F(Discovery, ReadinessChecks) {
    const struct {
        const char* output;
        bool ready;
        const char* message;
        // The whole log in order; an extra line fails the case as well. Empty output logs two
        // lines, the first naming a possible cause, while a header without a processor count logs
        // just the second.
        std::vector<std::string> lines;
    } cases[] = {
        {"Host Information:\nProcessor count: 4\n", true, "", {}},
        {"", false, "Communication with VM Hypervisor failed.",
         {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).",
          "WARNING: Communication with VM Hypervisor failed."}},
        {"Host Information:\n", false, "Communication with VM Hypervisor failed.",
         {"WARNING: Communication with VM Hypervisor failed."}},
        {"WARNING: The vboxdrv kernel module is not loaded. Either there is no module\nProcessor count: 4\n", false,
         "Please update/recompile VirtualBox kernel drivers.",
         {"WARNING: The VirtualBox kernel modules are not loaded.",
          "WARNING: Please update/recompile VirtualBox kernel drivers."}},
        {"WARNING: The VirtualBox kernel modules are not loaded. Either there is no module\nProcessor count: 4\n", false,
         "Please update/recompile VirtualBox kernel drivers.",
         {"WARNING: The VirtualBox kernel modules are not loaded.",
          "WARNING: Please update/recompile VirtualBox kernel drivers."}},
        {"WARNING: The character device /dev/vboxdrv does not exist. Try\n\n           sudo /sbin/vboxconfig\n\n"
         "         and if that is not successful, try to re-install the package.\n\n"
         "         You will not be able to start VMs until this problem is fixed.\nProcessor count: 4\n", false,
         "Please update/recompile VirtualBox kernel drivers.",
         {"WARNING: The VirtualBox kernel modules are not loaded.",
          "WARNING: Please update/recompile VirtualBox kernel drivers."}},
        {"WARNING: The character device /dev/vboxdrv does not exist.\n"
         "\t Please install the virtualbox-dkms package and the appropriate\n"
         "\t headers, most likely linux-headers-generic.\n\nProcessor count: 4\n", false,
         "Please update/recompile VirtualBox kernel drivers.",
         {"WARNING: The VirtualBox kernel modules are not loaded.",
          "WARNING: Please update/recompile VirtualBox kernel drivers."}},
        {"WARNING: The compilation of the vboxdrv.ko kernel module failed during the\n"
         "         installation for some reason. Starting a VM will not be possible.\nProcessor count: 4\n", false,
         "Please update/recompile VirtualBox kernel drivers.",
         {"WARNING: The VirtualBox kernel modules are not loaded.",
          "WARNING: Please update/recompile VirtualBox kernel drivers."}},
        {"Warning: program compiled against libxml 209 using older 207\nProcessor count: 4\n", false,
         "Please update/reinstall VirtualBox", {"WARNING: VirtualBox incompatible dependencies detected."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        tool.answers.clear();
        tool.answer("list hostinfo", c.output);
        std::string message;
        capture();
        EXPECT_EQ(vm.is_system_ready(message), c.ready);
        EXPECT_EQ(captured(), c.lines);
        EXPECT_EQ(message, c.message);
    }
    // The recorded command ends in a space, and the comparison includes it. The answer scripted
    // without that space was still used, so answers are matched by part of a command, not the
    // whole.
    EXPECT_EQ(tool.commands.back(), "list hostinfo ");
}

TEST_F(Discovery, GuestAdditionsImageMustExist) {
    put("additions.iso", "iso");
    std::string path = "before";
    // The value is padded in front and followed by two spaces. Both must be trimmed, or the path
    // would name no existing file. The other lines check that the value ends with its own line.
    tool.answer("list systemproperties", "Default machine folder: /x\nDefault Guest Additions ISO:     " + slot.path +
                                             "/additions.iso  \nLog history count: 3\n");
    EXPECT_EQ(vm.get_guest_additions(path), 0);
    EXPECT_EQ(path, slot.path + "/additions.iso");

    tool.answers.clear();
    // The setting is there but its file is not. That is reported as not found, and path is emptied
    // rather than left with the image found before.
    tool.answer("list systemproperties", "Default Guest Additions ISO:     /no/such/file.iso\n");
    EXPECT_EQ(vm.get_guest_additions(path), ERR_NOT_FOUND);
    EXPECT_EQ(path, "");

    // When the tool does not print the setting at all, path is not touched, unlike the case above.
    // A caller must therefore go by the result code and not by whether path is empty.
    path = "before";
    tool.answers.clear();
    tool.answer("list systemproperties", "Default machine folder: /x\n");
    EXPECT_EQ(vm.get_guest_additions(path), ERR_NOT_FOUND);
    EXPECT_EQ(path, "before");
}

// The guest limits come from the same answer as the additions image, the
// host's processors from the readiness check's.
TEST_F(Discovery, GuestLimitsAndHostProcessorsAreKept) {
    // The image setting is blank and the result of the call is ignored: the limits are to be
    // stored whether or not an image is found.
    tool.answer("list systemproperties",
                "API version:                     7_0\nMinimum guest RAM size:          4 Megabytes\n"
                "Maximum guest RAM size:          2097152 Megabytes\nMinimum guest CPU count:         1\n"
                "Maximum guest CPU count:         64\nDefault Guest Additions ISO:     \n");
    std::string path;
    vm.get_guest_additions(path);
    EXPECT_EQ(vm.guest_cpus_max, 64);
    EXPECT_EQ(vm.guest_memory_min_mb, 4);
    EXPECT_EQ(vm.guest_memory_max_mb, 2097152);
    tool.answers.clear();
    // A later answer replaces the limits as a whole. A count that is not a number and a maximum
    // that is not listed both become 0, instead of keeping 64 and 2097152 from the answer before.
    tool.answer("list systemproperties", "Maximum guest CPU count:         lots\n");
    vm.get_guest_additions(path);
    EXPECT_EQ(vm.guest_cpus_max, 0);
    EXPECT_EQ(vm.guest_memory_max_mb, 0);

    // The online count is preferred, 6 over 8, and the total count is the fallback. 99999999999
    // does not fit a 32-bit int and gives 0, as does empty output, so 0 stands for not known. The
    // cases share one vm, so the third also shows that the 8 stored before it does not linger.
    const struct {
        const char* output;
        int processors;
    } cases[] = {
        {"Host Information:\n\nProcessor online count: 6\nProcessor count: 8\n", 6},
        {"Host Information:\n\nProcessor count: 8\n", 8},
        {"Host Information:\n\nProcessor count: 99999999999\n", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        tool.answers.clear();
        tool.answer("list hostinfo", c.output);
        std::string message;
        capture();
        vm.is_system_ready(message);
        captured();
        EXPECT_EQ(vm.host_processors, c.processors);
    }
}

TEST_F(Discovery, DefaultInterfaceIsTheFirstListed) {
    // No answer is scripted yet, so no interface is listed. The call reports that and leaves name
    // as it was.
    std::string name = "before";
    EXPECT_EQ(vm.get_default_network_interface(name), ERR_NOT_FOUND);
    EXPECT_EQ(name, "before");
    // The name is everything after the padding up to the end of the line, including its own colon:
    // cutting at the last colon would give just "Ethernet".
    tool.answer("list bridgedifs", "Name:            en0: Ethernet\nGUID:  1\n\nName:            en1\n");
    EXPECT_EQ(vm.get_default_network_interface(name), 0);
    EXPECT_EQ(name, "en0: Ethernet");
}

// The comparison is strict: 4.2.0 is not newer than 4.2.0, but 4.2.1 is. Parts are compared as
// numbers, since 4.10.0 has to be newer than 4.3.0 although it sorts before it as text. A version
// without three numbers, such as "Unknown" or "4.3", counts as not newer, which puts it with the
// old releases.
TEST_F(Discovery, VersionComparisons) {
    const struct {
        const char* version;
        bool newer_than_420;
        bool newer_than_430;
    } cases[] = {
        {"4.2.0", false, false}, {"4.2.1", true, false}, {"4.3.0", true, false}, {"4.3.1", true, true},
        {"4.10.0", true, true},  {"5.0.0", true, true},  {"Unknown", false, false}, {"4.3", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        vm.hypervisor_version = c.version;
        EXPECT_EQ(vm.is_virtualbox_version_newer(4, 2, 0), c.newer_than_420);
        EXPECT_EQ(vm.is_virtualbox_version_newer(4, 3, 0), c.newer_than_430);
    }
    // Major decides first, then minor, then release: 7.3.0 is newer than 7.2.16 despite its
    // release 0, and 7.1.99 is not despite its 99. The equal version is not newer.
    const struct {
        int major, minor, release;
        bool newer;
    } clients[] = {{7, 2, 16, false}, {7, 2, 17, true}, {7, 3, 0, true}, {8, 0, 0, true}, {7, 1, 99, false}};
    for (const auto& c : clients) {
        aid.major_version = c.major;
        aid.minor_version = c.minor;
        aid.release = c.release;
        EXPECT_EQ(is_zelka_client_version_newer(aid, 7, 2, 16), c.newer) << c.major << c.minor << c.release;
    }
}

TEST_F(Discovery, SlotScratchAndSettingsFile) {
    std::string dir;
    EXPECT_TRUE(vm.get_slot_directory(dir));
    EXPECT_EQ(dir, slot.path);
    EXPECT_TRUE(VBOX_BASE::get_scratch_directory(dir));
    // Nothing in this test creates that folder: the call succeeds on the path alone.
    EXPECT_EQ(dir, "/projects/example/scratch");
    // The settings file is expected at <VM name>/<VM name>.vbox below the slot, so the answer
    // changes once that file has been written.
    EXPECT_FALSE(vm.is_vm_machine_configuration_available());
    mkdir("zelka_test", 0755);
    put("zelka_test/zelka_test.vbox", "<VirtualBox/>");
    EXPECT_TRUE(vm.is_vm_machine_configuration_available());
    EXPECT_EQ(vm.launch_vboxsvc(), ERR_EXEC);
}

TEST_F(Discovery, FrontEndStartedDirectlyIsTraced) {
    // Cleared so that a positive value afterwards can only be the process id stored by
    // launch_vboxvm().
    vm.vm_pid = 0;
    EXPECT_EQ(vm.launch_vboxvm(), 0);
    ASSERT_GT(vm.vm_pid, 0);
    // The front end is a child of the test process and has to be reaped here, or it would remain
    // as a zombie.
    waitpid(vm.vm_pid, nullptr, 0);
    // The replay file quotes each argument, which shows that "--vrde config" is passed as one
    // argument. The trace joins the same arguments with plain spaces, so the difference cannot be
    // seen there.
    EXPECT_EQ(slurp("vbox_replay.txt"), "'VboxHeadless.exe' '--startvm' 'zelka_test' '--vrde config'\n");
    EXPECT_NE(slurp("vbox_trace.txt").find("\nCommand: VboxHeadless.exe --startvm zelka_test --vrde config\nExit Code: 0\n"),
              std::string::npos);
    // Without headless another program is started, with no --vrde argument. The replay check
    // searches the file from here on, as the first command may still be in it.
    vm.headless = false;
    EXPECT_EQ(vm.launch_vboxvm(), 0);
    waitpid(vm.vm_pid, nullptr, 0);
    EXPECT_NE(slurp("vbox_replay.txt").find("'VirtualBox.exe' '--startvm' 'zelka_test' '--no-startvm-errormsgbox'\n"),
              std::string::npos);
}

}  // namespace
