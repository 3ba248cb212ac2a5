/*
 * Plays a script as a simulated guest: one thread takes the commands in order while other threads
 * steer it through the public methods. The two sides share the state, flags and settings under one
 * mutex, with one condition variable to wake the guest and another to report that it has parked.
 * The script index moves on only after a command has finished, and timed commands keep their time
 * left in the state, so work cut short by a stop can be taken up again from a saved copy. A guest
 * is started once; stop must join its threads before the object goes away.
 */
#include "sim/vbox/guest.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/util.h"
#include "sim/vbox/record_line.h"
#include "sim/vbox/sim_files.h"

namespace {

// Saving writes this as the first line and parsing demands an exact match, so changing it makes
// earlier saved states unreadable.
const char* SAVED_STATE_HEADER = "ZELKA-SIM-GUEST-STATE 1";
// The image holds two areas of this size, then one control byte for each direction: bytes 0 to
// 14334 come in, 14335 to 28669 go out, and the flags sit at 28670 and 28671.
const long FLOPPY_AREA = 14335;
const long FLOPPY_CONTROL_IN = 28670;
const long FLOPPY_CONTROL_OUT = 28671;

// Counts the CPU time of the calling thread alone, so time spent preempted or used by other
// threads is left out.
double thread_cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A backslash before a character other than n or t yields that character, so two backslashes give
// one. A lone backslash at the end is kept.
std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char e = text[++i];
            out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The text after the first `n` words of `line`.
std::string rest_after(const std::string& line, size_t n) {
    // Steps over one run of blanks and one word per round, and gives an empty string when the line
    // ends too soon. Escapes are decoded only after the split, and spacing inside the remaining
    // text survives.
    size_t pos = 0;
    for (size_t w = 0; w < n; w++) {
        pos = line.find_first_not_of(" \t", pos);
        if (pos == std::string::npos) return "";
        pos = line.find_first_of(" \t", pos);
        if (pos == std::string::npos) return "";
    }
    pos = line.find_first_not_of(" \t", pos);
    return pos == std::string::npos ? "" : unescape(line.substr(pos));
}

// A file name of the shared folder: not empty, not absolute, no "..", so a
// guest never writes outside its share.
bool inside_share(const std::string& name) {
    if (name.empty() || name[0] == '/') return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        // Compares whole path components: "a/../b" is refused at its second part, while "a..b"
        // passes as an ordinary name.
        if (name.compare(start, slash - start, "..") == 0 && slash - start == 2) return false;
        start = slash + 1;
    }
    return true;
}

// Appends without following a link the guest may have planted under the name.
void append_in_share(const std::string& path, const std::string& text) {
    // O_NOFOLLOW makes the open fail when the last component is a link; the text is then dropped
    // without a message.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;
    close(fd);
}

}  // namespace

int GUEST_STATE::parse(const std::string& text) {
    // Resetting first means that rejected text leaves the defaults, and so does a key absent from
    // accepted text. Unknown keys are ignored.
    clear();
    std::vector<std::string> lines = split_lines(text);
    if (lines.empty() || lines[0] != SAVED_STATE_HEADER) return -1;
    for (const std::string& l : lines) {
        size_t eq = l.find('=');
        if (eq == std::string::npos) continue;
        std::string k = l.substr(0, eq), v = l.substr(eq + 1);
        if (k == "line") line = atol(v.c_str());
        if (k == "remaining") remaining = atof(v.c_str());
        if (k == "tx") tx = atoll(v.c_str());
        if (k == "rx") rx = atoll(v.c_str());
    }
    return 0;
}

// The text reads back through parse. A remaining time of -1 is written as -1.000000 and so still
// means "not started" after a restore.
std::string GUEST_STATE::write() const {
    char buf[256];
    snprintf(buf, sizeof(buf), "%s\nline=%ld\nremaining=%.6f\ntx=%lld\nrx=%lld\n", SAVED_STATE_HEADER, line,
             remaining, tx, rx);
    return buf;
}

// The saved line index counts entries of this filtered list, not lines of the file: a comment, a
// blank line and "log a" give one command, at index 0.
std::vector<std::string> GUEST::parse_script(const std::string& text) {
    std::vector<std::string> commands;
    // A disk image that holds binary data is a guest that only idles.
    if (text.find('\0') != std::string::npos) return commands;
    for (std::string line : split_lines(text)) {
        // Accepts scripts with CRLF line ends; otherwise the carriage return would become part of
        // the last argument.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos || line[b] == '#') continue;
        commands.push_back(line.substr(b));
    }
    return commands;
}

GUEST::GUEST(const GUEST_CONFIG& config, VM_LOG& log) : config_(config), log_(log) {
    std::string text;
    struct stat st;
    // An image that is missing, not a regular file, or 1 MiB or larger leaves the script empty,
    // and the guest then only idles.
    if (stat(config.script_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < 1024 * 1024 &&
        read_whole_file(config.script_path, text)) {
        script_ = parse_script(text);
    }
}

// Destroying a thread that is still joinable would terminate the process, so the threads are
// joined here. A second stop is harmless, as the first leaves nothing to join.
GUEST::~GUEST() { stop(); }

void GUEST::start(const GUEST_STATE& state) {
    // Set before the thread exists, so the guest's first step already sees the restored position.
    state_ = state;
    thread_ = std::thread(&GUEST::run, this);
    // Counts from 1 because the script thread is the first CPU: 4 CPUs make 3 idle threads.
    for (int i = 1; i < config_.cpus; i++) idle_cpus_.emplace_back(&GUEST::idle_cpu, this);
}

void GUEST::idle_cpu() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Pause and resume share this condition variable, so the predicate sends the thread back to
    // sleep unless the guest is ending.
    wake_.wait(lock, [this] { return stopping_; });
}

void GUEST::pause() {
    std::unique_lock<std::mutex> lock(mutex_);
    paused_ = true;
    // Before start there is no thread to wait for, so the call returns at once and the flag makes
    // the guest park at its first step. Otherwise the wait lasts until the current step looks at
    // the flag, for instance up to one 100 ms window of a burn.
    parked_cv_.wait(lock, [this] { return parked_ || !thread_.joinable() || stopping_; });
}

void GUEST::resume() {
    std::lock_guard<std::mutex> guard(mutex_);
    paused_ = false;
    wake_.notify_all();
}

void GUEST::set_link(bool up) {
    std::lock_guard<std::mutex> guard(mutex_);
    config_.link_up = up;
}

void GUEST::set_cap(int percent) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Clamps to 1 to 100, so 0 becomes 1 and 250 becomes 100. The lower bound keeps the busy share
    // above zero; without it a burn would never finish. A running burn picks up the new value at
    // its next window.
    config_.cap = percent < 1 ? 1 : percent > 100 ? 100 : percent;
}

GUEST_STATE GUEST::state() {
    std::lock_guard<std::mutex> guard(mutex_);
    // With the guest parked, the index names the first unfinished command and the remaining time
    // is up to date. During a burn the time can lag by the window in progress.
    return state_;
}

GUEST_EVENT GUEST::event(int& code) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Reading does not clear the event, so repeated calls give the same answer.
    code = event_code_;
    return event_;
}

bool GUEST::take_pause(bool& logged) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The output argument is left untouched when there is nothing to take.
    if (pauses_ == 0) return false;
    pauses_--;
    logged = pause_logged_;
    return true;
}

void GUEST::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Set under the mutex so that a thread between testing the flag and going to sleep cannot
        // miss the wake-up. The lock is dropped before the joins because the threads need it to
        // get out.
        stopping_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    for (std::thread& t : idle_cpus_) t.join();
    idle_cpus_.clear();
}

// The caller must hold the lock and holds it again on return; only the wait itself releases it.
// Stopping outranks pausing, so a parked guest can be ended without a resume.
bool GUEST::wait_running(std::unique_lock<std::mutex>& lock) {
    while (paused_ && !stopping_) {
        parked_ = true;
        parked_cv_.notify_all();
        wake_.wait(lock);
    }
    parked_ = false;
    return !stopping_;
}

void GUEST::run() {
    for (;;) {
        std::string line;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!wait_running(lock)) return;
            // An index at or past the end of the script, restored ones included, counts as
            // finished. Being marked as parked here lets a pause return at once.
            if (event_ != GUEST_EVENT::NONE || state_.line >= static_cast<long>(script_.size())) {
                // Finished or waiting for its VM process: the guest idles.
                parked_ = true;
                parked_cv_.notify_all();
                wake_.wait_for(lock, std::chrono::milliseconds(200));
                parked_ = false;
                continue;
            }
            // Copied so that the command can run without the lock, which execute and its helpers
            // take themselves.
            line = script_[static_cast<size_t>(state_.line)];
        }
        std::istringstream in(line);
        std::vector<std::string> words;
        std::string w;
        while (in >> w) words.push_back(w);
        // Leaves the index and remaining time as they are, so state() after a stop still describes
        // the unfinished command. The next pass then ends the thread.
        if (!execute(words, line)) continue;
        std::lock_guard<std::mutex> guard(mutex_);
        state_.line++;
        // Without this reset the next burn or sleep would inherit the old time instead of using
        // its own.
        state_.remaining = -1;
    }
}

std::string GUEST::shared_path(const std::string& name) const {
    // Does no checking of its own; execute runs names through inside_share before they get here.
    return config_.shared_dir + "/" + name;
}

void GUEST::guest_log(const std::string& text) {
    const RELEASE& r = log_.release();
    // Called both with and without the guest's mutex held, so it must not lock that mutex.
    log_.line(std::string(r.at_least(5, 0) ? "VMMDev: Guest Log: " : "Guest Log: ") + text);
}

// Runs one command; false when it was cut short (pause or stop) and must be
// taken up again.
bool GUEST::execute(const std::vector<std::string>& words, const std::string& line) {
    const std::string cmd = words.empty() ? "" : words[0];
    // A missing argument reads as an empty string, which converts to 0: a bare "burn" finishes at
    // once.
    auto arg = [&words](size_t i) { return i < words.size() ? words[i] : std::string(); };
    bool needs_share = cmd == "progress" || cmd == "write" || cmd == "append" || cmd == "complete" ||
                       cmd == "tempexit" || cmd == "floppy" || cmd == "symlink" || cmd == "fifo" ||
                       cmd == "fill" || cmd == "swaplink" || cmd == "waitgone";
    if (needs_share && (config_.shared_dir.empty() || !inside_share(arg(1)))) {
        guest_log("zelka-guest: no such file in the shared folder for '" + line + "'");
        // Returning true moves the script past the refused command; false would repeat it forever.
        return true;
    }
    // Commands that wait are dispatched before the lock below, because they lock the same
    // non-recursive mutex and would deadlock under it.
    if (cmd == "burn") return burn(atof(arg(1).c_str()));
    if (cmd == "sleep") return sleep_for(atof(arg(1).c_str()));
    if (cmd == "floppy") return read_floppy(arg(1));
    if (cmd == "waitgone") return wait_gone(shared_path(arg(1)));
    if (cmd == "plant") {
        // The names start at the fourth word; the minimum keeps the iterator within a shorter
        // line.
        std::vector<std::string> names(words.begin() + std::min<size_t>(3, words.size()), words.end());
        for (const std::string& name : names) {
            if (config_.shared_dir.empty() || !inside_share(name)) names.clear();
        }
        if (names.empty()) {
            guest_log("zelka-guest: no such file in the shared folder for '" + line + "'");
            return true;
        }
        return plant_links(arg(1), atof(arg(2).c_str()), names);
    }
    // Held to the end of the command, as the branches below change counters and events that other
    // threads read.
    std::lock_guard<std::mutex> guard(mutex_);
    if (cmd == "progress") {
        append_in_share(shared_path(arg(1)), arg(2) + "\n");
    } else if (cmd == "write") {
        write_file_atomic(shared_path(arg(1)), rest_after(line, 2));
    } else if (cmd == "append") {
        append_in_share(shared_path(arg(1)), rest_after(line, 2));
    } else if (cmd == "complete" || cmd == "tempexit") {
        // "complete f 0 7 done" writes three lines: 0, 7 and done.
        write_file_atomic(shared_path(arg(1)), arg(2) + "\n" + arg(3) + "\n" + rest_after(line, 4) + "\n");
    } else if (cmd == "symlink") {
        // The old entry goes first because symlink refuses a name that exists.
        unlink(shared_path(arg(1)).c_str());
        if (symlink(arg(2).c_str(), shared_path(arg(1)).c_str()) != 0) guest_log("zelka-guest: symlink failed");
    } else if (cmd == "swaplink") {
        // A link renamed over the file in one step, as a guest racing a reader does.
        std::string temp = shared_path(arg(1)) + ".swap";
        unlink(temp.c_str());
        if (symlink(arg(2).c_str(), temp.c_str()) != 0 || rename(temp.c_str(), shared_path(arg(1)).c_str()) != 0) {
            guest_log("zelka-guest: swaplink failed");
        }
    } else if (cmd == "fifo") {
        unlink(shared_path(arg(1)).c_str());
        mkfifo(shared_path(arg(1)).c_str(), 0644);
    } else if (cmd == "fill") {
        std::string junk(static_cast<size_t>(atoll(arg(2).c_str())), '\0');
        // The fixed seed makes the content repeatable: the same size gives the same bytes.
        unsigned x = 12345;
        for (char& c : junk) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
        write_file_atomic(shared_path(arg(1)), junk);
    } else if (cmd == "floppysend") {
        // Cut to 14334 bytes so that at least one zero ends the text; padding to the full area
        // wipes what an earlier, longer message left.
        std::string text = rest_after(line, 1).substr(0, FLOPPY_AREA - 1);
        text.resize(FLOPPY_AREA, '\0');
        int fd = open(config_.floppy_path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            bool ok = pwrite(fd, text.data(), text.size(), FLOPPY_AREA) == FLOPPY_AREA;
            char one = 1;
            // The flag is written last, and only after the whole area went out, so a reader that
            // sees 1 finds the complete text.
            if (ok) ok = pwrite(fd, &one, 1, FLOPPY_CONTROL_OUT) == 1;
            close(fd);
        }
    } else if (cmd == "log") {
        guest_log(rest_after(line, 1));
    } else if (cmd == "vmlog") {
        log_.line(rest_after(line, 1));
    } else if (cmd == "net") {
        // With the cable out the command still counts as done, but neither counter moves.
        if (!config_.link_up) return true;
        state_.tx += atoll(arg(1).c_str());
        state_.rx += atoll(arg(2).c_str());
    } else if (cmd == "vmpause") {
        pauses_++;
        pause_logged_ = arg(1) != "quiet";
    } else if (cmd == "crash") {
        // The VM process dies on the spot, as a crashed hypervisor process does.
        _exit(1);
    } else if (cmd == "guru" || cmd == "poweroff") {
        // The script stops here: the run loop steps past this command and then idles because an
        // event is set.
        event_ = cmd == "guru" ? GUEST_EVENT::GURU : GUEST_EVENT::POWEROFF;
        event_code_ = atoi(arg(1).c_str());
    } else {
        guest_log("zelka-guest: unknown command '" + line + "'");
    }
    return true;
}

// The seconds are CPU time, not wall time. At a cap of 50, "burn 2" works about 0.05 s per window
// and so needs about 40 windows, or 4 s.
bool GUEST::burn(double seconds) {
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!wait_running(lock)) return false;
        if (state_.remaining < 0) state_.remaining = seconds;
        if (state_.remaining <= 0) return true;
        int cap = config_.cap;
        // Released while computing, so that pause, cap changes and state queries are not held up.
        lock.unlock();
        // One 100 ms window: busy for the cap's share, asleep for the rest.
        double busy = 0.1 * cap / 100.0;
        double begin = dtime(), cpu0 = thread_cpu_seconds();
        // Volatile keeps the compiler from removing the otherwise useless loop.
        volatile double sink = 0;
        while (dtime() - begin < busy) {
            for (int i = 0; i < 20000; i++) sink = sink + i * 0.5;
        }
        // On a busy host a window yields less CPU time than its wall time, and the burn then takes
        // more windows.
        double used = thread_cpu_seconds() - cpu0;
        lock.lock();
        state_.remaining -= used;
        bool done = state_.remaining <= 0;
        lock.unlock();
        if (done) return true;
        if (cap < 100) zelka_sleep(0.1 - busy);
    }
}

bool GUEST::sleep_for(double seconds) {
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!wait_running(lock)) return false;
        if (state_.remaining < 0) state_.remaining = seconds;
        if (state_.remaining <= 0) return true;
        // "sleep 0.12" runs in slices of about 0.05, 0.05 and 0.02 s, which bounds how long a
        // pause goes unnoticed.
        double slice = state_.remaining < 0.05 ? state_.remaining : 0.05;
        // Taken after the paused wait, so time spent paused does not count as slept.
        double begin = dtime();
        // Waking early (pause, stop) only shortens the slice actually counted.
        wake_.wait_for(lock, std::chrono::microseconds(static_cast<long long>(slice * 1e6)));
        state_.remaining -= dtime() - begin;
        if (state_.remaining <= 0) return true;
    }
}

bool GUEST::wait_gone(const std::string& path) {
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!wait_running(lock)) return false;
        struct stat st;
        // lstat looks at the name itself, so a link whose target is missing still counts as
        // present.
        if (lstat(path.c_str(), &st) != 0) return true;
        wake_.wait_for(lock, std::chrono::milliseconds(5));
    }
}

bool GUEST::plant_links(const std::string& dir, double seconds, const std::vector<std::string>& names) {
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!wait_running(lock)) return false;
        if (state_.remaining < 0) state_.remaining = seconds;
        if (state_.remaining <= 0) return true;
        // Other threads get the lock during a pass, and a pause takes hold once the 50 ms pass is
        // over.
        lock.unlock();
        // As fast as the guest can: each name is gone half of the time and
        // a link the other half, whatever the wrapper put there removed.
        double begin = dtime();
        while (dtime() - begin < 0.05) {
            for (const std::string& name : names) unlink(shared_path(name).c_str());
            for (const std::string& name : names) {
                // Refused only when another file came in between: the next pass removes it.
                int planted = symlink((dir + "/" + name).c_str(), shared_path(name).c_str());
                (void)planted;
            }
        }
        lock.lock();
        state_.remaining -= dtime() - begin;
    }
}

bool GUEST::read_floppy(const std::string& file) {
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!wait_running(lock)) return false;
        // Opened afresh on each poll and for writing too, since the flag has to be cleared. A
        // failed open or a short read is tried again after the wait.
        int fd = open(config_.floppy_path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            char control = 0;
            if (pread(fd, &control, 1, FLOPPY_CONTROL_IN) == 1 && control == 1) {
                std::string area(static_cast<size_t>(FLOPPY_AREA), '\0');
                ssize_t n = pread(fd, &area[0], area.size(), 0);
                char zero = 0;
                // The flag is cleared only once the whole area has been read, and that keeps one
                // message from being taken twice.
                bool ok = n == FLOPPY_AREA && pwrite(fd, &zero, 1, FLOPPY_CONTROL_IN) == 1;
                close(fd);
                if (ok) {
                    // The text ends at the first zero byte, or fills the whole area when there is
                    // none.
                    write_file_atomic(shared_path(file), area.substr(0, area.find('\0')));
                    return true;
                }
            } else {
                close(fd);
            }
        }
        wake_.wait_for(lock, std::chrono::milliseconds(250));
    }
}
