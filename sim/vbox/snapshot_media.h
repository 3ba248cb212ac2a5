// The hard disks of snapshots, kept as the real tool keeps them: taking a
// snapshot leaves each attached disk held by the snapshot and attaches a
// new differencing image (MACHINE_FOLDER/Snapshots/{UUID}.vdi) in its
// place; deleting a snapshot merges the one differencing image made from
// a disk it held back into that disk; restoring one discards the current
// differencing images and starts new ones from the disks it holds.
// The caller holds the machine's lock; these take the registry's lock and
// leave saving the machine to the caller.
// Thread safety: as the registry.
#pragma once

#include "sim/vbox/machine.h"
#include "sim/vbox/registry.h"

// Moves the machine's hard disks into `snapshot`. 0, or -1 when an image
// cannot be written (nothing is changed then).
int take_snapshot_disks(const VBOX_HOME& home, MACHINE& machine, SNAPSHOT& snapshot);
// Gives up what `gone` held, merging where a single image was made from it.
void delete_snapshot_disks(const VBOX_HOME& home, MACHINE& machine, const SNAPSHOT& gone);
// Attaches new differencing images of what `snapshot` holds. 0 or -1.
int restore_snapshot_disks(const VBOX_HOME& home, MACHINE& machine, const SNAPSHOT& snapshot);
// Unregisters (and with `remove` deletes) the machine's differencing
// images, attached or not.
void drop_differencing_images(REGISTRY& reg, const MACHINE& machine, bool remove);
