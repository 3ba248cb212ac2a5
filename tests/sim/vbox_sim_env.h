// A private environment for driving the hypervisor stand-in from a test: a
// temporary folder with its own VBOX_USER_HOME, HOME and slot folder, a way
// to run the built VBoxManage as a process, the invocation record, and a
// clean-up that kills every VM process the test left.
// Thread safety: one object per test, used from the test's thread.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/util.h"
#include "tests/temp_dir.h"
#include "sim/vbox/record_line.h"
#include "sim/vbox/fault_file.h"
#include "sim/vbox/sim_files.h"

struct VBOX_RESULT {
    int status = -1;     // exit status of the tool
    std::string output;  // standard output and standard error, merged in order
    long max_rss_kb = 0;  // the tool's peak resident memory
};

class VBOX_SIM_ENV {
    TempDir temp_;

public:
    std::string dir;   // the private folder
    std::string home;  // VBOX_USER_HOME
    std::string slot;  // a slot folder for VMs and images

    VBOX_SIM_ENV() : temp_("zelka_vboxsim") {
        dir = temp_.path();
        home = dir + "/vbox";
        slot = dir + "/slot";
        mkdir(slot.c_str(), 0755);
        mkdir((slot + "/shared").c_str(), 0755);
    }

    // Kills the VMs first; the folder goes with temp_ afterwards.
    ~VBOX_SIM_ENV() { kill_vms(); }

    static std::string tool() { return std::string(ZELKA_SIM_BIN_DIR) + "/VBoxManage"; }

    // Runs VBoxManage with `args` (the "-q" is the caller's). `faults` names
    // a fault file through ZELKA_VBOX_FAULTS when not empty.
    VBOX_RESULT run(const std::vector<std::string>& args, const std::string& faults = "") const {
        VBOX_RESULT r;
        // Everything the child needs is built before fork: tests run this
        // from several threads, and a forked child may only exec.
        std::vector<std::string> env_text = {"VBOX_USER_HOME=" + home, "HOME=" + dir};
        if (!faults.empty()) env_text.push_back("ZELKA_VBOX_FAULTS=" + faults);
        for (char** e = environ; *e; e++) {
            std::string v = *e;
            if (v.compare(0, 15, "VBOX_USER_HOME=") != 0 && v.compare(0, 5, "HOME=") != 0 &&
                v.compare(0, 18, "ZELKA_VBOX_FAULTS=") != 0) {
                env_text.push_back(v);
            }
        }
        std::vector<char*> envp;
        for (std::string& v : env_text) envp.push_back(&v[0]);
        envp.push_back(nullptr);
        std::string exe = tool();
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("VBoxManage"));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return r;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            execve(exe.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(fds[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof(buf))) > 0) r.output.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int status = 0;
        struct rusage usage = {};
        wait4(pid, &status, 0, &usage);
        r.max_rss_kb = usage.ru_maxrss;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    // A stand-in hard disk image holding the guest `script`: the stand-in
    // tells a disk's format from its first line, as the real tool does from
    // the image's header.
    static std::string disk_image(const std::string& script) { return "#disk-image VDI\n" + script; }
    static void write_image(const std::string& path, const std::string& script) {
        write_file(path, disk_image(script));
    }

    // Writes a file (a fault file, a raw image, ...).
    static void write_file(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    static std::string read_file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // The recorded calls, one vector of arguments each.
    std::vector<std::vector<std::string>> invocations() const {
        std::vector<std::vector<std::string>> calls;
        for (const std::string& line : split_lines(read_file(home + "/invocations.txt"))) {
            calls.push_back(split_fields(line));
        }
        return calls;
    }

    // The VMState value showvminfo reports ("" when there is none).
    std::string state(const std::string& vm) const {
        std::string out = run({"-q", "showvminfo", vm, "--machinereadable"}).output;
        size_t at = out.find("VMState=\"");
        if (at == std::string::npos) return "";
        at += 9;
        return out.substr(at, out.find('"', at) - at);
    }

    // Waits up to `seconds` for `vm` to reach `wanted`.
    bool wait_state(const std::string& vm, const std::string& wanted, double seconds) const {
        double end = dtime() + seconds;
        while (dtime() < end) {
            if (state(vm) == wanted) return true;
            zelka_sleep(0.05);
        }
        return state(vm) == wanted;
    }

    // Creates a registered VM named `vm` in the slot with a disk holding
    // `script` and the folder "shared" shared. Returns false on a failed step.
    bool make_vm(const std::string& vm, const std::string& script, bool floppy = false) const {
        write_image(slot + "/" + vm + ".vdi", script);
        bool ok = run({"-q", "createvm", "--name", vm, "--basefolder", slot, "--ostype", "Linux26_64", "--register"}).status == 0;
        ok = ok && run({"-q", "storagectl", vm, "--name", "Hard Disk Controller", "--add", "sata", "--controller",
                        "IntelAHCI", "--hostiocache", "off", "--portcount", "3"}).status == 0;
        ok = ok && run({"-q", "storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
                        "0", "--type", "hdd", "--setuuid", "", "--medium", slot + "/" + vm + ".vdi"}).status == 0;
        ok = ok && run({"-q", "sharedfolder", "add", vm, "--name", "shared", "--hostpath", slot + "/shared"}).status == 0;
        if (floppy) {
            write_file(slot + "/" + vm + ".img", std::string(28672, '\0'));
            ok = ok && run({"-q", "storagectl", vm, "--name", "Floppy Controller", "--add", "floppy"}).status == 0;
            ok = ok && run({"-q", "storageattach", vm, "--storagectl", "Floppy Controller", "--port", "0", "--device",
                            "0", "--medium", slot + "/" + vm + ".img"}).status == 0;
        }
        return ok;
    }

    // The pid a VM's front end reported in its run file (0 when none).
    long frontend_pid(const std::string& uuid) const {
        std::string text = read_file(home + "/run/" + uuid + ".state");
        size_t at = text.find("pid=");
        return at == std::string::npos ? 0 : atol(text.c_str() + at + 4);
    }

    // Kills every front end that still has a run file.
    void kill_vms() const {
        std::string run_dir = home + "/run";
        DIR* d = opendir(run_dir.c_str());
        if (!d) return;
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() < 6 || name.compare(name.size() - 6, 6, ".state") != 0) continue;
            long pid = frontend_pid(name.substr(0, name.size() - 6));
            if (pid > 0) kill(static_cast<pid_t>(pid), SIGKILL);
        }
        closedir(d);
    }
};
