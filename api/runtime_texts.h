// The texts the runtime writes to the task's log, each after its message
// prefix (zelka_msg). They are an interface: project teams read them, and
// tovrel_triage tells from them why a task ended, using these definitions.
#pragma once

inline constexpr char RUNTIME_FINISH_CALLED[] = "called zelka_finish(%d)\n";
inline constexpr char RUNTIME_TRICKLES_DROPPED[] =
    "trickle-up messages the client did not take in time are lost\n";
inline constexpr char RUNTIME_LOCK_WAITING[] = "Can't acquire lockfile (%d) - waiting %ds\n";
inline constexpr char RUNTIME_LOCK_EXITING[] = "Can't acquire lockfile (%d) - exiting\n";
inline constexpr char RUNTIME_LOCK_NO_TEMPORARY_EXIT[] = "Can't write the temporary exit file either - exiting\n";
inline constexpr char RUNTIME_LOCK_REFUSED[] = "Can't create lockfile (%d): the slot refuses it - exiting\n";
inline constexpr char RUNTIME_LOCK_REFUSED_NO_TEMPORARY_EXIT[] =
    "Can't write the temporary exit file either - ending as after a quit (status 0, no end file)\n";
inline constexpr char RUNTIME_CLIENT_DEAD[] = "timer handler: client dead, exiting\n";
inline constexpr char RUNTIME_CLIENT_GONE[] = "ZELKA client no longer exists - exiting\n";
inline constexpr char RUNTIME_NO_HEARTBEAT[] = "No heartbeat from client for 30 sec - exiting\n";
