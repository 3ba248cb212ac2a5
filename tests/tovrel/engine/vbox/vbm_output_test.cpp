/*
 * Checks the parsers of the tool's text output, which take a whole output as a string and need no
 * VM. One looks up a quoted setting by its key, the others pick out error messages. In both, text
 * quoted inside a VM's description must not pass for a setting or an error.
 */
#include "tovrel/engine/vbox/vbm_output.h"

#include <gtest/gtest.h>

namespace {

TEST(VbmMachineValue, KeysAreFoundOutsideQuotedValuesOnly) {
    // The description runs over five lines, with escaped quotes inside, and ends at the first
    // unescaped quote, after "tail". Its value is returned with the escapes removed. The unquoted
    // memory=256 is not found at all.
    const std::string info =
        "name=\"zelka_x\"\n"
        "description=\"result \\\"q\\\"\n"
        "VMState=\\\"running\\\"\n"
        "VMState=\\\"paused\\\"\n"
        "tail\"\n"
        "\"SATA Controller-0-0\"=\"/slot/vm_image.vdi\"\n"
        "memory=256\n"
        "VMState=\"poweroff\"\n";
    const struct {
        const char* key;
        bool found;
        const char* value;
    } cases[] = {
        {"name", true, "zelka_x"},
        // The lines inside the multi-line description are the description's.
        {"description", true, "result \"q\"\nVMState=\"running\"\nVMState=\"paused\"\ntail"},
        {"VMState", true, "poweroff"},
        {"SATA Controller-0-0", true, "/slot/vm_image.vdi"},
        {"memory", false, ""},
        {"missing", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // A failed lookup must leave this value alone.
        std::string value = "before";
        EXPECT_EQ(vbm_machine_value(info, c.key, value), c.found);
        EXPECT_EQ(value, c.found ? c.value : "before");
    }
    std::string value;
    EXPECT_FALSE(vbm_machine_value("", "name", value));
    // Output cut off before the closing quote still yields the text up to its end.
    EXPECT_TRUE(vbm_machine_value("name=\"cut short", "name", value));
    EXPECT_EQ(value, "cut short");
}

TEST(VbmErrorLines, OnlyTheToolsOwnErrorLines) {
    const std::string output =
        "description=\"VBoxManage: error: not a line of its own\"\n"
        "VBoxManage: error: first\n"
        "  VBoxManage: error: indented\n"
        "VBoxManage.exe: error: second\n"
        "VBoxManage: warning: a warning\n"
        "Code RPC_S_SERVER_UNAVAILABLE (0x800706ba)\n"
        "Code words without a number\n"
        "VBoxManage: error: last";
    // Four of the eight lines count. The prefix must start the line, with or without .exe, and is
    // stripped; a "Code" line is kept whole, but only with a number in parentheses. The last line
    // needs no newline.
    EXPECT_EQ(vbm_error_lines(output),
              (std::vector<std::string>{"first", "second", "Code RPC_S_SERVER_UNAVAILABLE (0x800706ba)", "last"}));
    EXPECT_TRUE(vbm_error_mentions(output, "second"));
    EXPECT_FALSE(vbm_error_mentions(output, "not a line"));
}

}  // namespace
