/*
 * Rotates and opens the log, then writes lines through a descriptor that stays -1 until open()
 * succeeds, so earlier lines are dropped.
 */
#include "sim/vbox/vm_log.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "lib/util.h"
#include "sim/vbox/sim_files.h"
#include "sim/vbox/sim_time.h"

VM_LOG::~VM_LOG() {
    if (fd_ >= 0) close(fd_);
}

int VM_LOG::open(const std::string& logs_dir, const RELEASE& release, double start_time) {
    release_ = release;
    start_ = start_time;
    if (make_directories(logs_dir) != 0) return -1;
    std::string base = logs_dir + "/VBox.log";
    // Starts at the oldest name so that no rename hits a log still to be moved: .2 becomes .3,
    // then .1 becomes .2. Missing logs make these calls fail, which is ignored.
    unlink((base + ".3").c_str());
    for (int i = 2; i >= 1; i--) {
        rename((base + "." + std::to_string(i)).c_str(), (base + "." + std::to_string(i + 1)).c_str());
    }
    rename(base.c_str(), (base + ".1").c_str());
    fd_ = ::open(base.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0644);
    return fd_ < 0 ? -1 : 0;
}

std::string VM_LOG::stamp() const { return elapsed_stamp(dtime() - start_, release_.at_least(4, 2)); }

void VM_LOG::line(const std::string& text) { raw(stamp() + " " + text); }

void VM_LOG::raw(const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (fd_ < 0) return;
    std::string out = text + "\n";
    ssize_t ignored = write(fd_, out.data(), out.size());
    (void)ignored;
}
