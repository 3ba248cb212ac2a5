// The hypervisor tool's part of `tovrel --check`: finds the tool as the
// start-up runs it (through PATH), asks its version and "list hostinfo"
// with the start-up's own retries, and judges the answers with the start-up's
// own functions (vbox_readiness.h), adding what the host's own facts show
// about hardware virtualisation. The commands are neither logged nor traced:
// the check writes no file.
// Thread safety: main thread only (the runner's commands run one at a time).
#pragma once

#include <string>
#include <vector>

#include "tovrel/common/engine_check.h"
#include "tovrel/common/host_facts.h"
#include "tovrel/engine/vbox/vbox_runner.h"

// What the check reads from its environment, passed in so that a test can
// offer its own.
struct VBOX_CHECK_ENV {
    VBM_RUNNER runner;
    std::vector<std::string> path;             // PATH's folders
    std::vector<std::string> install_folders;  // where installers put the tool
    const char* vbox_user_home = nullptr;      // the environment's values (null: unset)
    const char* home = nullptr;
};

ENGINE_CHECK vbox_host_check(const VBOX_CHECK_ENV& env, const HOST_FACTS& host);
