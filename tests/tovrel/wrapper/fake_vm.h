// A VM controller that runs nothing: it records the operations the wrapper
// asks for and answers them from its fields, so that the start-up and the
// control loop can be driven step by step without processes.
#pragma once

#include "tovrel/engine/vbox/vbox_common.h"

#include <functional>
#include <string>
#include <vector>

// Operations go through note, which appends a name to calls and hands back the matching result
// field, while plain queries answer from a field and leave no entry. Where an operation changes
// state that the base class holds, such as online, suspended or network_suspended, the override
// changes it as well, so code reading those fields sees the effect of its own call.
class FAKE_VM : public VBOX_VM {
public:
    // Names stand in call order, and failed operations are listed too, since the entry is made
    // whatever the result is.
    std::vector<std::string> calls;
    int poll_result = 0;
    int pause_result = 0;
    int resume_result = 0;
    int snapshot_result = 0;
    int run_result = 0;
    int initialize_result = 0;
    int registered_result = 0;  // is_registered: 0 or ERR_NOT_FOUND
    int check_result = 0;       // check_registered_vm
    double cpu_time = 0;
    unsigned long exit_code = 0;
    bool guest_out_of_memory = false;
    bool host_out_of_memory = false;
    bool log_change = false;  // what vm_log_shows_change answers
    int log_pid = 0;          // the process id the VM log names (0: none)
    // Stays -1 until the setter is called, which lets a test tell "no limit was set" from a limit
    // of 0.
    int cpu_usage = -1;
    int network_usage = -1;
    int network_usage_result = 0;
    double bytes_sent = 0;
    double bytes_received = 0;
    std::function<void()> on_poll;  // called at each poll (a test's clock moves on)

    // Operations named in `calls` since the last look, then forgotten.
    std::vector<std::string> take_calls() {
        std::vector<std::string> out;
        // The swap leaves calls empty, so each look covers just the operations since the previous
        // one.
        out.swap(calls);
        return out;
    }

    int initialize() override { return note("initialize", initialize_result); }
    int create_vm() override { return note("create_vm"); }
    int register_vm() override { return note("register_vm"); }
    int deregister_vm(bool) override { return note("deregister_vm"); }
    int deregister_stale_vm() override { return note("deregister_stale_vm"); }
    int poll(bool) override {
        // The hook runs before poll_result is read, so it can change the answer of the very poll
        // that called it.
        if (on_poll) on_poll();
        return note("poll", poll_result);
    }
    int start() override { return note("start"); }
    int stop() override {
        online = false;
        return note("stop");
    }
    int poweroff() override {
        online = false;
        return note("poweroff");
    }
    int pause() override {
        // The flag follows only a successful pause. With pause_result nonzero the VM still counts
        // as running, although the attempt is recorded.
        if (pause_result == 0) suspended = true;
        return note("pause", pause_result);
    }
    int resume() override {
        if (resume_result == 0) suspended = false;
        return note("resume", resume_result);
    }
    int create_snapshot(double elapsed) override {
        // The time is cut to whole seconds to keep the entry easy to compare: 59.9 is recorded as
        // "create_snapshot 59".
        return note("create_snapshot " + std::to_string(static_cast<int>(elapsed)), snapshot_result);
    }
    int cleanup_snapshots(bool) override { return note("cleanup_snapshots"); }
    int restore_snapshot() override { return note("restore_snapshot"); }
    int run(bool restore) override {
        // Assigned both ways, so a failed run also clears an online flag left from before.
        online = run_result == 0;
        return note(restore ? "run restore" : "run", run_result);
    }
    void cleanup() override {
        online = false;
        note("cleanup");
    }
    void dump_hypervisor_logs(bool) override { note("dump_hypervisor_logs"); }
    void dump_hypervisor_status_reports() override { note("dump_hypervisor_status_reports"); }
    // Not recorded, like the other queries, so the number of times it is asked does not disturb a
    // comparison of calls.
    int is_registered() override { return registered_result; }
    int check_registered_vm() override { return check_result; }
    bool is_system_ready(std::string&) override { return true; }
    bool is_disk_image_registered() override { return false; }
    bool is_extpack_installed() override { return false; }
    bool vm_log_shows_change() override { return log_change; }
    bool is_logged_failure_host_out_of_memory() override { return host_out_of_memory; }
    bool is_logged_failure_guest_job_out_of_memory() override { return guest_out_of_memory; }
    int get_guest_additions(std::string&) override { return 0; }
    int get_default_network_interface(std::string&) override { return 0; }
    int get_vm_network_bytes_sent(double& b) override {
        b = bytes_sent;
        return 0;
    }
    int get_vm_network_bytes_received(double& b) override {
        b = bytes_received;
        return 0;
    }
    int get_vm_process_id() override {
        // With log_pid 0 an earlier vm_pid is kept, and the call still reports success.
        if (log_pid) vm_pid = log_pid;
        return 0;
    }
    int get_vm_exit_code(unsigned long& code) override {
        code = exit_code;
        return 0;
    }
    double get_vm_cpu_time() override { return cpu_time; }
    int set_network_access(bool enabled) override {
        // The base class field has the opposite sense of the argument: enabling access clears it.
        network_suspended = !enabled;
        return note(enabled ? "network on" : "network off");
    }
    int set_cpu_usage(int percent) override {
        cpu_usage = percent;
        return 0;
    }
    int set_network_usage(int kilobytes) override {
        // The value is stored even when network_usage_result reports a failure, so a test can see
        // what was asked for.
        network_usage = kilobytes;
        return network_usage_result;
    }
    void lower_vm_process_priority() override {}
    void reset_vm_process_priority() override {}

private:
    // The default result of 0 makes operations without a result field of their own succeed.
    int note(const std::string& what, int result = 0) {
        calls.push_back(what);
        return result;
    }
};
