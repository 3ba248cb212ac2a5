// A private working directory for fuzz targets whose readers open a fixed
// file name in the current directory (vbox_job.xml, vbox_checkpoint.xml,
// shared/...). The directory is made once per process and removed at exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "lib/filesys.h"

namespace fuzz_slot {

inline std::string& dir() {
    static std::string d;
    return d;
}

inline void remove_dir() {
    if (dir().empty()) return;
    clean_out_dir(dir().c_str());
    zelka_rmdir(dir().c_str());
}

// Makes the directory and changes into it; false when that fails.
inline bool enter() {
    if (!dir().empty()) return true;
    char tmpl[] = "/tmp/zelka_fuzz_XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir() = tmpl;
    atexit(remove_dir);
    return chdir(tmpl) == 0;
}

// Replaces `name` (relative to the directory) with the bytes given.
inline bool put_file(const char* name, const uint8_t* data, size_t size) {
    FILE* f = fopen(name, "wb");
    if (!f) return false;
    bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

}  // namespace fuzz_slot
