/*
 * Keeps three records in step when snapshots change: the machine's attachments, the disks held by
 * snapshots and the registry's parent links. Taking, deleting and restoring each lock the
 * registry, load it, change it in memory and save it at the end, so an early return leaves the
 * stored registry as it was. Dropping images instead works on a registry the caller has loaded,
 * and leaves locking and saving to that caller.
 */
#include "sim/vbox/snapshot_media.h"

#include <unistd.h>

#include "sim/vbox/sim_files.h"
#include "sim/vbox/sim_uuid.h"

namespace {

// A new differencing image on top of `parent`, registered. 0 or -1.
int new_differencing_image(REGISTRY& reg, const MACHINE& machine, const std::string& parent, ATTACHMENT& into) {
    std::string uuid = new_uuid();
    std::string path = machine.folder() + "/Snapshots/{" + uuid + "}.vdi";
    if (make_directories(dir_name(path)) != 0 ||
        write_file_atomic(path, disk_image_text("VDI", "differencing image " + uuid + " of " + parent + "\n")) != 0) {
        return -1;
    }
    reg.add_medium("disk", path, uuid, parent);
    into.medium_uuid = uuid;
    into.path = path;
    return 0;
}

void forget_image(REGISTRY& reg, const std::string& uuid) {
    const REGISTERED_MEDIUM* m = reg.find_medium_by_uuid(uuid);
    // An image without a parent is a base disk, not a differencing image, and must survive.
    if (!m || m->parent.empty()) return;
    // The path is read from the registry's entry, so this has to come before the entry is removed.
    unlink(m->path.c_str());
    reg.remove_medium(uuid);
}

// Every attachment of the machine's current state and snapshots.
template <typename F>
void each_attachment(MACHINE& machine, F f) {
    for (ATTACHMENT& a : machine.attachments) f(a);
    for (SNAPSHOT& s : machine.snapshots) {
        for (ATTACHMENT& a : s.media) f(a);
    }
}

}  // namespace

int take_snapshot_disks(const VBOX_HOME& home, MACHINE& machine, SNAPSHOT& snapshot) {
    SIM_LOCK lock;
    lock.lock(home.registry_lock());
    REGISTRY reg;
    reg.load(home);
    // Changes go to a copy, so a failure halfway leaves the machine's attachments as they were.
    std::vector<ATTACHMENT> current = machine.attachments;
    for (ATTACHMENT& a : current) {
        if (a.type != "hdd") continue;
        // Must come before the next call, which overwrites `a` with the new image: the snapshot
        // gets the old disk, the machine the new one.
        snapshot.media.push_back(a);
        if (new_differencing_image(reg, machine, a.medium_uuid, a) != 0) {
            snapshot.media.clear();
            return -1;
        }
    }
    machine.attachments = current;
    return reg.save(home) == 0 ? 0 : -1;
}

void delete_snapshot_disks(const VBOX_HOME& home, MACHINE& machine, const SNAPSHOT& gone) {
    SIM_LOCK lock;
    lock.lock(home.registry_lock());
    REGISTRY reg;
    reg.load(home);
    for (const ATTACHMENT& held : gone.media) {
        std::vector<REGISTERED_MEDIUM> made = reg.children(held.medium_uuid);
        // With no child there is nothing to fold back; with two or more, each still builds on the
        // held disk, so that disk and its children stay.
        if (made.size() != 1) continue;
        // The image made from it goes back into it: its users now use the
        // held disk, and what was made from it is made from the held disk.
        const REGISTERED_MEDIUM child = made[0];
        // Say disk A was held, B was made from A, and C from B: attachments of B move to A, C gets
        // A as its parent, and only then does B go. Removing B first would leave C with a parent
        // no longer registered.
        each_attachment(machine, [&](ATTACHMENT& a) {
            if (a.medium_uuid == child.uuid) {
                a.medium_uuid = held.medium_uuid;
                a.path = held.path;
            }
        });
        for (REGISTERED_MEDIUM& m : reg.media) {
            if (m.parent == child.uuid) m.parent = held.medium_uuid;
        }
        unlink(child.path.c_str());
        reg.remove_medium(child.uuid);
    }
    reg.save(home);
}

int restore_snapshot_disks(const VBOX_HOME& home, MACHINE& machine, const SNAPSHOT& snapshot) {
    SIM_LOCK lock;
    lock.lock(home.registry_lock());
    REGISTRY reg;
    reg.load(home);
    for (ATTACHMENT& a : machine.attachments) {
        // The current state's own changes are discarded.
        bool held = false;
        for (const SNAPSHOT& s : machine.snapshots) {
            for (const ATTACHMENT& h : s.media) held |= h.medium_uuid == a.medium_uuid;
        }
        // Discards a disk only when no snapshot holds it and no other image builds on it;
        // forget_image() also spares base disks.
        if (a.type == "hdd" && !held && reg.children(a.medium_uuid).empty()) forget_image(reg, a.medium_uuid);
    }
    for (const ATTACHMENT& h : snapshot.media) {
        // The copy keeps controller, port and device from the snapshot; only the medium's UUID and
        // path are replaced.
        ATTACHMENT fresh = h;
        if (new_differencing_image(reg, machine, h.medium_uuid, fresh) != 0) return -1;
        bool placed = false;
        for (ATTACHMENT& a : machine.attachments) {
            if (a.controller == h.controller && a.port == h.port && a.device == h.device) {
                a = fresh;
                placed = true;
            }
        }
        // The slot was emptied since the snapshot was taken, so the disk is attached again.
        if (!placed) machine.attachments.push_back(fresh);
    }
    return reg.save(home) == 0 ? 0 : -1;
}

void drop_differencing_images(REGISTRY& reg, const MACHINE& machine, bool remove) {
    // They all live in the machine's snapshot folder, attached or not.
    const std::string folder = machine.folder() + "/Snapshots/";
    // Goes backwards, so removing an entry does not shift those still to be visited. The entry is
    // copied because its UUID is needed while the original is being removed.
    for (size_t i = reg.media.size(); i-- > 0;) {
        const REGISTERED_MEDIUM m = reg.media[i];
        // The slash ending `folder` keeps sibling folders with a longer name out, and the parent
        // test spares a base disk stored there.
        if (m.parent.empty() || m.path.compare(0, folder.size(), folder) != 0) continue;
        if (remove) unlink(m.path.c_str());
        reg.remove_medium(m.uuid);
    }
}
