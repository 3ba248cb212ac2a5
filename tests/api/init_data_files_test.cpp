// A client's init data as real clients write it: a file of some 19 KB with
// host, coprocessor, proxy and preference records, venues and a long file
// list (tests/api/fixtures/init_data.xml), and variants of it carrying what
// clients add over the years: unknown elements, CDATA sections, attributes,
// long items. Every variant must read whole: the values after the change are
// there, and nothing drops the task to standalone mode.
#include "api/app_init_data.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "tests/file_text.h"

namespace {

std::string fixture() {
    return read_text(std::string(ZELKA_SOURCE_DIR) + "/tests/api/fixtures/init_data.xml");
}

int parse_text(const std::string& text, APP_INIT_DATA& aid) {
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    int retval = parse_init_data_file(f, aid);
    fclose(f);
    return retval;
}

// `text` with `insert` placed right after the first `anchor`.
std::string after(const std::string& text, const std::string& anchor, const std::string& insert) {
    size_t at = text.find(anchor);
    EXPECT_NE(at, std::string::npos) << anchor;
    std::string out = text;
    out.insert(at + anchor.size(), insert);
    return out;
}

std::string replaced(const std::string& text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    std::string out = text;
    out.replace(at, from.size(), to);
    return out;
}

// A CDATA section of `n` characters that looks like markup inside.
std::string cdata(size_t n) {
    std::string body;
    while (body.size() < n) body += "<p class=\"note\">x &lt; y ] ]> </p>\n";
    body.resize(n);
    return "<![CDATA[" + body + "]]>";
}

// The fixture's feature flags followed by more, as a recent Linux host lists
// them: 1172 characters, more than the record's 1023.
std::string long_features(const std::string& base) {
    const std::string open = "<p_features>", close = "</p_features>";
    size_t from = base.find(open) + open.size();
    std::string flags = base.substr(from, base.find(close) - from);
    for (int i = 0; flags.size() < 1172; i++) flags += " avx512_extra" + std::to_string(i);
    flags.resize(1172);
    return replaced(base, base.substr(from, base.find(close) - from), flags);
}

std::string long_text(size_t n) {
    std::string body;
    while (body.size() < n) body += "0x1f 0x2e 0x3d 0x4c ";
    body.resize(n);
    return body;
}

TEST(InitDataFiles, EveryVariantReadsWhole) {
    const std::string base = fixture();
    ASSERT_GT(base.size(), 13000u);
    ASSERT_LT(base.size(), 34000u);
    struct Case {
        const char* what;
        std::string text;
    };
    std::string crlf;
    for (char c : base) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    const Case cases[] = {
        {"as written", base},
        {"CRLF line ends", crlf},
        {"a top-level unknown element with a 2000-character CDATA section",
         after(base, "<vbox_window>0</vbox_window>\n", "<app_note>" + cdata(2000) + "</app_note>\n")},
        {"an unknown preference with a 1000-character CDATA section",
         after(base, "<global_preferences>\n", "   <gui_note>" + cdata(1000) + "</gui_note>\n")},
        {"an unknown element in day_prefs with a 600-character CDATA section",
         after(base, "<day_of_week>0</day_of_week>\n", "      <comment>" + cdata(600) + "</comment>\n")},
        {"a 6000-character CDATA section between host_info's items",
         after(base, "<host_info>\n", cdata(6000) + "\n")},
        {"a 5000-character unknown element in host_info",
         after(base, "<host_info>\n", "    <cpu_topology>" + long_text(5000) + "</cpu_topology>\n")},
        {"a 9000-character unknown element in host_info",
         after(base, "<host_info>\n", "    <cpu_topology>" + long_text(9000) + "</cpu_topology>\n")},
        {"a 5000-character unknown element in a coprocessor's OpenCL record",
         after(base, "<coproc_opencl>\n", "      <device_notes>" + long_text(5000) + "</device_notes>\n")},
        {"a 5000-character unknown element in proxy_info",
         after(base, "<proxy_info>\n", "    <pac_script>" + long_text(5000) + "</pac_script>\n")},
        {"a 5000-character unknown element in another venue",
         after(base, "<venue name=\"work\">\n", "   <schedule>" + long_text(5000) + "</schedule>\n")},
        {"an element whose name contains venue",
         after(base, "<global_preferences>\n", "   <default_venue>home</default_venue>\n")},
        {"an attribute value with slashes on global_preferences",
         replaced(base, "<global_preferences>\n",
                  "<global_preferences src=\"https://vm.example.org/prefs/\">\n")},
        {"a namespace on the root element",
         replaced(base, "<app_init_data>\n", "<app_init_data xmlns=\"http://zelka.example/ns/1\">\n")},
        {"an attribute value holding '>' and '/'",
         replaced(base, "    <coprocs>\n", "    <coprocs note='a>b/c'>\n")},
        {"a 1172-character feature list", long_features(base)},
        {"a 3000-character CDATA section in the project preferences",
         after(base, "<project_preferences>\n", "<app_options>" + cdata(3000) + "</app_options>\n")},
    };
    for (const Case& c : cases) {
        APP_INIT_DATA aid;
        EXPECT_EQ(parse_text(c.text, aid), 0) << c.what;
        EXPECT_STREQ(aid.result_name, "vm_job_2026_12_25_batch17_000412_1") << c.what;
        EXPECT_EQ(aid.checkpoint_period, 600) << c.what;
        EXPECT_EQ(aid.ncpus, 2) << c.what;
        EXPECT_EQ(aid.host_info.p_ncpus, 8) << c.what;
        EXPECT_NE(strstr(aid.host_info.p_features, " vmx "), nullptr) << c.what;
        EXPECT_STREQ(aid.host_info.virtualbox_version, "7.0.20") << c.what;
        EXPECT_EQ(aid.host_info.coprocs.count, 2) << c.what;  // the processor and one GPU
        EXPECT_EQ(aid.host_info.opencl_cpu_prop_count, 1) << c.what;
        EXPECT_STREQ(aid.proxy_info.http_server_name, "proxy.example.net") << c.what;
        EXPECT_EQ(aid.proxy_info.http_server_port, 3128) << c.what;
        // The main preferences, not those of a venue.
        EXPECT_EQ(aid.global_prefs.cpu_usage_limit, 60) << c.what;
        EXPECT_EQ(aid.global_prefs.max_bytes_sec_up, 250000) << c.what;
        EXPECT_EQ(aid.global_prefs.max_bytes_sec_down, 1000000) << c.what;
        EXPECT_TRUE(aid.global_prefs.cpu_hours.week.days[0].present) << c.what;
        const char* project = aid.project_preferences ? aid.project_preferences : "";
        EXPECT_NE(strstr(project, "<color_scheme>Tahiti Sunset</color_scheme>"), nullptr) << c.what;
    }
}

// A feature list longer than the record holds keeps its whole flags up to
// the limit, and the log says it was cut (it is no unknown element).
TEST(InitDataFiles, LongFeatureListIsCutAtAFlag) {
    const std::string text = long_features(fixture());
    APP_INIT_DATA aid;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_text(text, aid), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string features = aid.host_info.p_features;
    ASSERT_GT(features.size(), 900u);
    EXPECT_LT(features.size(), sizeof(aid.host_info.p_features));
    // A prefix of the list that ends where a flag ends.
    EXPECT_NE(text.find("<p_features>" + features + " "), std::string::npos) << features;
    EXPECT_NE(log.find("'<p_features>' holds 1172 characters, more than 1023: kept the words in its first " +
                       std::to_string(features.size())),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Unrecognized XML tag '<p_features>'"), std::string::npos) << log;
}

}  // namespace
