// The hypervisor management tool stand-in: records the call, applies the
// fault rules, then runs the sub-command.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/util.h"
#include "sim/vbox/release.h"
#include "sim/vbox/record_line.h"
#include "sim/vbox/sim_files.h"
#include "sim/vbox/tool.h"

namespace {

// One sub-command: main compares the first argument with name and returns what run returns as the
// exit status, while print_help prints name and help.
struct COMMAND {
    const char* name;
    int (*run)(TOOL&);
    const char* help;
};

// The help text lists the commands in this order. Two names may share a handler, as showhdinfo and
// showmediuminfo do; the handler can tell them apart only by the arguments in TOOL.
const COMMAND COMMANDS[] = {
    {"list", cmd_list, "hostinfo | extpacks | systemproperties | bridgedifs | vms | runningvms"},
    {"createvm", cmd_createvm, "--name NAME --basefolder DIR [--ostype TYPE] [--register]"},
    {"registervm", cmd_registervm, "FILE.vbox"},
    {"unregistervm", cmd_unregistervm, "VM [--delete]"},
    {"modifyvm", cmd_modifyvm, "VM --SETTING VALUE ..."},
    {"storagectl", cmd_storagectl, "VM --name NAME [--add TYPE] [--controller MODEL] [--remove] ..."},
    {"storageattach", cmd_storageattach, "VM --storagectl NAME --port N --device N --type TYPE --medium FILE"},
    {"closemedium", cmd_closemedium, "disk|dvd|floppy FILE [--delete]"},
    {"showhdinfo", cmd_showhdinfo, "FILE"},
    {"showmediuminfo", cmd_showhdinfo, "FILE"},
    {"showvminfo", cmd_showvminfo, "VM [--machinereadable]"},
    {"bandwidthctl", cmd_bandwidthctl, "VM add|set|remove|list NAME [--type network] [--limit RATE]"},
    {"sharedfolder", cmd_sharedfolder, "add|remove VM --name NAME [--hostpath DIR]"},
    {"startvm", cmd_startvm, "VM [--type headless|gui]"},
    {"controlvm", cmd_controlvm, "VM pause|resume|savestate|poweroff|cpuexecutioncap N|setlinkstate1 on|off ..."},
    {"debugvm", cmd_debugvm, "VM statistics [--pattern PATTERN]"},
    {"snapshot", cmd_snapshot, "VM take NAME [--live] | delete NAME | restore NAME | restorecurrent | list"},
};

// Uses `seconds` of this process's CPU time, as the real tool's client
// start-up and connection to the service do on every call.
void burn_cpu(double seconds) {
    struct timespec ts;
    auto cpu = [&ts] {
        // This clock counts CPU time of the process, so time spent asleep or waiting for a
        // processor does not bring the end nearer.
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return ts.tv_sec + ts.tv_nsec / 1e9;
    };
    double end = cpu() + seconds;
    // volatile keeps the compiler from dropping a sum that nobody reads.
    volatile double sink = 0;
    while (cpu() < end) {
        // The clock is read once per 10000 additions, so the time used can pass the target by
        // about one such batch.
        for (int i = 0; i < 10000; i++) sink = sink + i * 0.5;
    }
}

// main turns these four spellings into "--version", so one fault rule for that command covers
// them.
bool is_version_option(const std::string& a) {
    return a == "--version" || a == "-v" || a == "-V" || a == "-version";
}

bool is_help_option(const std::string& a) {
    return a == "--help" || a == "-h" || a == "-?" || a == "help";
}

// The banner (unless -q) and the commands, a line each; reads and writes no
// file, not even the hypervisor's home.
int print_help(bool banner) {
    // Help takes the release from current() and not from the "version" setting, because main loads
    // the settings only after help has been dealt with.
    RELEASE release = RELEASE::current();
    if (banner) {
        printf("%s Command Line Management Interface Version %s\n\n", release.product(),
               release.number().c_str());
    }
    printf("Usage:\n\nVBoxManage [-q|--nologo] <command> [<arguments>]\n\n");
    printf("  --version, -v          print the hypervisor release and exit\n");
    printf("  --help, -h             print this text and exit\n");
    for (const COMMAND& c : COMMANDS) printf("  %-22s %s\n", c.name, c.help);
    printf("\nThis is the project's stand-in for the hypervisor tool: each command answers\n"
           "as the real tool does, against a simulated VM (see docs/guide.md, section\n"
           "\"Running a task on your own machine\").\n");
    return 0;
}

// The word that selects what a sub-command does, for CMD:ACTION fault rules.
std::string action_of(const std::vector<std::string>& args) {
    // args must not be empty. The result is the index of the action word, with 0 for commands that
    // have none: "snapshot vm1 take s1" gives "take" from index 2, "list vms" gives "vms" from
    // index 1, and "startvm vm1" gives "". A call too short to hold the word gives "" too.
    const std::string& c = args[0];
    size_t at = c == "controlvm" || c == "snapshot" || c == "debugvm" || c == "bandwidthctl" ? 2
                : c == "list" || c == "closemedium" || c == "sharedfolder" ? 1
                                                                            : 0;
    return at && at < args.size() ? args[at] : "";
}

// Prints the error block of an injected result code. Returns 1. The
// service failures take the forms of an XPCOM host whatever code names
// them: a service lost during the call, or one that cannot be reached.
int injected_failure(TOOL& t, const std::string& code_text, const std::vector<std::string>& args) {
    std::string vm = args.size() > 1 ? args[1] : "";
    // Base 16 takes the digits with or without a leading 0x. The two symbolic names tested next
    // start with letters that are not hex digits and so parse as 0, which is why they are compared
    // as text as well.
    unsigned code = static_cast<unsigned>(strtoul(code_text.c_str(), nullptr, 16));
    if (code_text == "RPC_S_SERVER_UNAVAILABLE" || code_text == "NS_ERROR_CALL_FAILED" ||
        code == RPC_S_SERVER_UNAVAILABLE || code == NS_ERROR_CALL_FAILED) {
        return t.error("Code NS_ERROR_CALL_FAILED (0x800706be) - Call to remote object failed. (extended info not available)");
    }
    if (code == CO_E_SERVER_EXEC_FAILURE || code == NS_ERROR_ABORT) {
        t.error("Failed to create the VirtualBox object!");
        t.error("Code NS_ERROR_ABORT (0x80004004) - Operation aborted (extended info not available)");
        return t.error("Most likely, the VirtualBox COM server is not running or failed to start.");
    }
    // A locked machine is reported in two ways: startvm fails while launching the VM process,
    // other commands while taking the write lock, and the wording and context differ to match.
    if (code == VBOX_E_INVALID_OBJECT_STATE) {
        if (args[0] == "startvm") {
            return t.api_error("The machine '" + vm + "' is already locked by a session (or being locked or unlocked)",
                               code, "Machine", "IMachine",
                               "\"LaunchVMProcess(a->session, sessionType.raw(), ComSafeArrayAsInParam(aBstrEnv), "
                               "progress.asOutParam())\" at line 727 of file VBoxManageMisc.cpp");
        }
        return t.api_error("The machine '" + vm + "' is already locked for a session (or being unlocked)", code,
                           "Machine", "IMachine",
                           "\"LockMachine(a->session, LockType_Write)\" at line 1048 of file VBoxManage.cpp");
    }
    // Other codes keep their number but get a general message without a source context.
    return t.api_error("The operation failed", code, "Machine", "IMachine", "");
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering passes on each finished line at once even when stdout is a pipe, where output
    // would otherwise wait for a full buffer.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> all(argv + 1, argv + argc);
    bool quiet = false;
    // Looks past the quiet options to the first other word and answers a help request there,
    // before the home is created or the call recorded.
    for (const std::string& a : all) {
        if (a == "-q" || a == "--nologo") {
            quiet = true;
        } else {
            if (is_help_option(a)) return print_help(!quiet);
            break;
        }
    }
    TOOL t;
    if (t.home.init() != 0) {
        fprintf(stderr, "VBoxManage: error: Failed to initialize COM because the global settings directory '%s' is not accessible!\n",
                t.home.dir.c_str());
        return 1;
    }
    // Recorded before the fault rules are loaded, so calls that are made to hang or fail appear as
    // well, with their general options included.
    append_to_file(t.home.invocations(), join_fields(all) + "\n");
    t.faults.load(t.home.dir);
    std::string version = t.faults.setting("version");
    t.release = version.empty() ? RELEASE::current() : RELEASE::from_text(version);
    if (!path_exists(t.home.svc_log())) t.svc_log("VirtualBox: object creation starts");
    // atof gives 0 for an empty setting, so no time is spent then. The cost is in milliseconds:
    // 250 burns 0.25 seconds of CPU. The latency below is slept and uses no such CPU time.
    double cost_ms = atof(t.faults.setting("cost").c_str());
    if (cost_ms > 0) burn_cpu(cost_ms / 1000);
    double latency = atof(t.faults.setting("latency").c_str());
    if (latency > 0) zelka_sleep(latency);
    t.print_launcher_warnings();

    size_t i = 0;
    while (i < all.size()) {
        const std::string& a = all[i];
        if (a == "-q" || a == "--nologo") {
            // The quiet options are one word and the password options two. A password option
            // without a value stops the loop and is then taken for the command.
            i++;
        } else if ((a == "--settingspw" || a == "--settingspwfile") && i + 1 < all.size()) {
            i += 2;
        } else {
            break;
        }
    }
    t.args.assign(all.begin() + static_cast<long>(i), all.end());
    if (t.args.empty()) {
        printf("Usage:\n\nVBoxManage [<general option>] <command>\n");
        // Status 2 marks a call without a usable command, as at the end of main; a home that
        // cannot be set up and an injected failure give 1.
        return 2;
    }
    std::string command = is_version_option(t.args[0]) ? "--version" : t.args[0];
    std::string action = action_of(t.args);
    FAULT_RULE rule;
    // Hang is tried before fail, so a call that matches both sleeps and then fails. Both come
    // before the version answer, so that can be disturbed too.
    if (t.faults.take("hang", command, action, rule)) zelka_sleep(atof(rule.value.c_str()));
    if (t.faults.take("fail", command, action, rule)) return injected_failure(t, rule.value, t.args);
    if (command == "--version") return cmd_version(t);
    for (const COMMAND& c : COMMANDS) {
        // Bandwidth groups came with 4.2; before it the command does not exist.
        if (t.args[0] == "bandwidthctl" && !t.release.at_least(4, 2)) break;
        if (t.args[0] == c.name) return c.run(t);
    }
    fprintf(stderr, "VBoxManage: error: Invalid command '%s'\n", t.args[0].c_str());
    return 2;
}
