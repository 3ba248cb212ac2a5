/*
 * Runs a table of strings through visible_text: tabs, line feeds and UTF-8 bytes pass unchanged,
 * while carriage return, escape, bell, NUL and 0x7f come out as written escapes.
 */
#include "tovrel/visible_text.h"

#include <gtest/gtest.h>

namespace {

TEST(VisibleText, ControlBytesAreWrittenOut) {
    struct Case { std::string in, out; };
    // The NUL case passes its length, 8, because a plain literal would end at the NUL.
    const Case cases[] = {
        {"plain text 100%", "plain text 100%"},
        {"tab\tand\nline", "tab\tand\nline"},
        {"x\r2026-12-24 10:00:00 (1): own line", "x\\r2026-12-24 10:00:00 (1): own line"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"bell\a", "bell\\x07"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case& c : cases) EXPECT_EQ(visible_text(c.in), c.out) << c.in;
}

}  // namespace
