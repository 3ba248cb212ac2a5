/*
 * Checks the file helpers against the real file system: existence tests, open, delete, rename,
 * copy, directory walks, lock files and path building. Each test works in a fresh temporary
 * directory that the fixture makes and removes, and builds its files with plain C calls so that
 * the helper under test is not also its own witness. Retrying is observed from outside, by elapsed
 * time, by a thread that clears the obstacle after a delay, or by whether rand() was used.
 * Behaviour that depends on another process, such as locks, inherited descriptors and dropped
 * privileges, is tried in a forked child that reports by exit status or pipe.
 */
#include "lib/filesys.h"

#include "lib/error_numbers.h"
#include "lib/util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// GoogleTest builds a new fixture object for each test, so every test has its own directory and
// can reuse short names such as "f" without clashing.
class FilesysTest : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // is copied to dir only afterwards.
        char tmpl[] = "/tmp/filesys_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the contents have to go first. Files a test
        // puts outside dir are not reached from here.
        clean_out_dir(dir.c_str());
        rmdir(dir.c_str());
    }

    std::string path(const std::string& rel) const { return dir + "/" + rel; }

    // Creates the file or replaces its contents. ASSERT_NE returns from the enclosing function,
    // which is why this one is void; a failure ends put, while the calling test carries on, marked
    // as failed.
    void put(const std::string& rel, const std::string& text) const {
        FILE* f = fopen(path(rel).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }

    // Gives "<missing>" when the file cannot be opened, so a comparison with "" succeeds only for
    // a file that exists and is empty.
    std::string get(const std::string& rel) const {
        std::string text;
        FILE* f = fopen(path(rel).c_str(), "r");
        if (!f) return "<missing>";
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
        fclose(f);
        return text;
    }

    // Uses lstat, so a symlink would report its own bits and not those of its target. The mask
    // 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits; 0 stands
    // for a failed lstat.
    mode_t mode_of(const std::string& rel) const {
        struct stat st;
        if (lstat(path(rel).c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }
};

// Whether descriptor `fd` is still open in a program started by exec.
bool inherited_across_exec(int fd) {
    // /proc/self is resolved by whichever process looks it up. The path is built before the fork
    // but examined by the program started with exec, so it names that program's descriptor table.
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    pid_t pid = fork();
    if (pid == 0) {
        // execlp returns only when it fails. The test program exits with 0 for true and 1 for
        // false, which leaves 2 to mean that the probe itself did not work. _exit keeps the child
        // from flushing stdio buffers copied from the parent.
        execlp("test", "test", "-e", proc.c_str(), static_cast<char*>(nullptr));
        _exit(2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not run test";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(FilesysTest, ExistenceAndTypeTests) {
    put("file", "x");
    mkdir(path("dir").c_str(), 0755);
    ASSERT_EQ(symlink(path("file").c_str(), path("link_file").c_str()), 0);
    ASSERT_EQ(symlink(path("dir").c_str(), path("link_dir").c_str()), 0);
    ASSERT_EQ(symlink(path("nothing").c_str(), path("dangling").c_str()), 0);
    // The two *_follow columns and exists look through a link to its target; the others judge the
    // name itself. "link_dir" is therefore a link and not a directory, yet true for dir_follow,
    // and "dangling" is true only for or_symlink and link.
    struct Case {
        const char* name;
        bool exists, or_symlink, file, directory, link, file_follow, dir_follow;
    };
    const Case cases[] = {
        {"file", true, true, true, false, false, true, false},
        {"dir", true, true, false, true, false, false, true},
        {"link_file", true, true, false, false, true, true, false},
        {"link_dir", true, true, false, false, true, false, true},
        {"dangling", false, true, false, false, true, false, false},
        {"missing", false, false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        std::string p = path(c.name);
        EXPECT_EQ(zelka_file_exists(p.c_str()), c.exists) << c.name;
        EXPECT_EQ(zelka_file_or_symlink_exists(p.c_str()), c.or_symlink) << c.name;
        EXPECT_EQ(is_file(p.c_str()), c.file) << c.name;
        EXPECT_EQ(is_dir(p.c_str()), c.directory) << c.name;
        EXPECT_EQ(is_symlink(p.c_str()), c.link) << c.name;
        EXPECT_EQ(is_file_follow_symlinks(p.c_str()), c.file_follow) << c.name;
        EXPECT_EQ(is_dir_follow_symlinks(p.c_str()), c.dir_follow) << c.name;
    }
    EXPECT_FALSE(is_dir_empty(dir.c_str()));
    EXPECT_TRUE(is_dir_empty(path("dir").c_str()));
    // A directory that cannot be found counts as empty, so a true result does not prove that it
    // exists.
    EXPECT_TRUE(is_dir_empty(path("missing").c_str()));
}

TEST_F(FilesysTest, FopenOfMissingFiles) {
    double start = dtime();
    EXPECT_EQ(zelka_fopen(path("missing").c_str(), "r"), nullptr);
    EXPECT_EQ(zelka_fopen(path("missing").c_str(), "r+"), nullptr);
    EXPECT_LT(dtime() - start, 0.5) << "a missing file is not retried";

    // Opening for writing in a missing directory may pause once before giving up, unlike the reads
    // above, so the limit is wider. The pause must not end with the directory being created.
    start = dtime();
    EXPECT_EQ(zelka_fopen(path("no_dir/f").c_str(), "w"), nullptr);
    EXPECT_LT(dtime() - start, 2.5) << "one wait of at most a second";
    EXPECT_FALSE(zelka_file_exists(path("no_dir").c_str()));
}

TEST_F(FilesysTest, NothingOpenedIsInheritedAcrossExec) {
    put("f", "data");
    // Opened without O_CLOEXEC on purpose: this is the control case. If the probe could not see
    // this descriptor, the EXPECT_FALSE checks below would pass without proving anything.
    int plain = open(path("f").c_str(), O_RDONLY);
    ASSERT_GE(plain, 0);
    EXPECT_TRUE(inherited_across_exec(plain)) << "the probe itself must see open descriptors";
    close(plain);

    FILE* f = zelka_fopen(path("f").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(inherited_across_exec(fileno(f))) << "zelka_fopen";
    fclose(f);

    FILE_LOCK lock;
    ASSERT_EQ(lock.lock(path("lockfile").c_str()), 0);
    EXPECT_FALSE(inherited_across_exec(lock.fd)) << "FILE_LOCK";

    DIR* d = dir_open(dir.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(inherited_across_exec(dirfd(d))) << "dir_open";
    dir_close(d);

    // Reads the scanner's handle directly, since dirfd needs the DIR pointer. The scanner is left
    // to clean up by itself at the end of the test.
    DirScanner scanner(dir);
    ASSERT_NE(scanner.handle, nullptr);
    EXPECT_FALSE(inherited_across_exec(dirfd(scanner.handle))) << "DirScanner";
}

TEST_F(FilesysTest, DeleteFile) {
    double start = dtime();
    EXPECT_EQ(zelka_delete_file(path("missing").c_str()), 0);
    EXPECT_LT(dtime() - start, 0.5);

    put("f", "x");
    EXPECT_EQ(zelka_delete_file(path("f").c_str()), 0);
    EXPECT_FALSE(zelka_file_or_symlink_exists(path("f").c_str()));

    // The target never existed, so success here means that the link itself was removed. The check
    // uses the or_symlink variant because zelka_file_exists is false for a dangling link even
    // while it is still there.
    ASSERT_EQ(symlink(path("nothing").c_str(), path("dangling").c_str()), 0);
    EXPECT_EQ(zelka_delete_file(path("dangling").c_str()), 0);
    EXPECT_FALSE(zelka_file_or_symlink_exists(path("dangling").c_str()));
}

// A directory cannot be unlinked; replacing it by a file lets a retry succeed.
TEST_F(FilesysTest, DeleteFileRetriesUntilItCanDelete) {
    // Retry pauses are drawn from rand(), so a fixed seed gives the same pauses on each run and
    // keeps the time limits below meaningful.
    srand(7);
    std::string p = path("busy");
    ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
    std::thread release([&] {
        zelka_sleep(0.3);
        rmdir(p.c_str());
        FILE* f = fopen(p.c_str(), "w");
        if (f) fclose(f);
    });
    double start = dtime();
    EXPECT_EQ(zelka_delete_file(p.c_str()), 0);
    double took = dtime() - start;
    release.join();
    // Until the thread acts, the path is a directory and cannot be unlinked, so success no sooner
    // than 0.3 seconds shows that a later attempt did the work. The upper limit shows that it did
    // not wait out the full window.
    EXPECT_GE(took, 0.3);
    EXPECT_LT(took, 5.0);
    EXPECT_FALSE(zelka_file_or_symlink_exists(p.c_str()));
}

TEST_F(FilesysTest, RenameRetriesUntilTargetDirectoryAppears) {
    srand(7);
    put("f", "content");
    // The rename starts while "later" does not exist and can succeed only after this thread has
    // made it, so returning 0 requires at least one retry.
    std::thread create([&] {
        zelka_sleep(0.3);
        mkdir(path("later").c_str(), 0755);
    });
    double start = dtime();
    EXPECT_EQ(zelka_rename(path("f").c_str(), path("later/f").c_str()), 0);
    double took = dtime() - start;
    create.join();
    EXPECT_GE(took, 0.3);
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(get("later/f"), "content");
}

// The three give-ups run side by side so the test waits out one retry window.
TEST_F(FilesysTest, DeleteAndRenameGiveUpAfterTheirRetryWindow) {
    std::string busy = path("busy");
    ASSERT_EQ(mkdir(busy.c_str(), 0755), 0);
    put("f", "x");
    put("g", "y");
    mkdir(path("target_dir").c_str(), 0755);
    // Each thread writes only its own result variables, and they are read after the joins, so no
    // lock is needed.
    int del = 0, ren = 0, onto_dir = 0;
    double del_took = 0, ren_took = 0;
    std::thread t1([&] {
        double s = dtime();
        del = zelka_delete_file(busy.c_str());
        del_took = dtime() - s;
    });
    std::thread t2([&] {
        double s = dtime();
        ren = zelka_rename(path("f").c_str(), path("no_dir/f").c_str());
        ren_took = dtime() - s;
    });
    // rename(2) refuses to put a file in place of a directory. The mv command would move it inside
    // instead, which the checks on "g" and target_dir below rule out.
    std::thread t3([&] { onto_dir = zelka_rename(path("g").c_str(), path("target_dir").c_str()); });
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(del, ERR_UNLINK);
    // The lower limit shows that retrying went on for at least five seconds; the upper one leaves
    // room for a last long pause while still catching an endless loop.
    EXPECT_GE(del_took, 5.0);
    EXPECT_LT(del_took, 30.0);
    EXPECT_EQ(ren, ERR_RENAME);
    EXPECT_GE(ren_took, 5.0);
    EXPECT_LT(ren_took, 30.0);
    EXPECT_EQ(get("f"), "x");
    EXPECT_EQ(onto_dir, ERR_RENAME);
    EXPECT_EQ(get("g"), "y") << "a file is never moved into a directory";
    EXPECT_TRUE(is_dir_empty(path("target_dir").c_str()));
}

TEST_F(FilesysTest, Rename) {
    put("a", "one");
    put("b", "two");
    EXPECT_EQ(zelka_rename(path("a").c_str(), path("b").c_str()), 0);
    EXPECT_EQ(get("b"), "one");
    EXPECT_FALSE(zelka_file_exists(path("a").c_str()));

    double start = dtime();
    // The source's absence has its own error code, ERR_FILE_MISSING, whereas a missing target
    // directory is retried and ends in ERR_RENAME.
    EXPECT_EQ(zelka_rename(path("missing").c_str(), path("c").c_str()), ERR_FILE_MISSING);
    EXPECT_LT(dtime() - start, 2.0) << "a missing source is not retried";
}

TEST_F(FilesysTest, RenameAcrossFileSystemsMovesWithMv) {
    struct stat here, shm;
    // rename(2) works only within one file system, so the test needs two. Differing st_dev values
    // prove that; if /dev/shm is absent or on the same device, the test is skipped.
    if (stat("/dev/shm", &shm) != 0 || stat(dir.c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
        GTEST_SKIP() << "no second file system to move to";
    }
    // The process id keeps parallel runs apart. This path lies outside dir, so TearDown does not
    // remove it and the test unlinks it at the end.
    std::string other = "/dev/shm/filesys_test_" + std::to_string(getpid());
    put("-n", "moved");
    EXPECT_EQ(zelka_rename(path("-n").c_str(), other.c_str()), 0);
    EXPECT_FALSE(zelka_file_exists(path("-n").c_str()));
    FILE* f = fopen(other.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // Zero filling and reading one byte less than the size keep the buffer terminated for the
    // string comparison.
    char buf[16] = {0};
    EXPECT_EQ(fread(buf, 1, sizeof(buf) - 1, f), 5u);
    fclose(f);
    EXPECT_STREQ(buf, "moved");
    unlink(other.c_str());
}

TEST_F(FilesysTest, CopyReplacesContentsAndPermissionBits) {
    std::string big(200000, 0);
    // The letters repeat every 23 bytes, which does not divide the usual power-of-two block sizes.
    // Losing one 4096-byte block, for example, would shift the rest by 2 letters, as 4096 % 23 is
    // 2, so lost or repeated blocks show up in the comparison.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 23);
    put("src", big);
    put("dst", "old contents that are longer than nothing");
    const mode_t modes[] = {0640, 0755, 0600};
    // From the second round on, dst already exists with the previous mode, so its bits have to be
    // both added (0640 to 0755) and taken away (0755 to 0600). src keeps the last mode, 0600,
    // which the symlink check below relies on.
    for (mode_t m : modes) {
        ASSERT_EQ(chmod(path("src").c_str(), m), 0);
        EXPECT_EQ(zelka_copy(path("src").c_str(), path("dst").c_str()), 0);
        EXPECT_EQ(mode_of("dst"), m);
        EXPECT_EQ(get("dst"), big);
    }
    put("empty", "");
    // dst holds 200000 bytes at this point, so an empty result shows that the old contents were
    // cut off and not just overwritten from the start.
    EXPECT_EQ(zelka_copy(path("empty").c_str(), path("dst").c_str()), 0);
    EXPECT_EQ(get("dst"), "");

    ASSERT_EQ(symlink(path("src").c_str(), path("link").c_str()), 0);
    EXPECT_EQ(zelka_copy(path("link").c_str(), path("via_link").c_str()), 0);
    EXPECT_EQ(mode_of("via_link"), 0600u) << "the bits of the file read, not of the link";

    // Source and target failures share ERR_FOPEN. With a missing source, no empty target may be
    // left behind.
    EXPECT_EQ(zelka_copy(path("missing").c_str(), path("x").c_str()), ERR_FOPEN);
    EXPECT_FALSE(zelka_file_exists(path("x").c_str()));
    EXPECT_EQ(zelka_copy(path("src").c_str(), path("no_dir/x").c_str()), ERR_FOPEN);
}

TEST_F(FilesysTest, FileSizeTruncateTouchChown) {
    put("f", "12345");
    // Starts at a value no file can have, so the check for 5 proves that the function stored a
    // result.
    double size = -1;
    EXPECT_EQ(file_size(path("f").c_str(), size), 0);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(file_size(path("missing").c_str(), size), ERR_NOT_FOUND);
    EXPECT_EQ(zelka_truncate(path("f").c_str(), 2), 0);
    EXPECT_EQ(get("f"), "12");
    EXPECT_EQ(zelka_truncate(path("missing").c_str(), 2), ERR_TRUNCATE);

    EXPECT_EQ(zelka_touch_file(path("f").c_str()), 0);
    EXPECT_EQ(get("f"), "12") << "an existing file is left alone";
    EXPECT_EQ(zelka_touch_file(path("new").c_str()), 0);
    EXPECT_EQ(get("new"), "");
    EXPECT_EQ(zelka_touch_file(path("no_dir/new").c_str()), -1);

    EXPECT_EQ(zelka_chown(path("missing").c_str(), 0), 0) << "group 0 does nothing";
    EXPECT_EQ(zelka_chown(path("missing").c_str(), 1), ERR_CHOWN);
    // Changing a file to one's own group is allowed without privileges, so the effective group is
    // used. Under group 0 that call would do nothing, so 1 is used there instead.
    EXPECT_EQ(zelka_chown(path("f").c_str(), getegid() ? getegid() : 1), 0);
}

TEST_F(FilesysTest, MkdirModeIgnoresTheMaskAndExistingDirsAreKept) {
    // With this mask a plain mkdir asking for 0771 would produce 0700, so the mode check below
    // passes only if the mask is set aside.
    mode_t old_mask = umask(077);
    EXPECT_EQ(zelka_mkdir(path("new").c_str()), 0);
    // umask returns the mask it replaces, so this one call both checks that zelka_mkdir put 077
    // back and restores the mask the test began with.
    EXPECT_EQ(umask(old_mask), 077u) << "the mask is restored";
    EXPECT_EQ(mode_of("new"), 0771u);

    // A mode other than 0771 makes it visible whether the second zelka_mkdir leaves the existing
    // directory untouched.
    ASSERT_EQ(chmod(path("new").c_str(), 0700), 0);
    EXPECT_EQ(zelka_mkdir(path("new").c_str()), 0);
    EXPECT_EQ(mode_of("new"), 0700u);

    put("file", "");
    EXPECT_EQ(zelka_mkdir(path("file").c_str()), ERR_MKDIR);
    ASSERT_EQ(symlink(path("new").c_str(), path("link").c_str()), 0);
    EXPECT_EQ(zelka_mkdir(path("link").c_str()), ERR_MKDIR) << "a link to a directory is not one";
    EXPECT_EQ(zelka_mkdir(path("no_dir/sub").c_str()), ERR_MKDIR);

    EXPECT_EQ(zelka_rmdir(path("new").c_str()), 0);
    EXPECT_EQ(zelka_rmdir(path("new").c_str()), ERR_RMDIR);
}

TEST_F(FilesysTest, MakeDirs) {
    // Only parts of rel that are followed by a slash become directories: "a/b/c.txt" makes a and
    // a/b, while "d/e/" makes both d and d/e. not_made names the last part, or is null when there
    // is none to check.
    struct Case {
        const char* rel;
        std::vector<const char*> dirs;
        const char* not_made;
    };
    const Case cases[] = {
        {"a/b/c.txt", {"a", "a/b"}, "a/b/c.txt"},
        {"d/e/", {"d", "d/e"}, nullptr},
        {"f.txt", {}, "f.txt"},
        {"g//h/i", {"g", "g/h"}, "g/h/i"},
        {"", {}, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zelka_make_dirs(dir.c_str(), c.rel), 0) << c.rel;
        for (const char* d : c.dirs) EXPECT_TRUE(is_dir(path(d).c_str())) << c.rel << ": " << d;
        if (c.not_made) {
            EXPECT_FALSE(zelka_file_or_symlink_exists(path(c.not_made).c_str())) << c.rel;
        }
    }
    // Sized so that dir and rel together exceed 1024 characters whatever the length of dir: a
    // 24-character dir gets 1000 x's plus "/f", 1026 in all.
    std::string long_rel(1024 - dir.size(), 'x');
    long_rel += "/f";
    EXPECT_EQ(zelka_make_dirs(dir.c_str(), long_rel.c_str()), ERR_BUFFER_OVERFLOW);

    put("file", "");
    EXPECT_EQ(zelka_make_dirs(dir.c_str(), "file/sub/x"), ERR_MKDIR);
}

TEST_F(FilesysTest, CleanOutDirEmptiesTheTreeButNeverFollowsLinks) {
    // Lies beside victim and is reachable from it only through link_dir, so losing "keep" would
    // mean that a link was followed.
    std::string outside = path("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    put("outside/keep", "precious");
    std::string victim = path("victim");
    ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
    // The trailing slash makes c a directory as well, giving the deep file below a place to live.
    ASSERT_EQ(zelka_make_dirs(victim.c_str(), "a/b/c/"), 0);
    put("victim/top", "1");
    put("victim/a/mid", "2");
    put("victim/a/b/c/deep", "3");
    put("victim/.hidden", "4");
    ASSERT_EQ(symlink(outside.c_str(), (victim + "/link_dir").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent", (victim + "/dangling").c_str()), 0);

    EXPECT_EQ(clean_out_dir(victim.c_str()), 0);
    EXPECT_TRUE(is_dir(victim.c_str()));
    EXPECT_TRUE(is_dir_empty(victim.c_str()));
    EXPECT_EQ(get("outside/keep"), "precious");

    // Nothing to clean counts as success, so callers need not check for the directory first.
    EXPECT_EQ(clean_out_dir(path("missing").c_str()), 0);
}

TEST_F(FilesysTest, DirSize) {
    put("a", "12345");
    put("b", "123");
    mkdir(path("sub").c_str(), 0755);
    put("sub/c", "1234567");
    mkdir(path("sub/deeper").c_str(), 0755);
    put("sub/deeper/d", "12");
    ASSERT_EQ(symlink(path("a").c_str(), path("link").c_str()), 0);
    double size = -1;
    EXPECT_EQ(dir_size(dir.c_str(), size, false), 0);
    // Without recursion only a and b count, 5 + 3 = 8. With it, sub/c and sub/deeper/d add 7 + 2,
    // giving 17. Following the link to a would have added 5 more to either sum.
    EXPECT_EQ(size, 8);
    EXPECT_EQ(dir_size(dir.c_str(), size, true), 0);
    EXPECT_EQ(size, 17);
    EXPECT_EQ(dir_size(path("missing").c_str(), size, true), ERR_OPENDIR);
    // The failed call resets size, so the earlier 17 does not linger as if it were a result.
    EXPECT_EQ(size, 0);
}

TEST_F(FilesysTest, DirScannerSkipsHiddenNames) {
    put(".hidden", "");
    put("x", "");
    std::vector<std::string> names;
    DirScanner scanner(dir);
    std::string name;
    while (scanner.scan(name)) names.push_back(name);
    EXPECT_EQ(names, std::vector<std::string>{"x"});

    // A scanner on a missing directory can still be constructed; its null handle is the sign of
    // failure, and scan then simply reports no entries.
    DirScanner missing(path("missing"));
    EXPECT_EQ(missing.handle, nullptr);
    EXPECT_FALSE(missing.scan(name));
}

TEST_F(FilesysTest, DirScanGivesEveryEntryButDotsAndCutsLongNames) {
    put(".hidden", "");
    put("abcdefghij", "");
    DIR* d = dir_open(dir.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    // One byte longer than the size passed to dir_scan, so name[4] acts as a guard. With size 4 a
    // name is cut to 3 characters and a terminator: "abcdefghij" gives "abc" and ".hidden" gives
    // ".hi".
    char name[5];
    memset(name, 'Z', sizeof(name));
    while (dir_scan(name, d, 4) == 0) names.push_back(name);
    EXPECT_EQ(name[4], 'Z') << "wrote past the given size";
    // The loop has used up the directory, so this shows that a null name with size 0 is accepted
    // and the end is still reported.
    EXPECT_EQ(dir_scan(nullptr, d, 0), ERR_NOT_FOUND);
    dir_close(d);
    dir_close(nullptr);
    // Directory entries come in no fixed order, so they are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hi", "abc"}));
    EXPECT_EQ(dir_open(path("missing").c_str()), nullptr);
}

// Whether a call drew a random retry pause: every pause takes one number
// from rand(), so a call that never retried leaves the sequence as seeded.
template <typename Call>
bool draws_a_pause(Call call) {
    srand(11);
    // The first number after seeding with 11. If call drew nothing, rand() gives the same number
    // again after reseeding; after one pause it gives the second number of the sequence instead.
    int first = rand();
    srand(11);
    call();
    return rand() != first;
}

// A lock file the slot no longer lets anyone delete: the unlock at exit and
// a delete give up at the first refusal instead of retrying for the whole
// window. Each case is arranged in a child, which may drop its privileges or
// take a mount namespace of its own; the directory-for-a-moment case shows
// that a retry does draw a pause.
TEST_F(FilesysTest, DeleteGivesUpAtOnceWhereRetryingCannotHelp) {
    struct Case {
        const char* name;
        int error;       // what unlink says once the case is arranged
        bool as_nobody;  // the refusal holds only for an unprivileged user
        // Also decides whether the separate delete step below is run.
        bool retried;
    };
    const Case cases[] = {
        {"directory without write permission", EACCES, true, false},
        {"sticky directory, file of another user", EPERM, true, false},
        {"read-only mount", EROFS, false, false},
        {"a directory there for a moment", EISDIR, false, true},
    };
    // mkdtemp makes the directory with mode 0700. A child running as nobody has to pass through it
    // to reach its slot, or every access would fail for the wrong reason.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The loop variable is a reference into the array, so the pointer difference is its index:
        // slot_0 to slot_3.
        std::string slot = path(std::string("slot_") + std::to_string(&c - cases));
        ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
        std::string lock_path = slot + "/zelka_lockfile";
        // GoogleTest failures recorded in a forked child do not reach the parent, so the child
        // sends its findings as text and the parent does the checking.
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        pid_t pid = fork();
        if (pid == 0) {
            // One line: "skip <why>" or "<errno> <unlock drew> <delete rc> <delete drew> <file left>".
            auto say = [&](const std::string& line) {
                // Does not return: both paths end the child, so each "skip" call below also stops
                // the case. _exit runs no destructors, so neither the lock nor a still running
                // thread gets in the way.
                if (write(report[1], line.data(), line.size()) < 0) _exit(1);
                _exit(0);
            };
            FILE_LOCK lock;
            // The lock is taken before the case is arranged, because creating the file needs the
            // write access that is about to be withdrawn.
            if (lock.lock(lock_path.c_str()) != 0) say("skip no lock");
            std::thread replace;
            // Deleting a file needs write permission on its directory, not on the file, so 0555 is
            // enough for EACCES. In a sticky directory the right to delete is further limited to
            // the owner of the file or directory, or a privileged user.
            if (c.error == EACCES) chmod(slot.c_str(), 0555);
            if (c.error == EPERM) chmod(slot.c_str(), 01777);
            if (c.error == EROFS) {
                // The order matters. The child first gets its own mount namespace, then makes all
                // mounts private so that nothing spreads back to the parent. The slot is then
                // bound onto itself, and only that bind mount is remounted read-only, since the
                // read-only flag is not applied by the first bind.
                if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount(slot.c_str(), slot.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                    mount(nullptr, slot.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
                    say("skip no private read-only mount here");
                }
            }
            if (c.error == EISDIR) {
                // Puts a directory under the lock file's name, which makes unlink fail with EISDIR
                // on Linux. The lock still holds its open descriptor to the removed file.
                unlink(lock_path.c_str());
                mkdir(lock_path.c_str(), 0755);
                replace = std::thread([&] {
                    zelka_sleep(0.3);
                    rmdir(lock_path.c_str());
                    FILE* f = fopen(lock_path.c_str(), "w");
                    if (f) fclose(f);
                });
            }
            // Root is exempt from both permission rules, so it has to become nobody. The group is
            // changed first, because after setuid the process may no longer change it.
            if (c.as_nobody && geteuid() == 0) {
                struct passwd* nobody = getpwnam("nobody");
                if (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) say("skip no user nobody");
            } else if (c.as_nobody && c.error == EPERM) {
                say("skip needs a file of another user");
            }
            int error = 0;
            // A direct unlink confirms that the case produces the intended error. The directory
            // case is not probed, since the thread may already have put the file there and the
            // probe would delete it before unlock could.
            if (c.error != EISDIR && unlink(lock_path.c_str()) != 0) error = errno;
            if (c.error == EISDIR) error = EISDIR;
            bool unlock_drew = draws_a_pause([&] { lock.unlock(lock_path.c_str()); });
            // Waits until the thread has stopped touching the path before looking at what is left.
            if (replace.joinable()) replace.join();
            int delete_rc = 0;
            bool delete_drew = false;
            // In the retried case unlock has already had its chance to remove the file, so delete
            // is left out and its result and draw flag stay 0.
            if (!c.retried) delete_drew = draws_a_pause([&] { delete_rc = zelka_delete_file(lock_path.c_str()); });
            bool left = zelka_file_or_symlink_exists(lock_path.c_str());
            say(std::to_string(error) + " " + std::to_string(unlock_drew) + " " + std::to_string(delete_rc) + " " +
                std::to_string(delete_drew) + " " + std::to_string(left));
        }
        // While the parent holds a write end open, read could not see end of file, and a child
        // that died without reporting would block the test.
        close(report[1]);
        char buf[256] = {0};
        ssize_t n = read(report[0], buf, sizeof(buf) - 1);
        close(report[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // Gives the directory its write permission back, without which TearDown could not empty
        // the slot. The read-only mount needs no undoing, as it disappears with the child's
        // namespace.
        chmod(slot.c_str(), 0755);
        std::string line(buf, n > 0 ? n : 0);
        if (line.compare(0, 5, "skip ") == 0) {
            std::printf("    not run: %s (%s)\n", c.name, line.c_str() + 5);
            continue;
        }
        // Starting values that no case expects, so a field left unfilled cannot pass as a result.
        int error = -1, unlock_drew = -1, delete_rc = 1, delete_drew = -1, left = -1;
        ASSERT_EQ(sscanf(buf, "%d %d %d %d %d", &error, &unlock_drew, &delete_rc, &delete_drew, &left), 5) << line;
        EXPECT_EQ(error, c.error) << "the case is not arranged as it says";
        EXPECT_EQ(unlock_drew, c.retried) << "retry pauses at unlock";
        if (c.retried) {
            EXPECT_EQ(left, 0) << "the retry deleted the file once it could";
        } else {
            EXPECT_EQ(delete_drew, 0) << "retry pauses at delete";
            EXPECT_EQ(delete_rc, ERR_UNLINK);
            EXPECT_EQ(left, 1);
        }
    }
}

TEST_F(FilesysTest, LockIsExclusiveBetweenProcesses) {
    std::string lock_path = path("zelka_lockfile");
    // One pipe tells the parent that the lock is taken, the other tells the child to exit. The
    // blocking reads fix the order without sleeps.
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    pid_t pid = fork();
    if (pid == 0) {
        FILE_LOCK held;
        char c = held.lock(lock_path.c_str()) == 0 ? 'y' : 'n';
        if (write(from_child[1], &c, 1) != 1) _exit(1);
        // Hold the lock until the parent says go, then exit without unlocking.
        if (read(to_child[0], &c, 1) != 1) _exit(1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(from_child[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(file_lock_held(lock_path.c_str()), 1) << "seen held by another process";

    FILE_LOCK lock;
    EXPECT_EQ(lock.lock(lock_path.c_str()), ERR_FCNTL);
    EXPECT_FALSE(lock.held);
    EXPECT_GE(lock.fd, 0) << "the file stays open for another try";

    ASSERT_EQ(write(to_child[1], "g", 1), 1);
    int status = 0;
    // After waitpid the child is gone and the kernel has dropped its lock, so the next check
    // cannot run too early.
    waitpid(pid, &status, 0);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
    EXPECT_EQ(file_lock_held(lock_path.c_str()), 0) << "its holder ended";

    // The same object that failed above tries again on the descriptor it kept open, and unlock
    // then closes it and deletes the file.
    EXPECT_EQ(lock.lock(lock_path.c_str()), 0);
    EXPECT_TRUE(lock.held);
    EXPECT_EQ(lock.unlock(lock_path.c_str()), 0);
    EXPECT_EQ(lock.fd, -1);
    EXPECT_FALSE(lock.held);
    EXPECT_FALSE(zelka_file_exists(lock_path.c_str()));
    EXPECT_EQ(file_lock_held(lock_path.c_str()), 0) << "no such file";
    EXPECT_EQ(file_lock_held(path("gone/zelka_lockfile").c_str()), 0) << "no such folder";
}

TEST_F(FilesysTest, LockFileErrorsAndReleaseByDestructor) {
    FILE_LOCK bad;
    EXPECT_EQ(bad.lock(path("no_dir/lock").c_str()), ERR_OPEN);
    EXPECT_EQ(bad.fd, -1);

    std::string lock_path = path("lock");
    {
        // Left without unlock, so only the destructor can release the lock. The block ends before
        // the fork, and the attempt is made from another process, where a lock still held would be
        // refused.
        FILE_LOCK scoped;
        ASSERT_EQ(scoped.lock(lock_path.c_str()), 0);
    }
    pid_t pid = fork();
    if (pid == 0) {
        FILE_LOCK other;
        _exit(other.lock(lock_path.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the destructor released the lock";
}

TEST_F(FilesysTest, CurrentDirectoryFunctionsCutToTheirBuffer) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    char buf[1024];
    EXPECT_EQ(zelka_getcwd(buf, sizeof(buf)), buf);
    EXPECT_STREQ(buf, cwd);
    // With size 1 there is room for the terminator only: the call fails but leaves an empty
    // string. tiny[1] lies past the given size and must keep its Z.
    char tiny[2] = {'Z', 'Z'};
    EXPECT_EQ(zelka_getcwd(tiny, 1), nullptr);
    EXPECT_EQ(tiny[0], 0);
    EXPECT_EQ(tiny[1], 'Z');

    EXPECT_EQ(relative_to_absolute("", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, cwd);
    EXPECT_EQ(relative_to_absolute("a/b", buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), std::string(cwd) + "/a/b");
    // A leading slash gets no special treatment: the name is still joined to the current directory
    // with another slash, which gives the double slash.
    EXPECT_EQ(relative_to_absolute("/abs", buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), std::string(cwd) + "//abs");

    // Size 6 is passed for an 8-byte buffer. On overflow the result is cut to 5 characters and a
    // terminator, and small[6] shows that nothing was written beyond the limit.
    char small[8];
    memset(small, 'Z', sizeof(small));
    EXPECT_EQ(relative_to_absolute("some/long/name", small, 6), ERR_BUFFER_OVERFLOW);
    EXPECT_EQ(strlen(small), 5u);
    EXPECT_EQ(small[6], 'Z');
}

TEST_F(FilesysTest, FilesystemInfo) {
    double total = 0, free = 0;
    EXPECT_EQ(get_filesystem_info(total, free, dir.c_str()), 0);
    EXPECT_GT(total, 0);
    EXPECT_GE(free, 0);
    EXPECT_LE(free, total);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(get_filesystem_info(total, free, path("missing").c_str()), ERR_STATFS);
    std::string err = ::testing::internal::GetCapturedStderr();
    // rfind with start position 0 can match only at the beginning, so this tests for the prefix
    // and leaves the system's own error wording open.
    EXPECT_EQ(err.rfind("statvfs: ", 0), 0u) << err;
}

}  // namespace
