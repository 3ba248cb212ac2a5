/*
 * Checks URL parsing, escaping, normalising and validation. Table rows hold a whole input and its
 * expected result, and the functions that write to a sized buffer are also run with one that is
 * too small. Those cases expect a terminated prefix along with the error.
 */
#include "lib/url.h"

#include "lib/error_numbers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Url, ParseUrl) {
    struct Case {
        const char* url;
        int scheme;
        const char* user;
        const char* password;
        const char* host;
        int port;
        const char* path;
    };
    // A missing port becomes 80, or 443 for https. The last @ before the first slash ends the
    // login part, so a password may contain one and a path may too. An unknown scheme is not
    // skipped: "ftp" is taken as the host and the empty port reads as 0.
    const Case cases[] = {
        {"https://alice:secret@h1:8443/x/y", URL_SCHEME_HTTPS, "alice", "secret", "h1", 8443, "x/y"},
        {"h1", URL_SCHEME_NONE, "", "", "h1", 80, ""},
        {"https://h1/x", URL_SCHEME_HTTPS, "", "", "h1", 443, "x"},
        {"http://h1:8080", URL_SCHEME_HTTP, "", "", "h1", 8080, ""},
        {"socks://bob@proxy:1080/", URL_SCHEME_SOCKS, "bob", "", "proxy", 1080, ""},
        {"http://h1/a@b", URL_SCHEME_HTTP, "", "", "h1", 80, "a@b"},
        {"http://u:p@ss@h1/", URL_SCHEME_HTTP, "u", "p@ss", "h1", 80, ""},
        {"ftp://h1/x", URL_SCHEME_NONE, "", "", "ftp", 0, "/h1/x"},
    };
    for (const Case& c : cases) {
        PARSED_URL p;
        // Filled with junk so that a field parse_url fails to set shows up.
        memset(&p, 'Z', sizeof(p));
        parse_url(c.url, p);
        EXPECT_EQ(p.scheme, c.scheme) << c.url;
        EXPECT_STREQ(p.user_name, c.user) << c.url;
        EXPECT_STREQ(p.password, c.password) << c.url;
        EXPECT_STREQ(p.host, c.host) << c.url;
        EXPECT_EQ(p.port, c.port) << c.url;
        EXPECT_STREQ(p.path, c.path) << c.url;
    }
}

TEST(Url, ParseUrlCutsLongInput) {
    std::string url = "http://h1/" + std::string(1000, 'p');
    PARSED_URL p;
    parse_url(url.c_str(), p);
    EXPECT_STREQ(p.host, "h1");
    // "h1/" uses three of the 255 bytes, which leaves 252 for the path.
    EXPECT_EQ(strlen(p.path), 255u - 3u) << "works on the first 255 bytes after the scheme";
}

TEST(Url, EscapeAndUnescape) {
    char out[64];
    EXPECT_EQ(escape_url("a b/c~9", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "a%20b%2Fc%7E9");
    // This byte is negative where char is signed, and must still give two hex digits.
    EXPECT_EQ(escape_url("\xff", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "%FF");

    char small[6];
    memset(small, 'Z', sizeof(small));
    // After "ab", the escape %20 needs three bytes and the terminator one, 6 in all, so it is left
    // out whole instead of being split.
    EXPECT_EQ(escape_url("ab cd", small, 5), ERR_BUFFER_OVERFLOW);
    EXPECT_STREQ(small, "ab");
    EXPECT_EQ(small[5], 'Z');

    // Lowercase hex is accepted; a percent sign without two hex digits after it is kept as it is.
    char text[32] = "a%20b%2fc%zz%4";
    unescape_url(text, sizeof(text));
    EXPECT_STREQ(text, "a b/c%zz%4");
    char cut[32] = "abcdef";
    unescape_url(cut, 4);
    EXPECT_STREQ(cut, "abc");
}

TEST(Url, ReadableAndProjectNames) {
    char out[64];
    EXPECT_EQ(escape_url_readable("http://h1/c/", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "h1_c_");
    // Unlike the readable form, this one does not turn the final slash into an underscore.
    EXPECT_EQ(escape_project_url("http://h1/c/", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "h1_c");
    EXPECT_EQ(escape_project_url("https://a-b.example.org/x_y", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "a-b.example.org_x_y");
    char small[4];
    EXPECT_EQ(escape_project_url("http://h1/c/", small, sizeof(small)), ERR_BUFFER_OVERFLOW);
    EXPECT_STREQ(small, "h1_");
}

TEST(Url, CanonicalizeMasterUrl) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Repeated slashes are merged, a final slash is added, the scheme is put in lowercase and a
    // missing one becomes http.
    const Case cases[] = {
        {"http://h1//c", "http://h1/c/"},
        {"https://h1///c//", "https://h1/c/"},
        {"HTTPS://h1/c/", "https://h1/c/"},
        {"h1/c", "http://h1/c/"},
    };
    for (const Case& c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        EXPECT_EQ(canonicalize_master_url(buf, sizeof(buf)), 0) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
        std::string s = c.in;
        canonicalize_master_url(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
    char small[10] = "h1/abcd";
    EXPECT_EQ(canonicalize_master_url(small, sizeof(small)), ERR_BUFFER_OVERFLOW);
    EXPECT_STREQ(small, "http://h1");
}

TEST(Url, ValidMasterUrlAndHttps) {
    struct Case {
        const char* url;
        bool valid;
    };
    // Validity needs a known scheme, a final slash and a dot inside the host, not at either end.
    const Case cases[] = {
        {"http://h1.org/", true},
        {"https://www.h1.org/c/", true},
        {"http://h1.org", false},
        {"ftp://h1.org/", false},
        {"http://.h1org/", false},
        {"http://h1./", false},
        {"http://h1/", false},
    };
    for (const Case& c : cases) EXPECT_EQ(valid_master_url(c.url), c.valid) << c.url;
    EXPECT_TRUE(is_https("https://h1/"));
    EXPECT_FALSE(is_https("http://h1/"));
}

TEST(Url, DecimalToHex) {
    // The decimal text is replaced in place by two hex digits, so even "7" needs three bytes with
    // the terminator.
    char text[8] = "255";
    EXPECT_EQ(c2x(text, sizeof(text)), 0);
    EXPECT_STREQ(text, "FF");
    char one[8] = "7";
    EXPECT_EQ(c2x(one, sizeof(one)), 0);
    EXPECT_STREQ(one, "07");
    char tight[2] = "7";
    EXPECT_EQ(c2x(tight, sizeof(tight)), ERR_BUFFER_OVERFLOW);
    EXPECT_STREQ(tight, "0");
}

}  // namespace
