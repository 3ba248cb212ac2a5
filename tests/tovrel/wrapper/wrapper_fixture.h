// A slot directory of its own for each test, the task's end recorded
// instead of ending the process, and a fake VM controller.
#pragma once

#include "fake_vm.h"
#include "lib/error_numbers.h"
#include "tests/temp_dir.h"
#include "tovrel/wrapper/task_end.h"
#include "tovrel/wrapper/trigger_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

struct RECORDED_END {
    std::string kind;  // "finish", "finish_message", "temporary_exit" or "" for none
    int value = 0;     // status or delay
    std::string message;
    bool is_notice = false;
    int exit_status = -1;  // given to the process exit, -1 for none
};

inline RECORDED_END& recorded_end() {
    static RECORDED_END end;
    return end;
}

// How the recorded temporary exits go: the first `unwritable` attempts fail
// as on a full disk.
struct TEMPORARY_EXIT_ATTEMPTS_RECORD {
    int unwritable = 0;
    int attempts = 0;
    int pauses = 0;
};

inline TEMPORARY_EXIT_ATTEMPTS_RECORD& temporary_exit_attempts() {
    static TEMPORARY_EXIT_ATTEMPTS_RECORD record;
    return record;
}

// How the recorded finish files go, in the same way.
inline TEMPORARY_EXIT_ATTEMPTS_RECORD& finish_attempts() {
    static TEMPORARY_EXIT_ATTEMPTS_RECORD record;
    return record;
}

// The clock the trigger-file looks are timed on in tests.
inline double& trigger_test_clock() {
    static double now = 1000;
    return now;
}

class WrapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        forget_trigger_looks();
        saved_clock = trigger_clock;
        trigger_clock = [] { return trigger_test_clock(); };
        dir = slot.path();
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ASSERT_EQ(system("mkdir shared"), 0);
        saved = task_end;
        recorded_end() = RECORDED_END();
        task_end.finish = [](int status) { recorded_end() = {"finish", status, "", false}; };
        task_end.finish_message = [](int status, const char* msg, bool notice) {
            recorded_end() = {"finish_message", status, msg ? msg : "", notice};
        };
        temporary_exit_attempts() = TEMPORARY_EXIT_ATTEMPTS_RECORD();
        task_end.write_temporary_exit = [](int delay, const char* reason, bool notice) {
            TEMPORARY_EXIT_ATTEMPTS_RECORD& record = temporary_exit_attempts();
            if (record.attempts++ < record.unwritable) return ERR_FWRITE;
            recorded_end() = {"temporary_exit", delay, reason ? reason : "", notice};
            return 0;
        };
        task_end.exit = [](int status) { recorded_end().exit_status = status; };
        task_end.finish_exit = [](int status, int exit_status) {
            recorded_end() = {"finish", status, "", false, exit_status};
        };
        task_end.pause = [](double) { temporary_exit_attempts().pauses++; };
        finish_attempts() = TEMPORARY_EXIT_ATTEMPTS_RECORD();
        task_end.write_finish = [](int status, const char* msg, bool notice) {
            TEMPORARY_EXIT_ATTEMPTS_RECORD& record = finish_attempts();
            if (record.attempts++ < record.unwritable) return ERR_FWRITE;
            recorded_end() = {msg ? "finish_message" : "finish", status, msg ? msg : "", notice};
            return 0;
        };
        task_end.finish_written = [](int, int) {};
    }
    void TearDown() override {
        task_end = saved;
        trigger_clock = saved_clock;
        forget_trigger_looks();
        ASSERT_EQ(chdir("/"), 0);
    }
    static void write_file(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read_file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    const RECORDED_END& end() const { return recorded_end(); }
    // A first look at the trigger files as they are now, a second ago: the
    // next look finds them settled unless they change.
    void trigger_files_seen() {
        completion_file_exists(vm);
        temporary_exit_file_exists(vm);
        trigger_test_clock() += TRIGGER_STABLE_SECONDS;
    }

    TempDir slot{"tovrel_wrapper"};
    std::string dir;
    FAKE_VM vm;
    TASK_END saved;
    double (*saved_clock)() = nullptr;
};
