// The controller against the hypervisor stand-in: real VBoxManage runs, a
// real VM front end and guest. The stand-in records every call it gets;
// the tests compare that record, argument by argument, with what the
// controller ran.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <dirent.h>
#include <sys/resource.h>
#include <cstdlib>
#include <unistd.h>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/network.h"
#include "tests/sim/vbox_sim_env.h"
#include "tests/tovrel/engine/vbox/controller_fixture.h"

namespace {

using namespace tovrel_test;

class StandIn : public ::testing::Test {
public:
    void SetUp() override {
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd = cwd;
        // Tests name files such as vm_image.vdi without a directory, so they resolve only while
        // the slot is the working directory.
        ASSERT_EQ(chdir(env.slot.c_str()), 0);
        const char* path = getenv("PATH");
        old_path = path ? path : "";
        setenv("PATH", (std::string(ZELKA_SIM_BIN_DIR) + ":" + old_path).c_str(), 1);
        setenv("VBOX_USER_HOME", env.home.c_str(), 1);
        const char* home = getenv("HOME");
        old_home = home ? home : "";
        setenv("HOME", env.dir.c_str(), 1);

        APP_INIT_DATA data;
        data.slot = 1;
        data.major_version = 7;
        data.minor_version = 4;
        strcpy(data.host_info.p_features, "fpu vmx sse2");
        strcpy(data.project_dir, env.dir.c_str());
        use_init_data(data);

        vm.vm_config_name = "zelka_sim";
        // Quotes, a command substitution, backticks and a semicolon travel in one argument. If a
        // shell ever interpreted the text, a file made_a, made_b or made_c would appear, which the
        // life-cycle test checks.
        vm.vm_description = "res \"q\" $(touch made_a) `touch made_b`; touch made_c";
        vm.vm_cpu_count = "1";
        vm.os_name = "Linux26";
        vm.memory_size_mb = 256;
        vm.disk_image_filename = "vm_image.vdi";
        // Record what is executed, then run it for real.
        vm.runner.attempt = [this](const VBOX_COMMAND& c, std::string& out, unsigned int timeout) {
            std::vector<std::string> argv = c.argv();
            ran.push_back(std::vector<std::string>(argv.begin() + 1, argv.end()));
            return vbm_attempt(c, out, timeout);
        };
    }
    void TearDown() override {
        // Environment and working directory belong to the whole test process, so the tests that
        // run later would inherit these settings.
        setenv("PATH", old_path.c_str(), 1);
        unsetenv("VBOX_USER_HOME");
        setenv("HOME", old_home.c_str(), 1);
        ASSERT_EQ(chdir(old_cwd.c_str()), 0);
    }

    // Members are destroyed in reverse order, so the simulated environment outlives the controller
    // that works in it.
    VBOX_SIM_ENV env;
    vboxmanage::VBOX_VM vm;
    // Argument lists without the program name, in the order of execution. A second controller that
    // is given the same attempt hook appends here as well.
    std::vector<std::vector<std::string>> ran;
    std::string old_cwd, old_path, old_home;
};

TEST_F(StandIn, TaskLifeFromCreationToTeardown) {
    // The image text is the guest's script. Its log line must reach the task's log as "Guest Log:
    // hello 50%", with the percent sign intact.
    VBOX_SIM_ENV::write_image("vm_image.vdi", "log hello 50%\nsleep 60\n");
    testing::internal::CaptureStderr();
    ASSERT_EQ(vm.initialize(), 0);
    std::string message;
    EXPECT_TRUE(vm.is_system_ready(message)) << message;
    ASSERT_EQ(vm.run(false), 0);
    EXPECT_TRUE(vm.vm_started);
    EXPECT_GT(vm.vm_pid, 0);
    // The online flag changes through poll(), so the test has to keep polling; it gives up after
    // 100 rounds of 0.1 seconds, about ten seconds.
    for (int i = 0; i < 100 && !vm.online; i++) {
        vm.poll(true);
        if (!vm.online) zelka_sleep(0.1);
    }
    EXPECT_TRUE(vm.online);
    // The two times give zelka_61, with the fraction cut off, and zelka_122. The second checkpoint
    // has an older snapshot to remove, the first has none.
    EXPECT_EQ(vm.create_snapshot(61.5), 0);
    EXPECT_EQ(vm.create_snapshot(122), 0);
    EXPECT_EQ(vm.pause(), 0);
    EXPECT_EQ(vm.resume(), 0);
    EXPECT_EQ(vm.set_cpu_usage(50), 0);
    // Starting at -1 shows that the call really stored a zero.
    double bytes = -1;
    EXPECT_EQ(vm.get_vm_network_bytes_sent(bytes), 0);
    EXPECT_EQ(bytes, 0);
    vm.poll(true);
    EXPECT_EQ(vm.poweroff(), 0);
    EXPECT_FALSE(vm.online);
    // Comes after the power-off and unregisters the VM with --delete, which also removes the
    // snapshot that is still left.
    vm.deregister_vm(true);
    std::vector<std::string> log = log_lines(testing::internal::GetCapturedStderr());

    // Every call the controller made reached the tool with exactly these arguments.
    EXPECT_EQ(env.invocations(), ran);
    const std::string slot = env.slot;
    const std::string disk = slot + "/vm_image.vdi";
    typedef std::vector<std::string> ARGS;
    // Only the calls up to startvm are compared as an exact sequence; the later ones are looked up
    // one by one. Order matters here: the disk is looked up and closed before createvm, and the
    // storage controller is added before anything is attached to it.
    const std::vector<ARGS> start_up = {
        {"-q", "--version"},
        {"-q", "list", "systemproperties"},
        {"-q", "list", "hostinfo"},
        {"-q", "showvminfo", "zelka_sim", "--machinereadable"},
        // The tool describes an image it is shown by path: taken as held, and released.
        {"-q", "showhdinfo", disk},
        {"-q", "showhdinfo", disk},
        {"-q", "list", "vms"},
        {"-q", "closemedium", "disk", disk},
        {"-q", "createvm", "--name", "zelka_sim", "--basefolder", slot, "--ostype", "Linux26", "--register"},
        {"-q", "modifyvm", "zelka_sim", "--description", vm.vm_description},
        {"-q", "modifyvm", "zelka_sim", "--memory", "256"},
        {"-q", "modifyvm", "zelka_sim", "--cpus", "1"},
        {"-q", "modifyvm", "zelka_sim", "--acpi", "on", "--ioapic", "on"},
        {"-q", "modifyvm", "zelka_sim", "--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4", "none"},
        {"-q", "modifyvm", "zelka_sim", "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"},
        {"-q", "modifyvm", "zelka_sim", "--cableconnected1", "off"},
        {"-q", "modifyvm", "zelka_sim", "--usb", "off"},
        {"-q", "modifyvm", "zelka_sim", "--uart1", "off", "--uart2", "off"},
        {"-q", "modifyvm", "zelka_sim", "--lpt1", "off", "--lpt2", "off"},
        {"-q", "modifyvm", "zelka_sim", "--audio", "none"},
        {"-q", "modifyvm", "zelka_sim", "--clipboard", "disabled"},
        {"-q", "modifyvm", "zelka_sim", "--draganddrop", "disabled"},
        {"-q", "storagectl", "zelka_sim", "--name", "Hard Disk Controller", "--add", "ide", "--controller", "PIIX4"},
        {"-q", "storageattach", "zelka_sim", "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
         "--type", "hdd", "--setuuid", "", "--medium", disk},
        {"-q", "storageattach", "zelka_sim", "--storagectl", "Hard Disk Controller", "--port", "1", "--device", "0",
         "--type", "dvddrive", "--medium", vm.guest_additions_iso},
        {"-q", "bandwidthctl", "zelka_sim", "add", "zelka_sim_net", "--type", "network", "--limit", "1024G"},
        {"-q", "showvminfo", "zelka_sim", "--machinereadable"},
        {"-q", "startvm", "zelka_sim", "--type", "headless"},
    };
    const std::vector<ARGS> recorded = env.invocations();
    // Has to be an ASSERT: with fewer recorded calls, begin() + start_up.size() in the next line
    // would run past the end.
    ASSERT_GE(recorded.size(), start_up.size());
    EXPECT_EQ(std::vector<ARGS>(recorded.begin(), recorded.begin() + start_up.size()), start_up);
    // The expected list above takes this path from the controller itself, so a wrong path would
    // match there; this line checks it independently.
    EXPECT_EQ(vm.guest_additions_iso, env.home + "/additions/VBoxGuestAdditions.iso");
    // Matches a whole argument list, so a call with one extra or reordered argument does not
    // count.
    auto has = [this](const std::vector<std::string>& call) {
        return std::find(ran.begin(), ran.end(), call) != ran.end();
    };
    EXPECT_TRUE(has({"-q", "snapshot", "zelka_sim", "take", "zelka_61"}));
    EXPECT_TRUE(has({"-q", "snapshot", "zelka_sim", "take", "zelka_122"}));
    EXPECT_TRUE(has({"-q", "unregistervm", "zelka_sim", "--delete"}));
    // The description's shell characters ran nothing.
    for (const char* f : {"made_a", "made_b", "made_c"}) EXPECT_FALSE(exists(f)) << f;

    for (const std::string& line : {std::string("Create VM. (zelka_sim, slot#1)"),
                                    "Successfully started VM. (PID = '" + std::to_string(vm.vm_pid) + "')",
                                    std::string("Guest Log: hello 50%"), std::string("Creating new snapshot for VM."),
                                    std::string("Successfully stopped VM.")}) {
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
    }
    // One snapshot stayed after each checkpoint: the second deleted the first.
    EXPECT_EQ(std::count(log.begin(), log.end(), "Deleting stale snapshot."), 1 + 1);
    EXPECT_TRUE(exists("vbox_trace.txt"));
    EXPECT_TRUE(exists("VBox.log"));
}

// Plays two task processes in a row: the first controller takes a snapshot and stops, and the
// second has to pick up the registered VM instead of creating one.
TEST_F(StandIn, RestartedTaskFindsItsVmRestoresTheSnapshotAndStarts) {
    VBOX_SIM_ENV::write_image("vm_image.vdi", "sleep 60\n");
    testing::internal::CaptureStderr();
    ASSERT_EQ(vm.initialize(), 0);
    ASSERT_EQ(vm.run(false), 0);
    for (int i = 0; i < 100 && !vm.online; i++) {
        vm.poll(false);
        if (!vm.online) zelka_sleep(0.1);
    }
    ASSERT_EQ(vm.create_snapshot(30), 0);
    // Unlike the teardown in the previous test, stop() leaves the VM registered, which is what the
    // second controller relies on.
    EXPECT_EQ(vm.stop(), 0);
    EXPECT_FALSE(vm.online);

    // A later process: a new controller for the same slot.
    vboxmanage::VBOX_VM again;
    // Only the name and the image are set. Memory, CPU count and system type go into creating a
    // VM, and the expected calls below contain no createvm.
    again.vm_config_name = "zelka_sim";
    again.disk_image_filename = "vm_image.vdi";
    // The copied hook still points to this fixture, so both controllers write to the same record
    // and it can be compared with the tool's.
    again.runner.attempt = vm.runner.attempt;
    ASSERT_EQ(again.initialize(), 0);
    // Taken after initialize(), so that the comparison covers only the calls made by run().
    size_t before = ran.size();
    // With true the current snapshot is restored before startvm. The list holds only zelka_30,
    // which is current, so no delete comes between list and restore.
    EXPECT_EQ(again.run(true), 0);
    std::vector<std::string> log = log_lines(testing::internal::GetCapturedStderr());
    EXPECT_EQ(std::vector<std::vector<std::string>>(ran.begin() + before, ran.end()),
              (std::vector<std::vector<std::string>>{
                  {"-q", "showvminfo", "zelka_sim", "--machinereadable"},
                  // Nothing in the description tells that the VM has its
                  // bandwidth group.
                  {"-q", "bandwidthctl", "zelka_sim", "list"},
                  {"-q", "showvminfo", "zelka_sim", "--machinereadable"},
                  // Snapshots a run left beside the current one go first.
                  {"-q", "snapshot", "zelka_sim", "list"},
                  {"-q", "snapshot", "zelka_sim", "restorecurrent"},
                  {"-q", "startvm", "zelka_sim", "--type", "headless"},
              }));
    EXPECT_EQ(env.invocations(), ran);
    EXPECT_NE(std::find(log.begin(), log.end(), "Restore completed."), log.end());
    EXPECT_TRUE(again.vm_started);
    // The new front end's id, not the one the previous run left in the log.
    EXPECT_NE(again.vm_pid, vm.vm_pid);
    EXPECT_TRUE(process_exists(again.vm_pid));
    // The guest sleeps for 60 seconds, so the new front end is ended here instead of being left
    // running after the test.
    again.poweroff();
}

// Starts the task's VM on the stand-in and waits until it is online.
void start_online(vboxmanage::VBOX_VM& vm) {
    // An ASSERT returns from the function it stands in, so this helper has to be void, and a
    // failure here does not by itself stop the test that called it.
    ASSERT_EQ(vm.initialize(), 0);
    ASSERT_EQ(vm.run(false), 0);
    // Waits at most about ten seconds: 100 polls with 0.1 seconds between them.
    for (int i = 0; i < 100 && !vm.online; i++) {
        vm.poll(false);
        if (!vm.online) zelka_sleep(0.1);
    }
    ASSERT_TRUE(vm.online);
}

// The nice values of the threads of `pid`.
std::vector<int> thread_nice_values(int pid) {
    // On Linux each thread has a numbered entry under /proc/<pid>/task and a nice value of its
    // own, so asking for the process id alone would miss threads whose priority was not lowered.
    std::vector<int> nice;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    // A process that has ended gives an empty list, which the caller has to rule out before
    // comparing values.
    if (!d) return nice;
    while (struct dirent* e = readdir(d)) {
        // Skips "." and ".."; the other names are thread ids, which getpriority accepts in place
        // of a process id.
        if (e->d_name[0] != '.') nice.push_back(getpriority(PRIO_PROCESS, static_cast<id_t>(atoi(e->d_name))));
    }
    closedir(d);
    return nice;
}

TEST_F(StandIn, ARunningVmsCableAndPriority) {
    VBOX_SIM_ENV::write_image("vm_image.vdi", "burn 60\n");
    testing::internal::CaptureStderr();
    start_online(vm);
    EXPECT_EQ(vm.set_network_access(false), 0);
    // Asks the tool directly, outside the controller's runner, so the answer is the VM's actual
    // setting and the query does not appear in ran.
    EXPECT_NE(env.run({"-q", "showvminfo", "zelka_sim", "--machinereadable"}).output.find("cableconnected1=\"off\"\n"),
              std::string::npos);
    EXPECT_EQ(vm.set_network_access(true), 0);
    vm.lower_vm_process_priority();
    std::vector<int> nice = thread_nice_values(vm.vm_pid);
    // The comparison below builds its expected list from the same size, so without this lower
    // bound an empty list would pass. With two threads the expected list is {10, 10}.
    EXPECT_GE(nice.size(), 2u) << "the front end and its guest";
    EXPECT_EQ(nice, std::vector<int>(nice.size(), 10));
    vm.poweroff();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("error"), std::string::npos) << log;
}

// The hypervisor's own state is checked next to the controller's flag, because the two could drift
// apart: paused after the snapshot, saved after stop().
TEST_F(StandIn, ASuspendedVmIsSnapshottedAsItIsAndSaved) {
    VBOX_SIM_ENV::write_image("vm_image.vdi", "sleep 60\n");
    testing::internal::CaptureStderr();
    start_online(vm);
    ASSERT_EQ(vm.pause(), 0);
    EXPECT_EQ(vm.create_snapshot(30), 0);
    EXPECT_EQ(env.state("zelka_sim"), "paused");
    EXPECT_TRUE(vm.suspended);
    EXPECT_EQ(vm.stop(), 0);
    EXPECT_EQ(env.state("zelka_sim"), "saved");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("error"), std::string::npos) << log;
    typedef std::vector<std::string> ARGS;
    // The one pause is the explicit call above. A snapshot that paused or resumed the VM itself
    // would raise one of these two counts.
    EXPECT_EQ(std::count(ran.begin(), ran.end(), ARGS{"-q", "controlvm", "zelka_sim", "pause"}), 1);
    EXPECT_EQ(std::count(ran.begin(), ran.end(), ARGS{"-q", "controlvm", "zelka_sim", "resume"}), 0);
}

TEST_F(StandIn, AStaleVmThatStillRunsIsPoweredOffAndReplaced) {
    VBOX_SIM_ENV::write_image("vm_image.vdi", "sleep 60\n");
    testing::internal::CaptureStderr();
    start_online(vm);
    // Kept to find out later whether the replaced VM's front end has really ended.
    int stale_pid = vm.vm_pid;

    // A later process whose VM has another name finds the disk held by the running one.
    vboxmanage::VBOX_VM again;
    // The name differs but the image is the same, so the running VM blocks the disk. The full
    // configuration is needed this time because run() has to create zelka_new.
    again.vm_config_name = "zelka_new";
    again.vm_description = "x";
    again.vm_cpu_count = "1";
    again.os_name = "Linux26";
    again.memory_size_mb = 256;
    again.disk_image_filename = "vm_image.vdi";
    again.runner.attempt = vm.runner.attempt;
    ASSERT_EQ(again.initialize(), 0);
    int rc = again.run(false);
    std::vector<std::string> log = log_lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(rc, 0);
    EXPECT_NE(std::find(log.begin(), log.end(), "Powering off stale VM."), log.end());
    EXPECT_NE(env.run({"-q", "showvminfo", "zelka_sim", "--machinereadable"}).output.find("VBOX_E_OBJECT_NOT_FOUND"),
              std::string::npos) << "the stale VM is gone";
    // An ended process that its parent has not yet waited for still has a stat line, with state Z
    // right after the command name in parentheses. Both that and an empty result count as ended.
    std::string stat = VBOX_SIM_ENV::read_file("/proc/" + std::to_string(stale_pid) + "/stat");
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << "the stale VM's process ended: " << stat;
    EXPECT_EQ(env.state("zelka_new"), "running");
    again.poll(false);
    again.poweroff();
    again.deregister_vm(true);
}

// A VM left from before holds the task's image through a snapshot that will
// not go: removing it with --delete would delete the image with the
// snapshot's disks, and the task could never run.
TEST_F(StandIn, AStaleVmWhoseSnapshotsStayLeavesTheTasksImage) {
    // Each row blocks the clean-up differently: the snapshot cannot be deleted, the snapshots
    // cannot even be listed, or the image is no longer attached to the VM and is held through its
    // snapshot alone.
    const struct {
        const char* name;
        const char* fault;
        bool only_in_snapshot;
    } rows[] = {
        {"snapshot delete fails", "fail snapshot:delete VBOX_E_INVALID_VM_STATE\n", false},
        {"snapshot list fails", "fail snapshot:list VBOX_E_INVALID_VM_STATE\n", false},
        {"image held only by a snapshot", "fail snapshot:delete VBOX_E_INVALID_VM_STATE\n", true},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Gives earlier1, earlier2 and earlier3, so that no row can meet a VM of the same name
        // from the row before.
        const std::string stale = "earlier" + std::to_string(++n);
        const std::string image = env.slot + "/vm_image.vdi";
        VBOX_SIM_ENV::write_image(image, "sleep 60\n");
        const std::string ctl = "Hard Disk Controller";
        // The leftover VM is built by calling the tool directly, in a folder outside the slot, so
        // the controller can learn of it only from what the tool reports.
        ASSERT_EQ(env.run({"-q", "createvm", "--name", stale, "--basefolder", env.dir + "/other", "--register"}).status,
                  0);
        ASSERT_EQ(env.run({"-q", "storagectl", stale, "--name", ctl, "--add", "sata"}).status, 0);
        std::vector<std::string> attach = {"-q", "storageattach", stale, "--storagectl", ctl, "--port", "0",
                                           "--device", "0", "--type", "hdd", "--medium", image};
        ASSERT_EQ(env.run(attach).status, 0);
        ASSERT_EQ(env.run({"-q", "snapshot", stale, "take", "s1"}).status, 0);
        if (row.only_in_snapshot) {
            // The medium is the last argument of the list, so replacing it turns the same call
            // into a detach. The snapshot s1, taken before, still refers to the image; keep
            // --medium last if arguments are added.
            attach.back() = "none";
            ASSERT_EQ(env.run(attach).status, 0);
        }
        // Written after the leftover VM is complete, so that the fault meets the controller's
        // calls and not the preparation.
        VBOX_SIM_ENV::write_file(env.home + "/faults.txt", row.fault);

        testing::internal::CaptureStderr();
        ASSERT_EQ(vm.initialize(), 0);
        // The status is checked after the log has been collected, so that a failure can print it.
        int rc = vm.run(false);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 0) << log;
        // This is the point of the test: the leftover VM has to be unregistered although its
        // snapshots stay, and the image must still exist afterwards.
        EXPECT_EQ(access(image.c_str(), F_OK), 0) << log;
        EXPECT_NE(env.run({"-q", "showvminfo", stale, "--machinereadable"}).output.find("VBOX_E_OBJECT_NOT_FOUND"),
                  std::string::npos) << "the stale VM is gone";
        EXPECT_EQ(env.state("zelka_sim"), "running");

        // With the fault still in place, the snapshot commands of the teardown below would fail as
        // well.
        unlink((env.home + "/faults.txt").c_str());
        testing::internal::CaptureStderr();
        vm.poll(false);
        vm.poweroff();
        // All rows use the same controller and the same image, so zelka_sim has to be gone before
        // the next row can prepare its own leftover VM.
        vm.deregister_vm(true);
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(StandIn, EveryOptionalDeviceIsAcceptedByTheTool) {
    VBOX_SIM_ENV::write_file("vm_isocontext.iso", "sleep 60\n");
    VBOX_SIM_ENV::write_image("vm_cache.vdi", "");
    // No tool call has been made in this test yet, so the directory for the fault file is created
    // here.
    ASSERT_EQ(zelka_mkdir(env.home.c_str()), 0);
    // The fault is used up by one call: create_vm() succeeds after a single pause.
    VBOX_SIM_ENV::write_file(env.home + "/faults.txt", "fail modifyvm 0x80bb0007 1\n");
    vm.enable_isocontextualization = true;
    vm.enable_cache_disk = true;
    vm.context_iso_filename = "vm_isocontext.iso";
    vm.cache_disk_filename = "vm_cache.vdi";
    vm.enable_floppyio = true;
    vm.floppy_image_filename = "vm_floppy.img";
    vm.enable_network = true;
    vm.pf_guest_port = 80;
    VBOX_PORT_FORWARD ssh;
    // The zero is only a starting value; zelka_get_port fills in the host port, which the
    // forwarding rule below has to carry.
    ssh.host_port = 0;
    ssh.guest_port = 22;
    ASSERT_EQ(zelka_get_port(false, ssh.host_port), 0);
    ssh.is_remote = true;
    vm.port_forwards.push_back(ssh);
    vm.enable_remotedesktop = true;
    vm.enable_shared_directory = true;
    vm.enable_scratch_directory = true;
    std::vector<double> pauses;
    // Replaces the wait between attempts, so the retry is recorded as a number of seconds and the
    // test does not sleep.
    vm.runner.pause = [&pauses](double s) { pauses.push_back(s); };
    testing::internal::CaptureStderr();
    ASSERT_EQ(vm.initialize(), 0);
    // Its path is read after initialize() and the directory is made before create_vm(), which
    // hands it to the tool as a shared folder.
    ASSERT_TRUE(zelka_mkdir(vm.scratch_directory.c_str()) == 0);
    int rc = vm.create_vm();
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0) << log;
    // The locked session of the first modifyvm was retried once, a second later.
    EXPECT_EQ(pauses, (std::vector<double>{1}));
    // The refused modifyvm and its retry are separate calls, so both appear in each record.
    EXPECT_EQ(env.invocations(), ran);
    auto has = [this](const std::vector<std::string>& call) {
        return std::find(ran.begin(), ran.end(), call) != ran.end();
    };
    const std::string slot = env.slot;
    // With the optional devices on, the disk controller is sata with three ports, where the plain
    // task above gets an ide one.
    EXPECT_TRUE(has({"-q", "storagectl", "zelka_sim", "--name", "Hard Disk Controller", "--add", "sata",
                     "--controller", "IntelAHCI", "--hostiocache", "off", "--portcount", "3"}));
    EXPECT_TRUE(has({"-q", "storageattach", "zelka_sim", "--storagectl", "Hard Disk Controller", "--port", "1",
                     "--device", "0", "--type", "hdd", "--setuuid", "", "--medium", slot + "/vm_cache.vdi"}));
    EXPECT_TRUE(has({"-q", "storageattach", "zelka_sim", "--storagectl", "Floppy Controller", "--port", "0",
                     "--device", "0", "--medium", slot + "/vm_floppy.img"}));
    EXPECT_TRUE(has({"-q", "modifyvm", "zelka_sim", "--natpf1",
                     ",tcp,127.0.0.1," + std::to_string(vm.pf_host_port) + ",,80"}));
    EXPECT_TRUE(has({"-q", "modifyvm", "zelka_sim", "--natpf1", ",tcp,," + std::to_string(ssh.host_port) + ",,22"}));
    EXPECT_TRUE(has({"-q", "sharedfolder", "add", "zelka_sim", "--name", "scratch", "--hostpath", vm.scratch_directory}));
    // A port of zero means that remote desktop was not set up. That is reported as a failure,
    // because otherwise the check of the --vrde arguments would be skipped unnoticed.
    if (vm.remote_desktop_port) {
        EXPECT_TRUE(has({"-q", "modifyvm", "zelka_sim", "--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary",
                         "default", "--vrdeauthtype", "external", "--vrdeport", std::to_string(vm.remote_desktop_port),
                         "--vrdeaddress", "127.0.0.1"}));
    } else {
        ADD_FAILURE() << "the stand-in's extension pack was not recognised";
    }
    // The VM was created but not started, so it can be removed without a power-off.
    vm.deregister_vm(true);
}

}  // namespace
