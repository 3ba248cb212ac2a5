// A fixture for the runtime's pieces inside the test process: fresh runtime
// state, a channel block in memory standing for the client's, and a private
// working directory.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "api/app_init_data.h"
#include "api/app_ipc.h"
#include "api/runtime_state.h"
#include "api/trickle.h"
#include "api/timer_thread.h"
#include "tests/file_text.h"
#include "tests/temp_dir.h"

// The timer code reaches the block through app_client_shm, which points to shm and from there to
// block. Both are members, so TearDown has to clear the global pointer before the fixture is
// destroyed.
struct RuntimeFixture : ::testing::Test {
    CHANNEL_BLOCK block;
    APP_CLIENT_SHM shm;
    TempDir tmp{"runtime_unit"};
    // The working directory belongs to the whole process, so it is kept here and restored for the
    // tests that follow.
    char old_cwd[1024];

    void SetUp() override {
        using namespace zelka_runtime;
        memset(&block, 0, sizeof(block));
        shm.shm = &block;
        app_client_shm = &shm;
        standalone = false;
        options = ZELKA_OPTIONS{};
        // Heartbeats and control messages are both handled, but the remaining options stay at
        // their defaults.
        options.watch_heartbeat = options.handle_control_msgs = 1;
        zelka_status.clear();
        aid.clear();
        client_pid = 0;
        fraction_done_start = 0;
        fraction_done_end = 1;
        interrupt_count = running_interrupt_count = 0;
        // Counted in ticks without a heartbeat; tests that need a lost client run more than this
        // many.
        heartbeat_giveup_count = 300;
        initial_wu_cpu_time = last_wu_cpu_time = last_checkpoint_cpu_time = 0;
        fraction_done = -1;
        time_until_checkpoint = 300;
        app_min_checkpoint_period = 0;
        ready_to_checkpoint = false;
        in_critical_section = 0;
        suspend_request = finishing = zelka_disable_timer_thread = false;
        timer_callback = nullptr;
        bytes_sent = bytes_received = 0;
        want_network = have_network = network_grant_pending = false;
        have_new_trickle_up = have_new_upload_file = handle_trickle_downs = false;
        have_trickle_down = true;
        send_web_graphics_url = send_remote_desktop_addr = false;
        upload_file_status.clear();
        forget_waiting_trickles();

        ASSERT_FALSE(tmp.path().empty());
        ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
        ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    }
    void TearDown() override {
        app_client_shm = nullptr;
        ASSERT_EQ(chdir(old_cwd), 0);
    }

    // Runs the timer thread's loop body `n` times.
    static void ticks(int n) {
        // Runs in the caller's thread, so messages sent before the call have been seen when it
        // returns, with no sleeping.
        for (int i = 0; i < n; i++) timer_tick();
    }

    static std::string read(const std::string& name) { return read_text(name); }
    static void write(const std::string& name, const std::string& text) { write_text(name, text); }
    // The waiting message of an application-to-client channel, or "".
    static std::string take(MSG_CHANNEL& ch) {
        // The buffer has the size of a whole channel, so the longest message fits.
        char msg[MSG_CHANNEL_SIZE];
        return ch.get_msg(msg) ? msg : "";
    }
};
