// The simulated guest: runs the script held in the VM's disk image, one
// command a line, on the first of its virtual CPU threads in the VM
// process, so its CPU use is the VM process's (the other CPUs idle). Each
// thread keeps the scheduling priority it was made with, as threads do on
// Linux: a priority given to the process id reaches its main thread only. Pausing parks the thread (it uses no CPU until resumed); the
// execution cap makes CPU burning run only that share of each 100 ms. The
// position in the script, the time left of a running burn or sleep and the
// network counters form the GUEST_STATE that saved states and live snapshots
// store, so a restored guest continues where it was.
// Thread safety: every public member may be called from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/vbox/vm_log.h"

struct GUEST_STATE {
    long line = 0;          // index of the next command line
    double remaining = -1;  // seconds left of the current burn or sleep; -1 = not started
    long long tx = 0;       // bytes sent by the NIC
    long long rx = 0;       // bytes received by the NIC

    void clear() { *this = GUEST_STATE(); }
    // 0, or -1 when the text is not a saved guest state.
    int parse(const std::string& text);
    std::string write() const;
};

// What the guest asked of its VM process.
enum class GUEST_EVENT { NONE, POWEROFF, CRASH, GURU };

struct GUEST_CONFIG {
    std::string script_path;  // the disk image
    std::string shared_dir;   // host path of the "shared" folder ("" when none)
    std::string floppy_path;  // the floppy image ("" when none)
    int cap = 100;            // CPU execution cap in per cent
    int cpus = 1;             // virtual CPUs, one thread each
    bool link_up = true;      // the network cable is connected
};

class GUEST {
public:
    GUEST(const GUEST_CONFIG& config, VM_LOG& log);
    ~GUEST();

    // Starts the guest's threads at `state` (parked when paused before).
    void start(const GUEST_STATE& state);
    // Parks the guest at its next step and waits until it is parked.
    void pause();
    void resume();
    void set_cap(int percent);
    // Connects or disconnects the network cable: no traffic while it is out.
    void set_link(bool up);
    // A consistent copy of the guest's state (pause first for a stable one).
    GUEST_STATE state();
    // The event the guest raised (NONE when none); `code` is the power-off code.
    GUEST_EVENT event(int& code);
    // True once for each "vmpause" the guest ran (the hypervisor pausing the
    // VM on its own, as on low host memory); `logged` is false for
    // "vmpause quiet", a pause the VM log does not show.
    bool take_pause(bool& logged);
    // Ends the guest's threads.
    void stop();

    // The commands of a script text (comments and blank lines dropped).
    static std::vector<std::string> parse_script(const std::string& text);

private:
    void run();
    void idle_cpu();
    bool execute(const std::vector<std::string>& words, const std::string& rest);
    // Waits while paused; false when the guest must end.
    bool wait_running(std::unique_lock<std::mutex>& lock);
    bool burn(double seconds);
    bool sleep_for(double seconds);
    bool read_floppy(const std::string& file);
    // Waits until nothing is left under `path` (the wrapper took the file).
    bool wait_gone(const std::string& path);
    // For `seconds`, replaces each of `names` in the shared folder by a link
    // to the same name in the host folder `dir`, over and over, as a guest
    // lying in wait for a writer does.
    bool plant_links(const std::string& dir, double seconds, const std::vector<std::string>& names);
    std::string shared_path(const std::string& name) const;
    void guest_log(const std::string& text);

    GUEST_CONFIG config_;
    VM_LOG& log_;
    std::vector<std::string> script_;
    GUEST_STATE state_;
    GUEST_EVENT event_ = GUEST_EVENT::NONE;
    int event_code_ = 0;
    int pauses_ = 0;         // "vmpause" requests not yet taken
    bool pause_logged_ = true;
    bool paused_ = false;
    bool parked_ = false;
    bool stopping_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable parked_cv_;
    std::thread thread_;
    std::vector<std::thread> idle_cpus_;
};
