/*
 * Checks how PROXY_INFO is cleared, parsed and written. The XML inputs start inside the proxy_info
 * element, because parse and parse_config are called once its opening tag has been consumed.
 * written() turns the output of write into a string, which is compared as text or fed back through
 * an XmlDoc. The tests also pin down where clear, parse and parse_config leave different values
 * for the same missing element.
 */
#include "lib/proxy_info.h"

#include <gtest/gtest.h>

#include <cstring>

#include "lib/error_numbers.h"
#include "tests/lib/sample_records.h"
#include "tests/lib/xml_doc.h"

namespace {

TEST(ProxyInfo, ClearSetsPortsTo80) {
    PROXY_INFO p;
    p.use_http_proxy = true;
    strcpy(p.http_server_name, "x");
    p.clear();
    EXPECT_FALSE(p.use_http_proxy);
    EXPECT_STREQ(p.http_server_name, "");
    // The ports go back to 80, not 0, while the protocol goes to 0.
    EXPECT_EQ(p.http_server_port, 80);
    EXPECT_EQ(p.socks_server_port, 80);
    EXPECT_EQ(p.autodetect_port, 80);
    EXPECT_EQ(p.autodetect_protocol, 0);
}

TEST(ProxyInfo, ParseServerNameOnly) {
    XmlDoc d("<http_server_name>p</http_server_name></proxy_info>");
    PROXY_INFO p;
    ASSERT_EQ(p.parse(d.xp), 0);
    EXPECT_TRUE(p.present);
    EXPECT_FALSE(p.use_http_proxy);
    // A port with no element reads as 0 after parse, not as the 80 that clear gives.
    EXPECT_EQ(p.http_server_port, 0);
    EXPECT_EQ(p.socks_server_port, 0);

    // parse only records that a server is present; parse_config also derives the use flags from
    // the names. A server name turns on use_http_proxy and a user name turns on use_http_auth.
    XmlDoc d2("<http_server_name>p</http_server_name><http_user_name>u</http_user_name></proxy_info>");
    ASSERT_EQ(p.parse_config(d2.xp), 0);
    EXPECT_TRUE(p.use_http_proxy);
    EXPECT_TRUE(p.use_http_auth);
    EXPECT_FALSE(p.use_socks_proxy);
}

TEST(ProxyInfo, ParseFlagsAndEmpty) {
    XmlDoc d("<use_socks_proxy/>\n<autodetect_port>9</autodetect_port>\n</proxy_info>");
    PROXY_INFO p;
    ASSERT_EQ(p.parse(d.xp), 0);
    EXPECT_TRUE(p.use_socks_proxy);
    // present follows a server name, not the flags, so use_socks_proxy alone leaves it false.
    EXPECT_FALSE(p.present);
    EXPECT_EQ(p.autodetect_port, 9);

    XmlDoc empty("</proxy_info>");
    // The record is reused with an old name and the flag from the first parse, so this passes only
    // if parse resets its fields before reading.
    strcpy(p.socks_server_name, "old");
    ASSERT_EQ(p.parse(empty.xp), 0);
    EXPECT_FALSE(p.present);
    EXPECT_FALSE(p.use_socks_proxy);
    EXPECT_STREQ(p.socks_server_name, "");
}

TEST(ProxyInfo, TruncatedKeepsWhatWasRead) {
    // There is no closing tag, so parse runs out of input and returns an error, but the fields
    // read up to then keep their values.
    XmlDoc d("<socks_server_name>s</socks_server_name><socks_server_port>1080</socks_server_port>");
    PROXY_INFO p;
    EXPECT_EQ(p.parse(d.xp), ERR_XML_SYNTAX);
    EXPECT_STREQ(p.socks_server_name, "s");
    EXPECT_EQ(p.socks_server_port, 1080);
    EXPECT_EQ(p.parse_config(d.xp), ERR_XML_SYNTAX);
}

TEST(ProxyInfo, WriteFormat) {
    PROXY_INFO p;
    p.use_http_proxy = true;
    strcpy(p.http_server_name, "proxy.example");
    p.http_server_port = 3128;
    strcpy(p.http_user_name, "a&b");
    strcpy(p.http_user_passwd, "p<w");
    // Flags that are off produce no element, while empty strings are still written as empty
    // elements. The socks port was not assigned above, so its 80 comes from the constructor.
    EXPECT_EQ(written([&](MIOFILE& out) { p.write(out); }),
              "<proxy_info>\n"
              "    <use_http_proxy/>\n"
              "    <socks_server_name></socks_server_name>\n"
              "    <socks_server_port>80</socks_server_port>\n"
              "    <http_server_name>proxy.example</http_server_name>\n"
              "    <http_server_port>3128</http_server_port>\n"
              "    <socks5_user_name></socks5_user_name>\n"
              "    <socks5_user_passwd></socks5_user_passwd>\n"
              "    <http_user_name>a&amp;b</http_user_name>\n"
              "    <http_user_passwd>p&lt;w</http_user_passwd>\n"
              "    <no_proxy></no_proxy>\n"
              "</proxy_info>\n");
    // The autodetect elements were absent from the first output and appear, after no_proxy, once
    // these fields are set.
    strcpy(p.autodetect_server_name, "wpad");
    p.autodetect_protocol = 1;
    EXPECT_NE(written([&](MIOFILE& out) { p.write(out); })
                  .find("    <autodetect_protocol>1</autodetect_protocol>\n"
                        "    <autodetect_server_name>wpad</autodetect_server_name>\n"
                        "    <autodetect_port>80</autodetect_port>\n</proxy_info>\n"),
              std::string::npos);
}

TEST(ProxyInfo, RoundTrip) {
    PROXY_INFO p = sample_proxy();
    std::string text = written([&](MIOFILE& out) { p.write(out); });
    XmlDoc d(text);
    // Consumes the opening proxy_info tag that write put out, as parse expects to start after it.
    ASSERT_FALSE(d.xp.get_tag());
    PROXY_INFO q;
    ASSERT_EQ(q.parse(d.xp), 0);
    EXPECT_TRUE(q.present);
    EXPECT_TRUE(q.use_http_proxy && q.use_socks_proxy && q.use_http_auth);
    EXPECT_STREQ(q.http_server_name, "h");
    EXPECT_EQ(q.http_server_port, 8080);
    // The name holds a literal entity, so unescaping it twice on the way back would give "u & v"
    // and fail here.
    EXPECT_STREQ(q.http_user_name, "u &amp; v");
    EXPECT_STREQ(q.http_user_passwd, "s3cr<t");
    EXPECT_STREQ(q.socks_server_name, "s");
    EXPECT_EQ(q.socks_server_port, 1080);
    EXPECT_STREQ(q.socks5_user_name, "su");
    EXPECT_STREQ(q.socks5_user_passwd, "sp");
    EXPECT_STREQ(q.no_proxy, "localhost,.lan");
    EXPECT_STREQ(q.autodetect_server_name, "wpad");
    EXPECT_EQ(q.autodetect_port, 80);
}

}  // namespace
