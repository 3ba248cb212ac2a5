// The QEMU engine's part of `tovrel --check`: finds the emulator and its
// disk tool as the engine does (through PATH), asks the emulator's version,
// and chooses the accelerator as the engine chooses it: the host's own
// choice (TOVREL_QEMU_ACCEL), else none without a usable /dev/kvm, else KVM
// when a test guest runs under it. Without KVM only a job that allows
// software emulation runs.
// Thread safety: main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tovrel/common/engine_check.h"
#include "tovrel/common/host_facts.h"

// What the check reads from its environment, passed in so that a test can
// offer its own (and never runs a guest under KVM).
struct QEMU_CHECK_ENV {
    std::vector<std::string> path;        // PATH's folders, for the report
    const char* forced_accel = nullptr;   // TOVREL_QEMU_ACCEL (null: unset)
    // The program's path through PATH; false when it is not there.
    std::function<bool(const std::string& program, std::string& path)> find;
    // 0 with the emulator's version, or the failure's code.
    std::function<int(const std::string& program, std::string& version)> version;
    // Whether a test guest runs under KVM; `output` says why not.
    std::function<bool(const std::string& program, std::string& output)> kvm_usable;
};

// The real environment: this process's PATH and TOVREL_QEMU_ACCEL, and the
// engine's own functions.
QEMU_CHECK_ENV qemu_check_env();

// `allow_emulation`: the job lets QEMU run its guest without KVM.
ENGINE_CHECK qemu_host_check(const QEMU_CHECK_ENV& env, const HOST_FACTS& host, bool allow_emulation);
