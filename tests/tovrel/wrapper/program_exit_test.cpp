// The built tovrel for a job already past its duration: the process ends
// with 197 through the runtime's exit and leaves nothing behind that the
// leak checker of the sanitizer build would report (it would change the
// exit status).
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/temp_dir.h"
#include "tests/tovrel/test_util.h"
#include "tovrel/wrapper/startup.h"

using tovrel_test::put;
using tovrel_test::slurp;

namespace {

// Runs the built tovrel in `slot` with the hypervisor stand-in first on PATH;
// its exit status, or -1.
int run_tovrel(const TempDir& dir, const std::string& slot) {
    std::vector<std::string> env_text = {
        "PATH=" + std::string(ZELKA_SIM_BIN_DIR) + ":/usr/bin:/bin",
        "HOME=" + dir.path(),
        "VBOX_USER_HOME=" + dir.file("vbox"),
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = getenv(name)) env_text.push_back(std::string(name) + "=" + v);
    }
    std::vector<char*> envp;
    for (std::string& v : env_text) envp.push_back(&v[0]);
    envp.push_back(nullptr);
    std::string exe = std::string(ZELKA_BIN_DIR) + "/tovrel";
    char* argv[] = {&exe[0], nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, slot.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(TovrelProgram, JobPastItsDurationEndsWith197AndLeavesNoLeak) {
    TempDir dir("zelka_program");
    std::string slot = dir.file("slot");
    ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
    put(slot + "/vbox_job.xml", "<vbox_job>\n<job_duration>6</job_duration>\n</vbox_job>\n");
    put(slot + "/vbox_checkpoint.xml",
        "<vbox_checkpoint>\n<elapsed_time>6.5</elapsed_time>\n<cpu_time>1</cpu_time>\n</vbox_checkpoint>\n");
    EXPECT_EQ(run_tovrel(dir, slot), EXIT_JOB_ALREADY_DONE);
    // Through the runtime's exit: the finish file says so, the slot lock is
    // released.
    EXPECT_EQ(slurp(slot + "/zelka_finish_called"), "197\n");
    struct stat sb;
    EXPECT_NE(stat((slot + "/zelka_lockfile").c_str(), &sb), 0);
    std::string log = slurp(slot + "/stderr.txt");
    EXPECT_NE(log.find("tovrel (7.7.26170): starting"), std::string::npos) << log;
    EXPECT_EQ(log.find("LeakSanitizer"), std::string::npos) << log;
}

}  // namespace
