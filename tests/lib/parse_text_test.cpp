#include "lib/parse_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/error_numbers.h"

namespace {

// A stdio stream over a copy of `text`.
struct MemFile {
    explicit MemFile(const std::string& text) : data(text) {
        f = fmemopen(&data[0], data.size(), "r");
    }
    ~MemFile() {
        if (f) fclose(f);
    }
    std::string data;
    FILE* f;
};

TEST(ParseText, ParseStr) {
    struct Case { const char* text; const char* tag; int size; bool ok; const char* value; };
    const Case cases[] = {
        {"<soft_link>  /a/b  </soft_link>", "<soft_link>", 64, true, "/a/b"},
        {"<p>a&amp;b</p>", "<p>", 64, true, "a&b"},
        {"x <p attr=\"1\">v</p>", "<p", 64, true, "v"},
        {"<p>0123456789</p>", "<p>", 5, true, "0123"},
        {"<p></p>", "<p>", 64, true, ""},
        {"<q>v</q>", "<p>", 64, false, nullptr},
        {"<p", "<p", 64, false, nullptr},
        {"<p>no end", "<p>", 64, false, nullptr},
    };
    for (const Case& c : cases) {
        char out[64] = "keep";
        EXPECT_EQ(parse_str(c.text, c.tag, out, c.size), c.ok) << c.text;
        EXPECT_STREQ(out, c.ok ? c.value : "keep") << c.text;
    }
    std::string s = "keep";
    EXPECT_TRUE(parse_str(("<p>" + std::string(2000, 'v') + "</p>").c_str(), "<p>", s));
    EXPECT_EQ(s, std::string(1023, 'v'));
    s = "keep";
    EXPECT_FALSE(parse_str("<q/>", "<p>", s));
    EXPECT_EQ(s, "keep");
}

TEST(ParseText, ParseBool) {
    enum { ABSENT, IS_TRUE, IS_FALSE };
    struct Case { const char* text; int result; };
    const Case cases[] = {
        {"<suspend_network/>", IS_TRUE},
        {"<suspend_network />", IS_TRUE},
        {"<suspend_network>1</suspend_network>", IS_TRUE},
        {"<suspend_network> 0x2</suspend_network>", IS_TRUE},
        {"<suspend_network>0</suspend_network>", IS_FALSE},
        {"<suspend_network>08</suspend_network>", IS_TRUE},  // decimal, not octal
        {"<suspend_network>x</suspend_network>", ABSENT},
        {"<suspend_network>99999999999999999999</suspend_network>", ABSENT},
        {"<heartbeat/>", ABSENT},
        {"suspend_network", ABSENT},
        {"", ABSENT},
    };
    for (const Case& c : cases) {
        for (bool start : {false, true}) {
            bool value = start;
            EXPECT_EQ(parse_bool(c.text, "suspend_network", value), c.result != ABSENT) << c.text;
            EXPECT_EQ(value, c.result == ABSENT ? start : c.result == IS_TRUE) << c.text;
        }
    }
}

TEST(ParseText, ParseAttr) {
    struct Case { const char* text; const char* name; int size; const char* value; };
    const Case cases[] = {
        {"name=\"home\" x=\"1\"", "name", 64, "home"},
        {"name=\"home\" x=\"1\"", "x", 64, "1"},
        {"name=\"home\"", "name", 3, "ho"},
        {"name='home'", "name", 64, ""},
        {"name=\"home", "name", 64, ""},
        {"other=\"1\"", "name", 64, ""},
    };
    for (const Case& c : cases) {
        char out[64] = "stale";
        parse_attr(c.text, c.name, out, c.size);
        EXPECT_STREQ(out, c.value) << c.text;
    }
}

TEST(ParseText, StrcatDup) {
    char* text = nullptr;
    EXPECT_EQ(strcatdup(text, "ab"), 0);
    EXPECT_EQ(strcatdup(text, "cd"), 0);
    EXPECT_STREQ(text, "abcd");
    free(text);
}

TEST(ParseText, DupElement) {
    MemFile f("  <a>1</a>\n<b>x &amp; y</b>\n</project_preferences>tail\n<after/>\n");
    char* out = nullptr;
    ASSERT_EQ(dup_element(f.f, "project_preferences", &out), 0);
    EXPECT_STREQ(out,
                 "<project_preferences>\n  <a>1</a>\n<b>x &amp; y</b>\n</project_preferences>\n");
    free(out);
    char line[32];
    ASSERT_NE(fgets(line, sizeof(line), f.f), nullptr);
    EXPECT_STREQ(line, "tail\n");  // what follows the end tag is the caller's

    for (const std::string& text : {std::string("<a>1</a>\n"), std::string("<a>1</a>\0</p>\n", 14)}) {
        MemFile missing(text);
        out = nullptr;
        EXPECT_EQ(dup_element(missing.f, "p", &out), ERR_XML_SYNTAX);
        EXPECT_EQ(out, nullptr);
    }

    // Whatever the line lengths and wherever the end tag stands, every line
    // of the content is kept.
    const std::string long_line(600, 'x');
    struct Case { std::string text; std::string content; };
    const Case cases[] = {
        {long_line + "\n</p>\n", long_line + "\n"},
        {"\n<a>1</a>\n" + long_line + "</p>\n", "\n<a>1</a>\n" + long_line + "\n"},
        {std::string(253, 'y') + "</p>", std::string(253, 'y') + "\n"},
        {std::string(254, 'y') + "\n" + std::string(253, 'z') + "</p>\n",
         std::string(254, 'y') + "\n" + std::string(253, 'z') + "\n"},
        {"\n<a/>\n   </p>\n", "\n<a/>\n"},
        {"</p>", ""},
        {"</p </p>", "</p \n"},
    };
    for (const Case& c : cases) {
        MemFile mf(c.text);
        out = nullptr;
        ASSERT_EQ(dup_element(mf.f, "p", &out), 0) << c.text;
        EXPECT_EQ(std::string(out), "<p>\n" + c.content + "</p>\n") << c.text;
        free(out);
    }
}

TEST(ParseText, CopyElementContentsFromMiofile) {
    struct Case { const char* text; int size; int result; const char* out; };
    const Case cases[] = {
        {"a\nb\n</x>\nc\n", 64, 0, "a\nb\n"},
        {"a\nb\n", 64, ERR_XML_SYNTAX, "a\nb\n"},
        {"abc\n</x>\n", 5, ERR_XML_SYNTAX, ""},       // a line of size - 1 characters
        {"ab\ncd\n</x>\n", 6, ERR_XML_SYNTAX, "ab\n"},  // the second line does not fit
    };
    for (const Case& c : cases) {
        MIOFILE mf;
        mf.init_buf_read(c.text);
        char out[64];
        EXPECT_EQ(copy_element_contents(mf, "</x>", out, c.size), c.result) << c.text;
        EXPECT_STREQ(out, c.out) << c.text;

        MIOFILE ms;
        ms.init_buf_read(c.text);
        std::string s;
        testing::internal::CaptureStderr();
        int r = copy_element_contents(ms, "</x>", s);
        std::string err = testing::internal::GetCapturedStderr();
        bool closed = strstr(c.text, "</x>") != nullptr;
        EXPECT_EQ(r, closed ? 0 : ERR_XML_SYNTAX);
        EXPECT_EQ(err, closed ? "" : "copy_element_contents(): no end tag\n");
    }
}

TEST(ParseText, CopyElementContentsFromFile) {
    {
        MemFile f("a\nbbbbbbbb\nc\n</x>\n");
        char out[8];
        EXPECT_EQ(copy_element_contents(f.f, "</x>", out, sizeof(out)), ERR_XML_SYNTAX);
        EXPECT_STREQ(out, "a\nc\n");
    }
    {
        MemFile f("a\n</x>\n");
        char out[8];
        EXPECT_EQ(copy_element_contents(f.f, "</x>", out, sizeof(out)), 0);
        EXPECT_STREQ(out, "a\n");
    }
    {
        MemFile f("  <v>1</v></x>!");
        std::string out;
        EXPECT_EQ(copy_element_contents(f.f, "</x>", out), 0);
        EXPECT_EQ(out, "  <v>1</v>");
        EXPECT_EQ(fgetc(f.f), '!');
    }
    {
        MemFile f("no end");
        std::string out;
        EXPECT_EQ(copy_element_contents(f.f, "</x>", out), ERR_XML_SYNTAX);
    }
    {
        MemFile f("a\nb\n</x>\n");
        char* out = nullptr;
        ASSERT_EQ(dup_element_contents(f.f, "</x>", &out), 0);
        EXPECT_STREQ(out, "a\nb\n");
        free(out);
        MemFile g("a\n");
        out = nullptr;
        EXPECT_EQ(dup_element_contents(g.f, "</x>", &out), ERR_XML_SYNTAX);
        EXPECT_EQ(out, nullptr);
    }
}

TEST(ParseText, CopyStream) {
    std::string big(5000, 'z');
    MemFile in(big);
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(copy_stream(in.f, out), 0);
    fclose(out);
    EXPECT_EQ(std::string(buf, len), big);
    free(buf);
}

TEST(ParseText, SkipUnrecognized) {
    struct Case { const char* line; const char* rest; int result; const char* next; };
    const Case cases[] = {
        {"<a>1</a>\n", "next\n", 0, "next\n"},
        {"<a/>\n", "next\n", 0, "next\n"},
        {"<a>\n", "x\n</a>\nnext\n", 0, "next\n"},
        {"<a>\n", "x\n", ERR_XML_SYNTAX, nullptr},
        {"no tag\n", "next\n", ERR_XML_SYNTAX, "next\n"},
        {"<a\n", "next\n", ERR_XML_SYNTAX, "next\n"},
    };
    for (const Case& c : cases) {
        MIOFILE mf;
        mf.init_buf_read(c.rest);
        std::string line = c.line;
        EXPECT_EQ(skip_unrecognized(&line[0], mf), c.result) << c.line;
        char buf[32];
        char* got = mf.fgets(buf, sizeof(buf));
        if (c.next) {
            ASSERT_NE(got, nullptr) << c.line;
            EXPECT_STREQ(buf, c.next) << c.line;
        } else {
            EXPECT_EQ(got, nullptr) << c.line;
        }
    }
}

TEST(ParseText, InPlaceEdits) {
    char text[32] = "<a><b>old</b></a>";
    EXPECT_EQ(replace_element_contents(text, sizeof(text), "<b>", "</b>", "newer"), 0);
    EXPECT_STREQ(text, "<a><b>newer</b></a>");
    EXPECT_EQ(replace_element_contents(text, sizeof(text), "<c>", "</c>", "x"), ERR_XML_SYNTAX);
    EXPECT_EQ(replace_element_contents(text, sizeof(text), "<b>", "</b>", "much too long to fit"),
              ERR_BUFFER_OVERFLOW);
    EXPECT_STREQ(text, "<a><b>newer</b></a>");

    EXPECT_TRUE(str_replace(text, sizeof(text), "newer", "v"));
    EXPECT_STREQ(text, "<a><b>v</b></a>");
    EXPECT_FALSE(str_replace(text, sizeof(text), "zzz", "v"));
    EXPECT_FALSE(str_replace(text, 16, "v", "vv"));  // 17 bytes would not fit in 16
    EXPECT_TRUE(str_replace(text, 17, "v", "vv"));
    EXPECT_STREQ(text, "<a><b>vv</b></a>");

    EXPECT_TRUE(remove_element(text, "<b>", "</b>"));
    EXPECT_STREQ(text, "<a></a>");
    EXPECT_FALSE(remove_element(text, "<b>", "</b>"));

    std::string long_tail = "<b>x</b>" + std::string(4096, 't');
    std::string buf = long_tail + std::string(16, '\0');
    EXPECT_EQ(replace_element_contents(&buf[0], static_cast<int>(buf.size()), "<b>", "</b>", "y"),
              ERR_BUFFER_OVERFLOW);
    EXPECT_FALSE(str_replace(&buf[0], static_cast<int>(buf.size()), "x", "y"));
    EXPECT_EQ(std::string(buf.c_str()), long_tail);
}

TEST(ParseText, ExtractVenue) {
    const char* prefs =
        "<a>1</a>\n<venue name=\"home\">\n<a>2</a>\n</venue>\n<b>3</b><venue name=\"work\"><a>4</a></venue>";
    struct Case { const char* venue; int size; const char* out; };
    const Case cases[] = {
        {"home", 64, "\n<a>2</a>\n"},
        {"work", 64, "<a>4</a>"},
        {"school", 64, "<a>1</a>\n\n<b>3</b>"},
        {"school", 6, "<a>1<"},
        {"home", 4, "\n<a"},
    };
    for (const Case& c : cases) {
        char out[64];
        extract_venue(prefs, c.venue, out, c.size);
        EXPECT_STREQ(out, c.out) << c.venue << " " << c.size;
    }
}

TEST(ParseText, Sgets) {
    std::string text = "one\nlonger line\nlast";
    char* cursor = &text[0];
    char buf[6];
    ASSERT_NE(sgets(buf, sizeof(buf), cursor), nullptr);
    EXPECT_STREQ(buf, "one");
    ASSERT_NE(sgets(buf, sizeof(buf), cursor), nullptr);
    EXPECT_STREQ(buf, "longe");
    EXPECT_EQ(sgets(buf, sizeof(buf), cursor), nullptr);
    EXPECT_STREQ(cursor, "last");
}

TEST(ParseText, NonAsciiEscape) {
    char out[32];
    non_ascii_escape("a<\xC3\xA9\t", out, sizeof(out));
    EXPECT_STREQ(out, "a<&#195;&#169;\t");
    for (int size = 1; size < 16; size++) {
        char buf[32];
        memset(buf, 'G', sizeof(buf));
        non_ascii_escape("\xFF\xFF\xFF\xFF", buf, size);
        EXPECT_LT(strlen(buf), static_cast<size_t>(size));
        for (int i = size; i < 32; i++) ASSERT_EQ(buf[i], 'G') << size;
    }
}

}  // namespace
