#include "lib/parse.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <string>

#include "lib/error_numbers.h"
#include "tests/lib/xml_doc.h"

namespace {

struct Doc : XmlDoc {
    using XmlDoc::XmlDoc;
    // Reads the next item; fails the test at end of input.
    void next() { ASSERT_FALSE(xp.get_tag()) << text; }
};

TEST(XmlParser, GetTagItems) {
    Doc d("  <root>\n <a/> </a> <a x=\"1\"/> text with  spaces \n<b\ty = 'z' w>");
    struct Item { const char* text; bool tag; };
    const Item items[] = {{"root", true}, {"a/", true}, {"/a", true}, {"a/", true},
                          {"text with  spaces", false}, {"b", true}};
    for (const Item& it : items) {
        ASSERT_FALSE(d.xp.get_tag());
        EXPECT_STREQ(d.xp.item_text, it.text);
        EXPECT_EQ(d.xp.item_is_tag, it.tag) << it.text;
    }
    EXPECT_TRUE(d.xp.get_tag());
    EXPECT_TRUE(d.xp.get_tag());
}

TEST(XmlParser, GetTagAttributes) {
    struct Case { const char* doc; int size; const char* name; const char* attrs; };
    const Case cases[] = {
        {"<port_forward is_remote=\"1\">", 256, "port_forward", "is_remote=\"1\""},
        {"<a x=\"1\"/>", 256, "a/", "x=\"1\""},
        {"<a  x = 1\ty>", 256, "a", " x = 1\ty"},
        {"<a>", 256, "a", ""},
        {"<a abcdefgh>", 4, "a", "abc"},  // cut without error
        // Quoted values are the attributes' own, '/' and '>' included.
        {"<g src=\"https://h/p/\">", 256, "g", "src=\"https://h/p/\""},
        {"<g a='x>y' b=\"/\"/>", 256, "g/", "a='x>y' b=\"/\""},
    };
    for (const Case& c : cases) {
        Doc d(c.doc);
        char attrs[256] = "stale";
        ASSERT_FALSE(d.xp.get_tag(attrs, c.size)) << c.doc;
        EXPECT_STREQ(d.xp.item_text, c.name) << c.doc;
        EXPECT_STREQ(attrs, c.attrs) << c.doc;
    }
}

TEST(XmlParser, LongItems) {
    std::string name(300, 'n');
    Doc d("<" + name + ">" + std::string(5000, 't') + "<after>");
    d.next();
    EXPECT_EQ(std::string(d.xp.item_text), name.substr(0, 246));
    EXPECT_TRUE(d.xp.get_tag());  // text longer than the item buffer ends the loop

    Doc exact("<x>" + std::string(4095, 't') + "<y>");
    exact.next();
    exact.next();
    EXPECT_EQ(strlen(exact.xp.item_text), 246u);
    exact.next();
    EXPECT_STREQ(exact.xp.item_text, "y");

    Doc long_tag("<" + std::string(4096, 'n') + ">");
    EXPECT_TRUE(long_tag.xp.get_tag());
}

TEST(XmlParser, CommentsAndCdata) {
    Doc d("<!-- one --><!----><!-- <a> -- > --><a><![CDATA[ raw &lt; <b> ]]><!--x-->");
    d.next();
    EXPECT_STREQ(d.xp.item_text, "a");
    d.next();
    EXPECT_STREQ(d.xp.item_text, "raw &lt; <b>");
    EXPECT_FALSE(d.xp.item_is_tag);
    EXPECT_TRUE(d.xp.get_tag());

    Doc unclosed("<a><!-- never closed <b>");
    unclosed.next();
    EXPECT_TRUE(unclosed.xp.get_tag());

    // Content longer than the item is read whole and handed out cut.
    Doc big("<a><![CDATA[" + std::string(5000, 'c') + "]]></a><b>1</b>");
    big.next();
    big.next();
    EXPECT_FALSE(big.xp.item_is_tag);
    EXPECT_EQ(std::string(big.xp.item_text), std::string(246, 'c'));
    big.next();
    EXPECT_STREQ(big.xp.item_text, "/a");
}

TEST(XmlParser, ByteZeroEndsTheInput) {
    const char data[] = "<a>1</a>\0<b>";
    FILE* f = fmemopen(const_cast<char*>(data), sizeof(data) - 1, "r");
    ASSERT_NE(f, nullptr);
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    int items = 0;
    while (!xp.get_tag()) items++;
    EXPECT_EQ(items, 3);
    EXPECT_TRUE(xp.get_tag());
    fclose(f);
}

// The reader loop every file reader of the system runs, over a real file.
TEST(XmlParser, ReaderLoopOverAFile) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs("<?xml version=\"1.0\"?>\n<!-- written by hand -->\n<job>\n"
          "  <name> vm &amp; co </name>\n  <memory>0x800</memory>\n"
          "  <unknown><deep><deep/></deep></unknown>\n  <network/>\n"
          "  <ratio>0.25</ratio>\n  <pf is_remote=\"1\"><port>80</port></pf>\n</job>\ntrailing",
          f);
    rewind(f);
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    ASSERT_TRUE(xp.parse_start("job"));
    std::string name;
    int memory = 0, port = 0;
    bool network = false;
    double ratio = 0;
    std::string skipped;
    char attrs[64];
    bool closed = false;
    while (!xp.get_tag(attrs, sizeof(attrs))) {
        if (!strcmp(xp.item_text, "/job")) {
            closed = true;
            break;
        }
        if (xp.parse_string("name", name)) continue;
        if (xp.parse_int("memory", memory)) continue;
        if (xp.parse_bool("network", network)) continue;
        if (xp.parse_double("ratio", ratio)) continue;
        if (!strcmp(xp.item_text, "pf")) {
            EXPECT_STREQ(attrs, "is_remote=\"1\"");
            continue;
        }
        if (xp.parse_int("port", port)) continue;
        if (!strcmp(xp.item_text, "/pf")) continue;
        skipped += xp.item_text;
        xp.skip_unexpected(xp.item_text, false, "test");
    }
    fclose(f);
    EXPECT_TRUE(closed);
    EXPECT_EQ(name, "vm & co");
    EXPECT_EQ(memory, 2048);
    EXPECT_TRUE(network);
    EXPECT_EQ(ratio, 0.25);
    EXPECT_EQ(port, 80);
    EXPECT_EQ(skipped, "unknown");
}

TEST(XmlParser, ParseStart) {
    struct Case { const char* doc; bool ok; };
    const Case cases[] = {
        {"<?xml version='1.0'?>\n<root>", true},
        {"<root>", true},
        {"<!-- c --><root>", true},
        {"<?xml version='1.0'?><!-- c --><root>", true},
        {"<?xml?><?xml?><root>", false},
        {"<!DOCTYPE root><root>", false},
        // A byte-order mark or stray text before the root is passed over.
        {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>", true},
        {"\xEF\xBB\xBF<root>", true},
        {"text<root>", true},
        {"<?xml?>text<root>", true},
        {"<!-- c -->text<root>", true},
        {"\xEF\xBB\xBF<other>", false},
        {"<other>", false},
        {"", false},
        {"<?xml version='1.0'?>", false},
        {"<roo", false},
    };
    for (const Case& c : cases) {
        Doc d(c.doc);
        EXPECT_EQ(d.xp.parse_start("root"), c.ok) << c.doc;
    }
}

TEST(XmlParser, ParseStr) {
    struct Case { const char* doc; bool ok; const char* value; };
    const Case cases[] = {
        {"<a>  hello  </a>", true, "hello"},
        {"<a/>", true, ""},
        {"<a x=\"1\"/>", true, ""},
        {"<a></a>", true, ""},
        {"<a>x&lt;y</a>", true, "x<y"},
        {"<a><![CDATA[x&lt;y]]></a>", true, "x&lt;y"},
        {"<a><!-- note --></a>", true, ""},
        {"<a>x<!-- c -->y</a>", false, nullptr},
        {"<a>x</b>", false, nullptr},
        {"<a><b>x</b></a>", false, nullptr},
        {"<a>x", false, nullptr},
        {"<a>", false, nullptr},
        {"<a>0123456789012345678901234567890123</a>", false, nullptr},  // longer than the buffer
        {"<a>012345678901234567890123456789012</a>", true, "012345678901234567890123456789012"},
        // A CDATA section shares the buffer with its 8-character marker.
        {"<a><![CDATA[0123456789012345678901]]></a>", true, "0123456789012345678901"},
        {"<a><![CDATA[012345678901234567890123456789012]]></a>", true,
         "012345678901234567890123456789012"},
        // The limit is on the decoded text: eleven two-byte letters written
        // as 66 bytes of entities fit, a 34th decoded byte does not.
        {"<a>&#208;&#159;&#208;&#159;&#208;&#159;&#208;&#159;&#208;&#159;&#208;&#159;"
         "&#208;&#159;&#208;&#159;&#208;&#159;&#208;&#159;&#208;&#159;&#208;&#159;"
         "&#208;&#159;&#208;&#159;&#208;&#159;&#208;&#159;x</a>",
         true, "\xD0\x9F\xD0\x9F\xD0\x9F\xD0\x9F\xD0\x9F\xD0\x9F\xD0\x9F\xD0\x9F\xD0\x9F"
               "\xD0\x9F\xD0\x9F\xD0\x9F\xD0\x9F\xD0\x9F\xD0\x9F\xD0\x9Fx"},
        {"<a>&#208;&#159;&#208;&#159;&#208;&#159;&#208;&#159;&#208;&#159;&#208;&#159;"
         "&#208;&#159;&#208;&#159;&#208;&#159;&#208;&#159;&#208;&#159;&#208;&#159;"
         "&#208;&#159;&#208;&#159;&#208;&#159;&#208;&#159;xy</a>",
         false, nullptr},
        // Decoded blanks are trimmed and the controls no writer writes dropped.
        {"<a>&#32;x&#1;y&#9;&#11;</a>", true, "xy"},
        {"<a><![CDATA[ x\x01y ]]></a>", true, "xy"},
    };
    for (const Case& c : cases) {
        Doc d(c.doc);
        d.next();
        char buf[34] = "keep";
        EXPECT_EQ(d.xp.parse_str("a", buf, sizeof(buf)), c.ok) << c.doc;
        EXPECT_STREQ(buf, c.ok ? c.value : "keep") << c.doc;

        if (!c.ok && strlen(c.doc) > 40) continue;  // fits a string
        Doc s(c.doc);
        s.next();
        std::string value = "keep";
        EXPECT_EQ(s.xp.parse_string("a", value), c.ok) << c.doc;
        EXPECT_EQ(value, c.ok ? c.value : "keep") << c.doc;
    }
}

TEST(XmlParser, ReadersTakeOnlyTheirTag) {
    Doc d("<root><n>5</n><s>x</s><b/><end/></root>");
    d.next();
    d.next();
    int n = 0;
    char s[8];
    bool b = false;
    EXPECT_FALSE(d.xp.parse_str("s", s, sizeof(s)));
    EXPECT_FALSE(d.xp.parse_bool("b", b));
    EXPECT_TRUE(d.xp.parse_int("n", n));
    EXPECT_EQ(n, 5);
    d.next();
    EXPECT_FALSE(d.xp.parse_int("n", n));
    EXPECT_TRUE(d.xp.parse_str("s", s, sizeof(s)));
    EXPECT_STREQ(s, "x");
    d.next();
    EXPECT_TRUE(d.xp.parse_bool("b", b));
    EXPECT_TRUE(b);
    d.next();
    EXPECT_STREQ(d.xp.item_text, "end/");
    d.next();
    EXPECT_STREQ(d.xp.item_text, "/root");
}

TEST(XmlParser, ParseInt) {
    struct Case { const char* doc; bool ok; int value; };
    const Case cases[] = {
        // Decimal as people write it; hexadecimal only after 0x.
        {"<n>010</n>", true, 10},
        {"<n>08</n>", true, 8},
        {"<n>080</n>", true, 80},
        {"<n> 007 </n>", true, 7},
        {"<n>0x10</n>", true, 16},
        {"<n>-0X1f</n>", true, -31},
        {"<n>0x</n>", false, 0},
        {"<n>0b1</n>", false, 0},
        {"<n> -42 </n>", true, -42},
        {"<n>+7</n>", true, 7},
        {"<n></n>", true, 0},
        {"<n><![CDATA[12]]></n>", true, 12},
        {"<n><![CDATA[]]></n>", false, 0},
        {"<n>12abc</n>", false, 0},
        {"<n>abc</n>", false, 0},
        {"<n/>", false, 0},
        {"<n>1 2</n>", false, 0},
        {"<n>5</m>", false, 0},
        {"<n>5<x/></n>", false, 0},
        {"<n>5", false, 0},
        {"<n>2147483647</n>", true, 2147483647},
        {"<n>2147483648</n>", false, 0},
        {"<n>-2147483649</n>", false, 0},
        {"<n>99999999999999999999</n>", false, 0},
        {"<n>&#49;</n>", false, 0},  // no entity decoding
    };
    for (const Case& c : cases) {
        Doc d(c.doc);
        d.next();
        int value = 999;
        EXPECT_EQ(d.xp.parse_int("n", value), c.ok) << c.doc;
        EXPECT_EQ(value, c.ok ? c.value : 999) << c.doc;
    }
    Doc big("<n>" + std::string(256, '1') + "</n>");
    big.next();
    int value = 999;
    EXPECT_FALSE(big.xp.parse_int("n", value));
    EXPECT_EQ(value, 999);
}

TEST(XmlParser, OtherNumbers) {
    {
        Doc d("<n>-3</n>");
        d.next();
        long v = 0;
        EXPECT_TRUE(d.xp.parse_long("n", v));
        EXPECT_EQ(v, -3);
    }
    {
        Doc d("<n>0xffffffffffffffff</n>");
        d.next();
        unsigned long v = 0;
        EXPECT_TRUE(d.xp.parse_ulong("n", v));
        EXPECT_EQ(v, 0xffffffffffffffffUL);
    }
    {
        Doc d("<n>18446744073709551616</n>");
        d.next();
        unsigned long long v = 1;
        EXPECT_FALSE(d.xp.parse_ulonglong("n", v));
        EXPECT_EQ(v, 1u);
    }
    struct Case { const char* doc; bool ok; double value; };
    const Case cases[] = {
        {"<d>1.5</d>", true, 1.5},
        {"<d> 2e3 </d>", true, 2000},
        {"<d></d>", true, 0},
        {"<d>1e999</d>", false, 0},
        {"<d>inf</d>", false, 0},
        {"<d>-Infinity</d>", false, 0},
        {"<d>nan</d>", false, 0},
        {"<d>007.5</d>", true, 7.5},
        {"<d>1.5x</d>", false, 0},
        {"<d>.</d>", false, 0},
    };
    for (const Case& c : cases) {
        Doc d(c.doc);
        d.next();
        double value = -1;
        EXPECT_EQ(d.xp.parse_double("d", value), c.ok) << c.doc;
        EXPECT_EQ(value, c.ok ? c.value : -1) << c.doc;
    }
    // Any double a writer prints with "%f" reads back.
    for (double v : {DBL_MAX, -DBL_MAX, 1e300}) {
        char text[400];
        snprintf(text, sizeof(text), "<d>%f</d>", v);
        Doc d(text);
        d.next();
        double value = 0;
        EXPECT_TRUE(d.xp.parse_double("d", value)) << text;
        EXPECT_EQ(value, v);
    }
}

TEST(XmlParser, ParseBool) {
    enum { REJECTED, IS_TRUE, IS_FALSE };
    struct Case { const char* doc; int result; };
    const Case cases[] = {
        {"<b/>", IS_TRUE},
        {"<b>1</b>", IS_TRUE},
        {"<b> 0x10 </b>", IS_TRUE},
        {"<b>99999999999999999999</b>", IS_TRUE},
        {"<b>0</b>", IS_FALSE},
        {"<b>08</b>", IS_TRUE},
        {"<b>00</b>", IS_FALSE},
        {"<b></b>", REJECTED},
        {"<b>true</b>", REJECTED},
        {"<b>yes</b>", REJECTED},
        {"<b>1</c>", REJECTED},
        {"<b>1", REJECTED},
    };
    for (const Case& c : cases) {
        for (bool start : {false, true}) {
            Doc d(c.doc);
            d.next();
            bool value = start;
            bool ok = d.xp.parse_bool("b", value);
            EXPECT_EQ(ok, c.result != REJECTED) << c.doc;
            bool expected = c.result == REJECTED ? start : c.result == IS_TRUE;
            EXPECT_EQ(value, expected) << c.doc;
        }
    }
}

TEST(XmlParser, SkipUnexpected) {
    struct Case { std::string doc; const char* next; };
    const Case cases[] = {
        {"<x><x>1</x><y/></x><z/>", "z/"},
        {"<x><!-- </x> --><![CDATA[</x>]]></x><z/>", "z/"},
        {"<x><y><y></y></y>text</x><z/>", "z/"},
        {"<x><a b='</x>'></x><z/>", "z/"},
        {"<x/><z/>", "z/"},
        {"<x><![CDATA[" + std::string(5000, 'c') + "]]></x><z/>", "z/"},
        {"<x><a href=\"http://h/\">t</a></x><z/>", "z/"},
        {"<x><br><p>open</x><z/>", "z/"},  // an end tag closes what was left open inside
        {"<x><a b='open><c>1</c></x><z/>", "z/"},  // a quote left open ends at the next tag
    };
    for (const Case& c : cases) {
        Doc d(c.doc);
        d.next();
        d.xp.skip_unexpected(d.xp.item_text, false, "test");
        d.next();
        EXPECT_STREQ(d.xp.item_text, c.next) << c.doc;
    }

    Doc long_name("<x><" + std::string(300, 'n') + "></x><z/>");
    long_name.next();
    long_name.xp.skip_unexpected("x", false, "test");
    long_name.next();
    EXPECT_STREQ(long_name.xp.item_text, "z/");

    std::string deep;
    for (int i = 0; i < 100000; i++) deep += "<x>";
    Doc nested(deep);
    nested.next();
    nested.xp.skip_unexpected("x", false, "test");
    EXPECT_TRUE(nested.xp.get_tag());
}

// A reader that takes an element and cannot read it leaves skip_unexpected
// just that element to skip, reported, and no other reader takes it.
TEST(XmlParser, UnreadableElementIsSkippedAlone) {
    struct Case { const char* doc; bool (*read)(XML_PARSER&); };
    auto boolean = [](XML_PARSER& xp) { bool b = false; return xp.parse_bool("e", b); };
    auto integer = [](XML_PARSER& xp) { int n = 0; return xp.parse_int("e", n); };
    auto real = [](XML_PARSER& xp) { double d = 0; return xp.parse_double("e", d); };
    auto text = [](XML_PARSER& xp) { char s[4]; return xp.parse_str("e", s, sizeof(s)); };
    const Case cases[] = {
        {"<e></e><z/><e>1</e>", boolean},
        {"<e>yes</e><z/><e>1</e>", boolean},
        {"<e>abc</e><z/><e>1</e>", integer},
        {"<e>5<x/></e><z/><e>1</e>", integer},
        {"<e>inf</e><z/><e>1</e>", real},
        {"<e>too long</e><z/><e>1</e>", text},
        {"<e><x>1</x></e><z/><e>1</e>", text},
    };
    for (const Case& c : cases) {
        Doc d(c.doc);
        d.next();
        EXPECT_FALSE(c.read(d.xp)) << c.doc;
        char s[16] = "keep";
        std::string str = "keep";
        EXPECT_FALSE(d.xp.parse_str("e", s, sizeof(s))) << c.doc;
        EXPECT_FALSE(d.xp.parse_string("e", str)) << c.doc;
        EXPECT_STREQ(s, "keep");
        testing::internal::CaptureStderr();
        d.xp.skip_unexpected(d.xp.item_text, false, "test_where");
        std::string err = testing::internal::GetCapturedStderr();
        // A known element whose text is too long is no unknown element.
        const char* logged = strstr(c.doc, "too long") ? ": Value of '<e>' in test_where too long; skipping\n"
                                                       : ": Unrecognized XML tag '<e>' in test_where; skipping\n";
        EXPECT_NE(err.find(logged), std::string::npos) << c.doc << ": " << err;
        d.next();
        EXPECT_STREQ(d.xp.item_text, "z/") << c.doc;
        d.next();
        EXPECT_TRUE(c.read(d.xp)) << c.doc;  // the next element is read afresh
    }

    // Unknown elements, declarations and prologs are skipped silently.
    for (const char* doc : {"<u><e>1</e></u><z/>", "<?xml version=\"1.0\"?><z/>", "<!DOCTYPE x><z/>"}) {
        Doc d(doc);
        d.next();
        testing::internal::CaptureStderr();
        d.xp.skip_unexpected(d.xp.item_text, false, "test");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << doc;
        d.next();
        EXPECT_STREQ(d.xp.item_text, "z/") << doc;
    }
}

TEST(XmlParser, SkipUnexpectedVerbose) {
    Doc d("<x>1</x>");
    d.next();
    testing::internal::CaptureStderr();
    d.xp.skip_unexpected("x", true, "test_where");
    std::string err = testing::internal::GetCapturedStderr();
    const std::string tail = ": Unrecognized XML tag '<x>' in test_where; skipping\n";
    ASSERT_GT(err.size(), tail.size());
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
}

TEST(XmlParser, CopyElement) {
    struct Case { const char* doc; int result; const char* out; };
    const Case cases[] = {
        {"<a>  <b>1</b>\n </a><z/>", 0, "<a><b>1</b></a>"},
        {"<a x=\"1\">v</a>", 0, "<a>v</a>"},
        {"<a/>", 0, "<a/>"},
        {"</a>", ERR_XML_SYNTAX, "untouched"},
        {"<a>unterminated", ERR_XML_SYNTAX, "<a>"},
    };
    for (const Case& c : cases) {
        Doc d(c.doc);
        d.next();
        std::string out = "untouched";
        EXPECT_EQ(d.xp.copy_element(out), c.result) << c.doc;
        EXPECT_EQ(out, c.out) << c.doc;
    }
    Doc fits("<a>" + std::string(1019, 'v') + "</a>");
    fits.next();
    std::string out;
    EXPECT_EQ(fits.xp.copy_element(out), 0);
    Doc too_long("<a>" + std::string(1020, 'v') + "</a>");
    too_long.next();
    EXPECT_EQ(too_long.xp.copy_element(out), ERR_XML_SYNTAX);
    EXPECT_EQ(out, "<a>");
}

TEST(CopyTextCut, CutsAtACharacterBoundary) {
    struct Case { std::string in; int size; std::string out; };
    const std::string cyr = "\xD0\x9F";          // two bytes
    const std::string cjk = "\xE4\xB8\xAD";      // three bytes
    const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes
    const Case cases[] = {
        {"abc", 4, "abc"},
        {"abcd", 4, "abc"},
        {"a" + cyr, 3, "a"},
        {"a" + cyr, 4, "a" + cyr},
        {"ab" + cjk, 4, "ab"},
        {"ab" + cjk, 5, "ab"},
        {"ab" + cjk, 6, "ab" + cjk},
        {"a" + emoji + "b", 5, "a"},
        {"a" + emoji + "b", 6, "a" + emoji},
        {cyr + cyr + cyr, 6, cyr + cyr},
        // Bytes that are no UTF-8 are cut where the limit falls.
        {"a\x80\x80\x80\x80\x80", 4, "a\x80\x80"},
        {"\xFF\xFF\xFF", 3, "\xFF\xFF"},
        // Blanks and the controls no writer writes go, also where the cut
        // would leave a blank at the end.
        {"  a\x01" "b\tc  ", 16, "ab\tc"},
        {"ab cd", 4, "ab"},
        {"", 4, ""},
        {"abc", 1, ""},
    };
    for (const Case& c : cases) {
        char out[32];
        memset(out, 'G', sizeof(out));
        copy_text_cut(c.in, out, c.size);
        EXPECT_EQ(std::string(out), c.out) << c.in << " " << c.size;
        EXPECT_EQ(out[c.size], 'G');
    }
}

TEST(XmlEscape, Table) {
    char out[64];
    xml_escape("a<b & c\tz\x01\xC3\xA9", out, sizeof(out));
    EXPECT_STREQ(out, "a&lt;b &amp; c&#9;z&#195;&#169;");
    xml_escape("\n\r>\"'", out, sizeof(out));
    EXPECT_STREQ(out, "&#10;&#13;>\"'");
    xml_escape("", out, sizeof(out));
    EXPECT_STREQ(out, "");
}

TEST(XmlEscape, NeverWritesPastTheBuffer) {
    const char* inputs[] = {"abcdefghijklmnopqrstuvwxyz", "&&&&&&&&&&", "\xFF\xFF\xFF\xFF\xFF"};
    for (const char* in : inputs) {
        for (int size = 1; size < 40; size++) {
            char buf[64];
            memset(buf, 'G', sizeof(buf));
            xml_escape(in, buf, size);
            EXPECT_LT(strlen(buf), static_cast<size_t>(size)) << in << " " << size;
            for (int i = size; i < 64; i++) ASSERT_EQ(buf[i], 'G') << in << " " << size;
        }
    }
    char out[20];
    xml_escape(std::string(100, 'a').c_str(), out, sizeof(out));
    EXPECT_EQ(strlen(out), 13u);  // stops once more than size - 8 bytes are written
}

TEST(XmlUnescape, Table) {
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"&#65;&#66", "AB"},
        {"&#65 x;", "A x;"},
        {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
        {"&amp;lt;", "&lt;"},
        {"a & b &foo; &", "a & b &foo; &"},
        {"&#321;", "A"},
        {"&#x41;", "&#x41;"},
        {"&#;", "&#;"},
        {"&lt", "&lt"},
        {"x&#99999999999999999999999999999999999999;", "x\xff"},
    };
    for (const Case& c : cases) {
        std::string in = c.in;
        xml_unescape(&in[0]);
        EXPECT_STREQ(in.c_str(), c.out) << c.in;
        std::string s = c.in;
        xml_unescape(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

}  // namespace
