/*
 * Checks the conversion of a sent disk image into a standalone qcow2 file, mostly with the real
 * qemu-img. The fixture builds a raw disk and a VDI made from it, and leaves the target path
 * unused; each test then converts and asks qemu-img for the result's format, backing file and
 * contents. The conversion works through a temporary name beside the target, so the tests also
 * look for leftovers there. Tools that are missing or fail on purpose show when no conversion is
 * run and what a failure leaves.
 */
#include "tovrel/engine/qemu/qemu_image.h"

#include "lib/error_numbers.h"
#include "tests/file_text.h"
#include "tests/temp_dir.h"
#include "tovrel/engine/vbox/vbox_exec.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool exists(const std::string& path) { return path_exists(path); }
void write_file(const std::string& path, const std::string& data) { write_text(path, data); }

// qemu-img's verdict: "FORMAT BACKING" of an image ("-" for no backing file).
std::string image_kind(const std::string& path) {
    std::string out;
    if (vbox_exec({"qemu-img", "info", "--output=json", path}, out, 30) != 0) return "unreadable";
    auto field = [&out](const std::string& key) -> std::string {
        size_t at = out.find("\"" + key + "\": \"");
        if (at == std::string::npos) return "-";
        // Skips the key and the five characters around it: two quotes, the colon, the blank and
        // the value's opening quote. For "format" that is 6 + 5 = 11.
        at += key.size() + 5;
        return out.substr(at, out.find('"', at) - at);
    };
    return field("format") + " " + field("backing-filename");
}

// qemu-img compares what a guest would read, so a raw file and a qcow2 file can be equal. It exits
// with 0 for identical images and 1 for different ones, hence the check of status besides the
// call's own result.
bool same_contents(const std::string& a, const std::string& b) {
    std::string out;
    int status = -1;
    return vbox_exec({"qemu-img", "compare", a, b}, out, 30, {}, &status) == 0 && status == 0;
}

class QemuImage : public ::testing::Test {
protected:
    void SetUp() override {
        std::string out;
        int status = -1;
        if (vbox_exec({"qemu-img", "--version"}, out, 10, {}, &status) != 0 || status != 0) {
            GTEST_SKIP() << "qemu-img is not installed (apt-get install qemu-utils)";
        }
        ASSERT_FALSE(tmp.path().empty());
        // A 2 MB disk with data at both ends, and its VDI form as a project sends it.
        raw = tmp.file("disk.raw");
        // 2 << 20 is 2,097,152 bytes. The marks at the start and the very end would reveal a copy
        // that was cut short or shifted.
        std::string data(2 << 20, '\0');
        data.replace(0, 11, "boot sector");
        data.replace(data.size() - 9, 9, "last byte");
        write_file(raw, data);
        vdi = tmp.file("vm_image.vdi");
        ASSERT_EQ(vbox_exec({"qemu-img", "convert", "-f", "raw", "-O", "vdi", raw, vdi}, out, 30, {}, &status), 0);
        ASSERT_EQ(status, 0) << out;
        // Just the name is set; the file must not exist yet, because an existing target is taken
        // as already converted.
        target = tmp.file("vm_image.qcow2");
    }

    TempDir tmp{"qemu image, a:b"};
    std::string raw, vdi, target;
};

TEST_F(QemuImage, VdiBecomesAStandaloneQcow2WithTheSameContents) {
    std::string out;
    ASSERT_EQ(qemu_prepare_disk("qemu-img", vdi, target, out), 0) << out;
    EXPECT_EQ(image_kind(target), "qcow2 -");
    // Compared with the raw disk the VDI was made from, so the check does not rest on reading the
    // VDI a second time.
    EXPECT_TRUE(same_contents(raw, target));
    EXPECT_FALSE(exists(qemu_disk_temporary(target)));
    EXPECT_EQ(image_kind(vdi), "vdi -") << "the source is left as it was";
}

TEST_F(QemuImage, OtherFormatsAreRecognisedByTheTool) {
    std::string qcow2 = tmp.file("sent.qcow2"), out;
    int status = -1;
    ASSERT_EQ(vbox_exec({"qemu-img", "convert", "-f", "raw", "-O", "qcow2", raw, qcow2}, out, 30, {}, &status), 0);
    for (const std::string& source : {raw, qcow2}) {
        // The second round needs the target gone, or it would return early and test the first
        // round's file. In the first round there is nothing to remove, which ENOENT allows.
        ASSERT_EQ(unlink(target.c_str()) == 0 || errno == ENOENT, true);
        ASSERT_EQ(qemu_prepare_disk("qemu-img", source, target, out), 0) << source << ": " << out;
        EXPECT_EQ(image_kind(target), "qcow2 -") << source;
        EXPECT_TRUE(same_contents(raw, target)) << source;
    }
}

TEST_F(QemuImage, AnExistingTargetIsNotConvertedAgain) {
    write_file(target, "converted before");
    std::string out;
    // A tool that cannot run shows that none is run.
    EXPECT_EQ(qemu_prepare_disk("no-such-qemu-img", vdi, target, out), 0);
    // The text is no disk image at all, so the target's existence alone decides and its contents
    // are not examined.
    EXPECT_EQ(read_text(target), "converted before");
    EXPECT_EQ(out, "");
}

TEST_F(QemuImage, ALeftoverTemporaryIsRemoved) {
    const std::string temporary = qemu_disk_temporary(target);
    EXPECT_EQ(temporary, target + ".converting");
    std::string out;
    // Interrupted before the rename: the conversion starts afresh.
    write_file(temporary, "half a conversion");
    ASSERT_EQ(qemu_prepare_disk("qemu-img", vdi, target, out), 0) << out;
    EXPECT_FALSE(exists(temporary));
    EXPECT_TRUE(same_contents(raw, target));
    // Killed after the rename but before the temporary of a later call went.
    write_file(temporary, "stale");
    // The target from the conversion above is still there, so this call succeeds without a working
    // tool and yet has to clear the temporary.
    ASSERT_EQ(qemu_prepare_disk("no-such-qemu-img", vdi, target, out), 0);
    EXPECT_FALSE(exists(temporary));
}

// qemu-img reads a leading "nbd:" or "json:" as a protocol, not as part of a file name. The names
// must be relative for that prefix to come first, which is why the test changes into the folder.
TEST_F(QemuImage, PathsWithColonsCommasAndBlanksStayNames) {
    ASSERT_EQ(mkdir(tmp.file("slot").c_str(), 0700), 0);
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(rename(vdi.c_str(), tmp.file("slot/nbd:disk, 1.vdi").c_str()), 0);
    ASSERT_EQ(chdir(tmp.file("slot").c_str()), 0);
    std::string out;
    int rc = qemu_prepare_disk("qemu-img", "nbd:disk, 1.vdi", "json:disk, 1.qcow2", out);
    // The leading "./" puts a slash before the colon, so qemu-img takes the whole as a file name.
    // This runs before changing back, since the path is relative.
    std::string kind = image_kind("./json:disk, 1.qcow2");
    // The working directory belongs to the whole process, so it is restored before the results are
    // checked and later tests are not affected.
    ASSERT_EQ(chdir(here), 0);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(kind, "qcow2 -");
}

TEST_F(QemuImage, FailuresLeaveNothingBehind) {
    std::string garbage = tmp.file("garbage.vdi");
    std::string header(512, 'x');
    header.replace(64, 4, "\x7f\x10\xda\xbe");  // a VDI's signature over nonsense
    write_file(garbage, header);
    // A tool that writes half its output and then fails, as one killed or out of space would.
    std::string half = tmp.file("half-qemu-img");
    // The empty loop leaves the last argument in $last, which is the output path on qemu-img's
    // command line, so the partial data lands where a real conversion would write.
    write_file(half, "#!/bin/sh\nfor last; do :; done\necho partial > \"$last\"\necho 'qemu-img: error while writing'\nexit 1\n");
    ASSERT_EQ(chmod(half.c_str(), 0755), 0);
    struct CASE {
        const char* name;
        std::string tool, source, target;
        int rc;
        const char* output;  // a part of what the caller gets to show
    };
    // The codes separate a missing source, a tool that ran and failed, a tool that could not be
    // started and unusable arguments. The name with a NUL would shrink to the plain target if
    // passed on as a C string, and the checks below would then find a file there.
    const std::vector<CASE> cases = {
        {"no source", "qemu-img", tmp.file("none.vdi"), target, ERR_FILE_MISSING, ""},
        {"not an image", "qemu-img", garbage, target, ERR_BAD_FORMAT, "qemu-img:"},
        {"a folder that does not exist", "qemu-img", vdi, tmp.file("gone/vm_image.qcow2"), ERR_BAD_FORMAT,
         "qemu-img:"},
        {"a tool that fails half-way", half, vdi, target, ERR_BAD_FORMAT, "error while writing"},
        {"no tool", "no-such-qemu-img", vdi, target, ERR_EXEC, "no-such-qemu-img"},
        {"empty tool", "", vdi, target, ERR_INVALID_PARAM, ""},
        {"empty source", "qemu-img", "", target, ERR_INVALID_PARAM, ""},
        {"empty target", "qemu-img", vdi, "", ERR_INVALID_PARAM, ""},
        {"a NUL in a name", "qemu-img", vdi, target + std::string(1, '\0') + "x", ERR_INVALID_PARAM, ""},
    };
    for (const CASE& c : cases) {
        std::string out;
        EXPECT_EQ(qemu_prepare_disk(c.tool, c.source, c.target, out), c.rc) << c.name << ": " << out;
        // An empty expected part is found at position 0 of any output, so those cases make no
        // demand on the text.
        EXPECT_NE(out.find(c.output), std::string::npos) << c.name << ": " << out;
        EXPECT_FALSE(exists(target)) << c.name;
        EXPECT_FALSE(exists(qemu_disk_temporary(target))) << c.name;
    }
}

}  // namespace
