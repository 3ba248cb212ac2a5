/*
 * Answers whether this host can run VM tasks, for any job or for one given job file, and turns the
 * answer into printed output and an exit status. The options are parsed first, then the job file
 * is reduced to the few values that matter, and only then are the host and both engines probed.
 * All findings gather in one HOST_CHECK, which the judging step completes with the usable engines,
 * a verdict and the status. Judging relies on that order: it reads the job, host and engine
 * entries and probes nothing itself. A refused option or unreadable job file ends the run before
 * any probing.
 */
#include "tovrel/wrapper/host_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "lib/error_numbers.h"
#include "lib/error_text.h"
#include "lib/filesys.h"
#include "tovrel/common/program_search.h"
#include "tovrel/engine/qemu/qemu_host_check.h"
#include "tovrel/engine/vbox/vbox_host_check.h"
#include "tovrel/engine/vbox/vbox_install_folders.h"
#include "tovrel/wrapper/engine_choice.h"
#include "tovrel/wrapper/host_check_output.h"
#include "tovrel/wrapper/vboxjob.h"

namespace {

// "job.xml" gives ".", "/job.xml" gives "/" and "/a/job.xml" gives "/a", so the result can always
// be used as a directory.
std::string folder_of(const std::string& file) {
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

// Rounds to whole megabytes, so a job that needs 2048 with 2047.6 free does not fit although both
// figures print as "2048 MB".
std::string megabytes(double mb) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.0f MB", mb);
    return buf;
}

// Start-up turns VT-x/AMD-V off where the client's processor flags show
// none or show a virtual machine; a 64-bit guest then cannot run.
void judge_guest_type(HOST_CHECK& check, ENGINE_CHECK& engine) {
    // Unknown processor flags add no problem: a 64-bit guest is ruled out on evidence only.
    if (engine.engine != "virtualbox" || !check.job.needs_64bit || !check.host.cpu_flags_known) return;
    if (check.host.vtx && !check.host.in_vm) return;
    engine.task_message = "Please upgrade ZELKA to the latest version.";
    engine.problems.push_back(
        {std::string("the job's guest (") + check.job.os_name + ") is 64-bit, and tovrel runs VirtualBox without "
                                                                "VT-x/AMD-V on a host that " +
             (check.host.in_vm ? "is itself a virtual machine" : "shows none"),
         check.host.in_vm ? "run this job on a host that is not a virtual machine, or with a 32-bit guest"
                          : "enable VT-x/AMD-V in the computer's firmware (BIOS/UEFI) settings"});
}

// Reads the fit flags that judge_host_check sets, so it must run after them. Memory comes first:
// when disk space is short too, only the memory is named. An empty result means the job itself
// fits.
std::string job_reason(const HOST_CHECK& check) {
    const JOB_FIT& job = check.job;
    if (!job.memory_fits) {
        return "the job's VM needs " + megabytes(job.memory_mb) + " of memory and " +
               megabytes(check.host.memory_free_mb) + " are free";
    }
    if (!job.disk_fits) {
        return "the job's disk image needs " + megabytes(job.image_mb) + " and " + megabytes(check.host.disk_free_mb) +
               " are free here";
    }
    return "";
}

}  // namespace

HOST_CHECK_OPTIONS parse_check_options(int argc, char** argv) {
    HOST_CHECK_OPTIONS opts;
    // Options start after the program name and the argument that selected this check. The loop
    // stops at the first refusal, so a later argument cannot replace its message.
    for (int i = 2; i < argc && opts.refused.empty(); i++) {
        if (!strcmp(argv[i], "--json")) {
            opts.json = true;
        } else if (!strcmp(argv[i], "--job")) {
            // An empty path must be refused here, since an empty job_file later means that no job
            // was given.
            if (i + 1 >= argc || !*argv[i + 1]) {
                opts.refused = "--job needs the path of a job file";
            } else {
                opts.job_file = argv[++i];
            }
        } else {
            opts.refused = std::string("unknown option '") + argv[i] + "' (--check takes --job FILE and --json)";
        }
    }
    return opts;
}

// Fills `fit` only after the file has parsed; on an error it stays as the caller passed it.
int read_job_fit(const std::string& file, JOB_FIT& fit) {
    VBOX_JOB job;
    int rc = job.parse_file(file);
    if (rc) return rc;
    fit.file = file;
    fit.hypervisor = job.hypervisor;
    fit.allow_emulation = job.qemu_allow_emulation;
    fit.os_name = job.os_name;
    fit.needs_64bit = job.os_name.find("_64") != std::string::npos;
    fit.memory_mb = job.memory_size_mb;
    std::string image = folder_of(file) + "/vm_image.vdi";
    double size = 0;
    // The image is looked for beside the job file. Without a readable one image_mb keeps its
    // earlier value; 3221225472 bytes become 3072 MB.
    if (is_file_follow_symlinks(image.c_str()) && file_size(image.c_str(), size) == 0) {
        fit.image = image;
        fit.image_mb = size / (1024 * 1024);
    }
    return 0;
}

std::string job_file_refusal(const std::string& file, int rc) {
    std::string hypervisor = job_hypervisor(file);
    // The name is read from the file again because a failed parse leaves no job to ask. Other
    // syntax errors, with a known engine name, get the general text below.
    if (rc == ERR_XML_SYNTAX && !is_known_hypervisor(hypervisor)) {
        return "the job file " + file + " names an unknown hypervisor '" + hypervisor +
               "' (known: virtualbox, qemu, auto)";
    }
    return "cannot read the job file " + file + ": " + zelkaerror(rc);
}

// An engine missing from the list counts as not found. The explanation that auto_engine writes to
// `why` is dropped.
std::string auto_engine_choice(const std::vector<ENGINE_CHECK>& engines) {
    bool vbox_found = false, vbox_ready = false, qemu_found = false;
    for (const ENGINE_CHECK& e : engines) {
        if (e.engine == "virtualbox") {
            vbox_found = e.found;
            vbox_ready = e.ready_answer;
        }
        if (e.engine == "qemu") qemu_found = e.found;
    }
    std::string why;
    return auto_engine(vbox_found, vbox_ready, qemu_found, why);
}

// Call this once per set of engine results: the guest check appends to their problem lists, so a
// second call would add the same problem again.
void judge_host_check(HOST_CHECK& check) {
    check.usable.clear();
    // Chosen before the guest type is judged, so a problem added below for a 64-bit guest does not
    // move the choice to another engine.
    check.auto_engine = auto_engine_choice(check.engines);
    std::string wanted;  // the one engine that counts, "" for any
    if (check.has_job) {
        JOB_FIT& job = check.job;
        job.memory_fits = job.memory_mb <= 0 || job.memory_mb <= check.host.memory_free_mb;
        // A negative size on either side means unknown and counts as fitting.
        job.disk_fits = job.image_mb < 0 || check.host.disk_free_mb < 0 || job.image_mb <= check.host.disk_free_mb;
        for (ENGINE_CHECK& engine : check.engines) judge_guest_type(check, engine);
        wanted = job.hypervisor == "auto" ? check.auto_engine : job.hypervisor;
    }
    std::string job_problem = check.has_job ? job_reason(check) : "";
    for (const ENGINE_CHECK& engine : check.engines) {
        if ((wanted.empty() || engine.engine == wanted) && engine.usable() && job_problem.empty()) {
            check.usable.push_back(engine.engine);
        }
    }
    if (!check.usable.empty()) {
        std::string names;
        for (size_t i = 0; i < check.usable.size(); i++) {
            // Two names give "virtualbox or qemu"; three would give "a, b or c".
            names += (i == 0 ? "" : i + 1 == check.usable.size() ? " or " : ", ") + check.usable[i];
        }
        check.verdict = "This host can run VM tasks with " + names + ".";
        check.exit_status = CHECK_USABLE;
        return;
    }
    // The reason of the engine that came closest: the job's own problem,
    // else the first problem of the first engine found, else of the first.
    std::string reason = job_problem;
    // The first pass skips engines that were not found, and the second admits them, so a fault in
    // an installed engine is named ahead of a missing one.
    for (int pass = 0; pass < 2 && reason.empty(); pass++) {
        for (const ENGINE_CHECK& engine : check.engines) {
            if ((!wanted.empty() && engine.engine != wanted) || (pass == 0 && !engine.found) ||
                engine.problems.empty()) {
                continue;
            }
            reason = engine.problems.front().reason;
            break;
        }
    }
    if (reason.empty()) reason = "no engine is known";
    check.verdict = "This host cannot run VM tasks: " + reason + ".";
    check.exit_status = CHECK_UNUSABLE;
}

int run_host_check(int argc, char** argv) {
    HOST_CHECK_OPTIONS opts = parse_check_options(argc, argv);
    HOST_CHECK check;
    if (opts.refused.empty() && !opts.job_file.empty()) {
        int rc = read_job_fit(opts.job_file, check.job);
        if (rc) opts.refused = job_file_refusal(opts.job_file, rc);
        check.has_job = true;
    }
    if (!opts.refused.empty()) {
        // Goes to stderr, which keeps stdout free of anything but the report for a program reading
        // the JSON.
        fprintf(stderr, "tovrel --check: %s\n", opts.refused.c_str());
        return CHECK_BAD_OPTION;
    }
    char cwd[4096];
    check.host = read_host_facts(getcwd(cwd, sizeof cwd) ? cwd : ".");

    VBOX_CHECK_ENV vbox;
    vbox.path = path_folders(getenv("PATH"));
    vbox.install_folders = vbox_install_folders();
    vbox.vbox_user_home = getenv("VBOX_USER_HOME");
    vbox.home = getenv("HOME");
    check.engines.push_back(vbox_host_check(vbox, check.host));
    // Without a job file emulation is passed as not allowed, since only a job can permit it.
    check.engines.push_back(qemu_host_check(qemu_check_env(), check.host, check.has_job && check.job.allow_emulation));

    judge_host_check(check);
    std::string out = opts.json ? host_check_json(check) : host_check_text(check);
    fputs(out.c_str(), stdout);
    fflush(stdout);
    return check.exit_status;
}
