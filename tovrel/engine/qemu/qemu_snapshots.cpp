// Checkpoints as snapshots inside the VM's qcow2 disk.
#include "tovrel/engine/qemu/qemu_vm.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/util.h"
#include "tovrel/common/log_texts.h"
#include "tovrel/engine/qemu/qemu_host.h"
#include "tovrel/wrapper/vboxlogging.h"

namespace qemu {

namespace {

constexpr double LIST_SECONDS = 60;
// What QEMU says when a mounted 9p export blocks the snapshot.
const char* const SHARE_BLOCKS_SNAPSHOT = "is mounted in the guest";

// Number 7 gives "tovrel-7". snapshot_numbers() reads this form back, so the two must change
// together.
std::string snapshot_name(long number) { return SNAPSHOT_PREFIX + std::to_string(number); }

// The human monitor reports a failure as its text, not as an error reply.
bool human_failed(const std::string& text) { return text.find("Error") != std::string::npos; }

// Flattens a reply to fit one log line. Trailing line ends go first so that they do not turn into
// spaces: "a\nb\n" becomes "a b".
std::string one_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

}  // namespace

// Takes the second column of each line of the listing as the tag: in "1  tovrel-12  ..." a is 0, b
// is 1 and c is 3, which gives 12. Header lines, blank lines and snapshots with other names are
// passed over. The result is ascending and without duplicates; create, restore and cleanup rely on
// that when they take the last element as the newest.
std::vector<long> snapshot_numbers(const std::string& listing) {
    std::vector<long> numbers;
    size_t prefix = strlen(SNAPSHOT_PREFIX);
    for (size_t start = 0; start < listing.size();) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(start, end - start);
        start = end + 1;
        size_t a = line.find_first_not_of(" \t");
        if (a == std::string::npos) continue;
        size_t b = line.find_first_of(" \t", a);
        if (b == std::string::npos) continue;
        size_t c = line.find_first_not_of(" \t", b);
        if (c == std::string::npos) continue;
        size_t d = line.find_first_of(" \t\r", c);
        std::string tag = line.substr(c, d == std::string::npos ? std::string::npos : d - c);
        // A bare prefix has no number. At most 18 digits are let through, which a 64-bit long
        // holds, so strtol() cannot overflow there.
        if (tag.compare(0, prefix, SNAPSHOT_PREFIX) != 0 || tag.size() == prefix || tag.size() > prefix + 18) continue;
        if (tag.find_first_not_of("0123456789", prefix) != std::string::npos) continue;
        numbers.push_back(strtol(tag.c_str() + prefix, nullptr, 10));
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

// The list is emptied first, so after a failure it is empty, not stale. A qemu-img that ran but
// exited with a failure counts as an error too.
int QEMU_VM::read_snapshots() {
    snapshots.clear();
    std::string output;
    int status = -1;
    int rc = qemu_run({QEMU_IMG_PROGRAM, "snapshot", "-l", qemu_disk()}, LIST_SECONDS, output, status);
    if (rc == 0 && status != 0) rc = ERR_EXEC;
    if (rc) return rc;
    snapshots = snapshot_numbers(output);
    return 0;
}

// A running QEMU has the disk open, so it must delete the snapshot itself through its monitor;
// otherwise qemu-img works on the file. The number leaves the list on success alone, so a later
// create or cleanup tries a failed deletion again.
int QEMU_VM::delete_snapshot(long number) {
    std::string name = snapshot_name(number);
    int rc;
    if (vm_pid > 0 && !reap()) {
        std::string text;
        rc = human_command("delvm " + name, save_seconds, text);
        // A zero rc says that the monitor answered, not that delvm worked.
        if (rc == 0 && human_failed(text)) {
            vboxlog_msg(LOG_QEMU_COMMAND_FAILED, ("delvm " + name).c_str(), one_line(text).c_str());
            rc = ERR_EXEC;
        }
    } else {
        std::string output;
        int status = -1;
        rc = qemu_run({QEMU_IMG_PROGRAM, "snapshot", "-d", name, qemu_disk()}, LIST_SECONDS, output, status);
        if (rc == 0 && status != 0) {
            vboxlog_msg(LOG_QEMU_COMMAND_FAILED, ("qemu-img snapshot -d " + name).c_str(), one_line(output).c_str());
            rc = ERR_EXEC;
        }
    }
    if (rc == 0) snapshots.erase(std::remove(snapshots.begin(), snapshots.end(), number), snapshots.end());
    return rc;
}

int QEMU_VM::create_snapshot(double elapsed_time) {
    (void)elapsed_time;
    if (disable_automatic_checkpoints) return 0;
    vboxlog_msg("Creating new snapshot for VM.");
    // One above the highest number, so the new snapshot sorts last: {3, 5} gives 6, an empty list
    // gives 1.
    long number = snapshots.empty() ? 1 : snapshots.back() + 1;
    std::string name = snapshot_name(number);
    double deadline = monotonic_now() + snapshot_retry_seconds;
    bool waited = false;
    for (;;) {
        std::string text;
        int rc = human_command("savevm " + name, save_seconds, text);
        if (rc) return rc;
        if (!human_failed(text)) break;
        if (text.find(SHARE_BLOCKS_SNAPSHOT) == std::string::npos) {
            vboxlog_msg(LOG_QEMU_COMMAND_FAILED, ("savevm " + name).c_str(), one_line(text).c_str());
            return ERR_EXEC;
        }
        if (!waited) vboxlog_msg(LOG_QEMU_SNAPSHOT_WAITING);
        waited = true;
        // Gives up when the next pause would end past the deadline: with 5 seconds of pause and 4
        // left, it returns now. The older snapshots are untouched, so the last checkpoint still
        // stands.
        if (monotonic_now() + snapshot_retry_pause > deadline) {
            vboxlog_msg(LOG_QEMU_SNAPSHOT_BLOCKED, static_cast<int>(snapshot_retry_seconds));
            return ERR_CHECKPOINT_SKIPPED;
        }
        zelka_sleep(snapshot_retry_pause);
        take_events();
    }
    // A copy, because delete_snapshot() erases from the member while the loop below runs. Failed
    // deletions do not fail the new snapshot.
    std::vector<long> older = snapshots;
    snapshots.push_back(number);
    vboxlog_msg(LOG_QEMU_SNAPSHOT_TAKEN, name.c_str());
    // The new one is whole: the older ones only take room.
    for (long n : older) delete_snapshot(n);
    // The checkpoint is completed by its caller, once the times that go
    // with this snapshot are stored.
    return 0;
}

// With {3, 4, 5} and delete_active false, 3 and 4 go and 5 stays for a restore.
int QEMU_VM::cleanup_snapshots(bool delete_active) {
    std::vector<long> doomed = snapshots;
    if (!delete_active && !doomed.empty()) doomed.pop_back();
    for (long n : doomed) delete_snapshot(n);
    return 0;
}

// Restores nothing itself: it sets the name that machine() passes on for the next start.
// ERR_NOT_FOUND makes run() boot the guest afresh and mark the checkpoint as lost.
int QEMU_VM::restore_snapshot() {
    if (disable_automatic_checkpoints) return 0;
    vboxlog_msg("Restore from previously saved snapshot.");
    if (snapshots.empty()) read_snapshots();
    if (snapshots.empty()) return ERR_NOT_FOUND;
    loadvm = snapshot_name(snapshots.back());
    return 0;
}

}  // namespace qemu
