// The state of one run of the management tool: its per-user home, the
// release it imitates, the fault rules, its arguments, and the output forms
// every sub-command shares (error blocks, syntax errors, progress bars).
// Thread safety: one TOOL per process, used from its main thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim/vbox/fault_file.h"
#include "sim/vbox/machine.h"
#include "sim/vbox/registry.h"
#include "sim/vbox/release.h"

// Result codes the tool prints in its error blocks.
#define VBOX_E_OBJECT_NOT_FOUND     0x80BB0001u
#define VBOX_E_INVALID_VM_STATE     0x80BB0002u
#define VBOX_E_VM_ERROR             0x80BB0003u
#define VBOX_E_FILE_ERROR           0x80BB0004u
#define VBOX_E_IPRT_ERROR           0x80BB0005u
#define VBOX_E_INVALID_OBJECT_STATE 0x80BB0007u
#define VBOX_E_INVALID_SESSION_STATE 0x80BB000Bu
#define VBOX_E_OBJECT_IN_USE        0x80BB000Cu
#define NS_ERROR_ABORT              0x80004004u
#define NS_ERROR_FAILURE            0x80004005u
#define NS_ERROR_INVALID_ARG        0x80070057u
#define CO_E_SERVER_EXEC_FAILURE    0x80080005u
#define RPC_S_SERVER_UNAVAILABLE    0x800706BAu
#define NS_ERROR_CALL_FAILED        0x800706BEu

// What the hypervisor allows a guest: `list systemproperties` prints these
// and `modifyvm` refuses values outside them.
#define GUEST_RAM_MIN_MB 4u
#define GUEST_RAM_MAX_MB 2097152u
#define GUEST_VRAM_MIN_MB 0u
#define GUEST_VRAM_MAX_MB 256u
#define GUEST_CPUS_MIN 1u
#define GUEST_CPUS_MAX 64u
#define GUEST_MONITORS_MAX 64u

// The symbolic name of a result code ("VBOX_E_OBJECT_NOT_FOUND"), or "" when unknown.
const char* result_code_name(unsigned code);

// An option of a sub-command, written "--name value" or "--name=value".
struct OPTION_SPEC {
    const char* name;  // without the dashes
    bool takes_value;
};
typedef std::vector<std::pair<std::string, std::string>> OPTION_LIST;

class SIM_LOCK;

struct TOOL {
    VBOX_HOME home;
    RELEASE release;
    FAULTS faults;
    std::vector<std::string> args;  // args[0] is the sub-command

    // "VBoxManage: error: TEXT" on standard error; returns the failure status 1.
    int error(const std::string& text);
    // A failed API call: message, Details and (when `context` is not empty)
    // Context lines; `component` and `interface` as the tool names them
    // ("Machine" gets its "Wrap" suffix from 5.0). Also echoed to VBoxSVC.log.
    // Returns 1.
    int api_error(const std::string& message, unsigned code, const char* component,
                  const char* interface, const std::string& context, bool callee = true);
    // The machine's write lock is held by another session (the front end of
    // a running VM holds it): the lock failure of `file` at `line`. Returns 1.
    int session_locked(const MACHINE& machine, const char* file, int line);
    // A command-line mistake; returns the syntax status 2.
    int syntax_error(const std::string& text);
    // The progress bar of a long operation, on standard error.
    void progress();
    // A progress bar that stopped at 0 % and the line naming the failure's
    // code, before the error block that follows it.
    void progress_failed(unsigned code);

    // Finds a registered machine by name or UUID and reads its settings;
    // prints the unknown-machine error with `context` when it is not found.
    // 0, or the failure status 1.
    int find_machine(const std::string& key, MACHINE& machine, const std::string& context);

    // True when the registry names the machine but its settings file cannot
    // be read (the machine is inaccessible); `entry` gets the registry's record.
    bool inaccessible_machine(const std::string& key, REGISTERED_MACHINE& entry);

    // find_machine, then takes the machine's lock, rereads the settings under
    // it and takes over the state a vanished front end left. 0 or 1. A
    // command that needs the write lock (`write`) fails at once while an
    // offline operation of another tool holds the machine (machine_busy.h).
    int lock_machine(const std::string& key, MACHINE& machine, SIM_LOCK& lock,
                     const std::string& context, bool write = true);

    // Reads args[from..]: known options into `opts` (in order), other words
    // into `positional` (an error when it is null). 0, or the syntax status 2.
    int read_options(size_t from, const std::vector<OPTION_SPEC>& specs, OPTION_LIST& opts,
                     std::vector<std::string>* positional);

    // Appends a line to the service log (with its elapsed-time stamp).
    void svc_log(const std::string& text);

    // The Linux launcher's warnings about the kernel driver, as a
    // "hostinfo" fault rule asks, on standard output before every command's
    // own output (the libxml2 mismatch on standard error).
    void print_launcher_warnings() const;
    // True when the launcher's warnings mean that no VM can start.
    bool driver_unusable() const;
};

// The context text of FindMachine for a source file of the real tool.
std::string find_machine_context(const char* expr, int line, const char* file);

// Sub-commands, each given the tool (args[0] is its own name). They return
// the process exit status: 0, 1 (failure) or 2 (syntax).
int cmd_version(TOOL& t);
int cmd_list(TOOL& t);
int cmd_createvm(TOOL& t);
int cmd_registervm(TOOL& t);
int cmd_unregistervm(TOOL& t);
int cmd_modifyvm(TOOL& t);
int cmd_storagectl(TOOL& t);
int cmd_storageattach(TOOL& t);
int cmd_closemedium(TOOL& t);
int cmd_showhdinfo(TOOL& t);
int cmd_showvminfo(TOOL& t);
int cmd_startvm(TOOL& t);
int cmd_controlvm(TOOL& t);
int cmd_snapshot(TOOL& t);
int cmd_bandwidthctl(TOOL& t);
int cmd_sharedfolder(TOOL& t);
int cmd_debugvm(TOOL& t);

// The snapshot tree as key=value lines, as showvminfo and
// `snapshot NAME list --machinereadable` print it.
void print_snapshots_machine_readable(const MACHINE& m);
