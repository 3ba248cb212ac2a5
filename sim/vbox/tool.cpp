/*
 * Provides what the commands share: error output, machine lookup and locking, option parsing, the
 * service log and driver warnings. Errors go to stderr and return the status a command can pass
 * on, 1 for a failed operation and 2 for wrong usage; API errors are also written to the service
 * log. Wording follows the release, and warnings follow the configured fault. Commands that change
 * a machine go through lock_machine(), which looks it up, locks it and reads it again before
 * handing it over.
 */
#include "sim/vbox/tool.h"

#include "sim/vbox/machine_busy.h"

#include <cstdio>
#include <ctime>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "lib/util.h"
#include "sim/vbox/sim_files.h"
#include "sim/vbox/sim_time.h"
#include "sim/vbox/sim_uuid.h"
#include "sim/vbox/vm_runtime.h"

// A code without a name gives an empty text; api_error() replaces that by NS_ERROR_UNEXPECTED,
// while progress_failed() prints it as it is.
const char* result_code_name(unsigned code) {
    switch (code) {
    case VBOX_E_OBJECT_NOT_FOUND: return "VBOX_E_OBJECT_NOT_FOUND";
    case VBOX_E_INVALID_VM_STATE: return "VBOX_E_INVALID_VM_STATE";
    case VBOX_E_VM_ERROR: return "VBOX_E_VM_ERROR";
    case VBOX_E_FILE_ERROR: return "VBOX_E_FILE_ERROR";
    case VBOX_E_IPRT_ERROR: return "VBOX_E_IPRT_ERROR";
    case 0x80BB0006u: return "VBOX_E_PDM_ERROR";
    case VBOX_E_INVALID_OBJECT_STATE: return "VBOX_E_INVALID_OBJECT_STATE";
    case 0x80BB0008u: return "VBOX_E_HOST_ERROR";
    case 0x80BB0009u: return "VBOX_E_NOT_SUPPORTED";
    case 0x80BB000Au: return "VBOX_E_XML_ERROR";
    case 0x80BB000Bu: return "VBOX_E_INVALID_SESSION_STATE";
    case VBOX_E_OBJECT_IN_USE: return "VBOX_E_OBJECT_IN_USE";
    case 0x80BB000Du: return "VBOX_E_PASSWORD_INCORRECT";
    case 0x80BB000Eu: return "VBOX_E_MAXIMUM_REACHED";
    case NS_ERROR_ABORT: return "NS_ERROR_ABORT";
    case NS_ERROR_FAILURE: return "NS_ERROR_FAILURE";
    case NS_ERROR_INVALID_ARG: return "NS_ERROR_INVALID_ARG";
    case 0x80070005u: return "E_ACCESSDENIED";
    case CO_E_SERVER_EXEC_FAILURE: return "CO_E_SERVER_EXEC_FAILURE";
    case RPC_S_SERVER_UNAVAILABLE: return "RPC_S_SERVER_UNAVAILABLE";
    case NS_ERROR_CALL_FAILED: return "NS_ERROR_CALL_FAILED";
    default: return "";
    }
}

int TOOL::error(const std::string& text) {
    fprintf(stderr, "VBoxManage: error: %s\n", text.c_str());
    return 1;
}

// Prints the message, the details and, if given, the context, then logs the same failure. The
// component name depends on the release: "Machine" becomes "MachineWrap" from 5.0.
int TOOL::api_error(const std::string& message, unsigned code, const char* component,
                    const char* interface, const std::string& context, bool callee) {
    std::string name = result_code_name(code);
    if (name.empty()) name = "NS_ERROR_UNEXPECTED";
    std::string comp = release.component(component);
    fprintf(stderr, "VBoxManage: error: %s\n", message.c_str());
    fprintf(stderr, "VBoxManage: error: Details: code %s (0x%08x), component %s, interface %s%s\n",
            name.c_str(), code, comp.c_str(), interface, callee ? ", callee nsISupports" : "");
    if (!context.empty()) {
        // Before 4.2 the context line carries no program prefix.
        fprintf(stderr, "%sContext: %s\n", release.at_least(4, 2) ? "VBoxManage: error: " : "",
                context.c_str());
    }
    char code_text[16];
    snprintf(code_text, sizeof(code_text), "0x%08x", code);
    svc_log("ERROR [COM]: aRC=" + name + " (" + code_text + ") aIID={00000000-0000-0000-0000-000000000000} aComponent={" +
            comp + "} aText={" + message + "}, preserve=false");
    return 1;
}

int TOOL::session_locked(const MACHINE& machine, const char* file, int line) {
    return api_error("The machine '" + machine.name + "' is already locked for a session (or being unlocked)",
                     VBOX_E_INVALID_OBJECT_STATE, "Machine", "IMachine",
                     "\"LockMachine(a->session, LockType_Write)\" at line " + std::to_string(line) + " of file " +
                         file);
}

int TOOL::syntax_error(const std::string& text) {
    fprintf(stderr, "VBoxManage: error: %s\n", text.c_str());
    // args[0] is the command word; without one there is no help page to point to.
    if (!args.empty()) {
        fprintf(stderr, "VBoxManage: error: Try 'VBoxManage %s --help' for more information.\n",
                args[0].c_str());
    }
    return 2;
}

void TOOL::progress() {
    fputs("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n", stderr);
}

void TOOL::progress_failed(unsigned code) {
    // 7.x prints the code's name alone.
    fprintf(stderr, "0%%...\n%s%s\n", release.at_least(7, 0) ? "" : "Progress state: ", result_code_name(code));
}

// lock_machine() takes the line and file back out of this text, so the "at line " and " of file "
// parts must keep their form.
std::string find_machine_context(const char* expr, int line, const char* file) {
    return std::string("\"FindMachine(") + expr + ", machine.asOutParam())\" at line " +
           std::to_string(line) + " of file " + file;
}

static int machine_not_found(TOOL& t, const std::string& key, const std::string& context) {
    // The wording follows the form of the key, not how the lookup was done.
    std::string text = looks_like_uuid(key)
                           ? "Could not find a registered machine with UUID {" + key + "}"
                           : "Could not find a registered machine named '" + key + "'";
    return t.api_error(text, VBOX_E_OBJECT_NOT_FOUND, "VirtualBox", "IVirtualBox", context);
}

int TOOL::find_machine(const std::string& key, MACHINE& machine, const std::string& context) {
    REGISTRY reg;
    reg.load(home);
    const REGISTERED_MACHINE* m = reg.find_machine(key);
    // A registered machine whose settings cannot be loaded is reported as not found as well;
    // inaccessible_machine() tells the two cases apart.
    if (!m || load_machine(m->path, machine) != 0) return machine_not_found(*this, key, context);
    return 0;
}

bool TOOL::inaccessible_machine(const std::string& key, REGISTERED_MACHINE& entry) {
    REGISTRY reg;
    reg.load(home);
    const REGISTERED_MACHINE* m = reg.find_machine(key);
    MACHINE machine;
    // True only for a machine that is registered but fails to load; an unknown key and a loadable
    // machine both give false, and `entry` then stays unchanged.
    if (!m || load_machine(m->path, machine) == 0) return false;
    entry = *m;
    return true;
}

// The first lookup is needed because the lock file is named by the machine's UUID. On success the
// lock stays with the caller's `lock` object, which must outlive the changes to the machine.
int TOOL::lock_machine(const std::string& key, MACHINE& machine, SIM_LOCK& lock,
                       const std::string& context, bool write) {
    if (find_machine(key, machine, context) != 0) return 1;
    // Another session's offline operation holds the write lock: the lock
    // fails at once, reported from the caller's source file.
    if (write && !busy_state(home, machine.uuid).empty()) {
        size_t at = context.rfind(" of file ");
        size_t line_at = context.rfind("at line ");
        std::string file = at == std::string::npos ? "VBoxManageMisc.cpp" : context.substr(at + 9);
        int line = line_at == std::string::npos ? 0 : atoi(context.c_str() + line_at + 8);
        return session_locked(machine, file.c_str(), line + 8);
    }
    lock.lock(home.machine_lock(machine.uuid));
    // Copied because load_machine() fills the very object that holds this path.
    std::string path = machine.settings_file;
    // Another process may have changed the settings while this one waited for the lock, so what
    // find_machine() read can be out of date.
    if (load_machine(path, machine) != 0) return machine_not_found(*this, key, context);
    // A front end that has reached its final state is about to end; wait for
    // it, so that the state it leaves is taken over now and not lost.
    RUNTIME_STATE rs;
    if (read_runtime_state(home, machine.uuid, rs) && (rs.state == "poweroff" || rs.state == "saved")) {
        // Waits 10 seconds at most, so a front end that hangs on its way out cannot block the
        // command for good.
        double end = dtime() + 10;
        while (lock_is_held(home.alive_file(machine.uuid)) && dtime() < end) zelka_sleep(0.01);
    }
    // Saved only if reaping reports that there was something to take over, and still under the
    // lock.
    if (reap_frontend(home, machine)) save_machine(machine);
    return 0;
}

// Accepts "--name value" and "--name=value". Options are stored in the order given, repeats
// included, so the caller decides which one counts. Other words go to `positional`, or are an
// error when the caller passes none.
int TOOL::read_options(size_t from, const std::vector<OPTION_SPEC>& specs, OPTION_LIST& opts,
                       std::vector<std::string>* positional) {
    for (size_t i = from; i < args.size(); i++) {
        std::string a = args[i], value;
        bool inline_value = false;
        // A bare "--" and words with a single dash are not treated as options.
        if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            size_t eq = a.find('=');
            // Splits at the first '=', so "--a=b=c" gives the name "--a" and the value "b=c".
            if (eq != std::string::npos) {
                value = a.substr(eq + 1);
                a = a.substr(0, eq);
                inline_value = true;
            }
            const OPTION_SPEC* spec = nullptr;
            for (const OPTION_SPEC& s : specs) {
                // Compares everything after the dashes, so abbreviated names are not accepted.
                if (a.compare(2, std::string::npos, s.name) == 0) spec = &s;
            }
            if (!spec) return syntax_error("Unknown option: " + a);
            if (spec->takes_value && !inline_value) {
                if (i + 1 >= args.size()) {
                    return syntax_error(a + ": VERR_GETOPT_REQUIRED_ARGUMENT_MISSING");
                }
                // Takes the next word whatever it looks like, even one starting with dashes, and
                // skips it in the loop.
                value = args[++i];
            }
            opts.emplace_back(spec->name, value);
        } else if (positional) {
            positional->push_back(a);
        } else {
            return syntax_error("Invalid parameter '" + a + "'");
        }
    }
    return 0;
}

// Reads the stamp that svc_log() writes through utc_iso_time(). A result of 0 means that no usable
// stamp was found, which svc_log() takes as the sign to write a header.
static double parse_log_opened(const std::string& head) {
    size_t at = head.find("Log opened ");
    if (at == std::string::npos) return 0;
    struct tm tm = {};
    double frac = 0;
    int y, mo, d, h, mi;
    double s;
    // 11 is the length of "Log opened ". %lf takes the seconds with their fraction, so
    // "05.678901000Z" gives 5.678901 and stops at the Z.
    if (sscanf(head.c_str() + at + 11, "%d-%d-%dT%d:%d:%lf", &y, &mo, &d, &h, &mi, &s) != 6) return 0;
    // struct tm counts years from 1900 and months from 0.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = static_cast<int>(s);
    frac = s - tm.tm_sec;
    // timegm reads the fields as UTC, matching the stamp; mktime would shift the result by the
    // local time zone.
    return static_cast<double>(timegm(&tm)) + frac;
}


// Log lines carry the time since the log was opened, but each process may be a new one, so the
// start is read back from the file. A missing or unreadable log gets its header first, sent out in
// the same append as the line itself.
void TOOL::svc_log(const std::string& text) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    double now = tv.tv_sec + tv.tv_usec / 1e6;
    std::string head;
    FILE* f = fopen(home.svc_log().c_str(), "re");
    if (f) {
        char buf[512];
        // The stamp is in the header's second line, so the start of the file is enough however
        // long the log has grown.
        size_t n = fread(buf, 1, sizeof(buf), f);
        head.assign(buf, n);
        fclose(f);
    }
    double opened = parse_log_opened(head);
    std::string out;
    if (opened == 0) {
        // Makes the first entry's elapsed time zero.
        opened = now;
        std::string stamp = elapsed_stamp(0) + " main     ";
        out += stamp + "VirtualBox XPCOM Server " + release.number() + " r" + release.revision() +
               " linux.amd64 release log\n";
        out += stamp + "Log opened " + utc_iso_time() + "\n";
        out += stamp + "Build Type: release\n";
        out += stamp + "OS Product: Linux\n";
        out += stamp + "Process ID: " + std::to_string(getpid()) + "\n";
        out += stamp + "Home directory: '" + home.dir + "'\n";
    }
    // With a log opened 65.5 seconds ago the line starts with about "00:01:05.500000".
    out += elapsed_stamp(now - opened) + " nspr-2   " + text + "\n";
    append_to_file(home.svc_log(), out);
}

// Prints the text that belongs to the "hostinfo" fault; a setting not listed here prints nothing.
// The warnings go to stdout, mixed with the command's own output, except the libxml one, which
// goes to stderr.
void TOOL::print_launcher_warnings() const {
    std::string mode = faults.setting("hostinfo");
    struct utsname un;
    uname(&un);
    if (mode == "kernel-module" || mode == "kernel-module-4x") {
        printf("WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n");
        printf("         available for the current kernel (%s) or it failed to\n", un.release);
        printf("         load. Please recompile the kernel module and install it by\n\n");
        // The 4.x variant differs only in the setup command it recommends.
        printf("           sudo %s\n\n", mode == "kernel-module-4x" ? "/etc/init.d/vboxdrv setup" : "/sbin/vboxconfig");
        printf("         You will not be able to start VMs until this problem is fixed.\n");
    } else if (mode == "kernel-module-new") {
        printf("WARNING: The VirtualBox kernel modules are not loaded. Either there is no module\n");
        printf("         available for the current kernel (%s) or it failed to\n", un.release);
        printf("         load. Please recompile the kernel module and install it by\n\n");
        printf("           sudo /sbin/vboxconfig\n\n");
        printf("         You will not be able to start VMs until this problem is fixed.\n");
    } else if (mode == "kernel-module-rpm") {
        printf("WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n");
        printf("         available for the current kernel (%s) or it failed to\n", un.release);
        printf("         load. Please try load the kernel module by executing as root\n\n");
        // $(uname -r) is printed literally, for the user's own shell to expand; the release shown
        // above comes from uname().
        printf("           akmods --kernels $(uname -r) && systemctl restart vboxdrv.service\n\n");
    } else if (mode == "device-missing") {
        printf("WARNING: The character device /dev/vboxdrv does not exist. Try\n\n");
        printf("           sudo /sbin/vboxconfig\n\n");
        printf("         and if that is not successful, try to re-install the package.\n\n");
        printf("         You will not be able to start VMs until this problem is fixed.\n");
    } else if (mode == "device-missing-deb") {
        printf("WARNING: The character device /dev/vboxdrv does not exist.\n");
        printf("\t Please install the virtualbox-dkms package and the appropriate\n");
        printf("\t headers, most likely linux-headers-generic.\n\n");
    } else if (mode == "compile-failed") {
        printf("WARNING: The compilation of the vboxdrv.ko kernel module failed during the\n");
        printf("         installation for some reason. Starting a VM will not be possible.\n");
        printf("         Please consult the User Manual for build instructions.\n");
    } else if (mode == "libxml") {
        fprintf(stderr, "Warning: program compiled against libxml 212 using older 209\n");
    }
    // stdout is buffered when it is a pipe or file; flushing puts the warning out before anything
    // written later to stderr.
    fflush(stdout);
}

bool TOOL::driver_unusable() const {
    std::string mode = faults.setting("hostinfo");
    // The prefixes, 13 and 14 characters long, also cover variants such as "kernel-module-rpm" and
    // "device-missing-deb". A new warning that should stop VMs needs one of these prefixes or a
    // test of its own; "libxml" matches none and remains a mere warning.
    return mode.compare(0, 13, "kernel-module") == 0 || mode.compare(0, 14, "device-missing") == 0 ||
           mode == "compile-failed";
}
