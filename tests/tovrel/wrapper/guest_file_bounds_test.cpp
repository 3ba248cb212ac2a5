// Every reader of a file the guest writes stops at its own bound of bytes
// read, whatever the file holds: a sparse file of a gigabyte, real NUL
// bytes, or a file the guest keeps growing (by ftruncate, which costs it no
// disk) while the reader reads. Bytes read are the process's read count.
#include "tovrel/wrapper/guest_file.h"
#include "tovrel/wrapper/trigger_files.h"

#include "wrapper_fixture.h"

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <unistd.h>

namespace {

constexpr off_t SPARSE_SIZE = off_t(1) << 30;
constexpr off_t GROWTH_STEP = off_t(32) << 20;
constexpr off_t GROWTH_CAP = off_t(8) << 30;
// Reads of the count itself and of the test's own files.
constexpr long long SLACK = 16 << 10;

// Bytes this process has read so far (/proc/self/io "rchar"); -1 without it.
long long bytes_read() {
    std::ifstream in("/proc/self/io");
    std::string key;
    long long value;
    while (in >> key >> value) {
        if (key == "rchar:") return value;
    }
    return -1;
}

enum class SHAPE { SPARSE, NUL_CHUNKS, GROWING };

const char* shape_name(SHAPE s) {
    return s == SHAPE::SPARSE ? "sparse" : s == SHAPE::NUL_CHUNKS ? "NUL chunks" : "growing";
}

// Makes `path` of the shape; a growing file grows on a thread of its own
// until `stop` is set or it reaches GROWTH_CAP.
std::thread make_file(const std::string& path, SHAPE shape, std::atomic<bool>& stop) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    const char head[] = "0\n1\nmessage ";
    EXPECT_EQ(write(fd, head, sizeof head - 1), static_cast<ssize_t>(sizeof head - 1));
    if (shape == SHAPE::SPARSE) {
        EXPECT_EQ(ftruncate(fd, SPARSE_SIZE), 0);
    } else if (shape == SHAPE::NUL_CHUNKS) {
        std::string zeros(1 << 20, '\0');
        for (int i = 0; i < 8; i++) EXPECT_EQ(write(fd, zeros.data(), zeros.size()), ssize_t(zeros.size()));
    } else {
        return std::thread([fd, &stop] {
            for (off_t size = GROWTH_STEP; !stop && size <= GROWTH_CAP; size += GROWTH_STEP) {
                if (ftruncate(fd, size) != 0) break;
            }
            close(fd);
        });
    }
    close(fd);
    return std::thread();
}

using GuestFileBounds = WrapperTest;

TEST_F(GuestFileBounds, EveryReaderStopsAtItsBound) {
    if (bytes_read() < 0) GTEST_SKIP() << "no /proc/self/io";
    vm.fraction_done_filename = "progress";
    vm.completion_trigger_file = "done";
    vm.temporary_exit_trigger_file = "later";
    vm.trickle_trigger_files = {"trickle"};
    struct Reader {
        const char* name;
        const char* file;  // in shared/
        long long bound;
        std::function<void()> read;
    };
    const long long message_bound = 2 * 1024 + TRIGGER_MESSAGE_MAX + 8192;
    const Reader readers[] = {
        {"progress", "progress", 32, [this] {
             double fraction = 0;
             read_fraction_done(fraction, vm);
         }},
        {"completion check", "done", message_bound, [this] { completion_file_exists(vm); }},
        {"completion file", "done", message_bound, [this] {
             unsigned long code;
             bool notice;
             std::string message;
             read_completion_file_info(code, notice, message, vm);
         }},
        {"temporary-exit file", "later", message_bound, [this] {
             int delay;
             bool notice;
             std::string message;
             read_temporary_exit_file_info(delay, notice, message, vm);
         }},
        {"trickle", "trickle", static_cast<long long>(TRICKLE_BODY_MAX) + (128 << 10), [this] {
             check_trickle_triggers(vm);
         }},
        {"upload copy", "upload", 1 << 20, [] { copy_guest_file("shared/upload", "upload.copy", 1 << 20); }},
        // Within its limit a sparse file's holes are skipped, never read:
        // only real data (the NUL chunks) costs reading.
        {"upload copy within its limit", "upload", 9 << 20, [] {
             copy_guest_file("shared/upload", "upload.copy", GROWTH_CAP + SPARSE_SIZE);
         }},
    };
    for (const Reader& r : readers) {
        for (SHAPE shape : {SHAPE::SPARSE, SHAPE::NUL_CHUNKS, SHAPE::GROWING}) {
            std::string path = std::string("shared/") + r.file;
            std::atomic<bool> stop{false};
            std::thread grower = make_file(path, shape, stop);
            long long before = bytes_read();
            r.read();
            long long read = bytes_read() - before;
            stop = true;
            if (grower.joinable()) grower.join();
            EXPECT_LE(read, r.bound + SLACK) << r.name << ", " << shape_name(shape);
            unlink(path.c_str());
            unlink("upload.copy");
        }
    }
}

}  // namespace
