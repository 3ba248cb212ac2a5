#include "api/trickle.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unistd.h>

#include "api/app_ipc.h"
#include "api/filename.h"
#include "api/runtime_state.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/parse.h"

using namespace zelka_runtime;

namespace {

constexpr const char* UPLOAD_REQUEST_PREFIX = "zelka_ufr_";
constexpr const char* UPLOAD_STATUS_PREFIX = "zelka_ufs_";
constexpr int NAME_MAX_CHARS = 255;

std::string cut(const char* text, size_t max) {
    return std::string(text, strnlen(text, max));
}

// Reads one status file; false (and a message) when it cannot be read.
bool read_upload_status(const std::string& file, int& status) {
    // The timer thread must never wait on what is there.
    FILE* f = zelka_fopen_regular(file.c_str());
    if (!f) {
        zelka_msg("handle_file_upload_status: can't open %s\n", file.c_str());
        return false;
    }
    char line[NAME_MAX_CHARS + 1];
    bool have_line = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    if (!have_line) {
        zelka_msg("handle_upload_file_status: can't parse %s\n", file.c_str());
        return false;
    }
    const char* p = strstr(line, "<status>");
    if (p) {
        const char* start = p + strlen("<status>");
        char* end;
        errno = 0;
        // Decimal, as every number the client writes; a leading zero is no octal.
        long long value = strtoll(start, &end, integer_base(start));
        // A value outside int is refused, never cut to one (2^32 would read as 0, success).
        if (errno == 0 && end != start && value >= INT_MIN && value <= INT_MAX) {
            status = static_cast<int>(value);
            return true;
        }
    }
    zelka_msg("handle_upload_file_status: can't parse %s\n", line);
    return false;
}

}  // namespace

int zelka_send_trickle_up(const char* variety, const char* text) {
    return zelka_send_trickle_up(variety, text, text ? strlen(text) : 0);
}

namespace {

constexpr const char* TRICKLE_UP_FILE = "trickle_up.xml";
// Messages held while the client has not taken the one before, at most.
constexpr size_t MAX_WAITING_TRICKLES = 100;

// The client takes a message by removing its file; until then the next one
// waits here, oldest first, as the file's whole content.
std::mutex trickle_mutex;
std::deque<std::string> waiting_trickles;
bool trickle_file_untaken = false;  // written by us, not yet removed by the client

int write_trickle_file(const std::string& content) {
    FILE* f = zelka_fopen(TRICKLE_UP_FILE, "wb");
    if (!f) return ERR_FOPEN;
    bool ok = content.empty() || fwrite(content.data(), 1, content.size(), f) == content.size();
    // A failed close can lose the buffered text as well.
    if (fclose(f) != 0) ok = false;
    return ok ? 0 : ERR_WRITE;
}

// With trickle_mutex held.
bool trickle_untaken() {
    if (trickle_file_untaken && !zelka_file_exists(TRICKLE_UP_FILE)) trickle_file_untaken = false;
    return trickle_file_untaken;
}

}  // namespace

int zelka_send_trickle_up(const char* variety, const char* text, size_t len) {
    std::string content = std::string("<variety>") + (variety ? variety : "") + "</variety>\n";
    if (len) content.append(text, len);
    std::lock_guard<std::mutex> lock(trickle_mutex);
    // Without a client nobody takes the file: each message replaces it.
    if (!standalone && (trickle_untaken() || !waiting_trickles.empty())) {
        if (waiting_trickles.size() >= MAX_WAITING_TRICKLES) return ERR_BUFFER_OVERFLOW;
        waiting_trickles.push_back(content);
        return 0;
    }
    int retval = write_trickle_file(content);
    if (retval) return retval;
    trickle_file_untaken = !standalone;
    have_new_trickle_up = true;
    return 0;
}

bool trickle_ups_waiting() {
    std::lock_guard<std::mutex> lock(trickle_mutex);
    return !waiting_trickles.empty() || (!standalone && have_new_trickle_up);
}

void forget_waiting_trickles() {
    std::lock_guard<std::mutex> lock(trickle_mutex);
    waiting_trickles.clear();
    trickle_file_untaken = false;
}

void send_waiting_trickle_up() {
    std::lock_guard<std::mutex> lock(trickle_mutex);
    if (waiting_trickles.empty() || trickle_untaken()) return;
    // One that cannot be written now is tried again next second.
    if (write_trickle_file(waiting_trickles.front()) != 0) return;
    waiting_trickles.pop_front();
    trickle_file_untaken = true;
    have_new_trickle_up = true;
}

int zelka_receive_trickle_down(char* buf, int len) {
    handle_trickle_downs = true;
    if (!have_trickle_down) return 0;
    char dir[1024];
    if (relative_to_absolute("", dir, sizeof(dir)) == 0) {
        DirScanner scanner(dir);
        std::string name;
        while (scanner.scan(name)) {
            if (name.find("trickle_down") == std::string::npos) continue;
            if (len > 0) {
                size_t n = std::min(name.size(), static_cast<size_t>(len - 1));
                memcpy(buf, name.data(), n);
                buf[n] = 0;
            }
            return 1;
        }
    }
    have_trickle_down = false;
    return 0;
}

int zelka_upload_file(std::string& name) {
    std::string physical;
    int retval = zelka_resolve_filename_s(name.c_str(), physical);
    if (retval) return retval;
    std::string request = UPLOAD_REQUEST_PREFIX + name;
    FILE* f = zelka_fopen(request.c_str(), "w");
    if (!f) return ERR_FOPEN;
    have_new_upload_file = true;
    fclose(f);
    handle_trickle_downs = true;
    return 0;
}

int zelka_upload_status(std::string& name) {
    int status;
    return zelka_upload_reported(name, status) ? status : ERR_NOT_FOUND;
}

bool zelka_upload_reported(const std::string& name, int& status) {
    std::lock_guard<std::mutex> lock(upload_status_mutex);
    for (const UPLOAD_FILE_STATUS& u : upload_file_status) {
        if (u.name == name) {
            status = u.status;
            return true;
        }
    }
    return false;
}

void zelka_forget_upload_status(const std::string& name) {
    std::lock_guard<std::mutex> lock(upload_status_mutex);
    // Deleted under the lock (once, without the helper's retries): a notice
    // handled meanwhile cannot read the old file back in after its results
    // were dropped.
    unlink((UPLOAD_STATUS_PREFIX + name).c_str());
    upload_file_status.erase(std::remove_if(upload_file_status.begin(), upload_file_status.end(),
                                            [&name](const UPLOAD_FILE_STATUS& u) { return u.name == name; }),
                             upload_file_status.end());
}

void zelka_web_graphics_url(const char* url) {
    if (standalone) return;
    std::lock_guard<std::mutex> lock(address_mutex);
    web_graphics_url = cut(url, ADDRESS_MAX);
    send_web_graphics_url = true;
}

void zelka_remote_desktop_addr(const char* addr) {
    if (standalone) return;
    std::lock_guard<std::mutex> lock(address_mutex);
    remote_desktop_addr = cut(addr, ADDRESS_MAX);
    send_remote_desktop_addr = true;
}

void handle_upload_file_status() {
    char dir[1024];
    if (relative_to_absolute("", dir, sizeof(dir)) != 0) return;
    DirScanner scanner(dir);
    std::string entry;
    size_t prefix_len = strlen(UPLOAD_STATUS_PREFIX);
    while (scanner.scan(entry)) {
        std::string file = entry.substr(0, NAME_MAX_CHARS);
        if (file.compare(0, prefix_len, UPLOAD_STATUS_PREFIX) != 0) continue;
        int status;
        if (!read_upload_status(file, status)) continue;
        std::lock_guard<std::mutex> lock(upload_status_mutex);
        // Forgotten while it was read: the result is an old one.
        if (!zelka_file_exists(file.c_str())) continue;
        upload_file_status.push_back({file.substr(prefix_len), status});
    }
}

void send_trickle_up_notice() {
    if (standalone || !app_client_shm) return;
    send_waiting_trickle_up();
    // Taken before sending, so a request queued meanwhile gets a notice of
    // its own next second instead of being cleared unannounced.
    bool trickle = have_new_trickle_up.exchange(false);
    bool upload = have_new_upload_file.exchange(false);
    if (!trickle && !upload) return;
    std::string msg;
    if (trickle) msg += "<have_new_trickle_up/>\n";
    if (upload) msg += "<have_new_upload_file/>\n";
    if (app_client_shm->shm->trickle_up.send_msg(msg.c_str())) return;
    if (trickle) have_new_trickle_up = true;
    if (upload) have_new_upload_file = true;
}

void send_graphics_notices() {
    if (standalone || !app_client_shm) return;
    MSG_CHANNEL& channel = app_client_shm->shm->graphics_info;
    std::lock_guard<std::mutex> lock(address_mutex);
    if (send_web_graphics_url && !channel.has_msg()) {
        std::string msg = "<web_graphics_url>" + web_graphics_url + "</web_graphics_url>";
        channel.send_msg(msg.c_str());
        send_web_graphics_url = false;
    }
    if (send_remote_desktop_addr && !channel.has_msg()) {
        std::string msg = "<remote_desktop_addr>" + remote_desktop_addr + "</remote_desktop_addr>";
        channel.send_msg(msg.c_str());
        send_remote_desktop_addr = false;
    }
}
