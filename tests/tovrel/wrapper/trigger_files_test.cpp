#include "tovrel/wrapper/trigger_files.h"

#include "tovrel/wrapper/guest_file.h"

#include "wrapper_fixture.h"

#include "api/app_init_data.h"
#include "api/filename.h"
#include "api/trickle.h"
#include "lib/error_numbers.h"
#include "lib/error_text.h"
#include "lib/filesys.h"

#include <climits>
#include <cmath>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <sys/stat.h>
#include <sys/time.h>

namespace {

using TriggerFiles = WrapperTest;

TEST_F(TriggerFiles, FractionDoneTakesLastNumberOfTheTail) {
    struct Case { const char* content; double expected; };
    const Case cases[] = {
        {"0.25\n0.5\n", 0.5},
        {"1.7\n", 1.0},
        {"-3\n", 0.0},
        {"no numbers here\n", 0.0},
        {"nan\n", 0.0},
        // Only the last 32 bytes are read: a 40-byte line counts from its ninth byte on.
        {"999999990.25000000000000000000000000000\n", 0.25},
        {"0.2\n0.3\nxx\n", 0.3},
    };
    vm.fraction_done_filename = "progress";
    for (const Case& c : cases) {
        write_file("shared/progress", c.content);
        double value = 42;
        EXPECT_TRUE(read_fraction_done(value, vm)) << c.content;
        EXPECT_DOUBLE_EQ(value, c.expected) << c.content;
    }
    double untouched = 0.7;
    vm.fraction_done_filename = "missing";
    EXPECT_FALSE(read_fraction_done(untouched, vm));
    EXPECT_EQ(untouched, 0.7);
}

TEST_F(TriggerFiles, CompletionAndTemporaryExitFiles) {
    vm.completion_trigger_file = "done";
    vm.temporary_exit_trigger_file = "later";
    EXPECT_FALSE(completion_file_exists(vm));
    EXPECT_FALSE(temporary_exit_file_exists(vm));

    write_file("shared/done", "3\n1\nBad input\n");
    trigger_files_seen();
    ASSERT_TRUE(completion_file_exists(vm));
    unsigned long code = 9;
    bool notice = false;
    std::string message = "old";
    read_completion_file_info(code, notice, message, vm);
    EXPECT_EQ(code, 1u);
    EXPECT_TRUE(notice);
    EXPECT_EQ(message, "Bad input");

    write_file("shared/later", "600\n0\n");
    trigger_files_seen();
    ASSERT_TRUE(temporary_exit_file_exists(vm));
    int delay = -1;
    notice = true;
    read_temporary_exit_file_info(delay, notice, message, vm);
    EXPECT_EQ(delay, 600);
    EXPECT_FALSE(notice);
    EXPECT_EQ(message, "");
    EXPECT_EQ(delete_temporary_exit_trigger_file(vm), 0);
    EXPECT_FALSE(temporary_exit_file_exists(vm));
}

// Line 1 is read as a decimal number with a range check: a delay outside
// 0 to TEMPORARY_EXIT_DELAY_MAX is clamped to it, and a status too large for
// an int is still a failure.
TEST_F(TriggerFiles, FirstLineIsReadWithARangeCheck) {
    struct Case { const char* line; int delay; unsigned long code; };
    const Case cases[] = {
        {"600", 600, 1},
        {"0", 0, 0},
        {"-100", 0, 1},
        {"99999999999", TEMPORARY_EXIT_DELAY_MAX, 1},
        {"4294967296", TEMPORARY_EXIT_DELAY_MAX, 1},
        {"-99999999999999999999999", 0, 1},
        {"2592001", TEMPORARY_EXIT_DELAY_MAX, 1},
        {" 42 seconds", 42, 1},
        {"soon", 0, 0},
        {"", 0, 0},
    };
    vm.completion_trigger_file = "done";
    vm.temporary_exit_trigger_file = "later";
    for (const Case& c : cases) {
        write_file("shared/done", std::string(c.line) + "\n0\n");
        write_file("shared/later", std::string(c.line) + "\n0\n");
        unsigned long code = 9;
        int delay = -1;
        bool notice;
        std::string message;
        testing::internal::CaptureStderr();
        read_completion_file_info(code, notice, message, vm);
        read_temporary_exit_file_info(delay, notice, message, vm);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, c.code) << c.line;
        EXPECT_EQ(delay, c.delay) << c.line;
        bool clamped = log.find("WARNING: the delay in 'later' is out of the range 0 to ") != std::string::npos;
        EXPECT_EQ(clamped, c.delay == TEMPORARY_EXIT_DELAY_MAX || c.line[0] == '-') << c.line << log;
    }
}

// A trigger file the guest is still writing is no request yet: it counts
// once two looks a second apart saw it the same with a whole first line, or
// after 5 s of change; a first line still without its line break once it
// stayed the same for 5 s. Each case is a list of looks: the time, the
// content then (null: unchanged, REMOVED: no file), and whether the look
// finds a request.
TEST_F(TriggerFiles, TriggerFileCountsOnceItIsWhole) {
    static const char REMOVED[] = "(removed)";
    struct Look { double at; const char* content; bool complete; };
    struct Case { const char* name; std::vector<Look> looks; };
    const std::string long_line(1500, '7');
    const Case cases[] = {
        {"written at once", {{0, "2\n1\nBad input\n", false}, {0.5, nullptr, false}, {1, nullptr, true}}},
        {"written line by line",
         {{0, "1\n", false}, {1, "1\n1\n", false}, {2, "1\n1\nBad input\n", false}, {3, nullptr, true}}},
        {"appended to every second", {{0, "1\n", false}, {1, "1\n1\n", false}, {2, "1\n1\nA", false},
                                      {3, "1\n1\nAB", false}, {4, "1\n1\nABC", false}, {5, "1\n1\nABCD", true}}},
        {"empty", {{0, "", false}, {1, nullptr, false}, {4.5, nullptr, false}, {5, nullptr, true}}},
        {"first line unfinished", {{0, "600", false}, {2, nullptr, false}, {3, "6000", false}, {8, nullptr, true}}},
        {"first line a full chunk", {{0, long_line.c_str(), false}, {1, nullptr, true}}},
        {"removed and written again", {{0, "2\n", false}, {1, REMOVED, false}, {2, "3\n", false}, {3, nullptr, true}}},
    };
    vm.completion_trigger_file = "done";
    vm.temporary_exit_trigger_file = "later";
    for (const Case& c : cases) {
        forget_trigger_looks();
        for (const char* path : {"shared/done", "shared/later"}) unlink(path);
        double start = trigger_test_clock();
        for (const Look& look : c.looks) {
            trigger_test_clock() = start + look.at;
            for (const char* path : {"shared/done", "shared/later"}) {
                if (look.content == REMOVED) {
                    unlink(path);
                } else if (look.content) {
                    // Rewritten in place, as a guest writing line by line does.
                    std::ofstream(path, std::ios::binary | std::ios::trunc) << look.content;
                }
            }
            EXPECT_EQ(completion_file_exists(vm), look.complete) << c.name << " at " << look.at;
            EXPECT_EQ(temporary_exit_file_exists(vm), look.complete) << c.name << " at " << look.at;
        }
        trigger_test_clock() = start + 100;
    }
}

TEST_F(TriggerFiles, HugeMessageIsCutAtItsLimit) {
    vm.completion_trigger_file = "done";
    std::string line(1000, 'm');
    line += "\n";
    std::string text = "0\n1\n";
    for (int i = 0; i < 1000; i++) text += line;
    write_file("shared/done", text);
    unsigned long code = 9;
    bool notice = false;
    std::string message;
    read_completion_file_info(code, notice, message, vm);
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(notice);
    EXPECT_LE(message.size(), TRIGGER_MESSAGE_MAX);
    EXPECT_GT(message.size(), TRIGGER_MESSAGE_MAX - line.size());
    EXPECT_EQ(message.substr(0, line.size()), std::string(1000, 'm') + " ");
}

// The guest's message becomes the one line that the end files and the log
// hold, for both kinds of trigger file.
TEST_F(TriggerFiles, MessageIsOneLine) {
    struct Case { const char* body; const char* message; };
    const Case cases[] = {
        {"Bad input\n", "Bad input"},
        {"Bad input", "Bad input"},
        {"line one\nline two\n\n\n", "line one line two"},
        {"dos one\r\ndos two\r\n", "dos one dos two"},
        {"\n", ""},
        {"", ""},
    };
    vm.completion_trigger_file = "done";
    vm.temporary_exit_trigger_file = "later";
    for (const Case& c : cases) {
        write_file("shared/done", std::string("3\n1\n") + c.body);
        write_file("shared/later", std::string("60\n1\n") + c.body);
        unsigned long code;
        int delay;
        bool notice;
        std::string message = "old";
        read_completion_file_info(code, notice, message, vm);
        EXPECT_EQ(message, c.message) << c.body;
        message = "old";
        read_temporary_exit_file_info(delay, notice, message, vm);
        EXPECT_EQ(message, c.message) << c.body;
    }
}

// A guest that plants links under the trigger names must not make the
// wrapper read, send or upload host files, nor delete the link's target.
TEST_F(TriggerFiles, LinksPlantedByTheGuestAreNotFollowed) {
    write_file("host_secret", "account key");
    std::string target = dir + "/host_secret";
    for (const char* name : {"shared/done", "shared/later", "shared/trickle", "shared/upload", "shared/progress"}) {
        ASSERT_EQ(symlink(target.c_str(), name), 0);
    }
    vm.completion_trigger_file = "done";
    vm.temporary_exit_trigger_file = "later";
    vm.fraction_done_filename = "progress";
    vm.trickle_trigger_files.push_back("trickle");
    VBOX_INTERMEDIATE_UPLOAD upload;
    upload.file = "upload";
    vm.intermediate_uploads.push_back(upload);

    EXPECT_FALSE(completion_file_exists(vm));
    EXPECT_FALSE(temporary_exit_file_exists(vm));
    double fraction = 0.25;
    EXPECT_FALSE(read_fraction_done(fraction, vm));
    check_trickle_triggers(vm);
    EXPECT_FALSE(zelka_file_exists("trickle_up.xml"));
    check_intermediate_uploads(vm);
    EXPECT_TRUE(vm.intermediate_uploads[0].ignore);
    EXPECT_FALSE(vm.intermediate_uploads[0].reported);
    EXPECT_FALSE(zelka_file_or_symlink_exists("zelka_ufr_upload"));
    EXPECT_EQ(read_file("host_secret"), "account key");
}

TEST_F(TriggerFiles, ThrottlesFromPreferences) {
    // limit_before/limit_after: the controller's network_limit; net: the
    // kilobytes asked of set_network_usage, -1 when it is not called.
    struct Case { double cpu_limit, down, up; int limit_before, net_result; int cpu, net, limit_after; };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {0, 0, 0, 0, 0, 100, -1, 0},
        {0.5, 2048, 0, 0, 0, 1, 2, 2},
        {75.9, 0, 10240, 0, 0, 75, 10, 10},
        {50, 4096, 2048, 0, 0, 50, 2, 2},
        // Under 1 KB/s is still a limit, never 0 (no limit).
        {50, 500, 0, 0, 0, 50, 1, 1},
        {50, 1023.9, 4096, 0, 0, 50, 1, 1},
        {50, 0, 0.5, 0, 0, 50, 1, 1},
        // A cleared limit is lifted; so is one a VM from an earlier run may carry.
        {50, 0, 0, 2, 0, 50, 0, 0},
        {50, 0, 0, -1, 0, 50, 0, 0},
        // A failed change leaves the VM's limit unknown, so the next clear tries again.
        {50, 0, 0, 2, ERR_FOPEN, 50, 0, -1},
        {50, 2048, 0, 0, ERR_FOPEN, 50, 2, -1},
        // Rates that are no number do not count; huge ones stay within the command's range.
        {50, std::nan(""), 0, 0, 0, 50, -1, 0},
        {50, 1e300, inf, 0, 0, 50, INT_MAX, INT_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.down << " " << c.up << " limit before " << c.limit_before);
        APP_INIT_DATA aid;
        aid.global_prefs.cpu_usage_limit = c.cpu_limit;
        aid.global_prefs.max_bytes_sec_down = c.down;
        aid.global_prefs.max_bytes_sec_up = c.up;
        FAKE_VM fresh;
        fresh.network_limit = c.limit_before;
        fresh.network_usage_result = c.net_result;
        set_throttles(aid, fresh);
        EXPECT_EQ(fresh.cpu_usage, c.cpu);
        EXPECT_EQ(fresh.network_usage, c.net);
        EXPECT_EQ(fresh.network_limit, c.limit_after);
    }
}

TEST_F(TriggerFiles, OverlongNamesAreDroppedAtStart) {
    std::string longname(300, 'n');
    vm.trickle_trigger_files = {"ok", longname};
    VBOX_INTERMEDIATE_UPLOAD upload;
    upload.file = longname;
    vm.intermediate_uploads.push_back(upload);
    vm.completion_trigger_file = std::string(1017, 'c');
    check_trigger_names(vm);
    ASSERT_EQ(vm.trickle_trigger_files.size(), 1u);
    EXPECT_EQ(vm.trickle_trigger_files[0], "ok");
    EXPECT_TRUE(vm.intermediate_uploads.empty());
    EXPECT_EQ(vm.completion_trigger_file, "");
}

}  // namespace

namespace {

using Uploads = WrapperTest;

int log_count(const std::string& log, const std::string& text) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
}

// What the client would read for an upload: the slot's file of the name,
// or the file its link file names.
std::string client_reads(const std::string& name) {
    std::string physical;
    zelka_resolve_filename_s(name.c_str(), physical);
    std::ifstream in(physical, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The client uploads a copy that tovrel made of the file it checked: a link
// the guest renames over its file afterwards leads the client nowhere.
// A failed upload is asked for again, with a fresh copy; once it is done the
// link file is as it was and the copy gone.
TEST_F(Uploads, TheClientReadsACheckedCopyAndAFailureIsAskedForAgain) {
    const std::string link_file = "<soft_link>shared/result</soft_link>\n";
    write_file("result", link_file);
    write_file("init_data.xml", "<app_init_data><authenticator>key</authenticator></app_init_data>");
    write_file("shared/result", "data v1");
    VBOX_INTERMEDIATE_UPLOAD upload;
    upload.file = "result";
    vm.intermediate_uploads.push_back(upload);
    VBOX_INTERMEDIATE_UPLOAD& u = vm.intermediate_uploads[0];

    testing::internal::CaptureStderr();
    check_intermediate_uploads(vm);
    EXPECT_TRUE(u.reported);
    EXPECT_TRUE(zelka_file_exists("zelka_ufr_result"));
    unlink("shared/result");
    ASSERT_EQ(symlink("../init_data.xml", "shared/result"), 0);
    EXPECT_EQ(client_reads("result"), "data v1");

    write_file("zelka_ufs_result", "<status>-163</status>\n");
    handle_upload_file_status();
    check_intermediate_uploads(vm);
    EXPECT_FALSE(u.reported);
    EXPECT_FALSE(u.ignore);
    EXPECT_EQ(read_file("result"), link_file);
    EXPECT_FALSE(zelka_file_exists("zelka_ufs_result"));

    unlink("shared/result");
    write_file("shared/result", "data v2");
    unlink("zelka_ufr_result");
    check_intermediate_uploads(vm);
    EXPECT_TRUE(u.reported);
    EXPECT_TRUE(zelka_file_exists("zelka_ufr_result"));
    EXPECT_EQ(client_reads("result"), "data v2");
    check_intermediate_uploads(vm);
    EXPECT_TRUE(u.reported) << "no result yet";

    write_file("zelka_ufs_result", "<status>0</status>\n");
    handle_upload_file_status();
    check_intermediate_uploads(vm);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(u.ignore);
    EXPECT_EQ(read_file("result"), link_file);
    EXPECT_EQ(system("test -z \"$(ls upload_copies)\""), 0) << "copies left behind";
    EXPECT_EQ(u.attempts, 2);
    EXPECT_NE(log.find("): ERROR: the client could not upload 'result': " + std::string(zelkaerror(-163)) +
                       " (-163); asking again.\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("): Intermediate file uploaded. (result)\n"), std::string::npos) << log;
    zelka_forget_upload_status(u.file);
}

// Whatever the slot holds under an upload's name, the client reads only
// bytes tovrel checked, unless it is a plain file of the client's own (the
// guest cannot write it); once the upload is done the slot entry is as it
// was, of the same kind.
TEST_F(Uploads, EveryKindOfSlotEntryIsHandedACheckedCopy) {
    struct Case { const char* kind; std::function<void()> make; bool copied; };
    const Case cases[] = {
        {"link file", [] { write_file("result", "<soft_link>shared/result</soft_link>\n"); }, true},
        {"symbolic link", [] { ASSERT_EQ(symlink("shared/result", "result"), 0); }, true},
        {"absent", [] {}, true},
        {"plain file", [] { write_file("result", "the client's own"); }, false},
    };
    write_file("init_data.xml", "<app_init_data><authenticator>key</authenticator></app_init_data>");
    for (const Case& c : cases) {
        unlink("result");
        unlink("shared/result");
        c.make();
        struct stat before;
        bool existed = lstat("result", &before) == 0;
        std::string before_link = existed && S_ISLNK(before.st_mode) ? "shared/result" : "";
        std::string before_text = existed && S_ISREG(before.st_mode) ? read_file("result") : "";
        write_file("shared/result", "checked data");
        vm.intermediate_uploads.assign(1, VBOX_INTERMEDIATE_UPLOAD());
        VBOX_INTERMEDIATE_UPLOAD& u = vm.intermediate_uploads[0];
        u.file = "result";
        testing::internal::CaptureStderr();
        check_intermediate_uploads(vm);
        ASSERT_TRUE(u.reported) << c.kind;
        unlink("shared/result");
        ASSERT_EQ(symlink("../init_data.xml", "shared/result"), 0);
        EXPECT_EQ(client_reads("result"), c.copied ? "checked data" : "the client's own") << c.kind;

        write_file("zelka_ufs_result", "<status>0</status>\n");
        handle_upload_file_status();
        check_intermediate_uploads(vm);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(u.ignore) << c.kind;
        struct stat after;
        EXPECT_EQ(lstat("result", &after) == 0, existed) << c.kind;
        if (existed) {
            EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT) << c.kind;
            char target[64] = "";
            if (S_ISLNK(after.st_mode)) target[readlink("result", target, sizeof target - 1)] = 0;
            EXPECT_EQ(target, before_link) << c.kind;
            if (S_ISREG(after.st_mode)) {
                EXPECT_EQ(read_file("result"), before_text) << c.kind;
            }
        }
        EXPECT_EQ(system("test -z \"$(ls -A upload_copies 2>/dev/null)\""), 0) << c.kind << ": copies left behind";
        zelka_forget_upload_status(u.file);
        unlink("zelka_ufr_result");
    }
}

// A large upload file is copied in pieces, one bounded piece per pass of
// the loop, so the loop goes on answering the client; the request is made
// once the copy is whole. A sparse file's holes are not copied: the copy
// keeps them.
TEST_F(Uploads, ALargeFileIsCopiedAcrossPassesAndItsHolesKept) {
    // Each look at the clock takes a tenth of a second.
    trigger_clock = [] { return trigger_test_clock() += 0.1; };
    const off_t hole = off_t(1) << 30;
    std::string data(GUEST_COPY_BLOCK * 12, 'd');
    write_file("shared/big", data);
    {
        int fd = open("shared/big", O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "tail", 4, hole), 4);
        close(fd);
    }
    vm.intermediate_uploads.assign(1, VBOX_INTERMEDIATE_UPLOAD());
    VBOX_INTERMEDIATE_UPLOAD& u = vm.intermediate_uploads[0];
    u.file = "big";
    testing::internal::CaptureStderr();
    int passes = 0;
    while (!u.reported && !u.ignore && passes < 100) {
        check_intermediate_uploads(vm);
        passes++;
        if (!u.reported) {
            EXPECT_FALSE(zelka_file_exists("zelka_ufr_big")) << "asked for before the copy is whole";
            EXPECT_TRUE(upload_copy_pending());
        }
    }
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(u.reported) << log;
    EXPECT_FALSE(upload_copy_pending());
    EXPECT_GE(passes, 4) << "12 blocks in passes of at most " << UPLOAD_COPY_SECONDS << " s";
    EXPECT_EQ(log_count(log, "Reporting an intermediate file. (big)"), 1) << log;
    std::string physical;
    zelka_resolve_filename_s("big", physical);
    struct stat st;
    ASSERT_EQ(stat(physical.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, hole + 4);
    EXPECT_LT(st.st_blocks * 512, off_t(64) << 20) << "the hole was written out";
    std::ifstream in(physical, std::ios::binary);
    std::string head(data.size(), '\0'), tail(4, '\0');
    in.read(&head[0], static_cast<std::streamsize>(head.size()));
    in.seekg(hole);
    in.read(&tail[0], 4);
    EXPECT_TRUE(head == data);
    EXPECT_EQ(tail, "tail");
    zelka_forget_upload_status(u.file);
}

// A copy under way when the task ends is removed, not left in the slot.
TEST_F(Uploads, AnUnfinishedCopyIsRemoved) {
    trigger_clock = [] { return trigger_test_clock() += 1; };
    write_file("shared/big", std::string(GUEST_COPY_BLOCK * 4, 'd'));
    vm.intermediate_uploads.assign(1, VBOX_INTERMEDIATE_UPLOAD());
    vm.intermediate_uploads[0].file = "big";
    testing::internal::CaptureStderr();
    check_intermediate_uploads(vm);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(upload_copy_pending());
    EXPECT_TRUE(zelka_file_exists("upload_copies/big.part"));
    forget_upload_copies();
    EXPECT_FALSE(upload_copy_pending());
    EXPECT_FALSE(zelka_file_exists("upload_copies/big.part"));
}

TEST_F(Uploads, AnUploadThatKeepsFailingIsGivenUp) {
    write_file("shared/stubborn", "data");
    VBOX_INTERMEDIATE_UPLOAD upload;
    upload.file = "stubborn";
    vm.intermediate_uploads.push_back(upload);
    VBOX_INTERMEDIATE_UPLOAD& u = vm.intermediate_uploads[0];
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) {
        check_intermediate_uploads(vm);
        ASSERT_TRUE(u.reported) << i;
        EXPECT_EQ(client_reads("stubborn"), "data") << "a link file made for the upload";
        write_file("zelka_ufs_stubborn", "<status>-108</status>\n");
        handle_upload_file_status();
        check_intermediate_uploads(vm);
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(u.ignore);
    EXPECT_FALSE(zelka_file_or_symlink_exists("stubborn")) << "the link file made for the upload is removed";
    EXPECT_NE(log.find("; giving up after 3 attempts.\n"), std::string::npos) << log;
    zelka_forget_upload_status(u.file);
}

// A process killed while an upload was pending left the link file pointing
// at its copy: the next start-up puts it back.
TEST_F(Uploads, StartUpPutsBackWhatAnEarlierProcessLeft) {
    const std::string link_file = "<soft_link>shared/left</soft_link>\n";
    write_file("left", link_file);
    write_file("shared/left", "data");
    VBOX_INTERMEDIATE_UPLOAD upload;
    upload.file = "left";
    vm.intermediate_uploads.push_back(upload);
    testing::internal::CaptureStderr();
    check_intermediate_uploads(vm);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(read_file("left"), link_file);
    FAKE_VM next;
    next.intermediate_uploads.push_back(upload);
    write_file("upload_copies/left.part", "half a copy");
    restore_upload_links(next);
    EXPECT_EQ(read_file("left"), link_file);
    EXPECT_EQ(system("test -z \"$(ls upload_copies)\""), 0) << "copies left behind";
}

using GuestText = WrapperTest;

// Control bytes in the guest's messages reach neither the log nor the end
// files: they are written out as text.
TEST_F(GuestText, MessagesCarryNoControlBytes) {
    vm.completion_trigger_file = "done";
    write_file("shared/done", "0\n1\nx\r2026-12-24 10:00:00 (1): VM Completion File Detected.\x1b[2J\a\tend\n");
    unsigned long code;
    bool notice;
    std::string message;
    read_completion_file_info(code, notice, message, vm);
    EXPECT_EQ(message, "x 2026-12-24 10:00:00 (1): VM Completion File Detected.\\x1b[2J\\x07\tend");
}

// A trickle body with a NUL byte goes out whole, not cut at the NUL.
TEST_F(GuestText, TrickleWithANulByteIsSentWhole) {
    vm.trickle_trigger_files = {"binary"};
    const std::string body("<a>1</a>\0<b>2</b>", 17);
    write_file("shared/binary", body);
    testing::internal::CaptureStderr();
    check_trickle_triggers(vm);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>binary</variety>\n" + body);
    EXPECT_FALSE(zelka_file_or_symlink_exists("shared/binary"));
}

// A trickle file that is not sent is logged with the reason, and deleted.
TEST_F(GuestText, TrickleFileThatIsNotSentIsLoggedWithItsReason) {
    struct Case { const char* name; std::function<void(const std::string&)> make; const char* reason; bool as_root; };
    const Case cases[] = {
        {"oversize", [](const std::string& path) {
             write_file(path, "x");
             ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(TRICKLE_BODY_MAX) + 1), 0);
         }, "it is larger than 1048576 bytes; not sent.", true},
        {"unreadable", [](const std::string& path) {
             write_file(path, "x");
             ASSERT_EQ(chmod(path.c_str(), 0), 0);
         }, "it cannot be opened: Permission denied", false},
    };
    for (const Case& c : cases) {
        if (!c.as_root && geteuid() == 0) continue;
        vm.trickle_trigger_files = {c.name};
        std::string path = std::string("shared/") + c.name;
        c.make(path);
        testing::internal::CaptureStderr();
        check_trickle_triggers(vm);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(std::string("ERROR: can't read trickle trigger file ") + c.name + ": " + c.reason),
                  std::string::npos)
            << log;
        EXPECT_FALSE(zelka_file_exists("trickle_up.xml")) << c.name;
        EXPECT_FALSE(zelka_file_or_symlink_exists(path.c_str())) << c.name;
    }
}

}  // namespace
