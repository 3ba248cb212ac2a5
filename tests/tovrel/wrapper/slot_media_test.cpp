#include "tovrel/wrapper/slot_media.h"

#include "wrapper_fixture.h"

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "tests/file_text.h"

#include <functional>
#include <sys/stat.h>

namespace {

using SlotMedia = WrapperTest;

// A medium the client placed as a link becomes the slot's own copy of what
// the link names (the project's file is left as it was); one that names
// nothing, or no regular file, fails with the link left in place.
TEST_F(SlotMedia, ALinkedMediumBecomesACopyOfWhatItNames) {
    ASSERT_EQ(mkdir("project", 0755), 0);
    write_text("project/image.vdi", "the project's image");
    ASSERT_EQ(mkfifo("project/fifo", 0644), 0);
    ASSERT_EQ(mkdir("project/folder", 0755), 0);
    struct CASE {
        const char* what;
        std::function<void()> place;
        int rc;
        const char* slot_file;  // the medium's content afterwards
    } cases[] = {
        {"a copy", [] { write_text("vm_image.vdi", "the slot's own"); }, 0, "the slot's own"},
        {"a link file", [] { write_text("vm_image.vdi", "<soft_link>project/image.vdi</soft_link>\n"); }, 0,
         "the project's image"},
        {"a link file with an absolute path",
         [this] { write_text("vm_image.vdi", "<soft_link>" + dir + "/project/image.vdi</soft_link>\n"); },
         0, "the project's image"},
        {"a symbolic link", [] { (void)symlink("project/image.vdi", "vm_image.vdi"); }, 0, "the project's image"},
        {"a link file naming nothing", [] { write_text("vm_image.vdi", "<soft_link>project/gone.vdi</soft_link>\n"); },
         ERR_FILE_MISSING, "<soft_link>project/gone.vdi</soft_link>\n"},
        {"a link file naming a FIFO", [] { write_text("vm_image.vdi", "<soft_link>project/fifo</soft_link>\n"); },
         ERR_FILE_MISSING, "<soft_link>project/fifo</soft_link>\n"},
        {"a link file naming a folder", [] { write_text("vm_image.vdi", "<soft_link>project/folder</soft_link>\n"); },
         ERR_FILE_MISSING, "<soft_link>project/folder</soft_link>\n"},
        {"a dangling symbolic link", [] { (void)symlink("project/gone.vdi", "vm_image.vdi"); }, ERR_FILE_MISSING,
         ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        unlink("vm_image.vdi");
        c.place();
        EXPECT_EQ(place_slot_medium("vm_image.vdi"), c.rc);
        EXPECT_EQ(read_text("vm_image.vdi"), c.slot_file);
        if (c.rc == 0) {
            EXPECT_TRUE(is_file("vm_image.vdi")) << "a regular file of the slot's own";
        }
        EXPECT_FALSE(path_exists("vm_image.vdi.part"));
        EXPECT_EQ(read_text("project/image.vdi"), "the project's image");
    }
    EXPECT_EQ(place_slot_medium("missing.vdi"), 0) << "a missing medium is the hypervisor's to report";
}

}  // namespace
