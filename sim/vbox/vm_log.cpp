#include "sim/vbox/vm_log.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "lib/util.h"
#include "sim/vbox/sim_files.h"

VM_LOG::~VM_LOG() {
    if (fd_ >= 0) close(fd_);
}

int VM_LOG::open(const std::string& logs_dir, const RELEASE& release, double start_time) {
    release_ = release;
    start_ = start_time;
    if (make_directories(logs_dir) != 0) return -1;
    std::string base = logs_dir + "/VBox.log";
    unlink((base + ".3").c_str());
    for (int i = 2; i >= 1; i--) {
        rename((base + "." + std::to_string(i)).c_str(), (base + "." + std::to_string(i + 1)).c_str());
    }
    rename(base.c_str(), (base + ".1").c_str());
    fd_ = ::open(base.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0644);
    return fd_ < 0 ? -1 : 0;
}

std::string VM_LOG::stamp() const {
    double t = dtime() - start_;
    if (t < 0) t = 0;
    long long us = static_cast<long long>(t * 1e6);
    char buf[48];
    if (release_.at_least(4, 2)) {
        snprintf(buf, sizeof(buf), "%02lld:%02lld:%02lld.%06lld", us / 3600000000LL, us / 60000000LL % 60,
                 us / 1000000LL % 60, us % 1000000LL);
    } else {
        snprintf(buf, sizeof(buf), "%02lld:%02lld:%02lld.%03lld", us / 3600000000LL, us / 60000000LL % 60,
                 us / 1000000LL % 60, us % 1000000LL / 1000);
    }
    return buf;
}

void VM_LOG::line(const std::string& text) { raw(stamp() + " " + text); }

void VM_LOG::raw(const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (fd_ < 0) return;
    std::string out = text + "\n";
    ssize_t ignored = write(fd_, out.data(), out.size());
    (void)ignored;
}
