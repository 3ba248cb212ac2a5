// QEMU's messages and the guest's serial console: the log readers, the
// failure report, the failure detectors and the guest log relay.
#include "tovrel/engine/qemu/qemu_vm.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/util.h"
#include "tovrel/common/log_texts.h"
#include "tovrel/common/visible_text.h"
#include "tovrel/engine/qemu/qemu_failure.h"
#include "tovrel/wrapper/vboxlogging.h"

namespace qemu {

namespace {

// The console's file is emptied once it is larger than this.
constexpr off_t MAX_SERIAL_LOG = 4 * 1024 * 1024;
// A guest line longer than this is relayed cut.
constexpr size_t MAX_GUEST_LINE = 1024;
// The most of the console one relay reads: a guest that floods its console
// cannot hold the loop.
constexpr size_t MAX_RELAY_BYTES = 64 * 1024;
// Of QEMU's messages, the failure report quotes the last ones.
constexpr size_t MAX_QUOTED_MESSAGES = 4096;

// The file's text, or with `tail_only` its last `size` bytes from the
// first line that starts in them; `log` is left alone without the file.
void read_tail(const char* path, std::string& log, bool tail_only, unsigned int size) {
    if (!zelka_file_exists(path)) return;
    std::string text;
    if (read_file_string(path, text, tail_only ? size : 0, tail_only) != 0) return;
    if (tail_only && text.size() >= size) {
        size_t nl = text.find('\n');
        text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
    }
    log = text;
}

}  // namespace

int QEMU_VM::get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    read_tail(SERIAL_LOG, log, tail_only, buffer_size);
    return 0;
}

int QEMU_VM::get_system_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    read_tail(STDERR_FILE, log, tail_only, buffer_size);
    return 0;
}

int QEMU_VM::get_startup_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    (void)tail_only;
    (void)buffer_size;
    log = start_log;
    return 0;
}

void QEMU_VM::dump_hypervisor_logs(bool include_logs) {
    if (include_logs) {
        std::string messages, console;
        get_system_log(messages, true, 8192);
        get_vm_log(console, true, 8192);
        // The console ends its lines with CR LF.
        console.erase(std::remove(console.begin(), console.end(), '\r'), console.end());
        fprintf(stderr, REPORT_QEMU_LOGS, visible_text(messages).c_str(), visible_text(console).c_str());
    }
    unsigned long code = 0;
    get_vm_exit_code(code);
    if (code) fprintf(stderr, REPORT_EXIT_CODE, static_cast<int>(code), static_cast<unsigned int>(code));
}

void QEMU_VM::dump_vmguestlog_entries() {
    int fd = open(SERIAL_LOG, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    off_t size = fstat(fd, &st) == 0 ? st.st_size : 0;
    if (size < serial_read) serial_read = 0;
    std::string text;
    char buf[16384];
    while (text.size() < MAX_RELAY_BYTES) {
        ssize_t n = pread(fd, buf, sizeof buf, serial_read + static_cast<off_t>(text.size()));
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        // A line not ended yet waits for the next look, unless it alone
        // fills what one look reads.
        if (nl == std::string::npos) {
            if (start == 0 && text.size() >= MAX_RELAY_BYTES) nl = text.size();
            else break;
        }
        std::string line = text.substr(start, nl - start);
        start = nl + 1;
        while (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > MAX_GUEST_LINE) line.resize(MAX_GUEST_LINE);
        if (line.empty()) continue;
        vboxlog_msg("Guest Log: %s", visible_text(line).c_str());
        // A kernel that panicked without a panic device only hangs.
        if (!crashed && qemu_shows_guest_panic(line)) {
            vboxlog_msg(LOG_QEMU_GUEST_PANICKED);
            crashed = true;
            online = false;
            vm_state = "guest-panicked";
        }
        if (start >= text.size()) break;
    }
    serial_read += static_cast<off_t>(std::min(start, text.size()));
    // QEMU appends to the console's file: emptied here, it stays within
    // bounds however much the guest writes. What a flood left unread is
    // said, not relayed.
    if (size > MAX_SERIAL_LOG && truncate(SERIAL_LOG, 0) == 0) {
        if (size > serial_read) vboxlog_msg(LOG_QEMU_CONSOLE_SKIPPED, static_cast<long long>(size - serial_read));
        serial_read = 0;
    }
}

// QEMU's own messages: what its start printed, or what it printed since.
// The guest's console is never read here.
std::string QEMU_VM::messages_of_this_start() {
    if (!start_log.empty()) return start_log;
    std::string messages;
    if (read_file_string(STDERR_FILE, messages) != 0) return "";
    messages.erase(0, std::min(messages.size(), static_cast<size_t>(messages_from)));
    return messages;
}

bool QEMU_VM::is_logged_failure_vm_extensions_disabled() { return qemu_shows_kvm_missing(messages_of_this_start()); }

bool QEMU_VM::is_logged_failure_vm_extensions_in_use() { return qemu_shows_kvm_busy(messages_of_this_start()); }

bool QEMU_VM::is_logged_failure_host_out_of_memory() { return qemu_shows_out_of_memory(messages_of_this_start()); }

// QEMU's messages live in a file of the slot, which goes with the slot.
std::string QEMU_VM::host_out_of_memory_text(bool at_start) {
    std::string messages = messages_of_this_start();
    if (messages.size() > MAX_QUOTED_MESSAGES) messages.erase(0, messages.size() - MAX_QUOTED_MESSAGES);
    while (!messages.empty() && (messages.back() == '\n' || messages.back() == '\r')) messages.pop_back();
    std::string text = at_start ? NOTE_QEMU_HOST_OUT_OF_MEMORY : LOG_QEMU_HOST_OUT_OF_MEMORY;
    if (messages.empty()) return text;
    if (!at_start) text += "\n";
    return text + LOG_QEMU_SAID + "\n" + visible_text(messages) + (at_start ? "\n" : "");
}

}  // namespace qemu
