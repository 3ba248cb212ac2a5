// `tovrel --check [--job FILE] [--json]`: whether this host can run VM
// tasks now, and why not. Each engine is judged by its start-up's own
// detection code (see vbox_host_check.h); the host's processors, memory and
// free disk come from the system; with a job file, whether the job's VM
// fits and which engine `auto` would take. Answered before any task step:
// it writes no file and touches no VM.
// Thread safety: main thread only.
#pragma once

#include <string>
#include <vector>

#include "tovrel/common/engine_check.h"
#include "tovrel/common/host_facts.h"

// Exit statuses of the check.
constexpr int CHECK_USABLE = 0;      // at least one engine can run tasks
constexpr int CHECK_UNUSABLE = 1;    // none can
constexpr int CHECK_BAD_OPTION = 2;  // the command line was wrong

struct HOST_CHECK_OPTIONS {
    std::string job_file;  // "" for none
    bool json = false;
    std::string refused;  // why the command line was refused ("" when it was not)
};

// Reads the options after "--check" (argv[1]).
HOST_CHECK_OPTIONS parse_check_options(int argc, char** argv);

// What the job asks of the host.
struct JOB_FIT {
    std::string file;
    std::string hypervisor = "virtualbox";  // the engine the job asks for, or "auto"
    bool allow_emulation = false;           // QEMU may run it without KVM
    std::string os_name;
    bool needs_64bit = false;  // a 64-bit guest: it needs VT-x/AMD-V
    double memory_mb = 0;
    bool memory_fits = true;
    std::string image;     // the disk image next to the job file ("" when none)
    double image_mb = -1;  // its size, -1 when there is none
    bool disk_fits = true;
};

struct HOST_CHECK {
    HOST_FACTS host;
    std::vector<ENGINE_CHECK> engines;
    bool has_job = false;
    JOB_FIT job;
    // Judged from the rest (judge_host_check):
    std::vector<std::string> usable;  // engines a task (of the job, with one) can run under
    std::string auto_engine;          // the engine a job's `auto` would take (usable or not)
    std::string verdict;              // the last line
    int exit_status = CHECK_UNUSABLE;
};

// Reads the job file into `fit` (its memory, guest type and the image next
// to it); 0, or the job reader's error code.
int read_job_fit(const std::string& file, JOB_FIT& fit);
// Why the job file could not be read, from read_job_fit's code: a
// <hypervisor> it does not know is named as such.
std::string job_file_refusal(const std::string& file, int rc);

// The engine a job's `auto` takes: the engine choice's own rule
// (auto_engine) on the engines' answers.
std::string auto_engine_choice(const std::vector<ENGINE_CHECK>& engines);

// Judges the job against the host and the engines, and decides the verdict
// and the exit status; with a job only the engine it would run under counts. An engine whose start-up would refuse the job (a
// 64-bit guest where start-up turns hardware virtualisation off) gets that
// problem.
void judge_host_check(HOST_CHECK& check);

// The whole command: prints the report (text or JSON) on standard output,
// a refused option on standard error; returns the exit status.
int run_host_check(int argc, char** argv);
