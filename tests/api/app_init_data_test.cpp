/*
 * Tests how the init-data record is written, read, copied and loaded for the whole process.
 * Helpers send a record through a temporary stream and a text through an in-memory one, so the
 * format tests leave no named file behind. Round trips show that writer and reader agree, while
 * literal documents pin the exact text and what the reader tolerates. The ProcessRecord tests work
 * on the global record aid, which outlives a single test, and on init_data.xml in the current
 * directory, so their fixture changes into a scratch directory first.
 */
#include "api/app_init_data.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/error_numbers.h"
#include "tests/lib/sample_records.h"
#include "tests/lib/xml_doc.h"
#include "tests/temp_dir.h"

namespace {

// Uses EXPECT instead of ASSERT because a fatal assertion can only stand in a function that
// returns void. The rewind is needed since the stream stands at its end after writing, and C
// demands a repositioning between writing and reading.
std::string write_to_string(APP_INIT_DATA& aid) {
    FILE* f = tmpfile();
    EXPECT_EQ(write_init_data_file(f, aid), 0);
    std::string text;
    rewind(f);
    // An int, so that the byte 0xFF is not mistaken for EOF.
    int c;
    while ((c = fgetc(f)) != EOF) text += static_cast<char>(c);
    fclose(f);
    return text;
}

// The cast is harmless because mode "r" does not write to the buffer. An empty text passes a size
// of 0, so the C library's fmemopen must accept empty buffers.
int parse_string(const std::string& text, APP_INIT_DATA& aid) {
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    int retval = parse_init_data_file(f, aid);
    fclose(f);
    return retval;
}

// Fills the record with values that mostly differ from the defaults, so a field that the writer or
// reader forgets shows up in a comparison. A new field belongs both here and in expect_same().
APP_INIT_DATA sample_init_data() {
    APP_INIT_DATA a;
    a.major_version = 7;
    a.minor_version = 24;
    a.release = 1;
    a.app_version = 710;
    strcpy(a.app_name, "vm_app");
    strcpy(a.symstore, "http://symbols.example/");
    // The ampersand checks that a URL is escaped on writing and decoded on reading.
    strcpy(a.acct_mgr_url, "http://am.example/?a=1&b=2");
    // This text is XML already and is written verbatim: its "&amp;" must come back as "&amp;", not
    // as a bare ampersand.
    a.project_preferences = strdup("<color>blue</color>\n<size>3 &amp; 4</size>\n");
    a.userid = 42;
    a.teamid = 7;
    a.hostid = 1234;
    strcpy(a.user_name, "Ann <the> Volunteer");
    // The last two bytes are one UTF-8 letter; the writer turns them into two entities, one per
    // byte.
    strcpy(a.team_name, "Team & Co \xc3\xa9");
    strcpy(a.project_dir, "/var/lib/zelka/projects/p.example_proj");
    strcpy(a.zelka_dir, "/var/lib/zelka");
    strcpy(a.wu_name, "wu_1_a&b");
    strcpy(a.result_name, "wu_1_a&b_0");
    strcpy(a.authenticator, "0123456789abcdef");
    a.slot = 3;
    a.client_pid = 4321;
    // Has six decimals, as many as the writer prints, so nothing is lost in the file.
    a.user_total_credit = 12345.678901;
    a.user_expavg_credit = 1.5;
    a.host_total_credit = 999.25;
    a.host_expavg_credit = 0.125;
    a.resource_share_fraction = 0.333333;
    a.host_info = sample_host();
    a.proxy_info = sample_proxy();
    a.global_prefs = sample_prefs();
    a.starting_elapsed_time = 3600.5;
    a.using_sandbox = true;
    a.vm_extensions_disabled = true;
    a.rsc_fpops_est = 1e15;
    a.rsc_fpops_bound = 1e16;
    // This is 2 to the power 31, one more than a 32-bit int holds, so the value has to travel as a
    // double. The disk bound below, 10 GiB, is larger still.
    a.rsc_memory_bound = 2147483648.0;
    a.rsc_disk_bound = 10737418240.0;
    a.computation_deadline = 1800000000.75;
    a.fraction_done_start = 0.25;
    a.fraction_done_end = 0.75;
    strcpy(a.gpu_type, "NVIDIA");
    a.gpu_device_num = 1;
    // Index 0 is a real value here, as the default is -1.
    a.gpu_opencl_dev_index = 0;
    a.gpu_usage = 0.5;
    a.ncpus = 2;
    a.vbox_window = true;
    a.app_files = {"vbox_job.xml", "vm_image.vdi"};
    a.checkpoint_period = 600;
    a.shm_key = -1;
    a.wu_cpu_time = 1234.5;
    return a;
}

// Compares every field that the writer writes.
void expect_same(const APP_INIT_DATA& a, const APP_INIT_DATA& b) {
    EXPECT_EQ(a.major_version, b.major_version);
    EXPECT_EQ(a.minor_version, b.minor_version);
    EXPECT_EQ(a.release, b.release);
    EXPECT_EQ(a.app_version, b.app_version);
    EXPECT_STREQ(a.app_name, b.app_name);
    EXPECT_STREQ(a.symstore, b.symstore);
    EXPECT_STREQ(a.acct_mgr_url, b.acct_mgr_url);
    // Both records must have preferences, so this helper does not suit two records without them. A
    // failure here leaves only the helper; the calling test goes on.
    ASSERT_TRUE(a.project_preferences && b.project_preferences);
    EXPECT_STREQ(a.project_preferences, b.project_preferences);
    EXPECT_EQ(a.userid, b.userid);
    EXPECT_EQ(a.teamid, b.teamid);
    EXPECT_EQ(a.hostid, b.hostid);
    EXPECT_STREQ(a.user_name, b.user_name);
    EXPECT_STREQ(a.team_name, b.team_name);
    EXPECT_STREQ(a.project_dir, b.project_dir);
    EXPECT_STREQ(a.zelka_dir, b.zelka_dir);
    EXPECT_STREQ(a.wu_name, b.wu_name);
    EXPECT_STREQ(a.result_name, b.result_name);
    EXPECT_STREQ(a.authenticator, b.authenticator);
    EXPECT_EQ(a.slot, b.slot);
    EXPECT_EQ(a.client_pid, b.client_pid);
    // Six printed decimals can be off by at most half a millionth, which the tolerance of 1e-6
    // covers.
    EXPECT_NEAR(a.user_total_credit, b.user_total_credit, 1e-6);
    EXPECT_NEAR(a.user_expavg_credit, b.user_expavg_credit, 1e-6);
    EXPECT_NEAR(a.host_total_credit, b.host_total_credit, 1e-6);
    EXPECT_NEAR(a.host_expavg_credit, b.host_expavg_credit, 1e-6);
    EXPECT_NEAR(a.resource_share_fraction, b.resource_share_fraction, 1e-6);
    EXPECT_NEAR(a.starting_elapsed_time, b.starting_elapsed_time, 1e-6);
    EXPECT_EQ(a.using_sandbox, b.using_sandbox);
    EXPECT_EQ(a.vm_extensions_disabled, b.vm_extensions_disabled);
    // At 1e15 neighbouring doubles lie 0.125 apart and at 1e16 they lie 2 apart, so for these two
    // bounds the tolerance amounts to an exact comparison.
    EXPECT_NEAR(a.rsc_fpops_est, b.rsc_fpops_est, 1e-6);
    EXPECT_NEAR(a.rsc_fpops_bound, b.rsc_fpops_bound, 1e-6);
    EXPECT_NEAR(a.rsc_memory_bound, b.rsc_memory_bound, 1e-6);
    EXPECT_NEAR(a.rsc_disk_bound, b.rsc_disk_bound, 1e-6);
    EXPECT_NEAR(a.computation_deadline, b.computation_deadline, 1e-6);
    EXPECT_NEAR(a.fraction_done_start, b.fraction_done_start, 1e-6);
    EXPECT_NEAR(a.fraction_done_end, b.fraction_done_end, 1e-6);
    EXPECT_STREQ(a.gpu_type, b.gpu_type);
    EXPECT_EQ(a.gpu_device_num, b.gpu_device_num);
    EXPECT_EQ(a.gpu_opencl_dev_index, b.gpu_opencl_dev_index);
    EXPECT_NEAR(a.gpu_usage, b.gpu_usage, 1e-6);
    EXPECT_NEAR(a.ncpus, b.ncpus, 1e-6);
    EXPECT_EQ(a.vbox_window, b.vbox_window);
    EXPECT_NEAR(a.checkpoint_period, b.checkpoint_period, 1e-6);
    EXPECT_EQ(a.shm_key, b.shm_key);
    EXPECT_NEAR(a.wu_cpu_time, b.wu_cpu_time, 1e-6);

    // The nested records are only sampled here; RoundTrip covers the rest of what is written by
    // comparing whole texts.
    const HOST_INFO& h = a.host_info;
    const HOST_INFO& k = b.host_info;
    EXPECT_STREQ(h.domain_name, k.domain_name);
    EXPECT_STREQ(h.p_model, k.p_model);
    EXPECT_STREQ(h.p_features, k.p_features);
    EXPECT_EQ(h.p_ncpus, k.p_ncpus);
    EXPECT_NEAR(h.m_nbytes, k.m_nbytes, 1e-6);
    EXPECT_STREQ(h.virtualbox_version, k.virtualbox_version);
    EXPECT_EQ(h.coprocs.count, k.coprocs.count);
    EXPECT_EQ(h.coprocs.nvidia.clockRate, k.coprocs.nvidia.clockRate);
    EXPECT_EQ(h.opencl_cpu_prop_count, k.opencl_cpu_prop_count);

    EXPECT_EQ(a.proxy_info.http_server_port, b.proxy_info.http_server_port);
    EXPECT_STREQ(a.proxy_info.http_user_passwd, b.proxy_info.http_user_passwd);
    EXPECT_NEAR(a.global_prefs.cpu_usage_limit, b.global_prefs.cpu_usage_limit, 1e-6);
    EXPECT_NEAR(a.global_prefs.max_bytes_sec_up, b.global_prefs.max_bytes_sec_up, 1e-6);
    EXPECT_EQ(a.global_prefs.cpu_hours.week.days[1].present, b.global_prefs.cpu_hours.week.days[1].present);
}

TEST(AppInitData, RoundTrip) {
    APP_INIT_DATA a = sample_init_data();
    std::string text = write_to_string(a);
    APP_INIT_DATA b;
    ASSERT_EQ(parse_string(text, b), 0) << text;
    expect_same(a, b);
    // Sub-records included: what the record read writes the same file again,
    // but for the file list, which the reader does not fill.
    b.app_files = a.app_files;
    EXPECT_EQ(write_to_string(b), text);
}

TEST(AppInitData, WriteFormat) {
    APP_INIT_DATA a;
    std::string text = write_to_string(a);
    // rfind() with position 0 can match only at the start, so this tests a prefix: the order of
    // the first elements and their defaults are both fixed.
    EXPECT_EQ(text.rfind("<app_init_data>\n<major_version>0</major_version>\n"
                         "<minor_version>0</minor_version>\n<release>0</release>\n"
                         "<app_version>0</app_version>\n<userid>0</userid>\n<teamid>0</teamid>\n"
                         "<hostid>0</hostid>\n<shm_key>0</shm_key>\n<slot>0</slot>\n"
                         "<client_pid>0</client_pid>\n<wu_cpu_time>0.000000</wu_cpu_time>\n",
                         0),
              0u)
        << text;
    // An empty GPU type and the device number -1 are still written, unlike the empty texts checked
    // further down.
    EXPECT_NE(text.find("<gpu_type></gpu_type>\n<gpu_device_num>-1</gpu_device_num>\n"),
              std::string::npos);
    EXPECT_NE(text.find("<vbox_window>0</vbox_window>\n<host_info>\n"), std::string::npos);
    EXPECT_NE(text.find("</host_info>\n<proxy_info>\n"), std::string::npos);
    EXPECT_NE(text.find("</proxy_info>\n<global_preferences>\n"), std::string::npos);
    const std::string tail = "</global_preferences>\n</app_init_data>\n";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // Null preferences and an empty user name leave their elements out altogether; no empty
    // element is written for them.
    EXPECT_EQ(text.find("project_preferences"), std::string::npos);
    EXPECT_EQ(text.find("<user_name>"), std::string::npos);

    a = sample_init_data();
    text = write_to_string(a);
    // The names are decoded twice on reading, so the team's '&' is written as "&amp;amp;". One
    // "&lt;" is enough for '<': the first decoding restores it and the second finds no entity. The
    // '>' stays as it is, and the preferences are not escaped at all.
    EXPECT_NE(text.find("<project_preferences>\n<color>blue</color>\n<size>3 &amp; 4</size>\n"
                        "</project_preferences>\n<team_name>Team &amp;amp; Co &#195;&#169;</team_name>\n"
                        "<user_name>Ann &lt;the> Volunteer</user_name>\n"
                        "<project_dir>"),
              std::string::npos)
        << text;
    // The file list comes last, after the preferences, with one element for each name in the order
    // of the vector.
    EXPECT_NE(text.find("</global_preferences>\n<app_file>vbox_job.xml</app_file>\n"
                        "<app_file>vm_image.vdi</app_file>\n</app_init_data>\n"),
              std::string::npos);
}

// Starts from a filled record, so a field that the reader fails to reset would keep its sample
// value and be noticed.
TEST(AppInitData, EmptyRootOverDirtyRecordGivesDefaults) {
    APP_INIT_DATA a = sample_init_data();
    ASSERT_EQ(parse_string("<app_init_data></app_init_data>", a), 0);
    EXPECT_EQ(a.project_preferences, nullptr);
    EXPECT_EQ(a.major_version, 0);
    EXPECT_STREQ(a.wu_name, "");
    EXPECT_STREQ(a.authenticator, "");
    EXPECT_EQ(a.fraction_done_start, 0);
    // The default end is 1, not 0; together with the start of 0 it spans the whole range.
    EXPECT_EQ(a.fraction_done_end, 1.0);
    EXPECT_EQ(a.checkpoint_period, 0);
    EXPECT_EQ(a.shm_key, 0);
    // No device is -1 because 0 is a valid index, as the sample record uses it.
    EXPECT_EQ(a.gpu_device_num, -1);
    EXPECT_EQ(a.gpu_opencl_dev_index, -1);
    EXPECT_FALSE(a.vbox_window);
    EXPECT_STREQ(a.host_info.p_features, "");
    // A host without any data has a count of 1, so code that reads the count must not expect 0.
    EXPECT_EQ(a.host_info.coprocs.count, 1);
    EXPECT_EQ(a.host_info.opencl_cpu_prop_count, 0);
    EXPECT_STREQ(a.proxy_info.http_server_name, "");
    EXPECT_EQ(a.proxy_info.http_server_port, 80);
    // A record read without preferences gets a limit of 100, not 0. FailedRereadKeepsTheRecord
    // relies on this value to tell a fresh record from a kept one.
    EXPECT_EQ(a.global_prefs.cpu_usage_limit, 100);
    EXPECT_FALSE(a.global_prefs.cpu_hours.week.days[1].present);
    EXPECT_STREQ(a.global_prefs.source_project, "");
    EXPECT_EQ(a.global_prefs.mod_time, 0);
    EXPECT_EQ(a.app_files.size(), 2u);  // the reader leaves the list alone
}

// User and team names go through two decodings and other texts through one. "a&amp;amp;b" becomes
// "a&amp;b" and then "a&b", while the work unit's "w&amp;amp;" stops at "w&amp;".
TEST(AppInitData, NamesAreDecodedTwice) {
    APP_INIT_DATA a;
    ASSERT_EQ(parse_string("<app_init_data>\n<user_name>a&amp;amp;b</user_name>\n"
                           "<team_name>t&amp;lt;</team_name>\n<wu_name>w&amp;amp;</wu_name>\n"
                           "</app_init_data>\n",
                           a),
              0);
    EXPECT_STREQ(a.user_name, "a&b");
    EXPECT_STREQ(a.team_name, "t<");
    EXPECT_STREQ(a.wu_name, "w&amp;");

    // The writer escapes a name so that it survives both decodings, entity
    // text included.
    strcpy(a.user_name, "x&amp;y &#65; <z>");
    // Holds entity text and a bare ampersand. Escaped only once, "&lt;" would come back from the
    // second decoding as '<'.
    strcpy(a.team_name, "&lt;&");
    APP_INIT_DATA b;
    ASSERT_EQ(parse_string(write_to_string(a), b), 0);
    EXPECT_STREQ(b.user_name, "x&amp;y &#65; <z>");
    EXPECT_STREQ(b.team_name, "&lt;&");
}

// Texts are read whole, decoded, then cut to their fields at a character
// boundary.
TEST(AppInitData, TextsAreCutAtTheirLengths) {
    // The longest text that the 255-byte fields keep; one of exactly this length must come back
    // whole, while the 300 letters of the work unit's name are cut to it.
    const std::string max_name(255, 'm');
    const std::string gpu63(63, 'g');
    APP_INIT_DATA a;
    ASSERT_EQ(parse_string("<app_init_data>\n<wu_name>" + std::string(300, 'n') +
                               "</wu_name>\n<result_name>" + max_name + "</result_name>\n<gpu_type>" +
                               gpu63 + "g</gpu_type><app_name>" + std::string(64, 'a') +
                               "</app_name><slot>5</slot></app_init_data>",
                           a),
              0);
    EXPECT_EQ(a.wu_name, std::string(255, 'n'));
    EXPECT_EQ(a.result_name, max_name);
    // The file has 64 letters here, one more than the field keeps.
    EXPECT_EQ(a.gpu_type, gpu63);
    // The application's name has room for 64 letters, so the same length that was cut for the GPU
    // type survives here.
    EXPECT_EQ(strlen(a.app_name), 64u);
    // Comes after the overlong texts in the file, so it shows that cutting them does not throw the
    // reader off the elements that follow.
    EXPECT_EQ(a.slot, 5);

    // 128 two-byte letters are 256 bytes: the last letter goes whole.
    std::string letters, escaped;
    // Each letter is 2 bytes but 12 characters as entities, so the escaped text has 1536
    // characters for 256 bytes. Cutting before decoding would lose far more than one letter.
    for (int i = 0; i < 128; i++) {
        letters += "\xD0\xAF";
        escaped += "&#208;&#175;";
    }
    ASSERT_EQ(parse_string("<app_init_data><project_dir>" + escaped + "</project_dir><user_name>" +
                               escaped + "</user_name><gpu_type>" + escaped +
                               "</gpu_type></app_init_data>",
                           a),
              0);
    // A limit of 255 bytes would split the 128th letter, so 127 letters or 254 bytes remain.
    EXPECT_EQ(a.project_dir, letters.substr(0, 254));
    EXPECT_EQ(a.user_name, letters.substr(0, 254));
    // The same rule with a limit of 63 bytes leaves 31 letters, which is 62 bytes.
    EXPECT_EQ(a.gpu_type, letters.substr(0, 62));
}

// What a real client writes: every byte above 127 as an entity, a
// byte-order mark and declaration, zero-padded numbers, preferences with
// long lines, an empty boolean and limits that are no number. Every field
// is read, and the record read writes and reads back unchanged.
TEST(AppInitData, RealisticClientFile) {
    // Escapes byte by byte, not letter by letter: the bytes D0 9C become "&#208;&#156;". A '<' is
    // passed through, so the texts given to it must not hold one.
    auto client_escaped = [](const std::string& text) {
        std::string out;
        // Unsigned, because a plain char may be negative for bytes above 127 and would then fail
        // the test against 128.
        for (unsigned char c : text) {
            if (c >= 128) {
                out += "&#" + std::to_string(c) + ";";
            } else if (c == '&') {
                // Escaped once, unlike by this library's writer. The first decoding of the team
                // name gives " & co", and the second must leave that lone ampersand as it is.
                out += "&amp;";
            } else {
                out += static_cast<char>(c);
            }
        }
        return out;
    };
    std::string user, team;
    for (int i = 0; i < 40; i++) user += "\xD0\x9C\xD0\xB0";   // 160 bytes of Cyrillic
    for (int i = 0; i < 30; i++) team += "\xE6\xBC\xA2";        // 90 bytes of CJK
    team += " & co";
    // 60 bytes are 15 whole repeats of the 4-byte pattern, so the cut does not split a letter.
    const std::string dir = "/home/" + user.substr(0, 60) + "/zelka data";
    const std::string project_dir = dir + "/projects/example.org_vm";
    // With its tags and line end this line has 314 bytes, so it does not fit into 256 bytes at
    // once.
    const std::string note_line = "<note>" + std::string(300, 'n') + "</note>\n";
    // The end tag of this line straddles the 256-byte boundary.
    const std::string across = "<across>" + std::string(239, 'a') + "</across>\n";
    // Has no line end, so the closing tag of the preferences follows on the same line.
    const std::string last = "<last>" + std::string(400, 'l') + "</last>";
    // The order of the elements differs from the writer's: for example, the window flag comes
    // after the file list. The reader must therefore go by tag names, not by position.
    const std::string file =
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<app_init_data>\n"
        "<major_version>8</major_version>\n<minor_version>02</minor_version>\n"
        "<release>004</release>\n<app_version>0710</app_version>\n"
        "<userid>0042</userid>\n<teamid>0x1F</teamid>\n<hostid>0123</hostid>\n"
        "<app_name>vm_app</app_name>\n"
        "<project_preferences>\n<color>blue</color>\n" +
        note_line + across + last +
        "</project_preferences>\n"
        "<user_name>" + client_escaped(user) + "</user_name>\n"
        "<team_name>" + client_escaped(team) + "</team_name>\n"
        "<project_dir>" + client_escaped(project_dir) + "</project_dir>\n"
        "<zelka_dir>" + client_escaped(dir) + "</zelka_dir>\n"
        "<authenticator>0123456789abcdef</authenticator>\n"
        "<wu_name>wu_08</wu_name>\n<result_name>wu_08_0</result_name>\n"
        "<shm_key>-1</shm_key>\n<slot>07</slot>\n<client_pid>04321</client_pid>\n"
        "<wu_cpu_time>12.5</wu_cpu_time>\n<starting_elapsed_time>010.25</starting_elapsed_time>\n"
        "<using_sandbox></using_sandbox>\n<vm_extensions_disabled>0</vm_extensions_disabled>\n"
        "<checkpoint_period>0600</checkpoint_period>\n"
        "<fraction_done_start>0.25</fraction_done_start>\n<fraction_done_end>nan</fraction_done_end>\n"
        "<ncpus>02</ncpus>\n<gpu_device_num>-1</gpu_device_num>\n"
        "<host_info>\n<p_ncpus>08</p_ncpus>\n<p_model>CPU &#174; 9</p_model>\n</host_info>\n"
        "<proxy_info>\n<http_server_port>08080</http_server_port>\n</proxy_info>\n"
        "<global_preferences>\n<run_if_user_active/>\n<run_on_batteries></run_on_batteries>\n"
        "<cpu_usage_limit>080</cpu_usage_limit>\n<max_bytes_sec_down>inf</max_bytes_sec_down>\n"
        "<max_bytes_sec_up>1e300</max_bytes_sec_up>\n<daily_xfer_limit_mb>nan</daily_xfer_limit_mb>\n"
        "<max_cpus>08</max_cpus>\n"
        "<venue>\n<cpu_usage_limit>10</cpu_usage_limit>\n</venue>\n"
        "</global_preferences>\n"
        "<app_file>vm_image.vdi</app_file>\n<vbox_window>1</vbox_window>\n"
        "</app_init_data>\n";
    APP_INIT_DATA a;
    ::testing::internal::CaptureStderr();
    // What the reader prints meanwhile is captured and dropped; the test judges the result by the
    // record alone.
    ASSERT_EQ(parse_string(file, a), 0);
    ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(a.major_version, 8);
    EXPECT_EQ(a.minor_version, 2);
    EXPECT_EQ(a.release, 4);
    // A leading zero does not mean octal, which would turn 0710 into 456 and could not read 08 at
    // all. The prefix 0x does mean hexadecimal, so the team number 0x1F is 31.
    EXPECT_EQ(a.app_version, 710);
    EXPECT_EQ(a.userid, 42);
    EXPECT_EQ(a.teamid, 31);
    EXPECT_EQ(a.hostid, 123);
    EXPECT_STREQ(a.app_name, "vm_app");
    ASSERT_NE(a.project_preferences, nullptr);
    // The line break right after the opening tag is dropped, and the text ends with one although
    // the file has none after the last element. The long lines must come back without a gap or an
    // extra break.
    EXPECT_EQ(std::string(a.project_preferences),
              "<color>blue</color>\n" + note_line + across + last + "\n");
    EXPECT_EQ(a.user_name, user);
    EXPECT_EQ(a.team_name, team);
    // Decoding entities one byte at a time must rebuild the UTF-8 path exactly.
    EXPECT_EQ(a.project_dir, project_dir);
    EXPECT_EQ(a.zelka_dir, dir);
    EXPECT_STREQ(a.authenticator, "0123456789abcdef");
    EXPECT_STREQ(a.wu_name, "wu_08");
    EXPECT_STREQ(a.result_name, "wu_08_0");
    EXPECT_EQ(a.shm_key, -1);
    EXPECT_EQ(a.slot, 7);
    EXPECT_EQ(a.client_pid, 4321);
    EXPECT_EQ(a.wu_cpu_time, 12.5);
    EXPECT_EQ(a.starting_elapsed_time, 10.25);
    // An element with empty content reads as false, whereas the self-closed run_if_user_active
    // further down reads as true.
    EXPECT_FALSE(a.using_sandbox);
    EXPECT_EQ(a.checkpoint_period, 600);
    EXPECT_EQ(a.fraction_done_start, 0.25);
    // "nan" is refused and the field holds its default of 1, so later arithmetic does not meet a
    // NaN.
    EXPECT_EQ(a.fraction_done_end, 1.0);
    EXPECT_EQ(a.ncpus, 2);
    EXPECT_EQ(a.host_info.p_ncpus, 8);
    // The entity 174 becomes the single byte AE; it is not turned into a two-byte UTF-8 letter.
    EXPECT_STREQ(a.host_info.p_model, "CPU \xAE 9");
    EXPECT_EQ(a.proxy_info.http_server_port, 8080);
    const GLOBAL_PREFS& p = a.global_prefs;
    EXPECT_TRUE(p.run_if_user_active);
    EXPECT_FALSE(p.run_on_batteries);
    // The venue block inside the preferences sets 10; it must not override the value 80 outside
    // it.
    EXPECT_EQ(p.cpu_usage_limit, 80);
    EXPECT_EQ(p.max_bytes_sec_down, 0);
    // 1e300 is a finite number, yet it is turned down like "inf" and "nan" and leaves 0.
    EXPECT_EQ(p.max_bytes_sec_up, 0);
    EXPECT_EQ(p.daily_xfer_limit_mb, 0);
    EXPECT_EQ(p.max_cpus, 8);
    EXPECT_TRUE(a.vbox_window);

    // From here on the record goes through this library's own writer, so the second reading starts
    // from a normalised file: the same values, but without padding and the refused numbers.
    const std::string text = write_to_string(a);
    APP_INIT_DATA b;
    ASSERT_EQ(parse_string(text, b), 0) << text;
    expect_same(a, b);
    EXPECT_EQ(write_to_string(b), text);
}

// Loose text is reported on standard error and skipped, and an unknown element is skipped with its
// content. The slot 9 inside the unknown element must not be taken for the record's own, which is
// 2.
TEST(AppInitData, TextAndUnknownElementsDoNotFail) {
    APP_INIT_DATA a;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(parse_string("<app_init_data>\nhello there\n<app_file>x</app_file>\n"
                           "<unknown><slot>9</slot></unknown><slot>2</slot>\n</app_init_data>",
                           a),
              0);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Searched for from the colon on, so the test does not depend on what the message starts with.
    EXPECT_NE(err.find(": unexpected text in init_data.xml: hello there\n"), std::string::npos) << err;
    EXPECT_EQ(a.slot, 2);
    // The app_file element is known but not stored, so the list stays empty.
    EXPECT_TRUE(a.app_files.empty());
}

// Covers a wrong root, an empty text and documents that break off at different depths. An empty
// message in the table means that only the result code is checked, not what is printed.
TEST(AppInitData, Failures) {
    struct Case {
        const char* doc;
        int result;
        const char* message;
    };
    const Case cases[] = {
        {"<init_data></init_data>", ERR_XML_SYNTAX, ": no start tag in app init data\n"},
        {"", ERR_XML_SYNTAX, ": no start tag in app init data\n"},
        {"<app_init_data><slot>4</slot>", ERR_XML_SYNTAX, ": parse_init_data_file: no end tag\n"},
        {"<app_init_data><slot>4</slot><project_preferences>\n<a/>\n", ERR_XML_SYNTAX, ""},
        {"<app_init_data><slot>4</slot><global_preferences><max_cpus>2</max_cpus>", ERR_XML_SYNTAX,
         ""},
        {"<app_init_data><slot>4</slot><host_info><p_ncpus>2</p_ncpus>", ERR_XML_SYNTAX,
         ": parse_init_data_file: no end tag\n"},
    };
    for (const Case& c : cases) {
        APP_INIT_DATA a;
        // Set beforehand for the two documents without a proper root, where a slot of 4 afterwards
        // shows that the reader left it alone. The other documents carry the same 4 themselves, so
        // one check below serves both kinds.
        a.slot = 4;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(parse_string(c.doc, a), c.result) << c.doc;
        std::string err = ::testing::internal::GetCapturedStderr();
        if (c.message[0]) {
            EXPECT_NE(err.find(c.message), std::string::npos) << c.doc << err;
        }
        EXPECT_EQ(a.slot, 4) << c.doc;
    }
}

// A faulty coprocessor entry costs only itself. The count stays at its default of 1, and both the
// host's processor count and the slot that follow are still read.
TEST(AppInitData, HostErrorsAreIgnored) {
    APP_INIT_DATA a;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(parse_string("<app_init_data><host_info><coprocs><coproc><count>1</count></coproc>"
                           "</coprocs><p_ncpus>2</p_ncpus></host_info><slot>8</slot></app_init_data>",
                           a),
              0);
    // Compares the whole output, so a second message would fail the test too.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "failed to parse <coproc>: -112\n");
    EXPECT_EQ(a.host_info.coprocs.count, 1);
    EXPECT_EQ(a.host_info.p_ncpus, 2);
    EXPECT_EQ(a.slot, 8);
}

TEST(AppInitData, CopyRules) {
    APP_INIT_DATA a = sample_init_data();
    APP_INIT_DATA b(a);
    // Compares addresses: the copy must have its own buffer, or a change through one record would
    // show in the other.
    ASSERT_NE(b.project_preferences, a.project_preferences);
    EXPECT_STREQ(b.project_preferences, a.project_preferences);
    expect_same(a, b);
    EXPECT_EQ(b.app_files, a.app_files);

    a = a;  // self-assignment leaves it unchanged
    EXPECT_STREQ(a.project_preferences, b.project_preferences);

    APP_INIT_DATA c;
    // Assigning a record without preferences must clear the text that b held before, and its file
    // list as well.
    b = c;
    EXPECT_EQ(b.project_preferences, nullptr);
    EXPECT_TRUE(b.app_files.empty());
    b = a;
    // Changes the source after the assignment; b must still start with the '<' of "<color>".
    a.project_preferences[0] = 'X';
    EXPECT_EQ(b.project_preferences[0], '<');
}

// Runs the process-wide loader in a scratch directory.
class ProcessRecord : public ::testing::Test {
protected:
    // Remembers the old directory before changing it, because the working directory belongs to the
    // whole process and later tests would inherit it. A fatal failure here keeps the test body
    // from running.
    void SetUp() override {
        ASSERT_NE(getcwd(old_dir, sizeof(old_dir)), nullptr);
        ASSERT_FALSE(dir.path().empty());
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    void TearDown() override { EXPECT_EQ(chdir(old_dir), 0); }
    // Mode "w" empties an existing file, so each call replaces the previous document. The file is
    // closed before the loader opens it, so the text has left the stream's buffer.
    void write_file(const std::string& text) {
        FILE* f = fopen("init_data.xml", "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
    char old_dir[PATH_MAX];
    TempDir dir{"app_init_data_test"};
};

TEST_F(ProcessRecord, MissingFile) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(zelka_parse_init_data_file(), ERR_FOPEN);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" Can't open init data file - running in standalone mode\n"),
              std::string::npos);
    APP_INIT_DATA out;
    // Handing out the record succeeds even though loading it failed: the caller gets standalone
    // defaults.
    EXPECT_EQ(zelka_get_init_data(out), 0);
    // Standalone mode has a checkpoint period of 300, while a file that does not mention the
    // period gives 0, as the next test shows.
    EXPECT_EQ(out.checkpoint_period, 300);
    EXPECT_EQ(out.gpu_device_num, -1);
}

TEST_F(ProcessRecord, LoadAndHandOutCopies) {
    APP_INIT_DATA a = sample_init_data();
    write_file(write_to_string(a));
    ASSERT_EQ(zelka_parse_init_data_file(), 0);
    APP_INIT_DATA out;
    // The same hand-out through a pointer, where MissingFile uses the reference form.
    EXPECT_EQ(zelka_get_init_data_p(&out), 0);
    expect_same(a, out);
    // The caller's preferences are a separate buffer, so changing them does not touch the global
    // record.
    EXPECT_NE(out.project_preferences, aid.project_preferences);

    write_file("<app_init_data><slot>1</slot></app_init_data>");
    ASSERT_EQ(zelka_parse_init_data_file(), 0);
    // A second load replaces the record instead of merging into it: the sample's 600 and its
    // preferences are gone.
    EXPECT_EQ(aid.checkpoint_period, 0);
    EXPECT_EQ(aid.project_preferences, nullptr);
    EXPECT_EQ(aid.host_info.coprocs.count, 1);

    write_file("<app_init_data><slot>1</slot>");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(zelka_parse_init_data_file(), ERR_XML_SYNTAX);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" Can't parse init data file - running in standalone mode\n"),
              std::string::npos);
    // The record loaded before and the broken file both say slot 1, so this holds whichever of the
    // two is kept.
    EXPECT_EQ(aid.slot, 1);
}

// A file the client is rewriting, or has spoilt, must not take back the
// volunteer's limits: the record read before stays.
TEST_F(ProcessRecord, FailedRereadKeepsTheRecord) {
    // Slot 4 and limit 40 differ from the slot 1 of the broken file and from the default limit of
    // 100, so a partly applied or reset record would be noticed.
    write_file("<app_init_data><slot>4</slot><global_preferences><cpu_usage_limit>40</cpu_usage_limit>"
               "</global_preferences></app_init_data>");
    ASSERT_EQ(zelka_parse_init_data_file(), 0);
    // One text breaks off after a valid slot, one is empty and one has a foreign root. The first
    // is the hardest case, since a value has been read before the error appears.
    for (const char* text : {"<app_init_data><slot>1</slot>", "", "<other/>"}) {
        write_file(text);
        ::testing::internal::CaptureStderr();
        EXPECT_NE(zelka_reread_init_data_file(), 0) << text;
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(" Can't read init data file again - keeping the settings read before\n"),
                  std::string::npos) << text;
        // The first load's message must not appear here, as the program keeps its settings and
        // does not turn standalone.
        EXPECT_EQ(err.find("standalone"), std::string::npos) << text;
        EXPECT_EQ(aid.slot, 4) << text;
        EXPECT_EQ(aid.global_prefs.cpu_usage_limit, 40) << text;
    }
    ASSERT_EQ(unlink("init_data.xml"), 0);
    ::testing::internal::CaptureStderr();
    // A missing file is told from a broken one by its code, but the record is kept in the same
    // way.
    EXPECT_EQ(zelka_reread_init_data_file(), ERR_FOPEN);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(aid.global_prefs.cpu_usage_limit, 40);

    write_file("<app_init_data><slot>5</slot></app_init_data>");
    EXPECT_EQ(zelka_reread_init_data_file(), 0);
    EXPECT_EQ(aid.slot, 5);
    // A good reread replaces everything: the limit of 40 is not carried over when the new file
    // leaves it out.
    EXPECT_EQ(aid.global_prefs.cpu_usage_limit, 100);
}

}  // namespace
