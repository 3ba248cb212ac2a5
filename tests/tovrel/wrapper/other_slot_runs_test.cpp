#include "tovrel/wrapper/other_slot_runs.h"

#include "wrapper_fixture.h"

#include "tests/file_text.h"

#include <sys/stat.h>

namespace {

using OtherSlotRuns = WrapperTest;

// The runs in a row are bounded whatever the slot's file holds, and also
// when it cannot be written: each run would count 1 again and the task
// would wait for ever.
TEST_F(OtherSlotRuns, TheCountIsBoundedWhateverTheFileHolds) {
    const struct {
        const char* what;
        const char* before;  // null: no file; "/": a directory in its place
        int runs;
        const char* after;   // null: not checked
    } cases[] = {
        {"first run", nullptr, 1, "1\n"},
        {"second run", "1\n", 2, "2\n"},
        {"third run", "2\n", OTHER_SLOT_RUNS_MAX, "3\n"},
        {"left at the bound", "3\n", OTHER_SLOT_RUNS_MAX, "3\n"},
        {"beyond the bound", "7\n", OTHER_SLOT_RUNS_MAX, "3\n"},
        {"garbage", "x\n", 1, "1\n"},
        {"negative", "-4\n", 1, "1\n"},
        {"cannot be written", "/", OTHER_SLOT_RUNS_MAX, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(OTHER_SLOT_RUNS_FILE);
        rmdir(OTHER_SLOT_RUNS_FILE);
        if (c.before && std::string(c.before) == "/") {
            ASSERT_EQ(mkdir(OTHER_SLOT_RUNS_FILE, 0755), 0);
        } else if (c.before) {
            write_text(OTHER_SLOT_RUNS_FILE, c.before);
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(count_other_slot_run(), c.runs);
        testing::internal::GetCapturedStderr();
        if (c.after) {
            EXPECT_EQ(read_text(OTHER_SLOT_RUNS_FILE), c.after);
        }
    }
    rmdir(OTHER_SLOT_RUNS_FILE);
}

}  // namespace
