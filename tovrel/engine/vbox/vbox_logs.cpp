// The controller's log readers, failure report, failure detectors, guest
// log relay and floppy access.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/util.h"
#include "tovrel/common/log_texts.h"
#include "tovrel/common/visible_text.h"
#include "tovrel/engine/vbox/vbm_output.h"
#include "tovrel/engine/vbox/vbox_common.h"
#include "tovrel/wrapper/vboxlogging.h"

namespace {

// A tail this close to the requested size may start inside a line.
const unsigned int PARTIAL_LINE_MARGIN = 115;

// Replaces `log` by the file's text: all of it, or its last `buffer_size`
// bytes from the first line that starts inside them.
void read_log(const std::string& path, std::string& log, bool tail_only, unsigned int buffer_size) {
    if (!zelka_file_exists(path.c_str())) return;
    std::string text;
    if (tail_only) {
        if (read_file_string(path.c_str(), text, buffer_size, true)) return;
        unsigned int margin = buffer_size > PARTIAL_LINE_MARGIN ? buffer_size - PARTIAL_LINE_MARGIN : 0;
        if (text.size() >= margin) {
            size_t nl = text.find('\n');
            text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
        }
    } else if (read_file_string(path.c_str(), text)) {
        return;
    }
    log = text;
}

// A relative path lies in the slot directory.
std::string in_slot(const std::string& slot, const std::string& path) {
    return path.compare(0, 1, "/") == 0 ? path : slot + "/" + path;
}

template <size_t N>
bool contains_any(const std::string& text, const char* const (&markers)[N]) {
    for (const char* m : markers) {
        if (text.find(m) != std::string::npos) return true;
    }
    return false;
}

bool is_guest_line(const std::string& line) { return line.find("Guest Log:") != std::string::npos; }

// A hypervisor failure marker counts only in the hypervisor's own lines:
// the guest writes whatever it likes after "Guest Log:", and its services
// write VERR_ codes there in normal work.
bool hypervisor_line_has_failure(const std::string& line) {
    return !is_guest_line(line) &&
           (contains_any(line, MARKERS_VM_EXTENSIONS_DISABLED) || contains_any(line, MARKERS_VM_EXTENSIONS_IN_USE) ||
            contains_any(line, MARKERS_VM_EXTENSIONS_MISSING) || contains_any(line, MARKERS_VM_POWERUP) ||
            contains_any(line, MARKERS_HOST_OUT_OF_MEMORY));
}

// A line of `text` outside the guest's lines holds one of the markers.
template <size_t N>
bool hypervisor_lines_contain(const std::string& text, const char* const (&markers)[N]) {
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!is_guest_line(line) && contains_any(line, markers)) return true;
    }
    return false;
}

// One of the first `size` bytes' lines shows a state change or a failure.
// A state change counts only in the hypervisor's own lines: a guest that
// writes the text into its log cannot make every iteration ask the tool.
// The guest's own out-of-memory report is a guest line.
bool lines_show_change(const std::string& text, size_t size) {
    for (size_t start = 0; start < size;) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos || end > size) end = size;
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (hypervisor_line_has_failure(line) || contains_any(line, MARKERS_GUEST_OUT_OF_MEMORY)) return true;
        if (!is_guest_line(line) && contains_any(line, MARKERS_STATE_CHANGE)) return true;
    }
    return false;
}

// Hands `lines` the complete lines of `path` between `offset` and `end`, a
// buffer at a time (the text and the length of its complete lines), and
// moves `offset` past them: the rest of a last line is read again next time.
template <class LINES>
void read_complete_lines(const std::string& path, off_t& offset, off_t end, LINES lines) {
    if (end <= offset) return;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string pending;
    char buf[65536];
    for (off_t at = offset; at < end;) {
        ssize_t n = pread(fd, buf, static_cast<size_t>(std::min<off_t>(sizeof buf, end - at)), at);
        if (n <= 0) break;
        at += n;
        pending.append(buf, static_cast<size_t>(n));
        size_t last_nl = pending.rfind('\n');
        if (last_nl == std::string::npos) continue;
        lines(pending, last_nl + 1);
        offset += static_cast<off_t>(last_nl + 1);
        pending.erase(0, last_nl + 1);
    }
    close(fd);
}

}  // namespace

int VBOX_BASE::get_system_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    read_copied_log(system_log_copy, vbox_user_home + "/VBoxSVC.log", "VBoxSVC.log", log, tail_only, buffer_size);
    return 0;
}

int VBOX_BASE::get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    read_copied_log(vm_log_copy, vm_config_name + "/Logs/VBox.log", "VBox.log", log, tail_only, buffer_size);
    return 0;
}

int VBOX_BASE::get_startup_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    read_copied_log(startup_log_copy, vm_config_name + "/Logs/VBoxStartup.log", "VBoxStartup.log", log, tail_only,
                    buffer_size);
    return 0;
}

void VBOX_BASE::read_copied_log(LOG_COPY& copier, const std::string& source, const char* copy_name, std::string& log,
                                bool tail_only, unsigned int buffer_size) {
    std::string slot;
    get_slot_directory(slot);
    std::string copy = slot + "/" + copy_name;
    copier.update(in_slot(slot, source), copy);
    read_log(copy, log, tail_only, buffer_size);
}

int VBOX_BASE::get_trace_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    std::string slot;
    get_slot_directory(slot);
    std::string path = slot + "/vbox_trace.txt";
    if (!zelka_file_exists(path.c_str())) return ERR_NOT_FOUND;
    read_log(path, log, tail_only, buffer_size);
    return 0;
}

void VBOX_BASE::dump_hypervisor_logs(bool include_logs) {
    std::string system_log, vm_log, trace_log, startup_log;
    unsigned long code = 0;
    get_system_log(system_log, true, 8192);
    get_vm_log(vm_log, true, 8192);
    get_trace_log(trace_log, true, 8192);
    get_startup_log(startup_log, true, 8192);
    get_vm_exit_code(code);
    if (include_logs) {
        fprintf(stderr,
                REPORT_HYPERVISOR_LOGS,
                visible_text(system_log).c_str(), visible_text(vm_log).c_str(), visible_text(startup_log).c_str(),
                visible_text(trace_log).c_str());
    }
    if (code) {
        fprintf(stderr, REPORT_EXIT_CODE, static_cast<int>(code), static_cast<unsigned int>(code));
    }
}

void VBOX_BASE::dump_vmguestlog_entries() {
    const std::string& copy = update_vm_log_copy();
    off_t end = vm_log_copy.length();
    // A log found at the first look belongs to a front end of an earlier
    // run, whose wrapper relayed it.
    bool relay = guest_log_seen;
    if (end >= 0 && vm_log_copy.fresh_copies() != guest_log_copy) {
        guest_log_copy = vm_log_copy.fresh_copies();
        guest_log_read = 0;
        std::string head, opened;
        read_file_string(copy.c_str(), head, 1024);
        vbm_line_value(head, "Log opened ", opened);
        if (guest_log_seen && opened != guest_log_opened) {
            // A new front end: its log starts at 00:00:00 again.
            guest_log_hour = guest_log_minute = guest_log_second = guest_log_fraction = 0;
        }
        guest_log_opened = opened;
    }
    guest_log_seen = true;
    if (end < 0) return;
    read_complete_lines(copy, guest_log_read, end, [&](const std::string& text, size_t size) {
        for (size_t start = 0; start < size;) {
            size_t nl = text.find('\n', start);
            std::string line = text.substr(start, nl - start);
            start = nl + 1;
            size_t marker = line.find("Guest Log:");
            if (marker == std::string::npos) continue;
            int hour, minute, second, fraction;
            // Without a stamp a line cannot be told from the same line read again.
            if (sscanf(line.c_str(), "%d:%d:%d.%d", &hour, &minute, &second, &fraction) != 4) continue;
            const int stamp[] = {hour, minute, second, fraction};
            const int last[] = {guest_log_hour, guest_log_minute, guest_log_second, guest_log_fraction};
            if (!std::lexicographical_compare(last, last + 4, stamp, stamp + 4)) continue;
            guest_log_hour = hour;
            guest_log_minute = minute;
            guest_log_second = second;
            guest_log_fraction = fraction;
            if (relay) vboxlog_msg("%s", visible_text(line.substr(marker)).c_str());
        }
    });
}

bool VBOX_BASE::is_logged_failure_vm_extensions_disabled() {
    return hypervisor_lines_contain(vm_log_tail, MARKERS_VM_EXTENSIONS_DISABLED);
}

bool VBOX_BASE::is_logged_failure_vm_extensions_in_use() {
    return hypervisor_lines_contain(vm_log_tail, MARKERS_VM_EXTENSIONS_IN_USE);
}

bool VBOX_BASE::is_logged_failure_vm_extensions_not_supported() {
    return hypervisor_lines_contain(vm_log_tail, MARKERS_VM_EXTENSIONS_MISSING);
}

bool VBOX_BASE::is_logged_failure_vm_powerup() {
    return hypervisor_lines_contain(vm_log_tail, MARKERS_VM_POWERUP);
}

bool VBOX_BASE::is_logged_failure_host_out_of_memory() {
    return hypervisor_lines_contain(vm_log_tail, MARKERS_HOST_OUT_OF_MEMORY);
}

std::string VBOX_BASE::host_out_of_memory_text(bool at_start) {
    return at_start ? NOTE_HOST_OUT_OF_MEMORY : LOG_HOST_OUT_OF_MEMORY;
}

// The guest's own report, which it can only write as a guest line.
bool VBOX_BASE::is_logged_failure_guest_job_out_of_memory() {
    return contains_any(vm_log_tail, MARKERS_GUEST_OUT_OF_MEMORY);
}

const std::string& VBOX_BASE::update_vm_log_copy() {
    if (vm_log_copy_path.empty() || vm_log_paths_of != vm_config_name) {
        std::string slot;
        get_slot_directory(slot);
        vm_log_paths_of = vm_config_name;
        vm_log_source = in_slot(slot, vm_config_name + "/Logs/VBox.log");
        vm_log_copy_path = slot + "/VBox.log";
    }
    vm_log_copy.update(vm_log_source, vm_log_copy_path);
    return vm_log_copy_path;
}

bool VBOX_BASE::vm_log_shows_change() {
    const std::string& copy = update_vm_log_copy();
    off_t end = vm_log_copy.length();
    if (end < 0) return false;
    bool changed = vm_log_copy.fresh_copies() != vm_log_scanned_copy;
    if (changed) {
        vm_log_scanned_copy = vm_log_copy.fresh_copies();
        vm_log_scanned = 0;
    }
    read_complete_lines(copy, vm_log_scanned, end, [&](const std::string& text, size_t size) {
        if (!changed) changed = lines_show_change(text, size);
    });
    return changed;
}

int VBOX_BASE::read_floppy(std::string& data) {
    if (!enable_floppyio || !floppy_channel) return 1;
    data = floppy_channel->receive();
    return 0;
}

int VBOX_BASE::write_floppy(std::string& data) {
    if (!enable_floppyio || !floppy_channel) return 1;
    floppy_channel->send(data);
    return 0;
}
