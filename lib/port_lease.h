// Host TCP port leases shared by every task of one client. A free port is
// only free until someone binds it, and the VM binds its forwards only when
// it starts: tasks starting together can be handed the same port. A lease is
// a lock file per port in a folder all of the client's tasks share, named by
// the port's number and locked (flock, which other opens of the file in the
// same process leave alone) by the process whose VM has the port. The lock
// ends with that process, so the lease of a process that is gone is taken
// over; a lease is given back by deleting its file.
//
// A task's VM keeps its forwards between two runs of the task's process (a
// temporary exit, a quit), so a lease must outlive the process: the file
// also names the lease's owner (the task), and a lease no process holds is
// still kept while a check says its owner has the port (see
// zelka_set_port_lease_owner). Without an owner a lease ends with its
// process.
//
// The file holds the leasing process's id, for the log of whoever takes it
// over, and on its second line the owner. This process's leases are kept
// open until released.
//
// Thread safety: any thread; the process's leases are guarded by a mutex.
#pragma once

#include <functional>
#include <string>

// True if the task `owner` (of another process's lease) still has `port`.
typedef bool (*PORT_LEASE_OWNER_CHECK)(const std::string& owner, int port);

// Names this process's task in the leases it takes from now on (one line;
// "" for none), and the check of other owners: a lease no process holds
// whose owner is another task is taken over only when `still_holds` is null
// or says that task no longer has the port. A lease of this same owner (an
// earlier run of this task) is always taken over.
void zelka_set_port_lease_owner(const std::string& owner, PORT_LEASE_OWNER_CHECK still_holds);

// Leases `port` in `dir` (created if missing). 0 when this process holds it
// now (also when it already did); `previous` then names the process whose
// stale lease was taken over, or is 0. ERR_BIND when a live process holds
// it or another task keeps it (`previous` is the process that leased it),
// ERR_MKDIR or ERR_OPEN when the folder or the file cannot be used.
int zelka_lease_port(const std::string& dir, int port, int& previous);

// A free local TCP port (zelka_get_port, or `pick` when given) that no task
// holds, this process included, leased in `dir`; `previous` as for
// zelka_lease_port. ERR_BIND when none was found in a few tries, or the
// errors of the picker and of zelka_lease_port.
int zelka_get_leased_port(const std::string& dir, int& port, int& previous,
                          const std::function<int(int& port)>& pick = nullptr);

// True if this process holds the lease of `port`.
bool zelka_port_leased(int port);

// Gives the lease of `port` back, if this process holds it.
void zelka_release_port(int port);
