// The wrapper's run state: what start-up establishes and the control loop
// carries from one iteration to the next.
// Thread safety: main thread only.
#pragma once

#include "api/app_init_data.h"
#include "tovrel/wrapper/state_query.h"
#include "tovrel/wrapper/vboxcheckpoint.h"

#include <string>

struct TOVREL_STATE {
    APP_INIT_DATA aid;
    VBOX_CHECKPOINT checkpoint;
    double elapsed_time = 0;
    double starting_cpu_time = 0;   // banked by earlier runs of this task
    double fraction_done = 0;
    double trickle_period = 0;
    unsigned long exit_code = 0;
    bool is_notice = false;
    int temp_delay = 86400;
    std::string message;
    std::string scratch_dir;
    int checkpoint_offset = 0;      // added once to the first checkpoint interval
    double thread_count = 0;
    double memory_size_mb = 0;
    int image_number = 0;

    // Control loop.
    double current_cpu_time = 0;
    double last_checkpoint_cpu_time = 0;
    double last_checkpoint_elapsed_time = 0;
    double checkpoint_interval = 0;
    double last_status_report_time = 0;
    double bytes_sent = 0;
    double bytes_received = 0;
    bool report_net_bytes = false;
    // Times on the loop's clock; 0 until the first iteration sets them.
    double next_periodic_work = 0;   // CPU time, trickle and upload scans (every 10 s)
    double next_network_query = 0;   // byte counts (every 600 s)
    double vm_state_changed_at = 0;  // the loop paused or resumed the VM in this iteration (0: it did not)
    double iteration_start = 0;      // when the current iteration began
    double iteration_banked = 0;     // seconds of it already banked (by a way out that snapshots)
    STATE_QUERY_GATE state_query;
    int timed_out_queries = 0;       // state queries in a row cut off at their limit
};
