// A private temporary directory for one test, removed with everything in it
// when the object goes out of scope.
#pragma once

#include <cstdlib>
#include <string>

class TempDir {
public:
    explicit TempDir(const char* prefix = "zelka_test") {
        std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
        if (mkdtemp(&tmpl[0])) path_ = tmpl;
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            [[maybe_unused]] int rc = system(cmd.c_str());
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty if the directory could not be created.
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
