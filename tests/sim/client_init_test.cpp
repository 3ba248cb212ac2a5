/*
 * Checks the init data on its way from defaults to the file that an application reads. The main
 * test fills an APP_INIT_DATA with defaults, overrides some values by name, writes the result and
 * parses it again, so a value lost on either side shows up. The order counts there, because the
 * settings go on top of the defaults. The other tests cover refusals: a bad name or value and an
 * unwritable path must each give an exact message.
 */
#include "sim/client/init_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/temp_dir.h"

namespace {

APP_INIT_DATA read_back(const std::string& path) {
    APP_INIT_DATA aid;
    FILE* f = fopen(path.c_str(), "r");
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so does not
    // compile in a function with a result. The if below therefore has to keep a null stream away
    // from the parser and fclose.
    EXPECT_NE(f, nullptr);
    if (f) {
        EXPECT_EQ(parse_init_data_file(f, aid), 0);
        fclose(f);
    }
    return aid;
}

}  // namespace

TEST(ClientInitData, DefaultsAndSettingsSurviveTheFile) {
    TempDir temp("zelka_client_init");
    CLIENT_LAYOUT layout;
    layout.data_dir = temp.path();
    layout.project_dir = temp.file("projects/demo");
    APP_INIT_DATA aid;
    default_init_data(aid, layout, "demo", 3, 4242);
    std::string err;
    ASSERT_TRUE(apply_init_settings(aid, {{"wu_name", "wu_7"}, {"ncpus", "2"}, {"p_features", "sse2 svm"},
                                          {"cpu_usage_limit", "50"}, {"ram_max_used_busy_pct", "40"},
                                          {"http_server_name", "proxy.local"}, {"vbox_window", "yes"},
                                          {"checkpoint_period", "30"}},
                                    err)) << err;
    const std::string path = temp.file("init_data.xml");
    ASSERT_TRUE(write_init_data(aid, path, err)) << err;
    APP_INIT_DATA back = read_back(path);
    EXPECT_STREQ(back.wu_name, "wu_7");
    // The settings change wu_name but not result_name, so the default must still be here.
    EXPECT_STREQ(back.result_name, "zelka_wu_0");
    EXPECT_STREQ(back.project_dir, layout.project_dir.c_str());
    EXPECT_STREQ(back.zelka_dir, layout.data_dir.c_str());
    EXPECT_EQ(back.slot, 3);
    EXPECT_EQ(back.client_pid, 4242);
    EXPECT_EQ(back.shm_key, -1);
    EXPECT_DOUBLE_EQ(back.ncpus, 2);
    EXPECT_DOUBLE_EQ(back.checkpoint_period, 30);
    EXPECT_TRUE(back.vbox_window);
    EXPECT_STREQ(back.host_info.p_features, "sse2 svm");
    EXPECT_EQ(back.host_info.p_ncpus, 4);
    EXPECT_DOUBLE_EQ(back.global_prefs.cpu_usage_limit, 50);
    // The setting is a percentage and the field a fraction: 40 is stored as 0.4.
    EXPECT_DOUBLE_EQ(back.global_prefs.ram_max_used_busy_fraction, 0.4);
    EXPECT_STREQ(back.proxy_info.http_server_name, "proxy.local");
    // The data is written under a .tmp name first, and that name must be gone after a successful
    // write.
    EXPECT_FALSE(std::ifstream(path + ".tmp").good());
}

TEST(ClientInitData, BadSettings) {
    struct Case {
        const char* key;
        std::string value;
        const char* message;
    };
    const Case cases[] = {
        {"slot", "2", "unknown option --slot (neither a client option nor an init-data value)"},
        {"shm_key", "5", "unknown option --shm_key (neither a client option nor an init-data value)"},
        {"ncpus", "two", "ncpus: \"two\" is not a number"},
        {"hostid", "1.5", "hostid: \"1.5\" is not a whole number"},
        {"vbox_window", "maybe", "vbox_window: \"maybe\" is not 1/0, yes/no, true/false or on/off"},
        {"gpu_type", std::string(64, 'g'), "gpu_type: the value is longer than 63 characters"},
        {"wu_name", std::string(256, 'w'), "wu_name: the value is longer than 255 characters"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_FALSE(check_init_setting(c.key, c.value, err)) << c.key;
        EXPECT_EQ(err, c.message);
    }
    std::string err;
    // 255 characters is the longest wu_name accepted; the table above has 256 refused.
    EXPECT_TRUE(check_init_setting("wu_name", std::string(255, 'w'), err)) << err;
    EXPECT_TRUE(check_init_setting("gpu_type", "", err)) << err;
    EXPECT_NE(init_setting_names().find("cpu_usage_limit"), std::string::npos);
}

TEST(ClientInitData, UnwritableFile) {
    APP_INIT_DATA aid;
    std::string err;
    EXPECT_FALSE(write_init_data(aid, "/nonexistent/dir/init_data.xml", err));
    EXPECT_EQ(err, "cannot write /nonexistent/dir/init_data.xml.tmp");
}
