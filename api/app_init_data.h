// APP_INIT_DATA: the client's init data ("init_data.xml" in the slot
// directory) in memory: who the task runs for, which task it is, where
// things are, the time already spent, the host description, the proxy
// settings and the volunteer's preferences. With the file's reader and
// writer, and the runtime's process-wide record with the calls that load it
// and hand out copies.
//
// The file format is an interface between the client and the application:
// the writer defines it and must not change.
//
// `authenticator` and the proxy passwords are credentials: never log them.
//
// Thread safety: a record belongs to the thread that uses it. The
// process-wide `aid` is written only by the thread that calls
// zelka_parse_init_data_file; other threads read single fields of it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "lib/hostinfo.h"
#include "lib/prefs.h"
#include "lib/proxy_info.h"

// The fields held by value; APP_INIT_DATA adds the two it owns on the heap.
struct APP_INIT_DATA_VALUES {
    int major_version;  // client version
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    int userid;
    int teamid;
    int hostid;
    char user_name[256];  // decoded
    char team_name[256];  // decoded
    char project_dir[256];
    char zelka_dir[256];
    char wu_name[256];
    char result_name[256];
    char authenticator[256];  // account credential
    int slot;
    int client_pid;  // 0 when not given
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_prefs;
    double starting_elapsed_time;
    bool using_sandbox;
    bool vm_extensions_disabled;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;
    double rsc_disk_bound;
    double computation_deadline;
    double fraction_done_start;
    double fraction_done_end;
    char gpu_type[64];  // empty for none
    int gpu_device_num;        // -1 for none
    int gpu_opencl_dev_index;  // -1 for none
    double gpu_usage;
    double ncpus;
    bool vbox_window;
    double checkpoint_period;  // minimum seconds between checkpoints
    int shm_key;               // -1: the memory-mapped channel file
    double wu_cpu_time;
};

struct APP_INIT_DATA : APP_INIT_DATA_VALUES {
    char* project_preferences;  // owned (malloc), or null
    std::vector<std::string> app_files;

    // Null preferences, no files, every other field as clear() sets it.
    APP_INIT_DATA();
    APP_INIT_DATA(const APP_INIT_DATA& other);
    APP_INIT_DATA& operator=(const APP_INIT_DATA& other);
    ~APP_INIT_DATA();

    // Copies every field, with its own copy of the preferences text (the
    // previous one released) and of the file list.
    void copy(const APP_INIT_DATA& other);
    // The defaults: numbers 0 and texts empty, except gpu_device_num and
    // gpu_opencl_dev_index -1; the host description (coprocessors included)
    // cleared, the proxy settings cleared, the preferences at
    // their initial values. project_preferences becomes null without being
    // released; app_files keeps its entries.
    void clear();
};

// Reads the file format from `f` into `aid`, which is cleared first
// (fraction_done_end then 1.0). Texts are read whole and cut to their
// fields after decoding, at a character boundary; an element that cannot
// be read is reported and skipped alone. ERR_XML_SYNTAX when the root is
// not app_init_data or the input ends before its end tag (what was read
// stays); the preferences reader's error, or ERR_MALLOC / ERR_XML_SYNTAX
// from copying the project preferences.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);
// Writes the file format to `f` such that reading it gives the same record
// (but for app_files, which the reader leaves alone); always 0.
int write_init_data_file(FILE* f, APP_INIT_DATA& aid);

// The runtime's record.
extern APP_INIT_DATA aid;

// (Re)loads `aid` from "init_data.xml" in the working directory.
// ERR_FOPEN when the file is missing or unreadable (aid then holds the
// defaults with a checkpoint period of 300), else parse_init_data_file's
// result.
int zelka_parse_init_data_file();
// Loads `aid` again after the client changed the file; when the file cannot
// be read now, `aid` stays as it was (the task keeps the volunteer's
// settings) and the error is returned.
int zelka_reread_init_data_file();
// Copy `aid` to `out`; always 0.
int zelka_get_init_data(APP_INIT_DATA& out);
int zelka_get_init_data_p(APP_INIT_DATA* out);
