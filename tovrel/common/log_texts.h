// The texts tovrel writes to the task's log ("stderr.txt"), and the markers
// of the hypervisor's VM log that its failure detectors look for.
//
// They are an interface: volunteers and project teams read them, and
// tovrel_triage tells from them why a task ended. The writers and the
// triage rules both use these definitions, so a text changes in one place
// and the triage's tests see the change.
#pragma once

// Start-up.
inline constexpr char LOG_STARTING[] = "tovrel (%d.%d.%d): starting";
inline constexpr char LOG_DETECTED[] = "Detected: %s";
inline constexpr char VERSION_DISPLAY[] = "VirtualBox VboxManage Interface (Version: %d.%d.%d)";
inline constexpr char VERSION_DISPLAY_UNKNOWN[] = "VirtualBox VboxManage Interface (Version: Unknown)";
inline constexpr char LOG_NO_HYPERVISOR[] = "Could not detect VM Hypervisor. Rescheduling execution for a later date.";
inline constexpr char LOG_HYPERVISOR_NOT_READY[] =
    "Could not communicate with VM Hypervisor. Rescheduling execution for a later date.";
inline constexpr char LOG_INCOMPATIBLE_VERSION[] =
    "Incompatible version of VirtualBox detected. Please upgrade to a later version.";
inline constexpr char LOG_INVALID_CONFIGURATION[] = "Invalid configuration detected.";
inline constexpr char LOG_JOB_FILE_UNREADABLE[] = "ERROR: Cannot parse job file: %d";
// The host's system as uname names it (system and release), as the
// hypervisor's own logs name it too.
inline constexpr char LOG_HOST_SYSTEM[] = "Detected: Host operating system (%s %s)";
inline constexpr char LOG_REGISTRATION_TIMEOUT[] =
    "ERROR: VirtualBox did not answer the registration query within %d seconds.";
inline constexpr char LOG_OPTION_REFUSED[] = "ERROR: Bad option: %s.";
inline constexpr char LOG_STATE_QUERY_PERIOD[] = "Feature: VM state query at least every %g seconds";
// Starting the VM; a start that failed is judged only by what it wrote.
inline constexpr char LOG_STARTED[] = "Successfully started VM. (PID = '%d')";
inline constexpr char LOG_START_FAILED[] = "VM failed to start.";
inline constexpr char LOG_CHECKPOINT_LOST_REBUILD[] =
    "The checkpoint was lost with the rebuild of the VM: the task starts again from the beginning.";
inline constexpr char LOG_CHECKPOINT_LOST_NO_SNAPSHOT[] =
    "The VM has no snapshot to go on from: the checkpoint is lost and the task starts again from the beginning.";
inline constexpr char LOG_COMMAND_CUT_SHORT[] = "The client asked the task to end: the command was stopped.";
inline constexpr char LOG_COMMAND_CUT_BY_SUSPENSION[] =
    "The client asked the task to pause or go on: the command was stopped.";
// Reasons to put the task off before the VM runs, each followed by the
// retry-later note: a VM of the same name registered for another slot is
// running there (its settings file), or the hypervisor's service went away
// while the VM was being made.
inline constexpr char LOG_OTHER_SLOT_RUNNING[] = "A VM of the same name from another slot is running. (%s)";
inline constexpr char LOG_OTHER_SLOT_IN_USE[] =
    "A VM of the same name from another slot is in use by a task running there. (%s)";
// The same VM left by an earlier run of the task in another slot (no
// wrapper holds that slot), or one whose settings were removed from outside.
inline constexpr char LOG_EARLIER_SLOT_VM_RUNNING[] =
    "A VM of this task left running in an earlier slot: powering it off and removing it. (%s)";
inline constexpr char LOG_INACCESSIBLE_VM[] =
    "The VM's settings cannot be read (its folder was removed): removing its registration and building it again. (%s)";
inline constexpr char LOG_SERVICE_LOST_CREATING[] =
    "ERROR: VirtualBox's service went away while the VM was being made; a later run makes it again.";
// A VM taken apart while snapshots of it remain is unregistered without
// --delete, which would delete the disks they hold, the task's image too.
inline constexpr char LOG_STALE_VM_KEEPS_DISKS[] =
    "Removing VM from VirtualBox without its disks: its snapshots could not all be deleted.";
inline constexpr char LOG_NOT_ONLINE[] = "NOTE: VM failed to enter an online state within the timeout period.";

// Start failures: each note is logged after a line break, as lines of its own.
inline constexpr char NOTE_RETRY_LATER[] =
    "    ZELKA will be notified that it needs to clean up the environment.\n"
    "    This is a temporary problem and so this job will be rescheduled for another time.\n";
// A VM of the same name runs for another slot: it is left alone, and the
// task waits for it, then, after a few runs, ends for good.
inline constexpr char NOTE_OTHER_SLOT_WAIT[] =
    "    The VM of the same name belongs to another slot and is left alone.\n"
    "    This job will be rescheduled for another time.\n";
inline constexpr char NOTE_OTHER_SLOT_FINAL[] =
    "    The VM of the same name kept running for another slot: this job cannot run and ends here.\n";
inline constexpr char NOTE_ALREADY_RUNNING[] =
    "   NOTE: VM was already running.\n"
    "    ZELKA will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
inline constexpr char NOTE_SESSION_LOCK[] =
    "   NOTE: VM session lock error encountered.\n"
    "    ZELKA will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
inline constexpr char NOTE_SERVICE_CRASHED[] =
    "    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n"
    "    operation and this job cannot be recovered.\n";
inline constexpr char NOTE_VM_EXTENSIONS_DISABLED[] =
    "   NOTE: ZELKA has detected that your computer's processor supports hardware acceleration for\n"
    "    virtual machines but the hypervisor failed to successfully launch with this feature enabled.\n"
    "    This means that the hardware acceleration feature has been disabled in the computer's BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n"
    "    More information can be found here: https://en.wikipedia.org/wiki/X86_virtualization\n"
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
inline constexpr char NOTE_VM_EXTENSIONS_MISSING[] =
    "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was configured to require\n"
    "    hardware acceleration for virtual machines, but your processor does not support the required feature.\n"
    "    Please report this issue to the project so that it can be addresssed.\n";
inline constexpr char NOTE_VM_EXTENSIONS_IN_USE[] =
    "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware acceleration\n"
    "    for virtual machines feature in exclusive mode.\n";
inline constexpr char NOTE_HOST_OUT_OF_MEMORY[] =
    "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual machine.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
inline constexpr char NOTE_QEMU_HOST_OUT_OF_MEMORY[] =
    "   NOTE: QEMU has failed to allocate enough memory to start the configured virtual machine.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";

// VM creation: why hardware acceleration is turned off, and the error when
// the VM type cannot run without it.
inline constexpr char LOG_ACCELERATION_NOT_DETECTED[] =
    "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware acceleration support.";
inline constexpr char LOG_ACCELERATION_UNDER_HYPERVISOR[] =
    "Running under Hypervisor. Disabling VirtualBox hardware acceleration support.";
inline constexpr char LOG_ACCELERATION_FAILED_BEFORE[] =
    "Hardware acceleration failed with previous execution. Disabling VirtualBox hardware acceleration support.";
inline constexpr char LOG_ACCELERATION_LEGACY_FALLBACK[] =
    "Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration support.";
inline constexpr char LOG_ACCELERATION_UPGRADE_CLIENT[] =
    "NOTE: Upgrading to ZELKA 7.2.16 or better may re-enable hardware acceleration.";
inline constexpr char LOG_ACCELERATION_DISABLING[] = "Disabling hardware acceleration support for virtualization.";
inline constexpr char LOG_ACCELERATION_REQUIRED[] =
    "ERROR: Invalid configuration.  VM type requires acceleration but the current configuration cannot support it.";
// The job's memory size (%s, as written) and the hypervisor's range.
inline constexpr char LOG_MEMORY_OUT_OF_RANGE[] =
    "ERROR: Invalid configuration.  The job asks for %s MB of memory; VirtualBox allows %d to %d MB.";

// The control loop.
inline constexpr char LOG_LOST_COMMUNICATION[] =
    "ERROR: Tovrel lost communication with VirtualBox, rescheduling task for a later time.";
inline constexpr char LOG_STATE_QUERY_TIMED_OUT[] =
    "NOTE: The VM state query did not answer within %u seconds (%d of %d tries in a row); asking again, for "
    "about %u seconds in all before giving up.";
inline constexpr char LOG_COMPLETION_FILE[] = "VM Completion File Detected.";
inline constexpr char LOG_TEMPORARY_EXIT_FILE[] = "VM Temporary Exit File Detected.";
inline constexpr char LOG_COMPLETION_MESSAGE[] = "VM Completion Message: %s.";
inline constexpr char LOG_TEMPORARY_EXIT_MESSAGE[] = "VM Temporary Exit Message: %s.";
inline constexpr char LOG_GUEST_OUT_OF_MEMORY[] = "ERROR: VM reports there is not enough memory to finish the task.";
inline constexpr char LOG_HOST_OUT_OF_MEMORY[] = "NOTE: VirtualBox has failed to allocate enough memory to continue.";
inline constexpr char LOG_QEMU_HOST_OUT_OF_MEMORY[] = "NOTE: QEMU has failed to allocate enough memory to continue.";
// Followed by QEMU's own lines.
inline constexpr char LOG_QEMU_SAID[] = "QEMU's messages:";
inline constexpr char LOG_PREMATURE_SHUTDOWN[] = "VM Premature Shutdown Detected.";
inline constexpr char LOG_VM_EXITED[] = "Virtual machine exited.";
inline constexpr char LOG_SAVED_OUTSIDE[] =
    "NOTE: VM was saved outside of tovrel; keeping its saved state for the next run of the task.";
inline constexpr char LOG_NEW_VM_PROCESS[] = "Following the new VM process. (PID = '%d', previous PID = '%d')";
inline constexpr char LOG_PAUSE_FAILED[] = "ERROR: VM task failed to pause, rescheduling task for a later time.";
inline constexpr char LOG_RESUME_FAILED[] = "ERROR: VM task failed to resume, rescheduling task for a later time.";
inline constexpr char LOG_CHECKPOINT_FAILED[] =
    "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)";
// A checkpoint counts once its times are in the checkpoint file: a restart
// restores the snapshot with the times the file holds, so one whose file
// could not be written is not reported to the client, which keeps the time
// it banked before.
inline constexpr char LOG_CHECKPOINT_COMPLETED[] = "Checkpoint completed.";
inline constexpr char LOG_CHECKPOINT_NOT_COMPLETED[] =
    "ERROR: Checkpoint not completed: can't write the checkpoint file: %s (%d); the times of the previous "
    "checkpoint stay banked.";
inline constexpr char LOG_QUIT_REQUESTED[] = "Quit requested by the client.";
inline constexpr char LOG_CLIENT_LOST[] = "The client is gone (no heartbeat); stopping for now.";

// Every temporary exit: the delay after which the client is to restart the
// task, and the reason given to the client ("none given" without one).
inline constexpr char LOG_TEMPORARY_EXIT[] = "Temporary exit: restart in %d seconds. Reason: %s";
inline constexpr char TEMPORARY_EXIT_NO_REASON[] = "none given";
// A temporary exit file that cannot be written is tried again for a while;
// when it never could be, or the client asks to quit or is gone meanwhile,
// the process ends as after a quit: status 0 and no end file, which the
// client takes as "run it again".
inline constexpr char LOG_TEMPORARY_EXIT_RETRY[] =
    "ERROR: can't write the temporary exit file: %s (%d); trying again in %d seconds.";
inline constexpr char LOG_TEMPORARY_EXIT_WRITE_FAILED[] = "ERROR: can't write the temporary exit file: %s (%d).";
inline constexpr char LOG_TEMPORARY_EXIT_UNWRITTEN[] =
    "ERROR: the temporary exit file could not be written; ending as after a quit (status 0, no end file), "
    "so that the client runs the task again; %s.";
inline constexpr char TEMPORARY_EXIT_VM_KEPT[] = "the VM is kept for the next run";
inline constexpr char TEMPORARY_EXIT_NO_VM[] = "no VM was made";
// A finish file that cannot be written is tried again as a temporary exit
// is; a success that never could be written ends as after a quit, so that
// the client runs the task again and the next run finishes it.
inline constexpr char LOG_FINISH_RETRY[] = "ERROR: can't write the finish file: %s (%d); trying again in %d seconds.";
inline constexpr char LOG_FINISH_WRITE_FAILED[] = "ERROR: can't write the finish file: %s (%d).";
inline constexpr char LOG_OUTPUT_RETRY[] = "ERROR: can't write the output file: %s (%d); trying again in %d seconds.";
inline constexpr char LOG_OUTPUT_WRITE_FAILED[] = "ERROR: can't write the output file: %s (%d).";
inline constexpr char LOG_FINISH_UNWRITTEN_KEPT[] =
    "ERROR: the finish file could not be written; ending as after a quit (status 0, no end file), so that the "
    "client runs the task again; the VM is kept for the next run.";
inline constexpr char LOG_FINISH_UNWRITTEN[] =
    "ERROR: the finish file could not be written; ending with status %d, no end file.";

// Stopping the VM.
inline constexpr char LOG_STOPPING[] = "Stopping VM.";
inline constexpr char LOG_POWERING_OFF[] = "Powering off VM.";
inline constexpr char LOG_STOPPED[] = "Successfully stopped VM.";
inline constexpr char LOG_TERMINATED[] = "VM was successfully terminated.";
inline constexpr char LOG_NOT_TERMINATED[] = "VM was NOT successfully terminated.";
inline constexpr char LOG_PROCESS_ALREADY_ENDED[] = "The VM's process had already ended.";

// The engine the job chose, and the QEMU engine's own lines.
inline constexpr char LOG_ENGINE[] = "Detected: VM engine %s (%s)";
inline constexpr char QEMU_VERSION_DISPLAY[] = "QEMU (%s)";
inline constexpr char LOG_QEMU_DISK_CONVERTED[] = "Converted the disk image '%s' to '%s' for QEMU.";
inline constexpr char LOG_QEMU_DISK_FAILED[] = "ERROR: QEMU could not convert the disk image '%s': %s";
inline constexpr char LOG_QEMU_KVM[] = "QEMU: running with KVM hardware acceleration.";
inline constexpr char LOG_QEMU_EMULATION[] =
    "QEMU: KVM is not usable on this host (%s); the job allows software emulation, which is much slower.";
inline constexpr char LOG_QEMU_NO_ACCELERATION[] =
    "ERROR: QEMU: KVM is not usable on this host (%s), and the job does not allow software emulation "
    "(<qemu_allow_emulation/>).";
inline constexpr char LOG_QEMU_NOT_AVAILABLE[] = "QEMU: %s is not available; the task runs without it.";
inline constexpr char LOG_QEMU_CPUS_CAPPED[] = "QEMU: %d CPUs asked for, the host has %d: the VM gets %d.";
inline constexpr char LOG_QEMU_START_ENDED[] = "ERROR: QEMU ended while the VM was starting (exit status %d).";
inline constexpr char LOG_QEMU_MONITOR_FAILED[] = "ERROR: QEMU's monitor did not answer: %s (%d).";
inline constexpr char LOG_QEMU_COMMAND_FAILED[] = "ERROR: QEMU refused '%s': %s";
// The command, and the seconds waited.
inline constexpr char LOG_QEMU_MONITOR_TIMEOUT[] = "ERROR: QEMU's monitor did not answer '%s' within %.0f seconds.";
inline constexpr char LOG_QEMU_MONITOR_BACK[] = "QEMU's monitor answers again.";
inline constexpr char LOG_QEMU_SNAPSHOT_TAKEN[] = "Checkpoint: snapshot '%s' saved.";
inline constexpr char LOG_QEMU_SNAPSHOT_WAITING[] =
    "Checkpoint waits: the guest has the shared folder mounted, which blocks snapshots.";
inline constexpr char LOG_QEMU_SNAPSHOT_BLOCKED[] =
    "Checkpoint skipped: the guest keeps the shared folder mounted, which blocks snapshots (tried for %d seconds).";
inline constexpr char LOG_QEMU_RESTORING[] = "Restoring VM from snapshot '%s'.";
inline constexpr char LOG_QEMU_STALE_PROCESS[] = "Stopping the QEMU process (PID = '%d') an earlier run left.";
inline constexpr char LOG_QEMU_GUEST_RESET[] = "The guest reset the VM.";
inline constexpr char LOG_QEMU_GUEST_PANICKED[] = "The guest kernel panicked.";
inline constexpr char LOG_QEMU_CONSOLE_SKIPPED[] =
    "The guest's console wrote faster than it is relayed: %lld bytes of it were left out.";
inline constexpr char LOG_QEMU_ENDED[] = "QEMU ended (exit status %d%s%s).";
// QEMU's messages and the guest's console in the failure report.
inline constexpr char REPORT_QEMU_LOGS[] = "\n    QEMU Messages:\n\n%s\n    VM Serial Console:\n\n%s\n";

// The failure report: the hypervisor's log tails, without time stamps.
inline constexpr char REPORT_HYPERVISOR_LOGS[] =
    "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n"
    "    VM Startup Log:\n\n%s\n    VM Trace Log:\n\n%s";
inline constexpr char REPORT_EXIT_CODE[] = "\n    VM Exit Code: %d (0x%x)\n\n";

// Markers in the VM's log, one list per failure detector.
inline constexpr const char* MARKERS_VM_EXTENSIONS_DISABLED[] = {
    "VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED", "VERR_VMX_MSR_VMXON_DISABLED",
    "VERR_VMX_MSR_SMX_VMXON_DISABLED", "VERR_VMX_MSR_VMX_DISABLED", "VERR_VMX_MSR_ALL_VMX_DISABLED"};
inline constexpr const char* MARKERS_VM_EXTENSIONS_IN_USE[] = {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"};
inline constexpr const char* MARKERS_VM_EXTENSIONS_MISSING[] = {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"};
// The result's name is the host's: E_FAIL on Windows, NS_ERROR_FAILURE elsewhere.
inline constexpr const char* MARKERS_VM_POWERUP[] = {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))",
                                                     "Power up failed (vrc=VINF_SUCCESS, rc=NS_ERROR_FAILURE (0X80004005))"};
inline constexpr const char* MARKERS_HOST_OUT_OF_MEMORY[] = {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY", "VERR_NO_LOW_MEMORY"};
inline constexpr const char* MARKERS_GUEST_OUT_OF_MEMORY[] = {"EXIT_OUT_OF_MEMORY"};
// The hypervisor's lines for a change of the VM's state.
inline constexpr const char* MARKERS_STATE_CHANGE[] = {"Console: Machine state changed to ",
                                                       "Changing the VM state from "};
