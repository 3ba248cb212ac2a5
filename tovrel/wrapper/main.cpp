// tovrel: runs one task of the volunteer-computing client inside a VM.
#include "api/app_init_data.h"
#include "api/runtime_init.h"
#include "api/runtime_state.h"
#include "lib/diagnostics.h"
#include "tovrel/common/log_texts.h"
#include "tovrel/wrapper/command_line.h"
#include "tovrel/wrapper/control_loop.h"
#include "tovrel/wrapper/engine_choice.h"
#include "tovrel/wrapper/host_check.h"
#include "tovrel/wrapper/startup.h"
#include "tovrel/wrapper/vboxlogging.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    // Answered before anything opens a file in the current folder.
    switch (info_request(argc, argv)) {
    case INFO_REQUEST::HELP: fputs(help_text(), stdout); return 0;
    case INFO_REQUEST::VERSION: fputs(version_text().c_str(), stdout); return 0;
    case INFO_REQUEST::CHECK: return run_host_check(argc, argv);
    case INFO_REQUEST::MISPLACED:
        fputs("tovrel: --help, --version and --check must be the first argument (tovrel --check [--job FILE] [--json])\n",
              stderr);
        return 2;
    case INFO_REQUEST::NONE: break;
    }
    zelka_init_diagnostics(551);

    // The runtime only records the client's requests; the control loop acts
    // on them and sends every status report itself.
    ZELKA_OPTIONS options;
    memset(&options, 0, sizeof(options));
    options.is_main_program = true;
    options.watch_heartbeat = true;
    options.handle_control_msgs = true;
    zelka_init_options(&options);

    vboxlog_msg(LOG_STARTING, TOVREL_MAJOR, TOVREL_MINOR, TOVREL_RELEASE);

    // The state lives for the whole process: every way out is an exit call.
    static TOVREL_STATE st;
    zelka_parse_init_data_file();
    zelka_get_init_data(st.aid);

    // Never destroyed, like the state; held where a leak checker sees it
    // reachable.
    static VBOX_VM* vm = make_engine();
    int status = 0;
    if (!tovrel_startup(st, *vm, argc, argv, status)) return status;
    control_loop(st, *vm);
    return 0;
}
