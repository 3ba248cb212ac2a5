#include "tovrel/common/visible_text.h"

#include <gtest/gtest.h>

namespace {

TEST(VisibleText, ControlBytesAreWrittenOut) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"plain text 100%", "plain text 100%"},
        {"tab\tand\nline", "tab\tand\nline"},
        {"x\r2026-12-24 10:00:00 (1): own line", "x\\r2026-12-24 10:00:00 (1): own line"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"bell\a", "bell\\x07"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        // C1 controls: a terminal may take U+009B or a lone 0x9B byte as CSI.
        {"\xc2\x9b" "2J 8bit-CSI", "\\u009b2J 8bit-CSI"},
        {"\xc2\x80 \xc2\x9f \xc2\xa0", "\\u0080 \\u009f \xc2\xa0"},
        {"\x9b" "31m raw", "\\x9b31m raw"},
        {"lone \x80 and \x9f", "lone \\x80 and \\x9f"},
        // A UTF-8 sequence holding 0x80-0x9F bytes is text.
        {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
        // A lead byte whose sequence is cut short leaves its follower a lone byte.
        {"\xe2\x80 end", "\xe2\\x80 end"},
        // Bidirectional overrides and isolates reorder what a line shows.
        {"\xe2\x80\xaa" "a" "\xe2\x80\xae" "b", "\\u202aa\\u202eb"},
        {"\xe2\x81\xa6" "c" "\xe2\x81\xa9", "\\u2066c\\u2069"},
        {"\xe2\x80\xa9 \xe2\x81\xaa", "\xe2\x80\xa9 \xe2\x81\xaa"},
    };
    for (const Case& c : cases) EXPECT_EQ(visible_text(c.in), c.out) << c.in;
}

}  // namespace
