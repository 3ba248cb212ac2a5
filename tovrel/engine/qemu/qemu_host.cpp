/*
 * Runs helper programs on the host and draws facts from how they end: which emulator is installed,
 * what version it names, and whether an accelerator executes guest code. The version query and the
 * accelerator test both go through qemu_run, which finds argv[0], forks, collects the child's
 * output until the pipe closes or the deadline passes, and reaps the child before it returns. The
 * accelerator test boots a tiny firmware image from a temporary file and accepts a single exit
 * status as proof.
 */
#include "tovrel/engine/qemu/qemu_host.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/error_numbers.h"

const char* const QEMU_PROGRAM = "qemu-system-x86_64";
const char* const QEMU_IMG_PROGRAM = "qemu-img";

namespace {

constexpr size_t MAX_OUTPUT = 64 * 1024;
// Time for KVM to run the probe's first instructions; a working one takes
// a fraction of a second.
constexpr double KVM_PROBE_SECONDS = 5;
// The probe's firmware ends QEMU through the debug-exit port with this
// value: QEMU then exits with (value << 1) | 1.
constexpr int PROBE_EXIT_VALUE = 1;
// Gives 3 for the value 1, so neither a normal end (0) nor QEMU's usual error status (1) passes
// for a guest that ran.
constexpr int PROBE_EXIT_STATUS = (PROBE_EXIT_VALUE << 1) | 1;
constexpr int PROBE_EXIT_PORT = 0xf4;

// The regular-file test matters because a folder also passes X_OK when it can be searched; stat
// follows symbolic links, so a link to a program counts.
bool is_executable_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The exit status as a shell reports it.
int status_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

// A 64 KiB firmware image (the smallest QEMU maps as a PC's firmware)
// whose reset vector writes the exit value to the debug-exit port.
std::string probe_firmware() {
    std::string image(64 * 1024, static_cast<char>(0xf4));  // hlt everywhere
    // The jump's offset 0xfd is -3, counted from the end of the jump: 7 - 3 = 4, the index of the
    // hlt, so the processor stays there if the port write does not end QEMU.
    const unsigned char reset[] = {
        0xb0, PROBE_EXIT_VALUE,  // mov al, value
        0xe6, PROBE_EXIT_PORT,   // out port, al
        0xf4,                    // hlt
        0xeb, 0xfd,              // jmp back to the hlt
    };
    // An x86 processor starts 16 bytes below the top of the firmware, here at 65536 - 16 = 65520;
    // the 7 bytes of code fit in that space.
    memcpy(&image[image.size() - 16], reset, sizeof reset);
    return image;
}

// A file holding `data` in the temporary folder; false when none can be made.
bool write_temporary(const std::string& data, std::string& path) {
    const char* dir = getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/tovrel-probe.XXXXXX";
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0) return false;
    path = buf.data();
    // A short write counts as a failure, and so does an error that close reports late; the file is
    // then removed here, so the caller has nothing to unlink after false.
    bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    if (close(fd) != 0) ok = false;
    if (!ok) unlink(path.c_str());
    return ok;
}

}  // namespace

bool qemu_find_program(const std::string& program, std::string& path) {
    path.clear();
    if (program.empty()) return false;
    if (program.find('/') != std::string::npos) {
        if (!is_executable_file(program)) return false;
        path = program;
        return true;
    }
    const char* env = getenv("PATH");
    std::string dirs = env ? env : "";
    // The bound is <= so that an empty entry at the end still counts: for "/usr/bin:" the second
    // pass starts at 9, the string's length, and tries the current folder.
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        start = end + 1;
        // An empty entry is the current folder, as for the shell.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (is_executable_file(candidate)) {
            path = candidate;
            return true;
        }
    }
    return false;
}

int qemu_run(const std::vector<std::string>& argv, double timeout, std::string& output, int& exit_status) {
    output.clear();
    exit_status = -1;
    if (argv.empty()) return ERR_INVALID_PARAM;
    std::string path;
    if (!qemu_find_program(argv[0], path)) {
        output = argv[0] + ": not found";
        return ERR_EXEC;
    }
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return ERR_FOPEN;
    // An exec failure is told apart from the program's own status through
    // a second pipe that the exec closes.
    int exec_fds[2];
    if (pipe2(exec_fds, O_CLOEXEC) != 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return ERR_FOPEN;
    }
    // Built before the fork, because a child of a threaded process should not allocate memory
    // between fork and exec. The pointers refer to the strings in argv.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {pipe_fds[0], pipe_fds[1], exec_fds[0], exec_fds[1]}) close(fd);
        return ERR_FORK;
    }
    if (pid == 0) {
        setpgid(0, 0);
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) dup2(null_fd, 0);
        dup2(pipe_fds[1], 1);
        dup2(pipe_fds[1], 2);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execv(path.c_str(), args.data());
        int e = errno;
        if (write(exec_fds[1], &e, sizeof e) < 0) _exit(127);
        _exit(127);
    }
    // Parent and child both set the group, so it exists whichever runs first and kill(-pid) can
    // reach it. Once the child has passed its exec, this call fails harmlessly.
    setpgid(pid, pid);
    // The parent must give up its write ends: with them open, neither pipe would reach end of
    // file, and the read of exec_fds below would block.
    close(pipe_fds[1]);
    close(exec_fds[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    bool timed_out = false;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        struct pollfd p = {pipe_fds[0], POLLIN, 0};
        // The millisecond count is cut down, so one is added: with 5.4 ms left the wait is 6 ms,
        // and the next pass finds the deadline gone.
        int n = poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        ssize_t got = read(pipe_fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Output beyond the limit is still read and dropped, or the child would block on a full
        // pipe. With 65000 bytes held and 4096 read, 536 are kept.
        if (output.size() < MAX_OUTPUT) output.append(buf, std::min(static_cast<size_t>(got), MAX_OUTPUT - output.size()));
    }
    close(pipe_fds[0]);
    int wait_status = 0;
    if (timed_out) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
    } else {
        // The output closed: the program is ending, or it handed its
        // descriptors on. It still gets only the time that is left.
        for (;;) {
            pid_t r = waitpid(pid, &wait_status, WNOHANG);
            if (r == pid) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                timed_out = true;
                kill(-pid, SIGKILL);
                kill(pid, SIGKILL);
                break;
            }
            usleep(10000);
        }
    }
    if (timed_out) {
        while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
        }
        close(exec_fds[0]);
        return ERR_TIMEOUT;
    }
    int exec_errno = 0;
    // Read after the child is reaped, so an errno it wrote is already in the pipe. A successful
    // exec closed the write end without writing, and the read gives 0 bytes.
    ssize_t got = read(exec_fds[0], &exec_errno, sizeof exec_errno);
    close(exec_fds[0]);
    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
        output = argv[0] + ": " + strerror(exec_errno);
        return ERR_EXEC;
    }
    exit_status = status_of(wait_status);
    return 0;
}

int qemu_version(const std::string& program, double timeout, std::string& version, std::string& display) {
    std::string output;
    int status = 0;
    int rc = qemu_run({program, "--version"}, timeout, output, status);
    if (rc) return rc;
    const char* const marker = "QEMU emulator version ";
    for (size_t start = 0; start < output.size();) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        int major = 0, minor = 0, micro = 0;
        // Two numbers are enough: "7.2" leaves micro at 0 and gives "7.2.0".
        if (sscanf(line.c_str() + at + strlen(marker), "%d.%d.%d", &major, &minor, &micro) < 2) continue;
        version = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(micro);
        display = line;
        return 0;
    }
    return ERR_EXEC;
}

bool qemu_accel_usable(const std::string& program, QEMU_ACCEL accel, double timeout, std::string& output) {
    output.clear();
    std::string firmware;
    if (!write_temporary(probe_firmware(), firmware)) {
        output = "no temporary file for the probe's firmware";
        return false;
    }
    char exit_device[64];
    snprintf(exit_device, sizeof exit_device, "isa-debug-exit,iobase=0x%x,iosize=1", PROBE_EXIT_PORT);
    std::vector<std::string> argv = {program, "-no-user-config", "-nodefaults", "-machine", "pc",
                                     "-accel", accel == QEMU_ACCEL_KVM ? "kvm" : "tcg",
                                     "-m", "16", "-display", "none", "-bios", firmware,
                                     "-device", exit_device};
    int status = -1;
    int rc = qemu_run(argv, timeout, output, status);
    unlink(firmware.c_str());
    if (rc == ERR_TIMEOUT) output += "(no end within the time limit)";
    // A QEMU start-up error also gives rc 0, since the program did run; the status tells it from a
    // guest that reached the port.
    return rc == 0 && status == PROBE_EXIT_STATUS;
}

bool qemu_kvm_usable(const std::string& program, std::string& output) {
    return qemu_accel_usable(program, QEMU_ACCEL_KVM, KVM_PROBE_SECONDS, output);
}
