/*
 * Exercises two kinds of shared memory: files mapped into memory, kept in the fixture's temporary
 * directory, and System V segments found by key. Both groups write through one attachment and read
 * through another, and both check that attaching with a minimum size refuses anything smaller.
 * Detaching comes before destroying, since a System V segment lives on until its last attachment
 * is gone.
 */
#include "api/shmem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/error_numbers.h"
#include "tests/temp_dir.h"

namespace {

struct MappedFile : ::testing::Test {
    TempDir tmp{"shmem"};
    std::string dir = tmp.path();
    std::string path = tmp.file("region");
    // Gives -1 for a missing file, which keeps it apart from an empty one.
    off_t size_on_disk() {
        struct stat sb;
        return stat(path.c_str(), &sb) == 0 ? sb.st_size : -1;
    }
    void write_bytes(size_t n) {
        // O_TRUNC makes the size exactly n whatever was there before. The filler is not zero, so
        // old content can be told from zero fill.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string bytes(n, 'b');
        ASSERT_EQ(write(fd, bytes.data(), n), static_cast<ssize_t>(n));
        close(fd);
    }
};

TEST_F(MappedFile, CreateMakesFileOfExactSizeAndMapsIt) {
    void* p = reinterpret_cast<void*>(1);
    ASSERT_EQ(create_shmem_mmap(path.c_str(), 8192, &p), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(size_on_disk(), 8192);
    // The last byte shows that the mapping covers the full size. Reading it back after a detach
    // and a new attach shows that the write reached the file.
    static_cast<char*>(p)[8191] = 'z';
    EXPECT_EQ(detach_shmem_mmap(p, 8192), 0);
    ASSERT_EQ(attach_shmem_mmap(path.c_str(), &p), 0);
    EXPECT_EQ(static_cast<char*>(p)[0], 0);
    EXPECT_EQ(static_cast<char*>(p)[8191], 'z');
    detach_shmem_mmap(p, 8192);
}

TEST_F(MappedFile, CreateKeepsLongerFileAndEnlargesShorterOne) {
    write_bytes(10000);
    void* p;
    ASSERT_EQ(create_shmem_mmap(path.c_str(), 4096, &p), 0);
    EXPECT_EQ(size_on_disk(), 10000);
    EXPECT_EQ(static_cast<char*>(p)[4095], 'b');
    detach_shmem_mmap(p, 4096);

    // Growing from 100 to 4096 bytes keeps bytes 0 to 99 and zero-fills from byte 100, so the
    // checks sit on both sides of that border.
    write_bytes(100);
    ASSERT_EQ(create_shmem_mmap(path.c_str(), 4096, &p), 0);
    EXPECT_EQ(size_on_disk(), 4096);
    EXPECT_EQ(static_cast<char*>(p)[99], 'b');
    EXPECT_EQ(static_cast<char*>(p)[100], 0);
    detach_shmem_mmap(p, 4096);
}

TEST_F(MappedFile, FailuresLeaveOutputNull) {
    // The pointer is set to a non-null value before each call, so a null afterwards must have been
    // written by the failing call.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(create_shmem_mmap(path.c_str(), 0, &p), ERR_SHMGET);
    EXPECT_EQ(p, nullptr);
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(attach_shmem_mmap(path.c_str(), &p), ERR_SHMGET);
    EXPECT_EQ(p, nullptr);
    write_bytes(0);
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(attach_shmem_mmap(path.c_str(), &p), ERR_SHMGET);
    EXPECT_EQ(p, nullptr);
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(create_shmem_mmap((std::string(dir) + "/no/such").c_str(), 10, &p), ERR_SHMGET);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(destroy_shmem_mmap(0), 0);
}

TEST_F(MappedFile, AttachRefusesAFileShorterThanTheRecordLaidOverIt) {
    struct Case { size_t file_size, min_size; int result; };
    // 8191 is one byte short of the minimum and 8192 just meets it. A minimum of 0 sets no limit,
    // so 100 bytes are enough.
    const Case cases[] = {
        {100, 8192, ERR_SHMGET},
        {8191, 8192, ERR_SHMGET},
        {8192, 8192, 0},
        {10000, 8192, 0},
        {100, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file_size << " bytes, at least " << c.min_size);
        write_bytes(c.file_size);
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(attach_shmem_mmap(path.c_str(), &p, c.min_size), c.result);
        if (c.result) {
            EXPECT_EQ(p, nullptr);
        } else {
            ASSERT_NE(p, nullptr);
            // The mapping spans the whole file and not just the minimum: with 10000 bytes and a
            // minimum of 8192, byte 9999 is readable.
            EXPECT_EQ(static_cast<char*>(p)[c.file_size - 1], 'b');
            detach_shmem_mmap(p, c.file_size);
        }
    }
}

// A key of our own, unlikely to collide with another test run.
key_t test_key(int n) {
    // The low 20 bits of the process id move up by four, leaving the last four bits for n, which
    // must stay within 0 to 15. Process id 1000 (0x3e8) with n = 1 gives 0x7e003e81.
    return static_cast<key_t>(0x7e000000 | ((getpid() & 0xfffff) << 4) | n);
}

// Size 0 without flags looks up an existing segment and never creates one. The result is -1 if
// there is none, as opposed to 0 for a segment nobody has attached.
int attach_count(key_t key) {
    struct shmid_ds buf;
    int id = shmget(key, 0, 0);
    return id >= 0 && shmctl(id, IPC_STAT, &buf) == 0 ? static_cast<int>(buf.shm_nattch) : -1;
}

TEST(SysVSegment, AttachRefusesASegmentSmallerThanTheRecord) {
    key_t key = test_key(1);
    // Clears a segment that an earlier process with the same id may have left behind.
    destroy_shmem(key);
    void* p;
    ASSERT_EQ(create_shmem(key, 4096, 0, &p), 0);
    EXPECT_EQ(detach_shmem(p), 0);
    void* q = nullptr;
    EXPECT_EQ(attach_shmem(key, &q, 8192), ERR_SHMGET);
    EXPECT_EQ(q, nullptr);
    // The creator has already detached, so any count above 0 would mean that the refused attach
    // left its mapping in place.
    EXPECT_EQ(attach_count(key), 0);
    ASSERT_EQ(attach_shmem(key, &q, 4096), 0);
    EXPECT_EQ(attach_count(key), 1);
    EXPECT_EQ(detach_shmem(q), 0);
    EXPECT_EQ(destroy_shmem(key), 0);
}

TEST(SysVSegment, CreateAttachInfoDestroy) {
    key_t key = test_key(0);
    destroy_shmem(key);
    void* p;
    ASSERT_EQ(create_shmem(key, 8192, 0, &p), 0);
    strcpy(static_cast<char*>(p), "shared");
    void* q;
    ASSERT_EQ(attach_shmem(key, &q), 0);
    EXPECT_STREQ(static_cast<char*>(q), "shared");
    EXPECT_EQ(print_shmem_info(key), 0);
    EXPECT_EQ(detach_shmem(q), 0);
    EXPECT_EQ(detach_shmem(p), 0);
    EXPECT_EQ(destroy_shmem(key), 0);
    EXPECT_EQ(attach_shmem(key, &q), ERR_SHMGET);
    EXPECT_EQ(print_shmem_info(key), ERR_SHMGET);
    // Destroying a key that no longer exists counts as success, which is why the tests can call it
    // first as cleanup.
    EXPECT_EQ(destroy_shmem(key), 0);
}

}  // namespace
