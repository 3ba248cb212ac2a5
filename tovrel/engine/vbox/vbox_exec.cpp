#include "tovrel/engine/vbox/vbox_exec.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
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

std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (const std::string& s : strings) p.push_back(const_cast<char*>(s.c_str()));
    p.push_back(nullptr);
    return p;
}

// How the tool is started: in a process group of its own, standard input
// from /dev/null, output and errors into the pipe, no other descriptor, an
// empty signal mask and SIGPIPE at its default. posix_spawn borrows this
// process's memory until the exec instead of copying its page tables, which
// matters for a command started every second.
struct SPAWN_SETUP {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool have_actions = false;
    bool have_attr = false;
    int rc = 0;

    explicit SPAWN_SETUP(int out_fd) {
        rc = posix_spawn_file_actions_init(&actions);
        if (rc) return;
        have_actions = true;
        rc = posix_spawnattr_init(&attr);
        if (rc) return;
        have_attr = true;
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        const int steps[] = {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0),
            posix_spawn_file_actions_adddup2(&actions, out_fd, 1),
            posix_spawn_file_actions_adddup2(&actions, out_fd, 2),
            // Files opened elsewhere (streams, the floppy image) may lack close-on-exec.
            posix_spawn_file_actions_addclosefrom_np(&actions, 3),
            posix_spawnattr_setpgroup(&attr, 0),
            posix_spawnattr_setsigmask(&attr, &none),
            posix_spawnattr_setsigdefault(&attr, &defaults),
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
        };
        for (int step : steps) {
            if (step && !rc) rc = step;
        }
    }
    ~SPAWN_SETUP() {
        if (have_actions) posix_spawn_file_actions_destroy(&actions);
        if (have_attr) posix_spawnattr_destroy(&attr);
    }
    SPAWN_SETUP(const SPAWN_SETUP&) = delete;
    SPAWN_SETUP& operator=(const SPAWN_SETUP&) = delete;
};

void append_available(int fd, std::string& output) {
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

bool has_exited(pid_t pid, int& status) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r != pid) status = -1;
    return r == pid || (r < 0 && errno != EINTR);
}

}  // namespace

int vbox_exec(const std::vector<std::string>& argv, std::string& output, unsigned int timeout,
              const std::function<bool()>& cut_short, int* exit_status) {
    output.clear();
    if (exit_status) *exit_status = -1;
    if (argv.empty()) return ERR_INVALID_PARAM;
    std::vector<char*> args = pointers(argv);
    std::vector<std::string> env = tool_environment();
    std::vector<char*> envp = pointers(env);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return ERR_FOPEN;
    pid_t pid = 0;
    int spawn_rc;
    {
        SPAWN_SETUP setup(out[1]);
        spawn_rc = setup.rc ? setup.rc
                            : posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), envp.data());
    }
    close(out[1]);
    if (spawn_rc == EAGAIN) {
        close(out[0]);
        errno = spawn_rc;
        return ERR_FORK;
    }
    if (spawn_rc) {
        // The exec's own error comes back from the spawn.
        close(out[0]);
        output = argv[0] + ": " + strerror(spawn_rc) + "\n";
        return ERR_EXEC;
    }

    // A step of the wall clock must neither kill a healthy command nor spare a hung one.
    double deadline = monotonic_now() + timeout;
    bool pipe_open = true;
    int idle_ms = 1;
    int rc = 0;
    for (;;) {
        int status = -1;
        if (has_exited(pid, status)) {
            if (exit_status) *exit_status = status;
            // Whatever is still buffered belongs to the output; a process
            // the tool left behind holding the pipe does not keep us waiting.
            if (pipe_open) append_available(out[0], output);
            break;
        }
        if ((timeout != 0 && monotonic_now() >= deadline) || (cut_short && cut_short())) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            reap(pid);
            if (pipe_open) append_available(out[0], output);
            rc = ERR_TIMEOUT;
            break;
        }
        int wait_ms = 50;
        if (timeout != 0) {
            double left = (deadline - monotonic_now()) * 1000;
            if (left < wait_ms) wait_ms = left < 1 ? 1 : static_cast<int>(left);
        }
        if (!pipe_open) {
            // The tool closed its output; wait for it to end.
            if (idle_ms < wait_ms) wait_ms = idle_ms;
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
