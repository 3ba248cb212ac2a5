// The VM execution log (Logs/VBox.log) as the VM process writes it: rotated
// to VBox.log.1..3 when a VM process starts, every line stamped with the
// time since the process started ("HH:MM:SS.ffffff", three digits before
// 4.2). Each line is one write to a file opened for appending, so the log is
// never torn even when the process is killed.
// Thread safety: line() may be called from any thread.
#pragma once

#include <mutex>
#include <string>

#include "sim/vbox/release.h"

class VM_LOG {
public:
    ~VM_LOG();
    // Rotates the old logs in LOGS_DIR and opens a new VBox.log. 0 or -1.
    int open(const std::string& logs_dir, const RELEASE& release, double start_time);
    // Writes one stamped line (a newline is added).
    void line(const std::string& text);
    // Writes one line without a stamp (the title line before 6.0).
    void raw(const std::string& text);
    // The stamp for now, e.g. "00:01:02.345678".
    std::string stamp() const;
    const RELEASE& release() const { return release_; }

private:
    int fd_ = -1;
    double start_ = 0;
    RELEASE release_;
    std::mutex mutex_;
};
