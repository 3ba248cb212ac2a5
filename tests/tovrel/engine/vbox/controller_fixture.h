// The fixture of the controller tests: a controller in a private slot
// directory whose commands go to a FAKE_TOOL, with init data of our own.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/app_init_data.h"
#include "tests/tovrel/engine/vbox/fake_tool.h"
#include "tests/tovrel/test_util.h"
#include "tovrel/engine/vbox/vbox_vboxmanage.h"

namespace tovrel_test {

// Makes `aid` the init data the runtime hands out.
void use_init_data(const APP_INIT_DATA& aid);

// The log lines in `captured` without their time and process stamp.
std::vector<std::string> log_lines(const std::string& captured);

class ControllerTest : public ::testing::Test {
public:
    void SetUp() override {
        aid.slot = 3;
        aid.major_version = 7;
        aid.minor_version = 4;
        aid.release = 0;
        strcpy(aid.host_info.p_features, "fpu vme vmx sse2");
        strcpy(aid.project_dir, "/projects/example");
        use_init_data(aid);
        vm.runner = tool.runner();
        vm.vm_config_name = "zelka_test";
        vm.vm_name = "zelka_test";
        vm.vm_description = "result_1";
        vm.vm_cpu_count = "2";
        vm.os_name = "Linux26";
        vm.memory_size_mb = 512;
        vm.disk_image_filename = "vm_image.vdi";
        vm.hypervisor_version = "7.0.12";
    }
    // Applies changed init data.
    void update_init_data() { use_init_data(aid); }

    void capture() { testing::internal::CaptureStderr(); }
    std::vector<std::string> captured() { return log_lines(testing::internal::GetCapturedStderr()); }

    TEST_SLOT slot;
    FAKE_TOOL tool;
    APP_INIT_DATA aid;
    vboxmanage::VBOX_VM vm;
};

}  // namespace tovrel_test
