// The QEMU process and its monitor: start, quit, pause, resume, and the
// VM's state from the monitor's events and the process's end.
#include "tovrel/engine/qemu/qemu_vm.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/app_init_data.h"
#include "api/runtime_state.h"
#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/util.h"
#include "tovrel/common/log_texts.h"
#include "tovrel/engine/qemu/qemu_child.h"
#include "tovrel/wrapper/vboxlogging.h"

namespace qemu {

namespace {

// QEMU restoring a large snapshot from a slow disk answers late.
constexpr double START_SECONDS = 300;
constexpr double QUIT_SECONDS = 60;
constexpr double SIGNAL_QUIT_SECONDS = 10;

off_t file_size(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? st.st_size : 0;
}

// What `path` gained past `offset`, at most the last `limit` bytes.
std::string file_from(const char* path, off_t offset, size_t limit) {
    std::string text;
    if (read_file_string(path, text) != 0) return "";
    if (offset > 0 && static_cast<size_t>(offset) <= text.size()) text.erase(0, static_cast<size_t>(offset));
    if (text.size() > limit) text.erase(0, text.size() - limit);
    return text;
}

bool client_asks_to_end() {
    return zelka_status.abort_request || zelka_status.quit_request || zelka_status.no_heartbeat;
}

// What the log calls a command: the human monitor's line for its own.
std::string shown(const std::string& name, const JSON_VALUE& args) {
    std::string line = args.is_object() ? args.string_member("command-line") : "";
    return line.empty() ? name : line;
}

int status_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

}  // namespace

int QEMU_VM::command(const std::string& name, const JSON_VALUE& args, double timeout, QMP_REPLY& reply) {
    if (!qmp.is_open()) return ERR_QMP_CLOSED;
    // A duty cycle holding the CPU limit may have QEMU stopped: it answers
    // nothing until continued.
    if (cpu_limit) cpu_limit->wake();
    // A request that comes while it waits ends the wait; one made before
    // leaves it the short limit of a task on its way out.
    bool ending = client_asks_to_end();
    if (ending) timeout = std::min(timeout, ending_command_seconds);
    int rc = qmp.execute(name, args, timeout, ending ? std::function<bool()>() : client_asks_to_end, reply);
    if (rc == ERR_QMP_CUT_SHORT) {
        vboxlog_msg(LOG_COMMAND_CUT_SHORT);
        monitor_unanswered = true;
    } else if (rc == ERR_TIMEOUT) {
        // Said once for as long as it stays silent.
        if (!monitor_unanswered) vboxlog_msg(LOG_QEMU_MONITOR_TIMEOUT, shown(name, args).c_str(), timeout);
        monitor_unanswered = true;
    } else if (rc == 0 || rc == ERR_QMP_COMMAND_FAILED) {
        if (monitor_unanswered) vboxlog_msg(LOG_QEMU_MONITOR_BACK);
        monitor_unanswered = false;
    }
    if (rc == ERR_QMP_COMMAND_FAILED) vboxlog_msg(LOG_QEMU_COMMAND_FAILED, name.c_str(), reply.error_desc.c_str());
    take_events();
    return rc;
}

int QEMU_VM::human_command(const std::string& line, double timeout, std::string& text) {
    JSON_VALUE args = JSON_VALUE::object();
    args.add("command-line", JSON_VALUE(line));
    QMP_REPLY reply;
    int rc = command("human-monitor-command", args, timeout, reply);
    text = reply.value.is_string() ? reply.value.text : "";
    return rc;
}

void QEMU_VM::apply_status(const std::string& status) {
    vm_state = status;
    online = true;
    suspended = false;
    saving = false;
    restoring = false;
    if (status == "running") return;
    if (status == "save-vm" || status == "finish-migrate") {
        saving = true;
    } else if (status == "restore-vm" || status == "inmigrate" || status == "prelaunch") {
        restoring = true;
    } else if (status == "guest-panicked" || status == "internal-error") {
        online = false;
        crashed = true;
    } else if (status == "shutdown") {
        online = false;
    } else {
        // paused, suspended, io-error, watchdog, debug: the guest runs no more.
        suspended = true;
    }
}

void QEMU_VM::apply_event(const QMP_EVENT& event) {
    if (event.name == "STOP") {
        if (online) {
            suspended = true;
            vm_state = "paused";
        }
    } else if (event.name == "RESUME") {
        if (online) {
            suspended = false;
            vm_state = "running";
        }
    } else if (event.name == "SHUTDOWN") {
        shutdown_seen = true;
        shutdown_reason = event.data.string_member("reason");
        if (shutdown_reason == "guest-panic") crashed = true;
        online = false;
        suspended = false;
        vm_state = "shutdown";
    } else if (event.name == "GUEST_PANICKED") {
        if (!crashed) vboxlog_msg(LOG_QEMU_GUEST_PANICKED);
        crashed = true;
        online = false;
        vm_state = "guest-panicked";
    } else if (event.name == "RESET") {
        vboxlog_msg(LOG_QEMU_GUEST_RESET);
    }
}

void QEMU_VM::take_events() {
    if (!qmp.is_open()) return;
    QMP_EVENT event;
    for (;;) {
        int rc = qmp.wait_event(0, event);
        if (rc == 0) {
            apply_event(event);
        } else if (rc != ERR_BAD_FORMAT) {
            break;
        }
    }
}

bool QEMU_VM::vm_log_shows_change() {
    std::string before = vm_state;
    bool was_online = online;
    bool was_crashed = crashed;
    take_events();
    bool ended = vm_pid > 0 && exit_status < 0 && reap();
    return ended || vm_state != before || online != was_online || crashed != was_crashed;
}

bool QEMU_VM::reap() {
    if (vm_pid <= 0) return true;
    if (exit_status >= 0) return true;
    int wait_status = 0;
    pid_t r = waitpid(vm_pid, &wait_status, WNOHANG);
    if (r == 0) return false;
    exit_status = r == vm_pid ? status_of(wait_status) : 0;
    // What it said before it went is still in the socket.
    take_events();
    process_ended();
    return true;
}

void QEMU_VM::process_ended() {
    cpu_limit.reset();
    qmp.close();
    unlink(MONITOR_SOCKET);
    unlink(PID_FILE);
    // Ended without shutting down or asked to, or with a failure: a crash.
    if (!quit_sent && (!shutdown_seen || exit_status != 0)) crashed = true;
    online = false;
    suspended = false;
    saving = false;
    restoring = false;
    frontend_running = false;
    if (vm_state != "guest-panicked") vm_state = crashed ? "aborted" : "poweroff";
    std::string reason = shutdown_reason.empty() ? "" : ", " + shutdown_reason;
    vboxlog_msg(LOG_QEMU_ENDED, exit_status, reason.c_str(), crashed ? ", crashed" : "");
}

int QEMU_VM::attach_monitor(int fd, int pid) {
    vm_pid = pid;
    exit_status = -1;
    shutdown_seen = false;
    shutdown_reason.clear();
    quit_sent = false;
    crashed = false;
    int rc = qmp.attach(fd, command_seconds);
    if (rc) return rc;
    QMP_REPLY reply;
    rc = command("query-status", JSON_VALUE(), command_seconds, reply);
    if (rc) return rc;
    apply_status(reply.value.string_member("status"));
    frontend_running = true;
    vm_started = true;
    return 0;
}

int QEMU_VM::start() {
    APP_INIT_DATA aid;
    zelka_get_init_data_p(&aid);
    vboxlog_msg("Starting VM. (%s, slot#%d)", vm_name.c_str(), aid.slot);
    QEMU_MACHINE m;
    int rc = machine(m);
    std::vector<std::string> argv;
    if (rc == 0) rc = qemu_command(m, argv);
    if (rc) {
        vboxlog_msg(LOG_START_FAILED);
        return rc;
    }
    if (!loadvm.empty()) vboxlog_msg(LOG_QEMU_RESTORING, loadvm.c_str());
    QEMU_CPU_LIMIT::remove_stale_groups();
    unlink(MONITOR_SOCKET);
    // Each start's console is its own: the detectors read it, and an
    // earlier run relayed its lines.
    unlink(SERIAL_LOG);
    messages_from = file_size(STDERR_FILE);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out = open(STDERR_FILE, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = out >= 0 && in >= 0 ? fork() : -1;
    if (pid == 0) {
        setpgid(0, 0);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        qemu_child_setup();
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execv(argv[0].c_str(), args.data());
        const char failed[] = "qemu: cannot be executed\n";
        if (write(2, failed, sizeof failed - 1) < 0) _exit(127);
        _exit(127);
    }
    if (out >= 0) close(out);
    if (in >= 0) close(in);
    if (pid < 0) {
        vboxlog_msg(LOG_START_FAILED);
        return ERR_FORK;
    }
    setpgid(pid, pid);
    // A crash of this process must not leave the VM running.
    diagnostics_set_process_to_end(pid);
    vm_pid = pid;
    exit_status = -1;
    shutdown_seen = false;
    shutdown_reason.clear();
    quit_sent = false;
    crashed = false;
    online = false;
    frontend_running = true;
    serial_read = 0;
    if (FILE* f = fopen(PID_FILE, "w")) {
        fprintf(f, "%d\n", pid);
        fclose(f);
    }
    double deadline = monotonic_now() + START_SECONDS;
    rc = ERR_TIMEOUT;
    while (monotonic_now() < deadline) {
        if (reap()) {
            rc = ERR_EXEC;
            break;
        }
        if (zelka_status.abort_request || zelka_status.quit_request || zelka_status.no_heartbeat) break;
        rc = qmp.connect(MONITOR_SOCKET, 1);
        if (rc == 0 || (rc != ERR_TIMEOUT && rc != ERR_QMP_CLOSED)) break;
    }
    QMP_REPLY reply;
    if (rc == 0) rc = command("query-status", JSON_VALUE(), command_seconds, reply);
    if (rc) {
        // Whatever QEMU said about it is the start's log.
        start_log = file_from(STDERR_FILE, messages_from, 8192);
        if (exit_status >= 0) {
            vboxlog_msg(LOG_QEMU_START_ENDED, exit_status);
        } else {
            vboxlog_msg(LOG_QEMU_MONITOR_FAILED, "no monitor", rc);
        }
        vboxlog_msg(LOG_START_FAILED);
        vm_log_tail = start_log;
        return rc == ERR_TIMEOUT || exit_status >= 0 ? ERR_EXEC : rc;
    }
    apply_status(reply.value.string_member("status"));
    vboxlog_msg(LOG_STARTED, vm_pid);
    vm_started = true;
    vm_cpus = m.cpus;
    if (cpu_percent < 100) set_cpu_usage(cpu_percent);
    return 0;
}

int QEMU_VM::quit_and_wait(double seconds) {
    quit_sent = true;
    QMP_REPLY reply;
    bool asked = false;
    if (qmp.is_open() && !monitor_unanswered) {
        int rc = command("quit", JSON_VALUE(), command_seconds, reply);
        // One on its way out may close the monitor before its reply.
        asked = rc != ERR_TIMEOUT && rc != ERR_QMP_CUT_SHORT;
    }
    if (!asked) {
        // Without its monitor (a start cut short), or with one that does
        // not answer, QEMU is asked by signal, and gets less time.
        kill(vm_pid, SIGTERM);
        seconds = std::min(seconds, SIGNAL_QUIT_SECONDS);
    }
    double deadline = monotonic_now() + seconds;
    while (!reap()) {
        if (monotonic_now() > deadline) {
            kill(vm_pid, SIGKILL);
            int wait_status = 0;
            if (waitpid(vm_pid, &wait_status, 0) == vm_pid) exit_status = status_of(wait_status);
            process_ended();
            return exit_status >= 0 ? 0 : ERR_KILL;
        }
        usleep(20000);
    }
    return 0;
}

// Stopping and powering off are the same quit under QEMU (the wrapper takes
// its snapshot first); only the line that opens them differs.
int QEMU_VM::quit_logged(const char* start_line) {
    vboxlog_msg("%s", start_line);
    if (vm_pid <= 0 || reap()) return 0;
    int rc = quit_and_wait(QUIT_SECONDS);
    vboxlog_msg("%s", rc ? LOG_NOT_TERMINATED : LOG_STOPPED);
    return rc;
}

int QEMU_VM::poweroff() { return quit_logged(LOG_POWERING_OFF); }

int QEMU_VM::stop() { return quit_logged(LOG_STOPPING); }

int QEMU_VM::pause() {
    reset_vm_process_priority();
    QMP_REPLY reply;
    int rc = command("stop", JSON_VALUE(), command_seconds, reply);
    if (rc) return rc;
    suspended = true;
    vm_state = "paused";
    return 0;
}

int QEMU_VM::resume() {
    lower_vm_process_priority();
    QMP_REPLY reply;
    int rc = command("cont", JSON_VALUE(), command_seconds, reply);
    if (rc) return rc;
    suspended = false;
    vm_state = "running";
    return 0;
}

int QEMU_VM::poll(bool log_state) {
    static std::string previous_vm_state = "poweroff";
    take_events();
    bool gone = reap();
    // QEMU closes its monitor on its way out (after a guest's power-off,
    // say): its end comes soon after.
    double deadline = monotonic_now() + monitor_grace_seconds;
    while (!gone && !qmp.is_open() && monotonic_now() < deadline) {
        usleep(20000);
        gone = reap();
    }
    int rc = 0;
    // The monitor lost while the process runs on: the VM cannot be managed.
    if (!gone && !qmp.is_open()) rc = ERR_EXEC;
    if (rc == 0) {
        if (!online && !crashed && log_state) {
            vboxlog_msg("VM is no longer is a running state. It is in '%s'.", vm_state.c_str());
        }
        if (log_state && vm_state != previous_vm_state && !vm_state.empty()) {
            vboxlog_msg("VM state change detected. (old = '%s', new = '%s')", previous_vm_state.c_str(),
                        vm_state.c_str());
            previous_vm_state = vm_state;
        }
    }
    get_vm_log(vm_log_tail, true, 8192);
    dump_vmguestlog_entries();
    return rc;
}

void QEMU_VM::stop_stale_process() {
    if (!zelka_file_exists(MONITOR_SOCKET)) return;
    int pid = 0;
    if (FILE* f = fopen(PID_FILE, "r")) {
        if (fscanf(f, "%d", &pid) != 1) pid = 0;
        fclose(f);
    }
    QMP_CLIENT stale;
    // Only a QEMU of this slot listens on the slot's socket; one whose
    // process is gone left only the socket file.
    bool gone = pid > 0 && !process_exists(pid);
    if (!gone && stale.connect(MONITOR_SOCKET, 2) == 0) {
        vboxlog_msg(LOG_QEMU_STALE_PROCESS, pid);
        QMP_REPLY reply;
        stale.execute("quit", command_seconds, reply);
        QMP_EVENT event;
        double deadline = monotonic_now() + QUIT_SECONDS;
        bool closed = false;
        while (!closed && monotonic_now() < deadline) closed = stale.wait_event(1, event) == ERR_QMP_CLOSED;
        // One that will not quit is the process its pid file names.
        if (!closed && pid > 0 && process_exists(pid)) kill(pid, SIGKILL);
    }
    unlink(MONITOR_SOCKET);
    unlink(PID_FILE);
}

}  // namespace qemu
