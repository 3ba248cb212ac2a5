// What this host offers the QEMU engine: the emulator on PATH, its version,
// and whether an accelerator really runs guest code. These are facts for
// the engine and for the host check; nothing here logs.
//
// KVM is judged by running guest code under it, never by /dev/kvm alone: a
// nested or broken implementation opens and reports itself enabled, then
// hangs or fails at the first instruction.
// Thread safety: reentrant; the caller's environment must not change while
// a call runs.
#pragma once

#include <string>
#include <vector>

#include "tovrel/engine/qemu/qemu_command.h"

// The emulator program the engine runs, looked up through PATH.
extern const char* const QEMU_PROGRAM;
// Its disk image tool.
extern const char* const QEMU_IMG_PROGRAM;

// The executable file `program` names: as it is when it holds a slash, else
// the first match in PATH. False (path empty) when there is none.
bool qemu_find_program(const std::string& program, std::string& path);

// Runs `argv` (argv[0] through PATH) with standard input from /dev/null and
// both output streams into `output` (at most 64 KiB kept), for at most
// `timeout` seconds, after which it is killed with its process group.
// Returns 0 with `exit_status` (the status of a normal exit; 128 + the
// signal for a killed program); ERR_TIMEOUT when killed at the limit;
// ERR_EXEC when it cannot be executed; ERR_FORK, ERR_FOPEN (no pipe);
// ERR_INVALID_PARAM for an empty vector.
int qemu_run(const std::vector<std::string>& argv, double timeout, std::string& output, int& exit_status);

// `program --version`: 0 with `version` "major.minor.micro" and `display`
// the line that names it ("QEMU emulator version 7.2.22 (...)"); ERR_EXEC
// when it does not run or prints no version; ERR_TIMEOUT.
int qemu_version(const std::string& program, double timeout, std::string& version, std::string& display);

// Whether `accel` runs a guest: a VM of 16 MB whose firmware's first
// instructions end QEMU with a known status, which must come within
// `timeout` seconds (QEMU is killed otherwise). `output` holds what QEMU
// printed, for the reason when it is not usable.
bool qemu_accel_usable(const std::string& program, QEMU_ACCEL accel, double timeout, std::string& output);

// The same for KVM, with a limit of a few seconds.
bool qemu_kvm_usable(const std::string& program, std::string& output);
