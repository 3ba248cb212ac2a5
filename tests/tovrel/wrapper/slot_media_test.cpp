#include "tovrel/wrapper/slot_media.h"

#include "wrapper_fixture.h"

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "tests/file_text.h"

#include <functional>
#include <sys/stat.h>

namespace {

using SlotMedia = WrapperTest;

const char* const LINK = "<soft_link>project/image.vdi</soft_link>\n";

// A medium the client placed as a link gets a working copy of the slot's own
// of what the link names, which the VM uses from then on, also when the
// client places its link again at a later start (the project's file is left
// as it was). A medium or link that names nothing, no regular file or a link
// again fails with what the client placed left in place.
TEST_F(SlotMedia, ALinkedMediumIsUsedThroughAWorkingCopyOfTheSlotsOwn) {
    ASSERT_EQ(mkdir("project", 0755), 0);
    write_text("project/image.vdi", "the project's image");
    write_text("project/link.vdi", LINK);
    ASSERT_EQ(symlink("link.vdi", "project/symlink_to_link.vdi"), 0);
    ASSERT_EQ(mkfifo("project/fifo", 0644), 0);
    ASSERT_EQ(mkdir("project/folder", 0755), 0);
    const std::string copy = slot_copy_name("vm_image.vdi");
    struct CASE {
        const char* what;
        std::function<void()> place;
        int rc;
        const char* in_use;    // the file the VM uses ("" on failure)
        const char* contents;  // its content, or what the client placed on failure
    } cases[] = {
        {"a copy", [] { write_text("vm_image.vdi", "the slot's own"); }, 0, "vm_image.vdi", "the slot's own"},
        {"a link file", [] { write_text("vm_image.vdi", LINK); }, 0, "tovrel_vm_image.vdi", "the project's image"},
        {"a link file with an absolute path",
         [this] { write_text("vm_image.vdi", "<soft_link>" + dir + "/project/image.vdi</soft_link>\n"); }, 0,
         "tovrel_vm_image.vdi", "the project's image"},
        {"a symbolic link", [] { (void)symlink("project/image.vdi", "vm_image.vdi"); }, 0, "tovrel_vm_image.vdi",
         "the project's image"},
        {"the link placed again after a run",
         [&] {
             write_text(copy, "the guest's writes");
             write_text("vm_image.vdi", LINK);
         },
         0, "tovrel_vm_image.vdi", "the guest's writes"},
        {"a symbolic link placed again after a run",
         [&] {
             write_text(copy, "the guest's writes");
             (void)symlink("project/image.vdi", "vm_image.vdi");
         },
         0, "tovrel_vm_image.vdi", "the guest's writes"},
        {"a link file naming nothing", [] { write_text("vm_image.vdi", "<soft_link>project/gone.vdi</soft_link>\n"); },
         ERR_FILE_MISSING, "", "<soft_link>project/gone.vdi</soft_link>\n"},
        {"a link file naming a FIFO", [] { write_text("vm_image.vdi", "<soft_link>project/fifo</soft_link>\n"); },
         ERR_FILE_MISSING, "", "<soft_link>project/fifo</soft_link>\n"},
        {"a link file naming a folder", [] { write_text("vm_image.vdi", "<soft_link>project/folder</soft_link>\n"); },
         ERR_FILE_MISSING, "", "<soft_link>project/folder</soft_link>\n"},
        {"a link file naming a link file",
         [] { write_text("vm_image.vdi", "<soft_link>project/link.vdi</soft_link>\n"); }, ERR_FILE_MISSING, "",
         "<soft_link>project/link.vdi</soft_link>\n"},
        {"a symbolic link to a link file", [] { (void)symlink("project/symlink_to_link.vdi", "vm_image.vdi"); },
         ERR_FILE_MISSING, "", LINK},
        {"a dangling symbolic link", [] { (void)symlink("project/gone.vdi", "vm_image.vdi"); }, ERR_FILE_MISSING, "",
         ""},
        {"the medium itself a FIFO", [] { (void)mkfifo("vm_image.vdi", 0644); }, ERR_FILE_MISSING, "", nullptr},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        unlink("vm_image.vdi");
        unlink(copy.c_str());
        c.place();
        std::string in_use = "unset";
        EXPECT_EQ(place_slot_medium("vm_image.vdi", in_use), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(in_use, c.in_use);
            EXPECT_EQ(read_text(in_use), c.contents);
            EXPECT_TRUE(is_file(in_use.c_str())) << "a regular file of the slot's own";
        } else {
            EXPECT_FALSE(path_exists(copy.c_str()));
            if (c.contents) {
                EXPECT_EQ(read_text("vm_image.vdi"), c.contents);
            }
        }
        EXPECT_FALSE(path_exists((copy + ".part").c_str()));
        EXPECT_EQ(read_text("project/image.vdi"), "the project's image");
    }
    unlink("vm_image.vdi");
    std::string in_use;
    EXPECT_EQ(place_slot_medium("missing.vdi", in_use), 0) << "a missing medium is the hypervisor's to report";
    EXPECT_EQ(in_use, "missing.vdi");
}

// The working copy is the VM's disk, which it must write, even when the
// project keeps its file read-only.
TEST_F(SlotMedia, TheWorkingCopyIsWritableByItsOwner) {
    ASSERT_EQ(mkdir("project", 0755), 0);
    write_text("project/image.vdi", "the project's image");
    ASSERT_EQ(chmod("project/image.vdi", 0444), 0);
    write_text("vm_image.vdi", LINK);
    std::string in_use;
    ASSERT_EQ(place_slot_medium("vm_image.vdi", in_use), 0);
    struct stat st;
    ASSERT_EQ(stat(in_use.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
