// Runs one test of this test binary in a child process whose wall clock is
// stepped (tests/tovrel/wall_clock_step.c), for the tests that show an
// interval holds when the wall clock changes. Linux only: the child finds
// its binary through /proc.
#pragma once

#ifdef __linux__

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tovrel/engine/vbox/vbox_exec.h"

namespace tovrel_test {

// Runs the test `filter` in a child whose wall clock reads `step` seconds
// off (may be negative) from `after` seconds on, with the variables `env`
// set besides; the child's output is returned and its result code (as
// vbox_exec gives it, 30 s at most) left in `rc`.
inline std::string run_with_stepped_wall_clock(const std::string& filter, const char* step, const char* after,
                                               const std::vector<std::pair<std::string, std::string>>& env,
                                               int& rc) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        rc = -1;
        return "cannot find the test binary";
    }
    self[n] = 0;
    const char* asan = getenv("ASAN_OPTIONS");
    std::string asan_before = asan ? asan : "";
    std::vector<std::pair<std::string, std::string>> vars = {
        {"LD_PRELOAD", ZELKA_WALL_CLOCK_STEP_LIB},
        {"ASAN_OPTIONS", asan_before + ":verify_asan_link_order=0"},
        {"ZELKA_WALL_STEP", step},
        {"ZELKA_WALL_STEP_AFTER", after},
    };
    vars.insert(vars.end(), env.begin(), env.end());
    for (const auto& v : vars) setenv(v.first.c_str(), v.second.c_str(), 1);
    std::string out;
    rc = vbox_exec({self, "--gtest_filter=" + filter}, out, 30);
    for (const auto& v : vars) unsetenv(v.first.c_str());
    if (asan) setenv("ASAN_OPTIONS", asan_before.c_str(), 1);
    return out;
}

}  // namespace tovrel_test

#endif
