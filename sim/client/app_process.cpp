/*
 * Launches a program as a child process, follows it to its end, and inspects executables without
 * running them. start() forks; the child either becomes the program or sends its errno back
 * through a pipe, so the parent knows which happened before it returns. The pid, exited flag and
 * raw status that start() resets are then shared by poll(), which reaps the child, and
 * kill_group(), which signals it. After a kill, poll() must still be called to collect the status.
 */
#include "sim/client/app_process.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The regular-file test matters because a searchable directory passes X_OK too.
bool is_executable_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Scans blocks of 65536 bytes, carrying the last 64 into the next search. A marker with no digit
// or dot after it is passed over, so the first one followed by a version wins.
std::string runtime_api_version(const std::string& path) {
    static const std::string marker = "API_VERSION_";
    std::ifstream in(path, std::ios::binary);
    std::string carry;
    std::vector<char> buf(65536);
    while (in.read(buf.data(), buf.size()) || in.gcount() > 0) {
        bool more = in.good();
        std::string text = carry + std::string(buf.data(), static_cast<size_t>(in.gcount()));
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
            size_t begin = at + marker.size(), end = begin;
            while (end < text.size() && (isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) {
                ++end;
            }
            if (end == text.size() && more) break;  // the rest comes with the next block
            if (end > begin) return text.substr(begin, end - begin);
        }
        // A marker cut by the block's end is found again in the kept tail.
        carry = text.substr(text.size() > 64 ? text.size() - 64 : 0);
    }
    return "";
}

std::string find_executable(const std::string& program) {
    if (program.empty()) return "";
    if (program.find('/') != std::string::npos) {
        return is_executable_file(program) ? program : "";
    }
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // With <= an empty last entry still counts: for "/bin:" the second round has start 5, equal to
    // the size, and tries the current directory.
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos) colon = dirs.size();
        std::string dir = dirs.substr(start, colon - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (is_executable_file(candidate)) return candidate;
        start = colon + 1;
    }
    return "";
}

bool APP_PROCESS::start(const std::string& dir, const std::vector<std::string>& argv,
                        std::string& err) {
    pid = -1;
    exited = false;
    wait_status = 0;
    if (argv.empty()) {
        err = "no program to start";
        return false;
    }
    // Built before fork, since allocating in the child would not be async-signal-safe; the
    // pointers borrow from argv.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        err = std::string("pipe: ") + strerror(errno);
        return false;
    }
    pid_t child = fork();
    if (child < 0) {
        err = std::string("fork: ") + strerror(errno);
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        setpgid(0, 0);
        // Tells the parent which call set errno: 0 for chdir, 1 for execv.
        int step = 0;
        if (chdir(dir.c_str()) == 0) {
            step = 1;
            int in = open("/dev/null", O_RDONLY);
            if (in >= 0) {
                dup2(in, 0);
                if (in != 0) close(in);
            }
            // An ignored signal stays ignored across exec, so the default is restored here.
            signal(SIGPIPE, SIG_DFL);
            execv(args[0], args.data());
        }
        int e[2] = {step, errno};
        ssize_t n = write(report[1], e, sizeof e);
        (void)n;
        _exit(127);
    }
    setpgid(child, child);  // also here, so a kill right after start reaches the group
    // With this copy open the read below would never see end of file, which is how a successful
    // exec shows: n is 0.
    close(report[1]);
    int e[2];
    ssize_t n;
    do {
        n = read(report[0], e, sizeof e);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof e)) {
        // Reaps the failed child, so no zombie is left and pid stays -1.
        waitpid(child, nullptr, 0);
        err = std::string(e[0] == 0 ? "cannot change to " + dir : "cannot run " + argv[0]) + ": " +
              strerror(e[1]);
        return false;
    }
    pid = child;
    return true;
}

bool APP_PROCESS::poll() {
    if (exited) return true;
    if (pid < 0) return false;
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
        exited = true;
        wait_status = status;
    }
    return exited;
}

void APP_PROCESS::kill_group() {
    // Once reaped, the pid may belong to another process, so nothing is signalled after that.
    if (pid > 0 && !exited) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
    }
}
