/*
 * Runs a tool with fork and execvp and gathers its standard output and error in one string.
 * Arguments, environment and descriptor list are built before the fork, because the child may not
 * allocate memory. A second pipe reports a failed exec; after that the parent loops over exit
 * check, timeout and output. A return of 0 means the tool started and ended, not that it
 * succeeded: its exit status is not passed on.
 */
#include "tovrel/vbox_exec.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/error_numbers.h"
#include "lib/util.h"

extern char** environ;

namespace {

// The caller's environment with LC_ALL and LANG replaced by C.
std::vector<std::string> tool_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; e++) {
        if (strncmp(*e, "LC_ALL=", 7) == 0 || strncmp(*e, "LANG=", 5) == 0) continue;
        env.push_back(*e);
    }
    env.push_back("LC_ALL=C");
    env.push_back("LANG=C");
    return env;
}

// The pointers lead into `strings`, which must outlive them unchanged; execvp needs the closing
// null.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (const std::string& s : strings) p.push_back(const_cast<char*>(s.c_str()));
    p.push_back(nullptr);
    return p;
}

// Descriptors above 2 open in this process; the child closes them, since
// files opened elsewhere (streams, the floppy image) may lack close-on-exec.
std::vector<int> open_descriptors() {
    std::vector<int> fds;
    DIR* d = opendir("/dev/fd");
    if (d) {
        while (struct dirent* e = readdir(d)) {
            int fd = atoi(e->d_name);
            if (fd > 2) fds.push_back(fd);
        }
        closedir(d);
        return fds;
    }
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; fd++) fds.push_back(fd);
    return fds;
}

void set_cloexec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void exec_child(int out_fd, int status_fd, const std::vector<int>& inherited,
                             char** args, char** envp) {
    // A group of its own lets the timeout kill the tool together with the helpers it started.
    setpgid(0, 0);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(out_fd, 2);
    for (int fd : inherited) {
        // The list was taken before the pipes were made and can hold the number of the directory
        // stream since closed, which the status pipe may have reused.
        if (fd != status_fd) close(fd);
    }
    if (null_fd > 2) close(null_fd);
    if (out_fd > 2) close(out_fd);
    sigset_t none;
    sigemptyset(&none);
    // Blocked signals survive exec, so the mask is cleared for the tool.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // execvp takes no environment argument; it passes on `environ`.
    environ = envp;
    execvp(args[0], args);
    int e = errno;
    ssize_t ignored = write(status_fd, &e, sizeof e);
    (void)ignored;
    // Not exit, which would run the parent's exit handlers and flush its copied stdio buffers.
    _exit(127);
}

void append_available(int fd, std::string& output) {
    // Without O_NONBLOCK the last read would block for as long as some other process holds the
    // write end.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            output.append(buf, n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

void reap(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool has_exited(pid_t pid) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // A true result means the child is already reaped, so the caller must not wait for it again.
    return r == pid || (r < 0 && errno != EINTR);
}

}  // namespace

int vbox_exec(const std::vector<std::string>& argv, std::string& output, unsigned int timeout) {
    output.clear();
    if (argv.empty()) return ERR_INVALID_PARAM;
    std::vector<char*> args = pointers(argv);
    std::vector<std::string> env = tool_environment();
    std::vector<char*> envp = pointers(env);
    std::vector<int> inherited = open_descriptors();

    int out[2];
    if (pipe(out) != 0) return ERR_FOPEN;
    int status[2];
    if (pipe(status) != 0) {
        int e = errno;
        close(out[0]);
        close(out[1]);
        errno = e;
        return ERR_FOPEN;
    }
    set_cloexec(out[0]);
    set_cloexec(status[0]);
    // A successful exec closes this end, so the parent reads end of file; a failed one sends errno
    // first.
    set_cloexec(status[1]);

    pid_t pid = fork();
    if (pid == 0) exec_child(out[1], status[1], inherited, args.data(), envp.data());
    int fork_errno = errno;
    close(out[1]);
    // The parent's copy must go, or the status read below would never see end of file.
    close(status[1]);
    if (pid < 0) {
        close(out[0]);
        close(status[0]);
        errno = fork_errno;
        return ERR_FORK;
    }
    // Also here, so that the group exists whichever process runs first.
    setpgid(pid, pid);

    int exec_errno = 0;
    ssize_t n;
    while ((n = read(status[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    close(status[0]);
    if (n == static_cast<ssize_t>(sizeof exec_errno)) {
        reap(pid);
        close(out[0]);
        output = argv[0] + ": " + strerror(exec_errno) + "\n";
        return ERR_EXEC;
    }

    double deadline = dtime() + timeout;
    bool pipe_open = true;
    int idle_ms = 1;
    int rc = 0;
    for (;;) {
        if (has_exited(pid)) {
            // Whatever is still buffered belongs to the output; a process
            // the tool left behind holding the pipe does not keep us waiting.
            if (pipe_open) append_available(out[0], output);
            break;
        }
        // A timeout of 0 means no limit.
        if (timeout != 0 && dtime() >= deadline) {
            kill(-pid, SIGKILL);
            // Covers the case that the group could not be created.
            kill(pid, SIGKILL);
            reap(pid);
            if (pipe_open) append_available(out[0], output);
            rc = ERR_TIMEOUT;
            break;
        }
        // Waits are at most 50 ms, so an exit is noticed even when no output arrives; with 20 ms
        // left before the deadline the wait is about 20.
        int wait_ms = 50;
        if (timeout != 0) {
            double left = (deadline - dtime()) * 1000;
            if (left < wait_ms) wait_ms = left < 1 ? 1 : static_cast<int>(left);
        }
        if (!pipe_open) {
            // The tool closed its output; wait for it to end.
            if (idle_ms < wait_ms) wait_ms = idle_ms;
            // Doubles from 1 ms to 32, then stays at 50.
            idle_ms = idle_ms * 2 > 50 ? 50 : idle_ms * 2;
            zelka_sleep(wait_ms / 1000.0);
            continue;
        }
        struct pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) continue;
        char buf[65536];
        ssize_t got = read(out[0], buf, sizeof buf);
        if (got > 0) {
            output.append(buf, got);
        } else if (got == 0 || errno != EINTR) {
            pipe_open = false;
        }
    }
    close(out[0]);
    return rc;
}
