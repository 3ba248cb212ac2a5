/*
 * Checks the version marker as a value and as bytes inside the running test binary, which it reads
 * through Linux's /proc/self/exe.
 */
#include "api/api_version.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string file_contents(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(ApiVersion, MarkerIsInTheExecutableFile) {
    EXPECT_STREQ(api_version, "API_VERSION_7.7.0");
    EXPECT_NE(file_contents("/proc/self/exe").find("API_VERSION_7.7.0"), std::string::npos);
}

}  // namespace
