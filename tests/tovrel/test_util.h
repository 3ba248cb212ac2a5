// Helpers shared by the wrapper's tests: a private working directory and
// whole-file reads and writes.
#pragma once

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "tests/temp_dir.h"

namespace tovrel_test {

// A fresh temporary directory, the working directory while the object lives.
class TEST_SLOT {
    TempDir dir;

public:
    std::string path;

    TEST_SLOT() : dir("tovrel_test"), path(dir.path()) {
        char cwd[PATH_MAX];
        if (path.empty() || !getcwd(cwd, sizeof cwd) || chdir(path.c_str()) != 0) abort();
        old_cwd = cwd;
    }
    ~TEST_SLOT() {
        if (chdir(old_cwd.c_str()) != 0) abort();
    }
    TEST_SLOT(const TEST_SLOT&) = delete;
    TEST_SLOT& operator=(const TEST_SLOT&) = delete;

private:
    std::string old_cwd;
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void put(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace tovrel_test
