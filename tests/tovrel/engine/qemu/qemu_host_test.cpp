/*
 * Checks the helpers that look a program up on PATH, run it under a time limit, read QEMU's
 * version line and probe an accelerator. Small shell scripts in a temporary directory stand in for
 * the real tools, so a case fixes exactly what is printed and which status comes back. The last
 * test alone looks for a real emulator, and it is skipped when none is on PATH.
 */
#include "tovrel/engine/qemu/qemu_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "lib/error_numbers.h"
#include "tests/temp_dir.h"

namespace {

// The unnamed stream is destroyed at the end of its statement, so the text is flushed and the file
// closed before the mode is set and before a caller executes it. chmod sets the exact mode,
// whatever the umask.
void write_script(const std::string& path, const std::string& body, mode_t mode = 0755) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), mode);
}

// PATH set for the test's lifetime.
struct PATH_OVERRIDE {
    std::string saved;
    explicit PATH_OVERRIDE(const std::string& path) {
        const char* p = getenv("PATH");
        // Copied into a string before setenv, which may invalidate the pointer that getenv
        // returned.
        saved = p ? p : "";
        setenv("PATH", path.c_str(), 1);
    }
    ~PATH_OVERRIDE() { setenv("PATH", saved.c_str(), 1); }
};

TEST(QemuHost, ProgramIsFoundAsAnExecutableFile) {
    TempDir dir;
    write_script(dir.file("tool"), "exit 0");
    write_script(dir.file("plain"), "exit 0", 0644);
    // A directory with mode 0755 carries execute bits too, so a lookup that tested permission
    // alone would wrongly accept "folder".
    mkdir(dir.file("folder").c_str(), 0755);
    mkdir(dir.file("second").c_str(), 0755);
    write_script(dir.file("second/plain"), "exit 0");
    PATH_OVERRIDE path(dir.path() + ":" + dir.file("second"));
    struct Case { std::string program; bool found; std::string path; };
    const Case cases[] = {
        {"tool", true, dir.file("tool")},
        // A file that is not executable is passed over for a later one.
        {"plain", true, dir.file("second") + "/plain"},
        {"folder", false, ""},
        {"missing", false, ""},
        {dir.file("tool"), true, dir.file("tool")},
        {dir.file("plain"), false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        // Starting from "stale" shows that a failed lookup empties the result instead of leaving
        // the old value.
        std::string found = "stale";
        EXPECT_EQ(qemu_find_program(c.program, found), c.found) << c.program;
        EXPECT_EQ(found, c.path) << c.program;
    }
}

TEST(QemuHost, RunGivesStatusAndOutputAndKillsAtItsLimit) {
    std::string output;
    int status = 0;
    // The return value says whether the run itself worked; the program's own exit code arrives in
    // status. Both output streams land in one string, in the order written.
    EXPECT_EQ(qemu_run({"sh", "-c", "echo out; echo err >&2; exit 7"}, 10, output, status), 0);
    EXPECT_EQ(status, 7);
    EXPECT_EQ(output, "out\nerr\n");
    // Death by a signal is still a completed run, reported the shell's way as 128 plus the signal
    // number, here 137.
    EXPECT_EQ(qemu_run({"sh", "-c", "kill -9 $$"}, 10, output, status), 0);
    EXPECT_EQ(status, 128 + 9);
    EXPECT_EQ(qemu_run({"no-such-program-anywhere"}, 10, output, status), ERR_EXEC);
    EXPECT_EQ(qemu_run({}, 10, output, status), ERR_INVALID_PARAM);
    // A child that keeps the output open past its parent's end still ends
    // the run at the limit.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qemu_run({"sh", "-c", "sleep 30 & sleep 30"}, 0.5, output, status), ERR_TIMEOUT);
    EXPECT_EQ(qemu_run({"sh", "-c", "sleep 30 & exit 0"}, 0.5, output, status), ERR_TIMEOUT);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Two limits of 0.5 seconds add up to about one second, while waiting out even one sleep would
    // take 30, so 10 leaves room for a slow machine.
    EXPECT_LT(took, 10);
}

TEST(QemuHost, VersionIsReadFromItsLine) {
    TempDir dir;
    struct Case { const char* prints; int rc; const char* version; const char* display; };
    // A two-part version is padded, "8.0" to "8.0.0", while the display text keeps the line as
    // printed. On failure both strings are expected empty.
    const Case cases[] = {
        {"QEMU emulator version 7.2.22 (Debian 1:7.2+dfsg-7)\nCopyright (c) 2003-2022", 0, "7.2.22",
         "QEMU emulator version 7.2.22 (Debian 1:7.2+dfsg-7)"},
        {"warning: something\nQEMU emulator version 9.1.0", 0, "9.1.0", "QEMU emulator version 9.1.0"},
        {"QEMU emulator version 8.0", 0, "8.0.0", "QEMU emulator version 8.0"},
        {"some other emulator 1.2.3", ERR_EXEC, "", ""},
        {"QEMU emulator version x", ERR_EXEC, "", ""},
        {"", ERR_EXEC, "", ""},
    };
    for (const Case& c : cases) {
        std::string program = dir.file("qemu");
        // The quoted END keeps the shell from expanding anything in the printed text.
        write_script(program, std::string("cat <<'END'\n") + c.prints + "\nEND");
        std::string version, display;
        EXPECT_EQ(qemu_version(program, 10, version, display), c.rc) << c.prints;
        EXPECT_EQ(version, c.version) << c.prints;
        EXPECT_EQ(display, c.display) << c.prints;
    }
}

// The probe counts only a guest that ran: a program that exits with
// another status, fails, or hangs is no usable accelerator.
TEST(QemuHost, AcceleratorProbeNeedsTheGuestsOwnExit) {
    TempDir dir;
    struct Case { const char* body; bool usable; };
    const Case cases[] = {
        {"exit 3", true},
        {"exit 0", false},
        {"echo 'Could not access KVM kernel module: No such file or directory' >&2; exit 1", false},
        {"exec sleep 30", false},
    };
    for (const Case& c : cases) {
        std::string program = dir.file("qemu");
        // With exec the sleep replaces the shell, so the process started is the one that hangs
        // until the one-second limit below.
        write_script(program, c.body);
        std::string output;
        EXPECT_EQ(qemu_accel_usable(program, QEMU_ACCEL_TCG, 1, output), c.usable) << c.body;
    }
}

// The real emulator under software emulation (never KVM here): the probe's
// firmware runs and ends it with the expected status.
TEST(QemuHost, ProbeFirmwareRunsUnderEmulation) {
    std::string program;
    if (!qemu_find_program(QEMU_PROGRAM, program)) GTEST_SKIP() << "no " << QEMU_PROGRAM;
    std::string output;
    EXPECT_TRUE(qemu_accel_usable(program, QEMU_ACCEL_TCG, 60, output)) << output;
}

}  // namespace
