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
    off_t size_on_disk() {
        struct stat sb;
        return stat(path.c_str(), &sb) == 0 ? sb.st_size : -1;
    }
    void write_bytes(size_t n) {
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

    write_bytes(100);
    ASSERT_EQ(create_shmem_mmap(path.c_str(), 4096, &p), 0);
    EXPECT_EQ(size_on_disk(), 4096);
    EXPECT_EQ(static_cast<char*>(p)[99], 'b');
    EXPECT_EQ(static_cast<char*>(p)[100], 0);
    detach_shmem_mmap(p, 4096);
}

TEST_F(MappedFile, FailuresLeaveOutputNull) {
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

TEST(SysVSegment, CreateAttachInfoDestroy) {
    // A key of our own, unlikely to collide with another test run.
    key_t key = 0x7e000000 | (getpid() & 0xffffff);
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
    EXPECT_EQ(destroy_shmem(key), 0);
}

}  // namespace
