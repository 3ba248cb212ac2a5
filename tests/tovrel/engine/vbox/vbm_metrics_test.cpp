/*
 * Checks what the controller measures and limits on a VM: network counters, process id, CPU time,
 * exit code, CPU and network throttles and the network cable. Counters and limits go through
 * scripted tool commands, whose exact text and order are compared. The process id comes from a VM
 * log, while CPU time and exit codes are read from real processes. Fields of vm steer the calls:
 * vm_pid names the process to look at, and online and hypervisor_version decide which command is
 * sent, or whether it has to wait.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/error_numbers.h"
#include "tests/tovrel/engine/vbox/controller_fixture.h"

namespace {

using namespace tovrel_test;

class Metrics : public ControllerTest {};

TEST_F(Metrics, NetworkByteCountersAreSummed) {
    // The device part of the pattern is a wildcard, so one query returns a counter for each
    // adapter, and they are added: 1000 + 2500 = 3500. An answer without counters is a sum of 0
    // and still a success.
    tool.answer("debugvm \"zelka_test\" statistics --pattern \"/Devices/*/TransmitBytes\"",
                "<Statistics>\n<Counter c=\"1000\" unit=\"bytes\" name=\"/Devices/E1000#0/TransmitBytes\"/>\n"
                "<Counter c=\"2500\" unit=\"bytes\" name=\"/Devices/E1000#1/TransmitBytes\"/>\n</Statistics>\n");
    tool.answer("debugvm \"zelka_test\" statistics --pattern \"/Devices/*/ReceiveBytes\"", "<Statistics>\n</Statistics>\n");
    // Starting at -1 shows that the 0 expected for received was written by the call.
    double sent = -1, received = -1;
    EXPECT_EQ(vm.get_vm_network_bytes_sent(sent), 0);
    EXPECT_EQ(sent, 3500);
    EXPECT_EQ(vm.get_vm_network_bytes_received(received), 0);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(tool.commands, (std::vector<std::string>{
        "debugvm \"zelka_test\" statistics --pattern \"/Devices/*/TransmitBytes\" ",
        "debugvm \"zelka_test\" statistics --pattern \"/Devices/*/ReceiveBytes\" "}));

    tool.answers.clear();
    // When the tool fails, its code is returned and sent keeps the earlier 3500, so a caller does
    // not see the counter fall to 0.
    tool.answer("debugvm", "VBoxManage: error: (0x80bb0002)\n", static_cast<int>(0x80bb0002));
    capture();
    EXPECT_EQ(vm.get_vm_network_bytes_sent(sent), static_cast<int>(0x80bb0002));
    captured();
    EXPECT_EQ(sent, 3500);
}

TEST_F(Metrics, ProcessIdFromTheVmLog) {
    EXPECT_EQ(vm.get_vm_process_id(), ERR_NOT_FOUND);
    mkdir("zelka_test", 0755);
    mkdir("zelka_test/Logs", 0755);
    // An id that is missing, negative or 0 is refused and vm_pid stays 0. Passed on to kill, 0 or
    // -1 would address a whole process group or every process allowed, not one VM.
    for (const char* bad : {"00:00:00.1 Process ID: \n", "00:00:00.1 Process ID: -1\n", "00:00:00.1 Process ID: 0\n"}) {
        put("zelka_test/Logs/VBox.log", bad);
        EXPECT_EQ(vm.get_vm_process_id(), ERR_NOT_FOUND) << bad;
    }
    EXPECT_EQ(vm.vm_pid, 0);
    // The line ends in a carriage return and has others around it; only the digits may be taken.
    put("zelka_test/Logs/VBox.log", "00:00:00.1 VirtualBox VM\n00:00:00.2 Process ID: 4711\r\n00:00:00.3 next\n");
    EXPECT_EQ(vm.get_vm_process_id(), 0);
    EXPECT_EQ(vm.vm_pid, 4711);
}

TEST_F(Metrics, CpuTimeOfTheProcessTreeNeverDecreases) {
    vm.vm_pid = getpid();
    // volatile stops the compiler from removing the loop, which is there to use up CPU time so
    // that the reading is above 0.
    volatile double x = 0;
    for (int i = 0; i < 30000000; i++) x = x + i * 0.5;
    double t = vm.get_vm_cpu_time();
    EXPECT_GT(t, 0);
    // An exited and reaped child gives a process id with no process behind it. The reading must
    // then repeat the last total, t, rather than drop to 0.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    vm.vm_pid = gone;
    EXPECT_EQ(vm.get_vm_cpu_time(), t);
    EXPECT_EQ(vm.vm_cpu_time, t);
}

TEST_F(Metrics, ExitCodeOfTheFrontEndChild) {
    unsigned long code = 99;
    // With no process id set the call succeeds and writes 0 over the 99.
    EXPECT_EQ(vm.get_vm_exit_code(code), 0);
    EXPECT_EQ(code, 0u);
    pid_t child = fork();
    if (child == 0) _exit(3);
    vm.vm_pid = child;
    // The child may not have ended yet, and until it has, the call succeeds with code 0. At most
    // 200 tries 10 ms apart keep the wait to about two seconds.
    for (int i = 0; i < 200 && code == 0u + 0; i++) {
        EXPECT_EQ(vm.get_vm_exit_code(code), 0);
        if (!code) usleep(10000);
    }
    // The value is the raw wait status, not the plain exit code: exit code 3 sits in the second
    // byte, 3 * 256 = 0x300.
    EXPECT_EQ(code, 0x300u);
}

TEST_F(Metrics, Throttles) {
    capture();
    EXPECT_EQ(vm.set_cpu_usage(50), 0);
    EXPECT_EQ(vm.set_network_usage(500), 0);
    EXPECT_EQ(vm.set_network_usage(0), 0);
    // From here the old command is expected. A limit of 0 means no limit: it is sent as 1024G
    // through bandwidthctl but as a plain 0 through --nicspeed1, while the log says 1024GB for
    // both.
    vm.hypervisor_version = "4.2.0";
    EXPECT_EQ(vm.set_network_usage(0), 0);
    EXPECT_EQ(vm.set_network_usage(64), 0);
    EXPECT_EQ(captured(), (std::vector<std::string>{
        "Setting CPU throttle for VM. (50%)", "Setting network throttle for VM. (500KB)",
        "Setting network throttle for VM. (1024GB)", "Setting network throttle for VM. (1024GB)",
        "Setting network throttle for VM. (64KB)"}));
    EXPECT_EQ(tool.commands, (std::vector<std::string>{
        "controlvm \"zelka_test\" cpuexecutioncap 50 ",
        "bandwidthctl \"zelka_test\" set \"zelka_test_net\" --limit 500K ",
        "bandwidthctl \"zelka_test\" set \"zelka_test_net\" --limit 1024G ",
        "modifyvm \"zelka_test\" --nicspeed1 0 ",
        "modifyvm \"zelka_test\" --nicspeed1 64 "}));
}

TEST_F(Metrics, OldReleaseNicSpeedOfARunningVmWaitsForTheNextConfiguration) {
    vm.hypervisor_version = "4.1.18";
    vm.online = true;
    capture();
    EXPECT_EQ(vm.set_network_usage(64), 0);
    EXPECT_EQ(vm.set_network_usage(32), 0);
    // Both requests are logged, but the note about the delay appears only with the first.
    EXPECT_EQ(captured(), (std::vector<std::string>{
        "Setting network throttle for VM. (64KB)",
        "The network throttle takes effect when the VM is next configured.",
        "Setting network throttle for VM. (32KB)"}));
    EXPECT_TRUE(tool.commands.empty()) << "a running VM's settings are locked";

    // The stopped VM is configured with the last value before it starts.
    vm.online = false;
    // start() looks for the process id in this log. Without it, it would run into its timeout
    // instead of returning 0.
    mkdir("zelka_test", 0755);
    mkdir("zelka_test/Logs", 0755);
    put("zelka_test/Logs/VBox.log", "00:00:00.2 Process ID: 4711\n");
    capture();
    EXPECT_EQ(vm.start(), 0);
    captured();
    EXPECT_EQ(tool.commands, (std::vector<std::string>{"modifyvm \"zelka_test\" --nicspeed1 32 ",
                                                       "startvm \"zelka_test\" --type headless"}));
    // The waiting value was used up by the first start, so the second one sends startvm alone.
    tool.commands.clear();
    vm.vm_pid = 0;
    capture();
    EXPECT_EQ(vm.start(), 0);
    captured();
    EXPECT_EQ(tool.commands, (std::vector<std::string>{"startvm \"zelka_test\" --type headless"}));
}

TEST_F(Metrics, NetworkCableSwitch) {
    const struct {
        bool online;
        const char* off;
        const char* on;
    } cases[] = {
        // The front end holds a running VM's settings: its cable is switched through it.
        {true, "controlvm \"zelka_test\" setlinkstate1 off ", "controlvm \"zelka_test\" setlinkstate1 on "},
        {false, "modifyvm \"zelka_test\" --cableconnected1 off ", "modifyvm \"zelka_test\" --cableconnected1 on "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.off);
        vm.online = c.online;
        tool.answers.clear();
        tool.commands.clear();
        // Only the command that disconnects is scripted to fail; the one that reconnects has to
        // succeed.
        tool.answer(c.off, "VBoxManage: error: (0x80bb0002)\n", static_cast<int>(0x80bb0002));
        capture();
        EXPECT_EQ(vm.set_network_access(false), static_cast<int>(0x80bb0002));
        std::vector<std::string> log = captured();
        // The flag is set although the command failed, so it records what was asked for and not
        // what the tool achieved. The log and the commands are checked by their first entry only,
        // since a failure may add more.
        EXPECT_TRUE(vm.network_suspended);
        EXPECT_EQ(log.front(), "Disabling network access for VM.");
        EXPECT_EQ(tool.commands.front(), c.off);
        tool.commands.clear();
        capture();
        EXPECT_EQ(vm.set_network_access(true), 0);
        EXPECT_EQ(captured(), (std::vector<std::string>{"Enabling network access for VM."}));
        EXPECT_FALSE(vm.network_suspended);
        EXPECT_EQ(tool.commands, (std::vector<std::string>{c.on}));
    }
}

}  // namespace
