// `startvm`, `controlvm` and `debugvm`: the commands that reach a running VM.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/util.h"
#include "sim/vbox/frontend.h"
#include "sim/vbox/machine_busy.h"
#include "sim/vbox/record_line.h"
#include "sim/vbox/self_exe.h"
#include "sim/vbox/session_channel.h"
#include "sim/vbox/sim_files.h"
#include "sim/vbox/tool.h"
#include "sim/vbox/vm_runtime.h"

// Starts a VM as a separate front end process and steers it afterwards. cmd_startvm takes the
// alive lock, writes a first runtime state, forks through spawn_frontend and polls that state
// until the VM is up or has failed. cmd_controlvm and cmd_debugvm reach the process through
// request, which sends one text line over the machine's socket and turns an error answer into the
// tool's own message. The alive lock tells whether a front end still exists, and the runtime state
// file carries its pid, state and error text. After a save or power-off, the tool waits for that
// lock to be released before it updates the settings.
static const char* CONTROL_FILE = "VBoxManageControlVM.cpp";

// Starts the front end detached (own session, no inherited descriptors but
// the alive lock). The child's pid, or -1.
static pid_t spawn_frontend(const TOOL& t, const MACHINE& m, int alive_fd) {
    // The paths are worked out before the fork, so the child has only to set its environment and
    // descriptors and then exec.
    std::string exe = self_exe_dir() + "/VBoxHeadless";
    const char* faults = getenv("ZELKA_VBOX_FAULTS");
    std::string faults_abs = faults && *faults ? absolute_path(faults) : "";
    pid_t pid = fork();
    // Both the parent and a failed fork leave here, with the child's pid or -1. Everything below
    // runs in the child.
    if (pid != 0) return pid;
    setsid();
    // dup2 gives the copy a cleared close-on-exec flag, so the lock's descriptor survives execl.
    // When the number is already right, dup2 would change nothing, so the flag is cleared by hand.
    if (alive_fd != FRONTEND_ALIVE_FD) {
        dup2(alive_fd, FRONTEND_ALIVE_FD);
    } else {
        fcntl(FRONTEND_ALIVE_FD, F_SETFD, 0);
    }
    // Detaches the front end from the tool's terminal or pipes. Otherwise a caller reading the
    // tool's output to its end would wait until the VM stopped.
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
    }
    long max_fd = sysconf(_SC_OPEN_MAX);
    // sysconf gives -1 when there is no fixed limit, and the limit can be huge; the cap bounds the
    // number of close calls.
    if (max_fd < 0 || max_fd > 4096) max_fd = 4096;
    // Also closes the original alive_fd and null_fd when their numbers lie above the fixed one.
    for (int fd = FRONTEND_ALIVE_FD + 1; fd < max_fd; fd++) close(fd);
    setenv("VBOX_USER_HOME", t.home.dir.c_str(), 1);
    if (!faults_abs.empty()) setenv("ZELKA_VBOX_FAULTS", faults_abs.c_str(), 1);
    execl(exe.c_str(), "VBoxHeadless", "--comment", m.name.c_str(), "--startvm", m.uuid.c_str(), "--vrde",
          "config", static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, and cmd_startvm then reports exit code 127 (0x7f).
    _exit(127);
}

// Looks the machine up, locks it, launches the front end and waits for it to report. Both success
// and failure are judged from the child's exit status and the runtime state file together.
int cmd_startvm(TOOL& t) {
    std::vector<std::string> positional;
    OPTION_LIST opts;
    int rc = t.read_options(1, {{"type", true}}, opts, &positional);
    if (rc) return rc;
    if (positional.size() != 1) return t.syntax_error("Incorrect number of parameters");
    for (const auto& o : opts) {
        if (o.first == "type" && o.second != "headless" && o.second != "gui" && o.second != "sdl" &&
            o.second != "separate") {
            return t.error("Invalid session type '" + o.second + "'");
        }
    }
    // Kept as typed, because the progress lines echo the user's text while the errors use m.name.
    const std::string& key = positional[0];
    MACHINE m;
    SIM_LOCK lock;
    std::string launch_context =
        "\"LaunchVMProcess(a->session, sessionType.raw(), ComSafeArrayAsInParam(aBstrEnv), "
        "progress.asOutParam())\" at line 727 of file VBoxManageMisc.cpp";
    const std::string find_context = find_machine_context("Bstr(pszVM).raw()", 711, "VBoxManageMisc.cpp");
    // A lookup without the lock comes first, since the busy test needs the UUID. If the machine is
    // busy, locking is skipped so that the launch error below is the one printed; otherwise
    // lock_machine loads m again under the lock.
    if (t.find_machine(key, m, find_context) != 0) return 1;
    // A session of another tool that works on the machine offline holds it.
    bool busy = !busy_state(t.home, m.uuid).empty();
    if (!busy && t.lock_machine(key, m, lock, find_context)) return 1;
    if (busy || is_online_state(vm_status(t.home, m).state)) {
        return t.api_error("The machine '" + m.name + "' is already locked by a session (or being locked or unlocked)",
                           VBOX_E_INVALID_OBJECT_STATE, "Machine", "IMachine", launch_context);
    }
    printf("Waiting for VM \"%s\" to power on...\n", key.c_str());
    // Stdout is buffered when it is not a terminal, so without the flush this line would appear
    // only after the wait.
    fflush(stdout);
    if (t.driver_unusable()) {
        // The VM process cannot open the kernel driver and ends at once.
        t.error("The virtual machine '" + m.name +
                "' has terminated unexpectedly during startup with exit code 1 (0x1)");
        fprintf(stderr, "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component %s, interface IMachine\n",
                t.release.component("Machine").c_str());
        return 1;
    }
    // Taken before the fork and handed to the child by descriptor, so there is no gap in which the
    // new front end runs without holding it.
    SIM_LOCK alive;
    if (alive.lock(t.home.alive_file(m.uuid)) != 0) {
        return t.api_error("Failed to create the VM process lock", NS_ERROR_FAILURE, "Machine", "IMachine",
                           launch_context);
    }
    RUNTIME_STATE rs;
    // A restore needs both a state that keeps a saved state and a named state file; anything else
    // is a fresh start. The failure handling below treats a death in "restoring" differently.
    rs.state = keeps_saved_state(m.state) && !m.state_file.empty() ? "restoring" : "starting";
    rs.since = utc_time_text();
    // Written before the fork so the launch is already on record when the child begins. No pid is
    // set here, and the loop below uses the pid to recognise the child's own record.
    write_runtime_state(t.home, m.uuid, rs);
    pid_t pid = spawn_frontend(t, m, alive.fd());
    if (pid < 0) {
        unlink(t.home.state_file(m.uuid).c_str());
        return t.api_error("Failed to start the VM process (" + std::to_string(errno) + ")", NS_ERROR_FAILURE,
                           "Machine", "IMachine", launch_context);
    }
    // Allows 300 seconds for the start, looking again every 10 milliseconds.
    double deadline = dtime() + 300;
    for (;;) {
        int status = 0;
        // The run file is read after the wait, so a front end that wrote why
        // it failed and ended is reported with its own message.
        bool ended = waitpid(pid, &status, WNOHANG) == pid;
        // The record counts only once it carries the child's pid, so the one written above is not
        // mistaken for a report from the front end.
        bool known = read_runtime_state(t.home, m.uuid, rs) && rs.pid == pid;
        // Tested before the exit status, so a front end that wrote its reason gets that printed,
        // one error per line, instead of the general termination message.
        if (known && !rs.error.empty()) {
            for (const std::string& line : split_lines(rs.error)) t.error(line);
            fprintf(stderr, "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component %s, interface IConsole\n",
                    t.release.component("Console").c_str());
            return 1;
        }
        if (ended) {
            // A death by signal is reported the way shells do it: signal 9 becomes 128 + 9 = 137,
            // printed as 137 (0x89).
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (known && rs.state == "restoring") {
                // Died restoring a saved state: the machine is aborted (from
                // 7.0 with the saved state kept).
                alive.unlock();
                // The tool's own hold on the alive lock is dropped first, since reap_frontend
                // deals with a front end that is gone. The settings are written only when it
                // returns true.
                if (reap_frontend(t.home, m)) save_machine(m);
            } else {
                // Removes the record of the failed start so that no "starting" state stays behind.
                unlink(t.home.state_file(m.uuid).c_str());
            }
            char text[200];
            snprintf(text, sizeof(text),
                     "The virtual machine '%s' has terminated unexpectedly during startup with exit code %d (0x%x)",
                     m.name.c_str(), code, code);
            t.error(text);
            fprintf(stderr, "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component %s, interface IMachine\n",
                    t.release.component("Machine").c_str());
            return 1;
        }
        // "poweroff" counts as started too: a guest may come up and shut down between two looks at
        // the file. "starting" and "restoring" keep the loop going.
        if (known && (rs.state == "running" || rs.state == "paused" || rs.state == "poweroff")) break;
        if (dtime() > deadline) {
            return t.api_error("The VM process did not power on in time", NS_ERROR_FAILURE, "Console", "IConsole", "");
        }
        zelka_sleep(0.01);
    }
    // m still holds what was loaded before the launch. A machine that was already off with no
    // saved state needs no write.
    if (m.state != "poweroff" || !m.state_file.empty()) {
        // The front end took over the saved state; the settings no longer hold one.
        m.state = "poweroff";
        m.state_file.clear();
        m.state_change = rs.since;
        save_machine(m);
    }
    printf("VM \"%s\" has been successfully started.\n", key.c_str());
    return 0;
}

// Returns 1 in every case, so callers can return its result directly. The closing full stop
// appears from release 5.0 on.
static int not_running(TOOL& t, const MACHINE& m) {
    fprintf(stderr, "VBoxManage: error: Machine '%s' is not currently running%s\n", m.name.c_str(),
            t.release.at_least(5, 0) ? "." : "");
    return 1;
}

// Sends a request to the machine's front end; prints the failure it reports.
// 0 with `reply` (without its "ok"), or 1.
static int request(TOOL& t, const MACHINE& m, const std::string& text, std::string& reply, double timeout,
                   const std::string& context, bool with_progress = false) {
    std::string answer;
    // A nonzero result means no answer was obtained, which is reported as a session error, apart
    // from a refusal by the front end itself.
    if (session_request(t.home.socket_file(m.uuid), text, answer, timeout) != 0) {
        return t.api_error("The session of the machine '" + m.name + "' is not reachable", VBOX_E_INVALID_SESSION_STATE,
                           "Session", "ISession", context);
    }
    // The text after "ok " becomes the reply: "ok 12 34" gives "12 34", and a bare "ok" gives an
    // empty string.
    if (answer.compare(0, 2, "ok") == 0) {
        reply = answer.size() > 3 ? answer.substr(3) : "";
        return 0;
    }
    // "error CODE TEXT"
    std::string rest = answer.size() > 6 ? answer.substr(6) : "";
    // The code is read as hexadecimal and ends at the first space, so "error 80004005 No disk"
    // gives 0x80004005 and "No disk". With no space the whole rest serves as the message, and a
    // code that reads as 0 becomes NS_ERROR_FAILURE.
    unsigned code = static_cast<unsigned>(strtoul(rest.c_str(), nullptr, 16));
    std::string message = rest.find(' ') == std::string::npos ? rest : rest.substr(rest.find(' ') + 1);
    if (!code) code = NS_ERROR_FAILURE;
    // A refusal of the state comes at once; any other failure ends the
    // operation's progress bar.
    if (with_progress && code != VBOX_E_INVALID_VM_STATE) t.progress_failed(code);
    return t.api_error(message, code, "Console", "IConsole", context);
}

// Waits for the front end to end after a save or power-off, then takes the
// state it left into the settings.
static void wait_frontend_end(TOOL& t, MACHINE& m) {
    // Waits at most 60 seconds, then calls reap_frontend even if the lock is still held.
    double deadline = dtime() + 60;
    while (lock_is_held(t.home.alive_file(m.uuid)) && dtime() < deadline) zelka_sleep(0.01);
    if (reap_frontend(t.home, m)) save_machine(m);
}

// Checks the action, then the machine, then that a front end is alive. Pause and resume only send
// a request, the two settings also store the new value, and savestate and poweroff wait for the
// process to end.
int cmd_controlvm(TOOL& t) {
    if (t.args.size() < 3) return t.syntax_error("Not enough parameters");
    const std::string action = t.args[2];
    static const char* known[] = {"pause", "resume", "poweroff", "savestate", "cpuexecutioncap", "setlinkstate1"};
    bool ok = false;
    for (const char* k : known) ok |= action == k;
    if (!ok) return t.syntax_error("Invalid parameter '" + action + "'");
    MACHINE m;
    REGISTERED_MACHINE lost;
    // Handled before lock_machine, because here there are no settings to load; only the UUID and
    // name are filled in, which is enough to find the socket and the alive lock.
    if (action == "poweroff" && t.inaccessible_machine(t.args[1], lost)) {
        // The settings are gone, yet a VM process that runs still answers
        // for its machine: it can be powered off by the machine's UUID.
        m.uuid = lost.uuid;
        m.name = lost.name;
        std::string reply;
        VM_STATUS st = vm_status(t.home, m);
        if (!st.frontend_alive || !is_online_state(st.state)) return not_running(t, m);
        if (request(t, m, "poweroff", reply, 3600, "\"PowerDown(progress.asOutParam())\" at line 1080 of file " +
                                                     std::string(CONTROL_FILE), true)) {
            return 1;
        }
        t.progress();
        double deadline = dtime() + 60;
        while (lock_is_held(t.home.alive_file(m.uuid)) && dtime() < deadline) zelka_sleep(0.01);
        // The result is ignored and nothing is saved, as there are no settings to write to.
        reap_frontend(t.home, m);
        return 0;
    }
    SIM_LOCK lock;
    if (t.lock_machine(t.args[1], m, lock, find_machine_context("Bstr(a->argv[0]).raw()", 106, CONTROL_FILE),
                       false)) {
        return 1;
    }
    VM_STATUS st = vm_status(t.home, m);
    if (!st.frontend_alive || !is_online_state(st.state)) return not_running(t, m);
    std::string reply;
    auto context = [](const char* call, int line) {
        return std::string("\"") + call + "\" at line " + std::to_string(line) + " of file " + CONTROL_FILE;
    };
    if (action == "pause") return request(t, m, "pause", reply, 60, context("Pause()", 137));
    if (action == "resume") return request(t, m, "resume", reply, 60, context("Resume()", 141));
    if (action == "cpuexecutioncap" || action == "setlinkstate1") {
        if (t.args.size() != 4) return t.syntax_error("Incorrect number of parameters");
        const std::string& v = t.args[3];
        if (action == "setlinkstate1") {
            if (v != "on" && v != "off") return t.error("Invalid link state '" + v + "'");
            // The running VM is changed first and the settings only after it agrees, so a refused
            // request leaves the stored value alone.
            if (request(t, m, "link " + v, reply, 60, context("COMSETTER(CableConnected)(fEnabled)", 420))) return 1;
            m.set_option("cableconnected1", v);
            save_machine(m);
            return 0;
        }
        int cap = atoi(v.c_str());
        // atoi stops at the first non-digit and would take "50%" as 50, so the text is checked as
        // well. An empty value gives 0 and fails the range test, while "007" passes and is stored
        // as "7".
        if (v.find_first_not_of("0123456789") != std::string::npos || cap < 1 || cap > 100) {
            return t.error("Invalid CPU execution cap value '" + v + "'");
        }
        if (request(t, m, "cap " + std::to_string(cap), reply, 60, context("COMSETTER(CPUExecutionCap)(n)", 1200))) {
            return 1;
        }
        m.set_option("cpuexecutioncap", std::to_string(cap));
        save_machine(m);
        return 0;
    }
    if (action == "savestate") {
        // The tool checks the state itself and words the refusal without a result code.
        if (st.state != "running" && st.state != "paused") {
            return t.error("Machine in invalid state " + std::to_string(machine_state_number(st.state, t.release)) +
                           " -- " + machine_state_text(st.state) + ".");
        }
        // The tool picks the file name and sends it along. Saving can take long, hence the 3600
        // second timeout in place of 60.
        if (request(t, m, "savestate " + new_saved_state_path(m), reply, 3600, context("SaveState(progress.asOutParam())", 1150), true)) {
            return 1;
        }
    } else if (request(t, m, "poweroff", reply, 3600, context("PowerDown(progress.asOutParam())", 1080), true)) {
        return 1;
    }
    // Printed only after the front end answered ok; request deals with the progress output of a
    // failure.
    t.progress();
    wait_frontend_end(t, m);
    return 0;
}

// True when `name` matches one of the "|"-separated patterns with * and ?.
static bool glob_match(const char* p, const char* s) {
    // The whole name has to match: when the pattern ends, the name must end too.
    if (!*p) return !*s;
    // A star first tries to match nothing, then takes one character and tries again. With "a*c"
    // and "abbc" it takes both b's before the c fits.
    if (*p == '*') return glob_match(p + 1, s) || (*s && glob_match(p, s + 1));
    if (*s && (*p == '?' || *p == *s)) return glob_match(p + 1, s + 1);
    return false;
}

// Tries the alternatives from left to right. In "*Receive*|*Transmit*" the bar is at index 9, so
// the second piece starts at 10; the last piece has no bar after it and ends the search.
static bool pattern_match(const std::string& patterns, const std::string& name) {
    size_t start = 0;
    for (;;) {
        size_t bar = patterns.find('|', start);
        std::string one = patterns.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (glob_match(one.c_str(), name.c_str())) return true;
        if (bar == std::string::npos) return false;
        start = bar + 1;
    }
}

int cmd_debugvm(TOOL& t) {
    if (t.args.size() < 3) return t.syntax_error("Not enough parameters");
    if (t.args[2] != "statistics") return t.syntax_error("Invalid parameter '" + t.args[2] + "'");
    OPTION_LIST opts;
    int rc = t.read_options(3, {{"pattern", true}}, opts, nullptr);
    if (rc) return rc;
    // Without --pattern both counters are printed.
    std::string pattern = "*";
    for (const auto& o : opts) {
        if (o.first == "pattern") pattern = o.second;
    }
    MACHINE m;
    // Only looks the machine up and takes no lock, since nothing is changed here.
    if (t.find_machine(t.args[1], m, find_machine_context("Bstr(a->argv[0]).raw()", 1340, "VBoxManageDebugVM.cpp"))) {
        return 1;
    }
    VM_STATUS st = vm_status(t.home, m);
    if (!st.frontend_alive || !is_online_state(st.state)) {
        fprintf(stderr, "VBoxManage: error: Machine '%s' is not currently running.\n\n", m.name.c_str());
        return 1;
    }
    std::string reply;
    if (request(t, m, "stats", reply, 60, "")) return 1;
    // Start at 0 so that a reply without two numbers still prints defined values. The reply gives
    // the transmitted bytes first: "1500 900" means tx 1500 and rx 900.
    long long tx = 0, rx = 0;
    sscanf(reply.c_str(), "%lld %lld", &tx, &rx);
    // The device part of the counter path depends on the release, so a pattern that spells it out
    // matches on one side of 6.1 only.
    std::string nic = t.release.at_least(6, 1) ? "/Devices/e1000#0/" : "/Devices/E1k0/";
    printf("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n");
    // Counters in name order.
    if (pattern_match(pattern, nic + "ReceiveBytes")) {
        printf("<Counter c=\"%lld\" unit=\"bytes\" name=\"%sReceiveBytes\"/>\n", rx, nic.c_str());
    }
    if (pattern_match(pattern, nic + "TransmitBytes")) {
        printf("<Counter c=\"%lld\" unit=\"bytes\" name=\"%sTransmitBytes\"/>\n", tx, nic.c_str());
    }
    // Printed even when no counter matched, so the output is a complete, possibly empty,
    // Statistics element.
    printf("</Statistics>\n\n");
    return 0;
}
