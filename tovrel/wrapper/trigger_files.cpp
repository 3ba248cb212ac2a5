#include "tovrel/wrapper/trigger_files.h"

#include "api/app_init_data.h"
#include "api/filename.h"
#include "api/finish.h"
#include "api/trickle.h"
#include "lib/error_text.h"
#include "lib/filesys.h"
#include "lib/util.h"
#include "tovrel/common/visible_text.h"
#include "tovrel/engine/vbox/vbox_common.h"
#include "tovrel/wrapper/guest_file.h"
#include "tovrel/wrapper/vboxlogging.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sys/stat.h>

namespace {

// A failed upload is asked for again this many times in all.
constexpr int UPLOAD_ATTEMPTS_MAX = 3;
// Names other than trickle and upload names must fit a 1024-byte path after "shared/".
constexpr size_t OTHER_NAME_MAX = 1016;
// The longest line chunk read from a trigger file.
constexpr size_t CHUNK_MAX = 1023;
// The bytes at the end of the progress file that count.
constexpr size_t FRACTION_TAIL = 32;

std::string shared_path(const std::string& name) { return "shared/" + name; }

// The smaller of the two byte rates that are set (above 0), in whole
// kilobytes, at least 1: 0 would mean no limit at all. 0 when neither is set.
int network_limit_kilobytes(double down, double up) {
    double rate = 0;
    for (double r : {down, up}) {
        if (r > 0 && (rate == 0 || r < rate)) rate = r;
    }
    if (rate == 0) return 0;
    if (rate / 1024 >= INT_MAX) return INT_MAX;
    return std::max(1, static_cast<int>(rate / 1024));
}

// The next line of `text` from `at`, as a 1024-byte fgets buffer takes it:
// at most 1023 bytes, up to and with its line break.
bool next_chunk(const std::string& text, size_t& at, std::string& chunk) {
    if (at >= text.size()) return false;
    size_t nl = text.find('\n', at);
    size_t end = std::min(nl == std::string::npos ? text.size() : nl + 1, at + CHUNK_MAX);
    chunk.assign(text, at, end - at);
    at = end;
    return true;
}

// A line's leading decimal number, as strtol reads it: 0 when there is none,
// LONG_MIN or LONG_MAX when it is out of that range.
long leading_number(const std::string& line) { return strtol(line.c_str(), nullptr, 10); }

// Reads a trigger file's first line as an integer, its second as the notice
// flag and the rest as the message, made one visible line as the end files
// hold it. Lines are taken in chunks of at most 1023 characters, a longer
// line continuing as the next line. The message is bounded by the bytes in
// the file, NUL bytes included, so a sparse file is never read to its end.
void read_trigger_file(const std::string& name, long& first, bool& is_notice, std::string& message) {
    first = 0;
    message = "";
    std::string text;
    // One byte more than the two lines and the longest message tells a longer one.
    if (read_guest_file_head(shared_path(name), text, 2 * CHUNK_MAX + TRIGGER_MESSAGE_MAX + 1) != 0) return;
    size_t at = 0;
    std::string chunk;
    if (next_chunk(text, at, chunk)) {
        first = leading_number(chunk);
        if (next_chunk(text, at, chunk)) {
            is_notice = leading_number(chunk) != 0;
            size_t bytes = 0;
            while (next_chunk(text, at, chunk)) {
                bytes += chunk.size();
                if (bytes > TRIGGER_MESSAGE_MAX) {
                    vboxlog_msg("WARNING: the message in '%s' is longer than %zu bytes; the rest is left out.",
                                name.c_str(), TRIGGER_MESSAGE_MAX);
                    break;
                }
                // As a C string: text after a NUL byte in a line is left out.
                message += chunk.c_str();
            }
        }
    }
    message = visible_text(zelka_one_line(message.c_str()));
}

// What tells one version of a file from the next.
struct FILE_IDENTITY {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    struct timespec mtime = {0, 0};
    bool operator==(const FILE_IDENTITY& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

FILE_IDENTITY file_identity(const std::string& path) {
    FILE_IDENTITY id;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.size = st.st_size;
        id.mtime = st.st_mtim;
    }
    return id;
}

// What a look at a trigger file saw, and since when.
struct TRIGGER_LOOK {
    std::string content;
    FILE_IDENTITY id;
    double since = 0;  // the content was first seen as it is
    double first = 0;  // the file was first seen
};

// The content a look compares: what the reader takes, and a little more.
constexpr size_t TRIGGER_LOOK_MAX = TRIGGER_MESSAGE_MAX + 4096;

std::map<std::string, TRIGGER_LOOK> trigger_looks;

// The guest may still be writing a trigger file, in one go or line by line:
// it is a request once two looks at least TRIGGER_STABLE_SECONDS apart saw
// the same file with a whole first line (a full chunk counts, as it does
// when read), or once it has been seen changing for TRIGGER_SETTLE_SECONDS
// with one; without a whole first line, once it stayed the same that long.
bool trigger_file_complete(const std::string& path) {
    FILE* f = open_guest_file(path);
    if (!f) {
        trigger_looks.erase(path);
        return false;
    }
    TRIGGER_LOOK now_seen;
    struct stat st;
    if (fstat(fileno(f), &st) == 0) {
        now_seen.id.dev = st.st_dev;
        now_seen.id.ino = st.st_ino;
        now_seen.id.size = st.st_size;
        now_seen.id.mtime = st.st_mtim;
    }
    char buf[4096];
    size_t n;
    while (now_seen.content.size() < TRIGGER_LOOK_MAX && (n = fread(buf, 1, sizeof(buf), f)) > 0) {
        now_seen.content.append(buf, n);
    }
    fclose(f);
    double now = trigger_clock();
    auto it = trigger_looks.find(path);
    if (it == trigger_looks.end() || it->second.id.dev != now_seen.id.dev || it->second.id.ino != now_seen.id.ino) {
        // Another file under the name starts afresh.
        now_seen.since = now_seen.first = now;
        trigger_looks[path] = now_seen;
        return false;
    }
    TRIGGER_LOOK& look = it->second;
    if (look.content != now_seen.content || !(look.id == now_seen.id)) {
        look.content = now_seen.content;
        look.id = now_seen.id;
        look.since = now;
    }
    size_t eol = look.content.find('\n');
    bool whole = eol != std::string::npos ? look.content.find('\0') > eol : look.content.size() >= 1023;
    double unchanged = now - look.since;
    if (unchanged >= TRIGGER_SETTLE_SECONDS) return true;
    return whole && (unchanged >= TRIGGER_STABLE_SECONDS || now - look.first >= TRIGGER_SETTLE_SECONDS);
}

}  // namespace

double (*trigger_clock)() = monotonic_now;

void forget_trigger_looks() { trigger_looks.clear(); }

namespace {

bool name_fits(const std::string& name, size_t max, const char* what) {
    if (name.size() <= max) return true;
    vboxlog_msg("WARNING: ignoring %s name longer than %zu characters: '%.64s...'", what, max, name.c_str());
    return false;
}

// Where the client finds an upload: the slot's entry of the upload's name
// (a link file naming the guest's file, a symbolic link, or nothing) is
// moved aside and replaced by a link file naming a copy that tovrel made and
// the guest cannot write, until the client has reported the upload. The
// entry moved aside is kept beside the copy, so a later process can put it
// back after a crash.
constexpr const char* UPLOAD_COPY_DIR = "upload_copies";
constexpr const char* LINK_FILE_TAG = "<soft_link>";
// The copy of an upload may take at most the task's disk bound, or this
// much when the client gives none.
constexpr off_t UPLOAD_COPY_MAX = static_cast<off_t>(4) << 30;

// The copy's file name for an upload name, which may hold "/".
std::string upload_copy_path(const std::string& name) {
    std::string flat;
    for (char c : name) {
        if (c == '%') flat += "%25";
        else if (c == '/') flat += "%2F";
        else flat += c;
    }
    return std::string(UPLOAD_COPY_DIR) + "/" + flat;
}

// The slot entry moved aside; an empty regular file there means there was none.
std::string saved_link_path(const std::string& name) { return upload_copy_path(name) + ".link"; }

// True when the slot's entry `name` is a regular file that names no other
// file: the client's own, which the guest cannot write, uploaded in place.
// Anything else (a link file, a symbolic link, nothing) may lead into the
// guest's folder. Read without following a link.
bool plain_slot_file(const std::string& name) {
    struct stat st;
    if (lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::string physical;
    zelka_resolve_filename_s(name.c_str(), physical);
    return physical == name;
}

// Replaces the slot file `name` by `text`, atomically.
int write_slot_file(const std::string& name, const std::string& text) {
    std::string temp = name + ".tovrel_new";
    FILE* f = zelka_fopen(temp.c_str(), "wb");
    if (!f) return ERR_FOPEN;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    if (fclose(f) != 0) ok = false;
    if (!ok) {
        zelka_delete_file(temp.c_str());
        return ERR_FWRITE;
    }
    int retval = zelka_rename(temp.c_str(), name.c_str());
    if (retval) zelka_delete_file(temp.c_str());
    return retval;
}

off_t upload_copy_limit() {
    APP_INIT_DATA aid;
    zelka_get_init_data_p(&aid);
    if (aid.rsc_disk_bound >= 1 && aid.rsc_disk_bound < static_cast<double>(UPLOAD_COPY_MAX)) {
        return static_cast<off_t>(aid.rsc_disk_bound);
    }
    return UPLOAD_COPY_MAX;
}

// Copies of upload files under way, by upload name.
std::map<std::string, std::unique_ptr<GUEST_FILE_COPY>> upload_copies;

// Starts the copy of the guest's file for an upload, unless the slot's
// entry is a plain file uploaded in place (`in_place`); 0 or an error.
int start_upload_copy(const std::string& name, bool& in_place) {
    in_place = plain_slot_file(name);
    if (in_place) return 0;
    if (!is_dir(UPLOAD_COPY_DIR)) {
        int retval = zelka_mkdir(UPLOAD_COPY_DIR);
        if (retval) return retval;
    }
    auto copy = std::make_unique<GUEST_FILE_COPY>();
    int retval = copy->open(shared_path(name), upload_copy_path(name), upload_copy_limit());
    if (retval) return retval;
    upload_copies[name] = std::move(copy);
    return 0;
}

// Copies on until `deadline`; `done` once the copy is whole. 0 or an error.
int continue_upload_copy(const std::string& name, double deadline, bool& done) {
    auto it = upload_copies.find(name);
    int retval = it->second->step(trigger_clock, deadline, done);
    if (retval || done) upload_copies.erase(it);
    return retval;
}

// Points the client at the finished copy; 0 or an error.
int hand_over_upload_copy(const std::string& name) {
    // An entry saved by an earlier request is the original one; the slot
    // then holds that request's link file.
    std::string saved = saved_link_path(name);
    if (!zelka_file_or_symlink_exists(saved.c_str())) {
        int retval = zelka_file_or_symlink_exists(name.c_str()) ? zelka_rename(name.c_str(), saved.c_str())
                                                                 : write_slot_file(saved, "");
        if (retval) return retval;
    }
    return write_slot_file(name, std::string(LINK_FILE_TAG) + upload_copy_path(name) + "</soft_link>\n");
}

// Puts the slot's entry `name` back as it was and removes the copy.
void release_upload_copy(const std::string& name) {
    std::string saved = saved_link_path(name);
    struct stat st;
    if (lstat(saved.c_str(), &st) == 0) {
        bool none = S_ISREG(st.st_mode) && st.st_size == 0;
        int retval = none ? zelka_delete_file(name.c_str()) : zelka_rename(saved.c_str(), name.c_str());
        if (retval) {
            vboxlog_msg("ERROR: can't restore the link file '%s': %s", name.c_str(), zelkaerror(retval));
            return;
        }
        if (none) zelka_delete_file(saved.c_str());
    }
    upload_copies.erase(name);
    zelka_delete_file(upload_copy_path(name).c_str());
}

}  // namespace

void check_trigger_names(VBOX_VM& vm) {
    for (std::string* name : {&vm.fraction_done_filename, &vm.completion_trigger_file, &vm.temporary_exit_trigger_file}) {
        if (!name_fits(*name, OTHER_NAME_MAX, "trigger file")) name->clear();
    }
    auto& trickles = vm.trickle_trigger_files;
    trickles.erase(std::remove_if(trickles.begin(), trickles.end(),
                                  [](const std::string& n) { return !name_fits(n, TRIGGER_NAME_MAX, "trickle trigger file"); }),
                   trickles.end());
    auto& uploads = vm.intermediate_uploads;
    uploads.erase(std::remove_if(uploads.begin(), uploads.end(),
                                 [](const VBOX_INTERMEDIATE_UPLOAD& u) {
                                     return !name_fits(u.file, TRIGGER_NAME_MAX, "intermediate upload file");
                                 }),
                  uploads.end());
}

bool read_fraction_done(double& fraction_done, VBOX_VM& vm) {
    // Only the last parseable line of the final 32 bytes counts; they are
    // read at once, so a file that keeps growing is not followed.
    std::string tail;
    if (read_guest_file_tail(shared_path(vm.fraction_done_filename), tail, FRACTION_TAIL) != 0) return false;
    double value = 0.0;
    size_t at = 0;
    while (at < tail.size()) {
        size_t nl = tail.find('\n', at);
        size_t end = nl == std::string::npos ? tail.size() : nl + 1;
        std::string line = tail.substr(at, end - at);
        at = end;
        double x;
        if (sscanf(line.c_str(), "%lf", &x) == 1 && x == x) value = x;
    }
    fraction_done = std::min(1.0, std::max(0.0, value));
    return true;
}

bool completion_file_exists(VBOX_VM& vm) {
    return !vm.completion_trigger_file.empty() && trigger_file_complete(shared_path(vm.completion_trigger_file));
}

void read_completion_file_info(unsigned long& exit_code, bool& is_notice, std::string& message, VBOX_VM& vm) {
    long status;
    read_trigger_file(vm.completion_trigger_file, status, is_notice, message);
    exit_code = status != 0 ? 1 : 0;
}

bool temporary_exit_file_exists(VBOX_VM& vm) {
    return !vm.temporary_exit_trigger_file.empty() && trigger_file_complete(shared_path(vm.temporary_exit_trigger_file));
}

void read_temporary_exit_file_info(int& temp_delay, bool& is_notice, std::string& message, VBOX_VM& vm) {
    long delay;
    read_trigger_file(vm.temporary_exit_trigger_file, delay, is_notice, message);
    if (delay < 0 || delay > TEMPORARY_EXIT_DELAY_MAX) {
        temp_delay = delay < 0 ? 0 : TEMPORARY_EXIT_DELAY_MAX;
        vboxlog_msg("WARNING: the delay in '%s' is out of the range 0 to %d seconds; %d is used.",
                    vm.temporary_exit_trigger_file.c_str(), TEMPORARY_EXIT_DELAY_MAX, temp_delay);
    } else {
        temp_delay = static_cast<int>(delay);
    }
}

int delete_temporary_exit_trigger_file(VBOX_VM& vm) {
    return delete_guest_file(shared_path(vm.temporary_exit_trigger_file));
}

void set_throttles(APP_INIT_DATA& aid, VBOX_VM& vm) {
    double limit = aid.global_prefs.cpu_usage_limit;
    if (limit == 0) limit = 100;
    vm.set_cpu_usage(std::max(1, static_cast<int>(limit)));

    int kilobytes = network_limit_kilobytes(aid.global_prefs.max_bytes_sec_down, aid.global_prefs.max_bytes_sec_up);
    // A limit that is cleared must be lifted; a VM that has none needs no command.
    if (kilobytes == 0 && vm.network_limit == 0) return;
    int rc = vm.set_network_usage(kilobytes);
    vm.network_limit = rc ? -1 : kilobytes;
}

void report_web_graphics_url(VBOX_VM& vm) {
    if (vm.pf_host_port == 0 || zelka_file_exists("graphics_app")) return;
    char url[256];
    snprintf(url, sizeof(url), "http://localhost:%d", vm.pf_host_port);
    vboxlog_msg("Detected: Web Application Enabled (%s)", url);
    zelka_web_graphics_url(url);
}

void report_remote_desktop_info(VBOX_VM& vm) {
    if (vm.remote_desktop_port == 0) return;
    char addr[256];
    snprintf(addr, sizeof(addr), "localhost:%d", vm.remote_desktop_port);
    vboxlog_msg("Detected: Remote Desktop Enabled (%s)", addr);
    zelka_remote_desktop_addr(addr);
}

void check_trickle_triggers(VBOX_VM& vm) {
    // Trigger files that were sent but could not be deleted (a read-only or
    // full shared folder): sent again only once they change.
    static std::map<std::string, FILE_IDENTITY> undeletable;
    for (const std::string& name : vm.trickle_trigger_files) {
        std::string path = shared_path(name);
        if (!guest_file_present(path)) continue;
        FILE_IDENTITY id = file_identity(path);
        auto kept = undeletable.find(name);
        if (kept != undeletable.end() && kept->second == id) continue;
        vboxlog_msg("Reporting a trickle. (%s)", name.c_str());
        std::string text;
        int read = read_guest_file(path, text, TRICKLE_BODY_MAX);
        int error = errno;
        if (read == ERR_BUFFER_OVERFLOW) {
            vboxlog_msg("ERROR: can't read trickle trigger file %s: it is larger than %zu bytes; not sent.", name.c_str(),
                        TRICKLE_BODY_MAX);
        } else if (read == ERR_FOPEN) {
            vboxlog_msg("ERROR: can't read trickle trigger file %s: it cannot be opened: %s", name.c_str(), strerror(error));
        } else {
            // Whole: a NUL byte in the body must not end it early.
            int retval = zelka_send_trickle_up(name.c_str(), text.data(), text.size());
            if (retval) vboxlog_msg("zelka_send_trickle_up() failed: %s (%d)", zelkaerror(retval), retval);
        }
        int retval = delete_guest_file(path);
        if (retval) {
            vboxlog_msg("ERROR: can't delete trickle trigger file %s: %s", name.c_str(), zelkaerror(retval));
            undeletable[name] = id;
        } else {
            undeletable.erase(name);
        }
    }
}

void restore_upload_links(VBOX_VM& vm) {
    for (const VBOX_INTERMEDIATE_UPLOAD& upload : vm.intermediate_uploads) {
        release_upload_copy(upload.file);
        // Left by a process that ended while it copied.
        zelka_delete_file((upload_copy_path(upload.file) + ".part").c_str());
    }
}

bool upload_copy_pending() { return !upload_copies.empty(); }

void forget_upload_copies() { upload_copies.clear(); }

void check_intermediate_uploads(VBOX_VM& vm) {
    // Copying shares one bounded slice of time per pass, so that the loop
    // answers the client while a large file is copied.
    double deadline = trigger_clock() + UPLOAD_COPY_SECONDS;
    for (VBOX_INTERMEDIATE_UPLOAD& upload : vm.intermediate_uploads) {
        if (upload.ignore) continue;
        std::string path = shared_path(upload.file);
        if (!upload.reported) {
            bool in_place = false;
            int retval = 0;
            if (upload_copies.count(upload.file) == 0) {
                if (!zelka_file_or_symlink_exists(path.c_str())) continue;
                // The client would upload whatever a link points at.
                if (!guest_file_present(path)) {
                    vboxlog_msg("ERROR: refusing to upload '%s': not a regular file.", upload.file.c_str());
                    upload.ignore = true;
                    continue;
                }
                vboxlog_msg("Reporting an intermediate file. (%s)", upload.file.c_str());
                upload.attempts++;
                retval = start_upload_copy(upload.file, in_place);
            }
            if (!retval && !in_place) {
                bool done = false;
                retval = continue_upload_copy(upload.file, deadline, done);
                if (!retval && !done) continue;
                if (!retval) retval = hand_over_upload_copy(upload.file);
            }
            if (retval) {
                vboxlog_msg("ERROR: can't copy '%s' for its upload: %s", upload.file.c_str(), zelkaerror(retval));
            } else {
                retval = zelka_upload_file(upload.file);
                if (retval) vboxlog_msg("zelka_upload_file() failed: %s", zelkaerror(retval));
            }
            if (retval) {
                release_upload_copy(upload.file);
                upload.ignore = true;
            } else {
                upload.reported = true;
            }
            continue;
        }
        int status;
        if (!zelka_upload_reported(upload.file, status)) continue;
        if (status == 0) {
            vboxlog_msg("Intermediate file uploaded. (%s)", upload.file.c_str());
        } else if (upload.attempts < UPLOAD_ATTEMPTS_MAX) {
            vboxlog_msg("ERROR: the client could not upload '%s': %s (%d); asking again.", upload.file.c_str(),
                        zelkaerror(status), status);
            // The next check copies the file again and makes a new request.
            zelka_forget_upload_status(upload.file);
            release_upload_copy(upload.file);
            upload.reported = false;
            continue;
        } else {
            vboxlog_msg("ERROR: the client could not upload '%s': %s (%d); giving up after %d attempts.",
                        upload.file.c_str(), zelkaerror(status), status, upload.attempts);
        }
        release_upload_copy(upload.file);
        upload.ignore = true;
    }
}

void check_trickle_period(double& elapsed_time, double& trickle_period) {
    static double last_trickle_report_time = 0;
    if (elapsed_time - last_trickle_report_time < trickle_period) return;
    last_trickle_report_time = elapsed_time;
    vboxlog_msg("Status Report: Trickle-Up Event.");
    char variety[] = "cpu_time";
    char body[256];
    snprintf(body, sizeof(body), "<cpu_time>%f</cpu_time>", elapsed_time);
    int retval = zelka_send_trickle_up(variety, body);
    if (retval) vboxlog_msg("Sending Trickle-Up Event failed (%d).", retval);
}
