/*
 * Runs VM creation and host port leasing with a tool object that records each command line and
 * replies with prepared text and exit codes, then compares commands, log lines and return codes.
 * The fixture's vm, tool, slot and aid are shared state: a test sets members of vm first, calls
 * capture() before the step under test and captured() after it to get the log lines. Tests that
 * call create_vm several times clear tool.commands in between, since the recording accumulates.
 * Port leases belong to a process, so another task is played by a forked child. In those tests
 * lease_checkpointed_ports runs first, because create_vm and move_ports_held_elsewhere act on what
 * it found.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/app_init_data.h"
#include "lib/error_numbers.h"
#include "lib/port_lease.h"
#include "tests/tovrel/engine/vbox/controller_fixture.h"

namespace {

using namespace tovrel_test;

class CreateVm : public ControllerTest {
protected:
    // Compares whole command texts, including the trailing space many commands end in. A longer
    // command that merely contains the text does not count: "--nic1 bridged --cableconnected1 off
    // " is no match for a command with just "--cableconnected1 off ".
    bool ran(const std::string& text) {
        return std::find(tool.commands.begin(), tool.commands.end(), text) != tool.commands.end();
    }
    // Supplies the part shared by attachments to the main disk controller. The floppy drive hangs
    // on a controller with another name, so its commands are spelled out in full. A trailing space
    // belongs in rest.
    std::string attach(const std::string& rest) {
        return "storageattach \"zelka_test\" --storagectl \"Hard Disk Controller\" " + rest;
    }
};

TEST_F(CreateVm, DiskSetUpRunsEveryCommandInOrderWithItsLogLines) {
    // The fraction shows that the size is cut, not rounded: 2047.9 has to reach both the command
    // and the log line as 2047.
    vm.memory_size_mb = 2047.9;
    // Until the VM is made here, its bandwidth limit is not known.
    EXPECT_EQ(vm.network_limit, -1);
    capture();
    EXPECT_EQ(vm.create_vm(), 0);
    // Creation has added the throttle group with its default limit and leaves 0 here, which stays
    // distinct from the -1 of a limit not yet known.
    EXPECT_EQ(vm.network_limit, 0);
    std::vector<std::string> log = captured();
    const std::string s = slot.path;
    // The whole vector is compared, so an extra, missing or moved command fails the test. Order
    // matters to the tool as well: createvm registers the name that the later commands use, and
    // storagectl must make the controller before storageattach refers to it.
    EXPECT_EQ(tool.commands, (std::vector<std::string>{
        "createvm --name \"zelka_test\" --basefolder \"" + s + "\" --ostype \"Linux26\" --register",
        "modifyvm \"zelka_test\" --description \"result_1\" ",
        "modifyvm \"zelka_test\" --memory 2047 ",
        "modifyvm \"zelka_test\" --cpus 2 ",
        "modifyvm \"zelka_test\" --acpi on --ioapic on ",
        "modifyvm \"zelka_test\" --boot1 disk --boot2 dvd --boot3 none --boot4 none ",
        "modifyvm \"zelka_test\" --nic1 nat --natdnsproxy1 on --cableconnected1 off ",
        "modifyvm \"zelka_test\" --cableconnected1 off ",
        "modifyvm \"zelka_test\" --usb off ",
        "modifyvm \"zelka_test\" --uart1 off --uart2 off ",
        "modifyvm \"zelka_test\" --lpt1 off --lpt2 off ",
        "modifyvm \"zelka_test\" --audio none ",
        "modifyvm \"zelka_test\" --clipboard disabled ",
        "modifyvm \"zelka_test\" --draganddrop disabled ",
        "storagectl \"zelka_test\" --name \"Hard Disk Controller\" --add \"ide\" --controller \"PIIX4\" ",
        "storageattach \"zelka_test\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd "
        "--setuuid \"\" --medium \"" + s + "/vm_image.vdi\" ",
        "bandwidthctl \"zelka_test\" add \"zelka_test_net\" --type network --limit 1024G ",
    }));
    // There are 16 lines for 17 commands, because setting the description is not logged.
    EXPECT_EQ(log, (std::vector<std::string>{
        "Create VM. (zelka_test, slot#3)",
        "Setting Memory Size for VM. (2047MB)",
        "Setting CPU Count for VM. (2)",
        "Setting Chipset Options for VM.",
        "Setting Boot Options for VM.",
        "Setting Network Configuration for NAT.",
        "Disabling VM Network Access.",
        "Disabling USB Support for VM.",
        "Disabling COM Port Support for VM.",
        "Disabling LPT Port Support for VM.",
        "Disabling Audio Support for VM.",
        "Disabling Clipboard Support for VM.",
        "Disabling Drag and Drop Support for VM.",
        "Adding storage controller(s) to VM.",
        "Adding virtual disk drive to VM. (vm_image.vdi)",
        "Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)",
    }));
    // The empty --setuuid value is an argument of its own.
    const std::vector<std::string>& attach_argv = tool.argvs[15];
    EXPECT_EQ(std::count(attach_argv.begin(), attach_argv.end(), ""), 1);
}

// With ISO contextualization the VM boots from an ISO and keeps its data on a cache disk, so three
// ports are needed and vm_image.vdi is not attached at all.
TEST_F(CreateVm, IsoSetUpSwitchesToSataAndUsesPortsZeroTwoOne) {
    vm.enable_isocontextualization = true;
    vm.enable_cache_disk = true;
    vm.context_iso_filename = "vm_isocontext.iso";
    vm.cache_disk_filename = "vm_cache.vdi";
    vm.guest_additions_iso = "/opt/vbox/VBoxGuestAdditions.iso";
    capture();
    EXPECT_EQ(vm.create_vm(), 0);
    std::vector<std::string> log = captured();
    // The switch is written back to the VM's own members, so whatever reads them later sees the
    // controller that was really created.
    EXPECT_EQ(vm.vm_disk_controller_type, "sata");
    EXPECT_EQ(vm.vm_disk_controller_model, "IntelAHCI");
    EXPECT_NE(std::find(log.begin(), log.end(), "Updating drive controller type and model for desired configuration."),
              log.end());
    const std::string s = slot.path;
    EXPECT_TRUE(ran("storagectl \"zelka_test\" --name \"Hard Disk Controller\" --add \"sata\" --controller "
                    "\"IntelAHCI\" --hostiocache off --portcount 3"));
    // Attachment order differs from port order: the ISO on port 0 comes first, then the guest
    // additions on port 2, then the cache disk on port 1.
    EXPECT_EQ(tool.matching("storageattach"), (std::vector<std::string>{
        attach("--port 0 --device 0 --type dvddrive --medium \"" + s + "/vm_isocontext.iso\" "),
        attach("--port 2 --device 0 --type dvddrive --medium \"/opt/vbox/VBoxGuestAdditions.iso\" "),
        attach("--port 1 --device 0 --type hdd --setuuid \"\" --medium \"" + s + "/vm_cache.vdi\" "),
    }));
}

// Without ISO contextualization, enable_cache_disk has no effect even when a file name is set.
// That leaves port 1 free for the guest additions, which sit on port 2 in the ISO set-up.
TEST_F(CreateVm, DiskSetUpAttachesGuestAdditionsToPortOneAndNeverTheCacheDisk) {
    vm.enable_cache_disk = true;
    vm.cache_disk_filename = "vm_cache.vdi";
    vm.guest_additions_iso = "/opt/vbox/VBoxGuestAdditions.iso";
    EXPECT_EQ(vm.create_vm(), 0);
    EXPECT_EQ(tool.matching("storageattach"), (std::vector<std::string>{
        attach("--port 0 --device 0 --type hdd --setuuid \"\" --medium \"" + slot.path + "/vm_image.vdi\" "),
        attach("--port 1 --device 0 --type dvddrive --medium \"/opt/vbox/VBoxGuestAdditions.iso\" "),
    }));
}

TEST_F(CreateVm, ControllerOptionsFollowTypeAndHypervisorVersion) {
    const struct {
        const char* type;
        const char* version;
        // Runs to the end of the command, so its last character counts: the text ends in a space
        // after the controller or --hostiocache option, but not after a port count.
        const char* controller_tail;
        // The rows bracket the version limits: 4.2.0 gets no throttle group and 4.2.1 does, while
        // the port option is still --sataportcount at 4.2.1 and is --portcount at 4.3.1. A version
        // that cannot be read is treated like the old ones. The type is compared without regard to
        // case, yet "SATA" is passed on as written.
        bool bandwidth_group;
    } cases[] = {
        {"scsi", "7.0.12", "--add \"scsi\" --controller \"LsiLogic\" --hostiocache off ", true},
        {"ide", "7.0.12", "--add \"ide\" --controller \"LsiLogic\" ", true},
        {"sata", "4.2.0", "--add \"sata\" --controller \"LsiLogic\" --hostiocache off --sataportcount 3", false},
        {"sata", "4.2.1", "--add \"sata\" --controller \"LsiLogic\" --hostiocache off --sataportcount 3", true},
        {"SATA", "4.3.1", "--add \"SATA\" --controller \"LsiLogic\" --hostiocache off --portcount 3", true},
        {"sata", "Unknown", "--add \"sata\" --controller \"LsiLogic\" --hostiocache off --sataportcount 3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.version);
        // Without this, matching() would also return the storagectl and bandwidthctl commands of
        // earlier rows, and the comparisons with a single command would fail.
        tool.commands.clear();
        vm.vm_disk_controller_type = c.type;
        vm.vm_disk_controller_model = "LsiLogic";
        vm.hypervisor_version = c.version;
        EXPECT_EQ(vm.create_vm(), 0);
        EXPECT_EQ(tool.matching("storagectl"), (std::vector<std::string>{
            std::string("storagectl \"zelka_test\" --name \"Hard Disk Controller\" ") + c.controller_tail}));
        EXPECT_EQ(tool.matching("bandwidthctl").size(), c.bandwidth_group ? 1u : 0u);
    }
}

TEST_F(CreateVm, NetworkModesAndCable) {
    // Two interfaces are listed so that the choice is visible: the first Name entry, eth0, is the
    // one bridged.
    tool.answer("list bridgedifs", "Name:            eth0\nGUID: 1\n\nName:            wlan0\n");
    vm.network_bridged_mode = true;
    vm.enable_network = true;
    capture();
    EXPECT_EQ(vm.create_vm(), 0);
    std::vector<std::string> log = captured();
    // The adapter is set up with its cable unplugged, and a separate command plugs it in
    // afterwards. With the network enabled, the separate command that unplugs it must be absent.
    EXPECT_TRUE(ran("modifyvm \"zelka_test\" --nic1 bridged --cableconnected1 off "));
    EXPECT_TRUE(ran("list bridgedifs"));
    EXPECT_TRUE(ran("modifyvm \"zelka_test\" --bridgeadapter1 \"eth0\" "));
    EXPECT_TRUE(ran("modifyvm \"zelka_test\" --cableconnected1 on "));
    EXPECT_FALSE(ran("modifyvm \"zelka_test\" --cableconnected1 off "));
    for (const char* line : {"Setting Network Configuration for Bridged Mode.", "Setting Bridged Interface. (eth0)",
                             "Enabling VM Network Access."}) {
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
    }
}

// The same VM is created twice, first with the network off and then on, to show that forwards and
// the choice of a host port depend on enable_network. The remote forward has fixed ports, while
// the web application's host port is chosen during creation.
TEST_F(CreateVm, PortForwardsOnlyWithNetworkAndAFreePortForTheWebApplication) {
    vm.pf_guest_port = 80;
    VBOX_PORT_FORWARD remote;
    remote.host_port = 2222;
    remote.guest_port = 22;
    remote.is_remote = true;
    vm.port_forwards.push_back(remote);
    EXPECT_EQ(vm.create_vm(), 0);
    // Neither the forward listed beforehand nor the one for the web application is sent, and no
    // host port is picked: pf_host_port stays 0.
    EXPECT_TRUE(tool.matching("modifyvm \"zelka_test\" --natpf1").empty());
    EXPECT_EQ(vm.pf_host_port, 0);

    tool.commands.clear();
    vm.enable_network = true;
    EXPECT_EQ(vm.create_vm(), 0);
    ASSERT_GT(vm.pf_host_port, 0);
    // A remote forward leaves the host address empty, so it listens on all interfaces, while the
    // web application's is bound to 127.0.0.1. The chosen port varies from run to run, so the
    // expected text is built from pf_host_port.
    EXPECT_EQ(tool.matching("modifyvm \"zelka_test\" --natpf1"), (std::vector<std::string>{
        "modifyvm \"zelka_test\" --natpf1 \",tcp,,2222,,22\" ",
        "modifyvm \"zelka_test\" --natpf1 \",tcp,127.0.0.1," + std::to_string(vm.pf_host_port) + ",,80\" ",
    }));
    // Creation appended the web application's forward to the list after the one put there by the
    // test.
    ASSERT_EQ(vm.port_forwards.size(), 2u);
    EXPECT_EQ(vm.port_forwards[1].host_port, vm.pf_host_port);
}

// Another task of the same client holding a host port's lease, until it ends.
class LEASE_HOLDER {
public:
    // Forks a child that takes the lease and keeps it by staying alive. The held pipe carries its
    // answer to the parent, and the done pipe keeps it waiting until the destructor. Both must
    // exist before the fork so that the two processes share them.
    LEASE_HOLDER(const std::string& dir, int port) {
        if (pipe(held) != 0 || pipe(done) != 0) abort();
        pid = fork();
        if (pid == 0) {
            // The child must give up its own copy of the write end: while it held one, its read on
            // done would not see end of file and it would wait forever.
            close(done[1]);
            int previous;
            char c = zelka_lease_port(dir, port, previous) == 0 ? 'y' : 'n';
            // Nothing is written to done, so this read blocks until the parent closes its end and
            // then returns 0. Just a negative result is an error.
            if (write(held[1], &c, 1) != 1 || read(done[0], &c, 1) < 0) _exit(1);
            // _exit skips the exit handlers and the stdio buffers copied from the test program, so
            // the child does not repeat its output.
            _exit(0);
        }
        close(done[0]);
        char c = 0;
        // Blocks until the child has tried for the lease, so when the constructor returns the
        // outcome is settled and the test need not sleep or poll.
        leased = read(held[0], &c, 1) == 1 && c == 'y';
    }
    // Closing the write end wakes the child, which then exits. Waiting for it makes sure that the
    // holder is gone before the test goes on and leaves no zombie process.
    ~LEASE_HOLDER() {
        close(done[1]);
        waitpid(pid, nullptr, 0);
    }
    // False when the child could not get the lease, so a test has to check it before relying on
    // the port being taken.
    bool leased = false;
    pid_t pid;

private:
    int held[2];
    int done[2];
};

TEST_F(CreateVm, HostPortsAreLeasedAndACheckpointedOneHeldElsewhereIsReplaced) {
    vm.enable_network = true;
    vm.pf_guest_port = 80;
    vm.port_lease_dir = slot.path + "/host_port_leases";
    vm.pf_host_port = 39111;  // from the checkpoint
    // The other process must have the lease before lease_checkpointed_ports looks, or this VM
    // would simply get port 39111 itself.
    LEASE_HOLDER other(vm.port_lease_dir, 39111);
    ASSERT_TRUE(other.leased);
    capture();
    // The failed claim is logged as a warning here. The replacement port is chosen later, in
    // create_vm, which logs the second line.
    vm.lease_checkpointed_ports();
    EXPECT_EQ(vm.create_vm(), 0);
    std::vector<std::string> log = captured();
    EXPECT_NE(std::find(log.begin(), log.end(), "WARNING: host port 39111 from the checkpoint is leased by another task "
                                                "(process " + std::to_string(other.pid) + ")."),
              log.end());
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "Host port 39111 from the checkpoint is held by another task; choosing another."),
              log.end());
    ASSERT_GT(vm.pf_host_port, 0);
    EXPECT_NE(vm.pf_host_port, 39111);
    // A lease has two sides: this process's own record, asked for by port number, and a file named
    // after the port in the lease folder. Both must exist now and both must be gone after cleanup.
    EXPECT_TRUE(zelka_port_leased(vm.pf_host_port));
    EXPECT_TRUE(exists(vm.port_lease_dir + "/" + std::to_string(vm.pf_host_port)));
    EXPECT_EQ(tool.matching("modifyvm \"zelka_test\" --natpf1"), (std::vector<std::string>{
        "modifyvm \"zelka_test\" --natpf1 \",tcp,127.0.0.1," + std::to_string(vm.pf_host_port) + ",,80\" "}));

    // At the end the lease goes with the VM.
    int port = vm.pf_host_port;
    vm.cleanup();
    EXPECT_FALSE(zelka_port_leased(port));
    EXPECT_FALSE(exists(vm.port_lease_dir + "/" + std::to_string(port)));
}

// Writes a small checkpoint with the two port elements. The ASSERT macro returns from this
// function alone, which is why it has to be void, and the caller carries on after a failure.
void write_checkpoint(const std::string& dir, int webapi_port, int remote_desktop_port) {
    FILE* f = fopen((dir + "/vbox_checkpoint.xml").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f,
            "<vbox_checkpoint>\n<elapsed_time>12.000000</elapsed_time>\n<cpu_time>3.000000</cpu_time>\n"
            "<webapi_port>%d</webapi_port>\n<remote_desktop_port>%d</remote_desktop_port>\n</vbox_checkpoint>\n",
            webapi_port, remote_desktop_port);
    fclose(f);
}

// Another task whose process has ended but whose VM, registered in slot
// `dir` between two runs, keeps the host port of its checkpoint: that task's
// first run leased it.
void ended_first_run(const std::string& lease_dir, const std::string& dir, int port) {
    // The checkpoint is what keeps the lease valid once the process is gone, so it has to name the
    // port and lie in the slot.
    write_checkpoint(dir, port, 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The child enters the slot before making its VM, and the lease file is later expected to
        // hold this path. The working folder belongs to a process, so the parent's is untouched.
        if (chdir(dir.c_str()) != 0) _exit(1);
        vboxmanage::VBOX_VM other;
        other.port_lease_dir = lease_dir;
        other.pf_host_port = port;
        other.lease_checkpointed_ports();
        // Leaving through _exit runs no destructor, so the lease file stays behind as after a task
        // that stopped between two runs. The exit status tells the parent whether the lease was
        // obtained.
        _exit(zelka_port_leased(port) ? 0 : 1);
    }
    // Starts as a failure, so a waitpid that stores nothing cannot pass for success.
    int status = 1;
    waitpid(pid, &status, 0);
    ASSERT_EQ(status, 0);
}

TEST_F(CreateVm, PortOfAnotherTaskBetweenRunsIsNotTaken) {
    vm.port_lease_dir = slot.path + "/host_port_leases";
    const std::string other_slot = slot.path + "/other_slot";
    ASSERT_EQ(mkdir(other_slot.c_str(), 0755), 0);
    ended_first_run(vm.port_lease_dir, other_slot, 39131);
    // The lease file names the slot on a line of its own. Through that path the checkpoint can be
    // found and the lease judged live or stale.
    EXPECT_NE(slurp(vm.port_lease_dir + "/39131").find("\n" + other_slot + "\n"), std::string::npos);

    // Its checkpoint names the port: kept, though no process holds it.
    vm.pf_host_port = 39131;
    capture();
    vm.lease_checkpointed_ports();
    std::vector<std::string> log = captured();
    EXPECT_FALSE(zelka_port_leased(39131));
    EXPECT_EQ(vm.ports_held_elsewhere, std::vector<int>{39131});
    ASSERT_EQ(log.size(), 1u);
    // A result of 0 from find means that the line starts with this text. The process number after
    // it is left unchecked, as the ended child's was not kept.
    EXPECT_EQ(log[0].find("WARNING: host port 39131 from the checkpoint is leased by another task (process "), 0u);

    // The other task has ended (its slot is cleared): the lease is stale.
    ASSERT_EQ(unlink((other_slot + "/vbox_checkpoint.xml").c_str()), 0);
    // The first call left 39131 in this list. Emptying it makes the check below show what the
    // second call adds, which must be nothing.
    vm.ports_held_elsewhere.clear();
    vm.lease_checkpointed_ports();
    EXPECT_TRUE(zelka_port_leased(39131));
    EXPECT_TRUE(vm.ports_held_elsewhere.empty());
    // Taking over a stale lease rewrites the file with this task's slot, so other tasks now judge
    // the port by this checkpoint.
    EXPECT_NE(slurp(vm.port_lease_dir + "/39131").find("\n" + slot.path + "\n"), std::string::npos);
    // The lease is recorded for the whole test process, so it is given back here rather than left
    // for later tests.
    zelka_release_port(39131);
}

// A restarted task whose VM is registered already: a checkpointed port that
// another task holds by now is moved off, in the VM and in the checkpoint.
TEST_F(CreateVm, RegisteredVmsPortsHeldElsewhereAreMoved) {
    vm.port_lease_dir = slot.path + "/host_port_leases";
    vm.pf_host_port = 39141;
    vm.remote_desktop_port = 39142;
    write_checkpoint(slot.path, 39141, 39142);
    put(slot.path + "/vbox_webapi.xml", "<webapi>\n  <host_port>39141</host_port>\n</webapi>\n");
    // The second child inherits the first holder's write end of done, so the first child sees end
    // of file only once the second is gone. Destruction in reverse order of declaration ends them
    // in that order and avoids a hang.
    LEASE_HOLDER web(vm.port_lease_dir, 39141), desktop(vm.port_lease_dir, 39142);
    ASSERT_TRUE(web.leased && desktop.leased);
    vm.lease_checkpointed_ports();
    // The rule to move is recognised by host port 39141. Its name is needed for the delete, and
    // its address and guest port are carried into the new rule. The unrelated rule for port 2222
    // must be left alone.
    tool.answer("showvminfo \"zelka_test\" --machinereadable",
                "name=\"zelka_test\"\nForwarding(0)=\"shell,tcp,,2222,,22\"\n"
                "Forwarding(1)=\"tcp_39141_80,tcp,127.0.0.1,39141,,80\"\nVMState=\"saved\"\n");
    capture();
    vm.move_ports_held_elsewhere();
    std::vector<std::string> log = captured();
    const int web_port = vm.pf_host_port, desktop_port = vm.remote_desktop_port;
    EXPECT_NE(web_port, 39141);
    EXPECT_NE(desktop_port, 39142);
    // Both ports are replaced in one call, so the second choice has to avoid the first.
    EXPECT_NE(web_port, desktop_port);
    EXPECT_TRUE(zelka_port_leased(web_port) && zelka_port_leased(desktop_port));
    // The old rule is deleted before the new one is added. The remote desktop port is a plain
    // setting and needs one command.
    EXPECT_EQ(tool.matching("modifyvm"), (std::vector<std::string>{
        "modifyvm \"zelka_test\" --natpf1 delete \"tcp_39141_80\" ",
        "modifyvm \"zelka_test\" --natpf1 \",tcp,127.0.0.1," + std::to_string(web_port) + ",,80\" ",
        "modifyvm \"zelka_test\" --vrdeport " + std::to_string(desktop_port)}));
    EXPECT_NE(std::find(log.begin(), log.end(), "Host port 39141 from the checkpoint is held by another task; "
                        "forwarding host port " + std::to_string(web_port) + " to guest port 80 instead."),
              log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "Host port 39142 from the checkpoint is held by another task; "
                        "the remote desktop listens on host port " + std::to_string(desktop_port) + " instead."),
              log.end());
    // What the client and the project's programs read names the new ports.
    const std::string checkpoint = slurp(slot.path + "/vbox_checkpoint.xml");
    EXPECT_NE(checkpoint.find("<webapi_port>" + std::to_string(web_port) + "<"), std::string::npos) << checkpoint;
    EXPECT_NE(checkpoint.find("<remote_desktop_port>" + std::to_string(desktop_port) + "<"), std::string::npos);
    // Rewriting the checkpoint for the new ports must keep its other values, here the elapsed time
    // set by write_checkpoint.
    EXPECT_NE(checkpoint.find("<elapsed_time>12.000000<"), std::string::npos);
    EXPECT_NE(slurp(slot.path + "/vbox_webapi.xml").find(std::to_string(web_port)), std::string::npos);
    zelka_release_port(web_port);
    zelka_release_port(desktop_port);
}

// The tool refuses the change: the VM keeps its forward (put back), the
// fresh lease is given back, and the log says so.
TEST_F(CreateVm, RefusedMoveKeepsTheForward) {
    vm.port_lease_dir = slot.path + "/host_port_leases";
    vm.pf_host_port = 39151;
    LEASE_HOLDER web(vm.port_lease_dir, 39151);
    ASSERT_TRUE(web.leased);
    vm.lease_checkpointed_ports();
    tool.answer("showvminfo \"zelka_test\" --machinereadable", "Forwarding(0)=\"tcp_39151_80,tcp,,39151,,80\"\n");
    // Matches just the new rule, which has an empty name and so begins with a comma. The delete
    // and the command that puts back "tcp_39151_80" do not match and succeed.
    tool.answer("modifyvm \"zelka_test\" --natpf1 \",tcp,,", "VBoxManage: error: refused\n", 1);
    capture();
    vm.move_ports_held_elsewhere();
    std::vector<std::string> log = captured();
    EXPECT_EQ(vm.pf_host_port, 39151);
    const std::vector<std::string> modify = tool.matching("modifyvm");
    // At least the delete, the refused addition and the restoring command. The refused one may be
    // repeated, so no exact count is asked for.
    ASSERT_GE(modify.size(), 3u);
    EXPECT_EQ(modify.back(), "modifyvm \"zelka_test\" --natpf1 \"tcp_39151_80,tcp,,39151,,80\" ");
    bool warned = false;
    for (const std::string& line : log) {
        if (line.find("WARNING: cannot move the forward of host port 39151, which another task holds, to host port ") ==
            0) {
            warned = true;
            // The port that was tried survives nowhere but in the log line, so it is read from
            // there. 13 is the length of "to host port ", and atoi stops at the first character
            // that is not a digit.
            int fresh = atoi(line.c_str() + line.find("to host port ") + 13);
            EXPECT_FALSE(zelka_port_leased(fresh));
        }
    }
    // Needed because the loop checks nothing when no line matches.
    EXPECT_TRUE(warned);
}

TEST_F(CreateVm, CheckpointedPortOfThisTaskIsKept) {
    vm.enable_network = true;
    vm.pf_guest_port = 80;
    vm.port_lease_dir = slot.path + "/host_port_leases";
    vm.pf_host_port = 39112;
    // Nobody else holds the port, so the lease is obtained here and create_vm keeps the number
    // instead of choosing a new one.
    vm.lease_checkpointed_ports();
    EXPECT_TRUE(zelka_port_leased(39112));
    EXPECT_EQ(vm.create_vm(), 0);
    EXPECT_EQ(vm.pf_host_port, 39112);
    zelka_release_port(39112);
}

// Leases need a folder all of the client's tasks share: the client's own,
// or the one its slots are in.
TEST_F(CreateVm, HostPortLeaseFolder) {
    const std::string data = slot.path + "/client";
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((data + "/slots").c_str(), 0755), 0);
    // An absolute client folder is used as given and nothing is logged. Otherwise the folder is
    // derived from the slot path, which must be a number inside an existing "slots" folder: "x3",
    // "other/3" and a missing parent all give an empty result and a warning. The slot itself need
    // not exist, as slots/3 is not created here.
    const struct {
        const char* zelka_dir;
        std::string slot;
        std::string dir;
        std::string logged;
    } cases[] = {
        {"/var/lib/client", data + "/slots/3", "/var/lib/client/host_port_leases", ""},
        {"", data + "/slots/3", data + "/host_port_leases",
         "The init data names no absolute client folder (''): leasing host ports in '" + data +
             "/host_port_leases'."},
        {".", data + "/slots/12", data + "/host_port_leases",
         "The init data names no absolute client folder ('.'): leasing host ports in '" + data +
             "/host_port_leases'."},
        {"", data + "/slots/x3", "", "WARNING: host ports are chosen without a lease: the init data names no "
                                     "absolute client folder ('') and the slot '" + data + "/slots/x3' is not in one."},
        {"data", data + "/other/3", "", "WARNING: host ports are chosen without a lease: the init data names no "
                                        "absolute client folder ('data') and the slot '" + data +
                                            "/other/3' is not in one."},
        {"", slot.path + "/gone/slots/3", "", "WARNING: host ports are chosen without a lease: the init data names "
                                              "no absolute client folder ('') and the slot '" + slot.path +
                                                  "/gone/slots/3' is not in one."},
    };
    for (const auto& c : cases) {
        APP_INIT_DATA aid;
        snprintf(aid.zelka_dir, sizeof(aid.zelka_dir), "%s", c.zelka_dir);
        capture();
        EXPECT_EQ(host_port_lease_dir(aid, c.slot), c.dir) << c.slot;
        std::vector<std::string> log = captured();
        EXPECT_EQ(log, c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged}) << c.slot;
    }
}

TEST_F(CreateVm, AccelerationIsSwitchedOffOrTheGuestRefused) {
    const struct {
        const char* name;
        const char* features;
        // Only the sign is used: a negative value selects client release 7.2.16, which counts as
        // legacy, and 0 selects 7.2.17.
        int client_release;
        const char* cpus;
        bool extensions_disabled;
        const char* os;
        int result;
        bool hwvirtex_off;
        // The expected lines about acceleration, in order. A 32-bit guest goes on without
        // acceleration, but a 64-bit one needs it and is refused. The legacy rule applies to one
        // CPU alone, and "hypervisor" among the features overrules a present svm.
        std::vector<std::string> lines;
    } cases[] = {
        {"no vmx/svm, 32-bit", "fpu sse2", 0, "2", false, "Linux26", 0, true,
         {"Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware acceleration support.",
          "Disabling hardware acceleration support for virtualization."}},
        {"no vmx/svm, 64-bit", "fpu sse2", 0, "2", false, "Linux26_64", ERR_INVALID_PARAM, false,
         {"Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware acceleration support.",
          "ERROR: Invalid configuration.  VM type requires acceleration but the current configuration cannot support it."}},
        {"host is a VM", "svm hypervisor", 0, "2", false, "Linux26", 0, true,
         {"Running under Hypervisor. Disabling VirtualBox hardware acceleration support.",
          "Disabling hardware acceleration support for virtualization."}},
        {"failed before", "vmx", 0, "2", true, "Linux26", 0, true,
         {"Hardware acceleration failed with previous execution. Disabling VirtualBox hardware acceleration support.",
          "Disabling hardware acceleration support for virtualization."}},
        {"legacy client, one CPU", "vmx", -1, "1", false, "Linux26", 0, true,
         {"Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration support.",
          "NOTE: Upgrading to ZELKA 7.2.16 or better may re-enable hardware acceleration.",
          "Disabling hardware acceleration support for virtualization."}},
        {"legacy client, two CPUs", "vmx", -1, "2", false, "Linux26_64", 0, false, {}},
        {"usable", "vmx", 0, "1", false, "Linux26_64", 0, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tool.commands.clear();
        strcpy(aid.host_info.p_features, c.features);
        aid.vm_extensions_disabled = c.extensions_disabled;
        if (c.client_release < 0) {
            aid.major_version = 7;
            aid.minor_version = 2;
            aid.release = 16;
        } else {
            aid.major_version = 7;
            aid.minor_version = 2;
            aid.release = 17;
        }
        // Has to follow the last change to aid, so that the creation below works with this row's
        // features and version.
        update_init_data();
        vm.vm_cpu_count = c.cpus;
        vm.os_name = c.os;
        capture();
        EXPECT_EQ(vm.create_vm(), c.result);
        std::vector<std::string> log = captured();
        std::vector<std::string> acceleration;
        for (const std::string& l : log) {
            // Picks out the lines about acceleration so that the ordinary progress lines need not
            // be listed in each row. Leaving off the first letter lets either case match.
            if (l.find("cceleration") != std::string::npos || l.find("ZELKA 7.2.16") != std::string::npos) {
                acceleration.push_back(l);
            }
        }
        EXPECT_EQ(acceleration, c.lines);
        EXPECT_EQ(ran("modifyvm \"zelka_test\" --hwvirtex off "), c.hwvirtex_off);
        // A refused guest gets no storage.
        if (c.result) {
            EXPECT_TRUE(tool.matching("storage").empty());
        }
    }
}

TEST_F(CreateVm, RemoteDesktopNeedsTheExtensionPack) {
    vm.enable_remotedesktop = true;
    // A recognisable starting value: still 17 afterwards means that no port was chosen, and
    // anything else means that one was.
    vm.remote_desktop_port = 17;
    tool.answer("list extpacks", "Extension Packs: 0\n");
    capture();
    EXPECT_EQ(vm.create_vm(), 0);
    std::vector<std::string> log = captured();
    EXPECT_NE(std::find(log.begin(), log.end(), "Required extension pack not installed, remote desktop not enabled."),
              log.end());
    EXPECT_TRUE(tool.matching("modifyvm \"zelka_test\" --vrde").empty());
    EXPECT_EQ(vm.remote_desktop_port, 17);

    // Both spellings of the pack's name, with and without "VM", are accepted, and so are different
    // amounts of space after "VRDE Module:".
    const char* packs[] = {
        "Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:  VBoxVRDP\n",
        "Extension Packs: 1\nPack no. 0:   Oracle VirtualBox Extension Pack\nVRDE Module:    VBoxVRDP\n",
    };
    for (const char* pack : packs) {
        tool.commands.clear();
        // Drops the reply prepared for the same command earlier, so that this pack's text is the
        // one returned.
        tool.answers.clear();
        tool.answer("list extpacks", pack);
        EXPECT_EQ(vm.create_vm(), 0);
        ASSERT_NE(vm.remote_desktop_port, 17);
        EXPECT_EQ(tool.matching("modifyvm \"zelka_test\" --vrde"), (std::vector<std::string>{
            "modifyvm \"zelka_test\" --vrde on --vrdeextpack default --vrdeauthlibrary default --vrdeauthtype "
            "external --vrdeport " + std::to_string(vm.remote_desktop_port) + " --vrdeaddress 127.0.0.1"}));
        vm.remote_desktop_port = 17;
    }
    tool.answers.clear();
    // The pack's name alone is not enough: with VBoxVNC as its module the pack counts as not
    // installed.
    tool.answer("list extpacks", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:  VBoxVNC\n");
    EXPECT_FALSE(vm.is_extpack_installed());
}

TEST_F(CreateVm, FloppyIsCreatedAndAttached) {
    vm.enable_floppyio = true;
    vm.floppy_image_filename = "floppy_1.img";
    EXPECT_EQ(vm.create_vm(), 0);
    ASSERT_NE(vm.floppy_channel, nullptr);
    EXPECT_TRUE(vm.floppy_channel->ready());
    // The file is opened by its bare name, relative to the working folder, while the attach
    // command carries the full slot path. Both must lead to the same image.
    EXPECT_EQ(slurp("floppy_1.img").size(), 28672u);
    EXPECT_TRUE(ran("storagectl \"zelka_test\" --name \"Floppy Controller\" --add floppy "));
    EXPECT_TRUE(ran("storageattach \"zelka_test\" --storagectl \"Floppy Controller\" --port 0 --device 0 --medium \"" +
                    slot.path + "/floppy_1.img\" "));
    std::string text = "ZELKA_USERID=42\n";
    EXPECT_EQ(vm.write_floppy(text), 0);
    // The text lands at the very start of the image. What follows it is not checked.
    EXPECT_EQ(slurp("floppy_1.img").substr(0, text.size()), text);
}

TEST_F(CreateVm, FloppyThatCannotBeCreatedEndsTheCreation) {
    vm.enable_floppyio = true;
    // The folder does not exist, so opening the image for writing fails.
    vm.floppy_image_filename = "missing_dir/floppy.img";
    capture();
    EXPECT_EQ(vm.create_vm(), ERR_FWRITE);
    std::vector<std::string> log = captured();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "Creating virtual floppy image failed.");
    EXPECT_EQ(log.back(), "Error Code '-3' Error Message 'Error while creating floppy I/O file!'");
    // The channel object remains after the failure, so a non-null pointer does not mean that the
    // floppy can be used; ready() is the test for that.
    EXPECT_NE(vm.floppy_channel, nullptr);
    EXPECT_TRUE(tool.matching("storageattach \"zelka_test\" --storagectl \"Floppy").empty());
}

TEST_F(CreateVm, SharedAndScratchFolders) {
    vm.enable_shared_directory = true;
    vm.enable_scratch_directory = true;
    vm.scratch_directory = "/projects/example/scratch";
    EXPECT_EQ(vm.create_vm(), 0);
    // The shared folder's host path is built from the slot, while the scratch path is handed over
    // as given.
    EXPECT_EQ(tool.matching("sharedfolder"), (std::vector<std::string>{
        "sharedfolder add \"zelka_test\" --name \"shared\" --hostpath \"" + slot.path + "/shared\"",
        "sharedfolder add \"zelka_test\" --name \"scratch\" --hostpath \"/projects/example/scratch\"",
    }));
}

// The CPU count goes to the tool capped at what the hypervisor allows a guest
// and at the host's processors, each found at start-up (0: not said).
TEST_F(CreateVm, CpuCountIsCappedAtTheHypervisorsMaximumAndTheHostsProcessors) {
    // The lower of the two limits wins and the log line names the one that applied: 200 asked with
    // limits 64 and 256 gives 64 by VirtualBox, with 64 and 8 it gives 8 by the host. A limit of 0
    // is ignored, so with both at 0 the full 200 is sent.
    const struct {
        const char* asked;
        int guest_max;
        int host;
        const char* sent;
        const char* line;  // the capping line, or null
    } cases[] = {
        {"2", 64, 8, "2", nullptr},
        {"8", 64, 8, "8", nullptr},
        {"200", 64, 256, "64", "Limiting CPU Count for VM to 64 of the 200 asked for: VirtualBox allows 64 guest CPUs."},
        {"200", 64, 8, "8", "Limiting CPU Count for VM to 8 of the 200 asked for: the host has 8 processors."},
        {"12", 64, 4, "4", "Limiting CPU Count for VM to 4 of the 12 asked for: the host has 4 processors."},
        {"2147483647", 64, 0, "64",
         "Limiting CPU Count for VM to 64 of the 2147483647 asked for: VirtualBox allows 64 guest CPUs."},
        {"200", 0, 0, "200", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        tool.commands.clear();
        vm.vm_cpu_count = c.asked;
        vm.guest_cpus_max = c.guest_max;
        vm.host_processors = c.host;
        capture();
        EXPECT_EQ(vm.create_vm(), 0);
        std::vector<std::string> log = captured();
        EXPECT_TRUE(ran(std::string("modifyvm \"zelka_test\" --cpus ") + c.sent + " "));
        EXPECT_NE(std::find(log.begin(), log.end(), std::string("Setting CPU Count for VM. (") + c.sent + ")"),
                  log.end());
        // Looks for a capping line of any wording, 13 being the length of "Limiting CPU ", so that
        // rows without a cap also fail on an unexpected one.
        bool capped = std::find_if(log.begin(), log.end(), [](const std::string& l) {
                          return l.compare(0, 13, "Limiting CPU ") == 0;
                      }) != log.end();
        EXPECT_EQ(capped, c.line != nullptr);
        if (c.line) {
            EXPECT_NE(std::find(log.begin(), log.end(), c.line), log.end());
        }
        // The count asked for is kept: the legacy one-CPU rule reads it.
        EXPECT_EQ(vm.vm_cpu_count, c.asked);
    }
}

// A memory size outside the hypervisor's range ends the creation before
// anything is made, with a line naming both.
TEST_F(CreateVm, MemoryOutsideTheHypervisorsRangeIsAFinalErrorBeforeAnyCommand) {
    vm.guest_memory_min_mb = 4;
    vm.guest_memory_max_mb = 2097152;
    // The size is compared after its fraction is dropped: 2097152.9 becomes 2097152 and passes,
    // 3.9 becomes 3 and fails. NaN makes every ordered comparison false, so a check that merely
    // asked whether it is too small or too large would let it through. The error line shows the
    // value as asked for, fraction included.
    const struct {
        double memory;
        const char* shown;  // as the error line shows it, or null when accepted
    } cases[] = {
        {4, nullptr},
        {2097152.9, nullptr},
        {0, "0"},
        {3.9, "3.9"},
        {2097153, "2097153"},
        {1e12, "1000000000000"},
        {-512, "-512"},
        {std::nan(""), "nan"},
        {HUGE_VAL, "inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.memory);
        tool.commands.clear();
        vm.memory_size_mb = c.memory;
        capture();
        int rc = vm.create_vm();
        std::vector<std::string> log = captured();
        if (!c.shown) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(tool.matching("modifyvm \"zelka_test\" --memory").size(), 1u);
            continue;
        }
        EXPECT_EQ(rc, ERR_BAD_FORMAT);
        EXPECT_TRUE(tool.commands.empty());
        EXPECT_EQ(log.back(), std::string("ERROR: Invalid configuration.  The job asks for ") + c.shown +
                                  " MB of memory; VirtualBox allows 4 to 2097152 MB.");
    }
    // Where the hypervisor did not say, whatever the command's number holds.
    vm.guest_memory_min_mb = vm.guest_memory_max_mb = 0;
    vm.memory_size_mb = 1e12;
    capture();
    EXPECT_EQ(vm.create_vm(), ERR_BAD_FORMAT);
    EXPECT_EQ(captured().back(),
              "ERROR: Invalid configuration.  The job asks for 1000000000000 MB of memory; VirtualBox allows 1 to "
              "2147483647 MB.");
}

TEST_F(CreateVm, FailingMandatoryStepEndsTheCreationWithItsCode) {
    // The USB step is prepared to fail too, but comes after the CPU step. Its code must not
    // appear, which shows that creation stops at the first failure.
    tool.answer("modifyvm \"zelka_test\" --usb", "VBoxManage: error: no USB (0x80bb0009)\n", static_cast<int>(0x80bb0009));
    // The code has its top bit set, so as a 32-bit int it is negative: 0x80070057 becomes
    // -2147024809, the number expected in the log.
    tool.answer("modifyvm \"zelka_test\" --cpus", "VBoxManage: error: bad (0x80070057)\n", static_cast<int>(0x80070057));
    capture();
    EXPECT_EQ(vm.create_vm(), static_cast<int>(0x80070057));
    std::vector<std::string> log = captured();
    EXPECT_EQ(tool.commands.back(), "modifyvm \"zelka_test\" --cpus 2 ");
    // Retried six times, one second apart, then logged once.
    EXPECT_EQ(tool.matching("modifyvm \"zelka_test\" --cpus").size(), 6u);
    // Compares the first 39 characters, the heading with its line break, and leaves the rest of
    // the message unchecked.
    EXPECT_EQ(log.back().substr(0, 39), "Error in modifycpu for VM: -2147024809\n");
}

}  // namespace
