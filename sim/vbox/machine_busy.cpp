/*
 * Marks a machine busy for as long as a MACHINE_BUSY object lives, through a held lock and a file
 * beside it that names the state.
 */
#include "sim/vbox/machine_busy.h"

#include <unistd.h>

static std::string busy_file(const VBOX_HOME& home, const std::string& uuid) {
    return home.run_dir() + "/" + uuid + ".busy";
}

MACHINE_BUSY::MACHINE_BUSY(const VBOX_HOME& home, const std::string& uuid, const std::string& state)
    : path_(busy_file(home, uuid)) {
    // The lock before the name: a reader that sees the state sees it held.
    if (lock_.lock(path_) == 0) write_file_atomic(path_ + "-operation", state);
}

MACHINE_BUSY::~MACHINE_BUSY() {
    unlink((path_ + "-operation").c_str());
    unlink(path_.c_str());
    lock_.unlock();
}

std::string busy_state(const VBOX_HOME& home, const std::string& uuid) {
    std::string path = busy_file(home, uuid), state;
    // The name counts only while the lock is held. Between the constructor's lock and its write
    // the name may not exist yet, which also reads as not busy.
    if (!lock_is_held(path) || !read_whole_file(path + "-operation", state)) return "";
    return state;
}
