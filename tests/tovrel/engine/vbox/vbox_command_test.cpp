/*
 * Checks the two forms a VBOX_COMMAND keeps of one VBoxManage call: the quoted text and the
 * argument vector, both filled from one template and its values. A table compares the two fields
 * for a range of templates. A second test checks that line() and argv() put the program name and
 * -q in front.
 */
#include "tovrel/engine/vbox/vbox_command.h"

#include <gtest/gtest.h>

namespace {

struct CommandCase {
    VBOX_COMMAND command;
    std::string text;
    std::vector<std::string> args;
};

TEST(VboxCommand, TemplateGivesTextFormAndOneArgumentPerValue) {
    // Quotes in the template group words, while quotes inside a value are plain data: the
    // description a "b" $(touch x); `y` stays one argument, though the text form shows it
    // unescaped. An empty pair of quotes, or an empty value for {}, still gives an argument, so
    // later ones keep their position.
    const CommandCase cases[] = {
        {VBOX_COMMAND("showvminfo \"{}\" --machinereadable ", {"zelka_x"}),
         "showvminfo \"zelka_x\" --machinereadable ", {"showvminfo", "zelka_x", "--machinereadable"}},
        {VBOX_COMMAND("modifyvm \"{}\" --description \"{}\" ", {"vm", "a \"b\" $(touch x); `y`"}),
         "modifyvm \"vm\" --description \"a \"b\" $(touch x); `y`\" ",
         {"modifyvm", "vm", "--description", "a \"b\" $(touch x); `y`"}},
        {VBOX_COMMAND("storageattach \"{}\" --setuuid \"\" --medium \"{}\" ", {"vm", "/slot dir/vm_image.vdi"}),
         "storageattach \"vm\" --setuuid \"\" --medium \"/slot dir/vm_image.vdi\" ",
         {"storageattach", "vm", "--setuuid", "", "--medium", "/slot dir/vm_image.vdi"}},
        {VBOX_COMMAND("sharedfolder add \"{}\" --name \"shared\" --hostpath \"{}/shared\"", {"vm", "/s d"}),
         "sharedfolder add \"vm\" --name \"shared\" --hostpath \"/s d/shared\"",
         {"sharedfolder", "add", "vm", "--name", "shared", "--hostpath", "/s d/shared"}},
        {VBOX_COMMAND("snapshot \"{}\" take zelka_{}", {"vm", "3599"}),
         "snapshot \"vm\" take zelka_3599", {"snapshot", "vm", "take", "zelka_3599"}},
        {VBOX_COMMAND("--version "), "--version ", {"--version"}},
        {VBOX_COMMAND("list {}", {""}), "list ", {"list", ""}},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.command.text, c.text);
        EXPECT_EQ(c.command.args, c.args);
    }
}

TEST(VboxCommand, LineAndVectorCarryTheToolAndQuietFlag) {
    // The trailing space survives in line() but must not add an empty fifth element to argv().
    VBOX_COMMAND c("list hostinfo ");
    EXPECT_EQ(c.line(), "VBoxManage -q list hostinfo ");
    EXPECT_EQ(c.argv(), (std::vector<std::string>{"VBoxManage", "-q", "list", "hostinfo"}));
}

}  // namespace
