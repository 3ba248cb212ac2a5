/*
 * Interprets text that VBoxManage printed and environment values handed in by the caller; it runs
 * no command and keeps no state between calls. vbox_judge_host_info collects every problem it
 * recognises through add, with launcher_problem picking at most one from the launcher's warnings.
 * The advice and version readers walk the output line by line, because warnings can stand before
 * or around the wanted line. The searches match exact English phrases, so the tool must run with
 * untranslated texts.
 */
#include "tovrel/engine/vbox/vbox_readiness.h"

#include <cctype>
#include <cstdio>

#include "tovrel/common/log_texts.h"
#include "tovrel/engine/vbox/vbox_user_home.h"

namespace {

bool has(const std::string& output, const char* text) { return output.find(text) != std::string::npos; }

// Problems and warnings add up, but the message is overwritten, so the last problem found supplies
// it. For empty output NO_OUTPUT comes first and NO_ANSWER second, and the latter's message
// remains.
void add(VBOX_READINESS& r, VBOX_PROBLEM problem, std::initializer_list<const char*> warnings, const char* message) {
    r.ready = false;
    r.problems.push_back(problem);
    for (const char* w : warnings) r.warnings.push_back(w);
    r.message = message;
}

// The launcher's warnings that no VM can start, in every form it takes;
// NO_OUTPUT when there is none.
VBOX_PROBLEM launcher_problem(const std::string& output) {
    // The order decides when several texts are present, as only the first match is returned. The
    // warnings that name a cause come before the general sentences below.
    if (has(output, "WARNING: The vboxdrv kernel module is not loaded.") ||
        has(output, "WARNING: The VirtualBox kernel modules are not loaded.")) {
        return VBOX_PROBLEM::MODULE_NOT_LOADED;
    }
    if (has(output, "WARNING: The character device /dev/vboxdrv does not exist.")) return VBOX_PROBLEM::DEVICE_MISSING;
    if (has(output, "Starting a VM will not be possible.")) return VBOX_PROBLEM::MODULE_BUILD;
    if (has(output, "You will not be able to start VMs until this problem is fixed.")) {
        return VBOX_PROBLEM::MODULE_NOT_LOADED;
    }
    return VBOX_PROBLEM::NO_OUTPUT;
}

std::string trimmed(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    // A blank string has no first character to keep; going on with npos would make substr throw.
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

}  // namespace

// A result of 0 is needed for ready but is not enough, since each recognised problem clears it.
// The reverse also occurs: a failed command whose output looks normal gives ready false with no
// problems, and callers must handle that.
VBOX_READINESS vbox_judge_host_info(int result, const std::string& output) {
    VBOX_READINESS r;
    r.ready = result == 0;
    if (output.empty()) {
        add(r, VBOX_PROBLEM::NO_OUTPUT, {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory)."},
            "Communication with VM Hypervisor failed. (Possibly Out of Memory).");
    }
    if (!has(output, "Processor count:")) {
        add(r, VBOX_PROBLEM::NO_ANSWER, {"WARNING: Communication with VM Hypervisor failed."},
            "Communication with VM Hypervisor failed.");
    }
    VBOX_PROBLEM launcher = launcher_problem(output);
    if (launcher != VBOX_PROBLEM::NO_OUTPUT) {
        add(r, launcher,
            {"WARNING: The VirtualBox kernel modules are not loaded.",
             "WARNING: Please update/recompile VirtualBox kernel drivers."},
            "Please update/recompile VirtualBox kernel drivers.");
    }
    // Both halves of the libxml2 message are required, so a "compiled against" warning without
    // "using older" is no mismatch.
    if (has(output, "Warning: program compiled against ") && has(output, " using older ")) {
        add(r, VBOX_PROBLEM::LIBXML_MISMATCH, {"WARNING: VirtualBox incompatible dependencies detected."},
            "Please update/reinstall VirtualBox");
    }
    return r;
}

// Returns the first line that gives a command or an install request, or an empty string when there
// is none. Lines are trimmed before the comparison, so the launcher's indentation does not hide
// them.
std::string vbox_launcher_advice(const std::string& output) {
    for (size_t start = 0; start < output.size();) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = trimmed(output.substr(start, end - start));
        start = end + 1;
        if (line.compare(0, 5, "sudo ") == 0 || line.compare(0, 7, "akmods ") == 0) return line;
        if (line.compare(0, 15, "Please install ") == 0) {
            // The distribution's advice goes on over the next indented line.
            size_t next_end = output.find('\n', start);
            if (next_end == std::string::npos) next_end = output.size();
            std::string next = trimmed(output.substr(start, next_end - start));
            return next.empty() ? line : line + " " + next;
        }
    }
    return "";
}

// Takes the first line that starts with a digit and holds three dotted numbers, skipping warnings
// printed before it. "6.1.38r153438" gives "6.1.38", as sscanf stops at the "r". On failure both
// strings are still set, to their unknown forms.
bool vbox_read_version(const std::string& output, std::string& version, std::string& display) {
    int major = 0, minor = 0, release = 0;
    bool found = false;
    for (size_t start = 0; start < output.size() && !found;) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        // The cast is needed because isdigit is undefined for negative char values, which
        // non-ASCII output can hold.
        found = !line.empty() && isdigit(static_cast<unsigned char>(line[0])) &&
                sscanf(line.c_str(), "%d.%d.%d", &major, &minor, &release) == 3;
        start = end + 1;
    }
    if (!found) {
        version = "Unknown";
        display = VERSION_DISPLAY_UNKNOWN;
        return false;
    }
    char buf[256];
    snprintf(buf, sizeof buf, "%d.%d.%d", major, minor, release);
    version = buf;
    snprintf(buf, sizeof buf, VERSION_DISPLAY, major, minor, release);
    display = buf;
    return true;
}

// "Unknown" contains none of these numbers, so a version that could not be read is not refused.
bool vbox_version_refused(const std::string& version) {
    for (const char* bad : {"4.2.6", "4.2.18", "4.3.0"}) {
        if (version.find(bad) != std::string::npos) return true;
    }
    return false;
}

std::string vbox_user_home_for(const char* env_vbox_user_home, const char* env_home, bool using_sandbox,
                               const std::string& project_dir, bool& shared) {
    std::string home;
    // An empty VBOX_USER_HOME counts as unset, whereas HOME is tested only for null.
    if (env_vbox_user_home && *env_vbox_user_home) {
        home = env_vbox_user_home;
    } else if (env_home) {
        home = default_vbox_user_home(env_home);
    }
    shared = using_sandbox || !env_home;
    // Next to the project directories, shared by every task of this client.
    if (shared) home = project_dir + "/../virtualbox";
    return home;
}
