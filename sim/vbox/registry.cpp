/*
 * Locates the per-user home and keeps the registry of machines and media as record lines. A change
 * is made by load, then edits to the vectors, then save; nothing here takes the registry lock, so
 * the caller must hold it across the three steps. Questions about who uses a medium also read the
 * settings file of every registered machine, because the registry does not store attachments.
 * Pointers from the find methods point into the vectors and must not be kept across an add, remove
 * or load.
 */
#include "sim/vbox/registry.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "sim/vbox/machine.h"
#include "sim/vbox/record_line.h"
#include "sim/vbox/sim_files.h"
#include "sim/vbox/sim_uuid.h"
#include "sim/vbox/user_home.h"

int VBOX_HOME::init() {
    const char* user_home = getenv("VBOX_USER_HOME");
    const char* home = getenv("HOME");
    // A variable that is set but empty counts as unset, so an empty VBOX_USER_HOME falls through
    // to HOME.
    if (user_home && *user_home) {
        dir = absolute_path(user_home);
    } else if (home && *home) {
        dir = absolute_path(default_user_home(home));
    } else {
        return -1;
    }
    if (make_directories(dir + "/locks") != 0 || make_directories(run_dir()) != 0) return -1;
    return 0;
}

std::string VBOX_HOME::socket_file(const std::string& uuid) const {
    std::string path = run_dir() + "/" + uuid + ".sock";
    // A socket address holds about 100 bytes; a deep home gets a short
    // per-home name in /tmp instead.
    if (path.size() < 100) return path;
    // The user's id keeps the folders of different users apart, and the eight characters derived
    // from dir do the same for several homes of one user.
    std::string fallback = "/tmp/zelka-vbox-" + std::to_string(getuid());
    make_directories(fallback);
    return fallback + "/" + uuid_from_text(dir).substr(0, 8) + "-" + uuid + ".sock";
}

void REGISTRY::clear() {
    machines.clear();
    media.clear();
}

void REGISTRY::parse(const std::string& text) {
    clear();
    for (const std::string& line : split_lines(text)) {
        std::vector<std::string> f = split_fields(line);
        // Lines of another kind or with too few fields are skipped, and so are lost at the next
        // save.
        if (f.size() == 4 && f[0] == "machine") machines.push_back({f[1], f[2], f[3]});
        if (f.size() >= 4 && f[0] == "medium") {
            // A medium line may end after the path; the parent and the image identity are then
            // empty, which makes it a base image.
            f.resize(6);
            media.push_back({f[1], f[2], f[3], f[4], f[5]});
        }
    }
}

std::string REGISTRY::write() const {
    std::string out;
    for (const REGISTERED_MACHINE& m : machines) {
        out += join_fields({"machine", m.uuid, m.name, m.path}) + "\n";
    }
    for (const REGISTERED_MEDIUM& m : media) {
        out += join_fields({"medium", m.uuid, m.type, m.path, m.parent, m.image_id}) + "\n";
    }
    return out;
}

void REGISTRY::load(const VBOX_HOME& home) {
    std::string text;
    if (read_whole_file(home.registry(), text)) {
        parse(text);
    } else {
        // Clearing matters when the object is reused: entries from an earlier load must not
        // outlive a registry that cannot be read.
        clear();
    }
}

int REGISTRY::save(const VBOX_HOME& home) const { return write_file_atomic(home.registry(), write()); }

const REGISTERED_MACHINE* REGISTRY::find_machine(const std::string& key) const {
    std::string k = key;
    // 38 characters are a UUID of 36 and its two braces. UUIDs are searched through the whole list
    // before names, so a machine whose name looks like another's UUID does not hide that other
    // machine.
    if (k.size() == 38 && k.front() == '{' && k.back() == '}') k = k.substr(1, 36);
    for (const REGISTERED_MACHINE& m : machines) {
        if (m.uuid == k) return &m;
    }
    for (const REGISTERED_MACHINE& m : machines) {
        if (m.name == key) return &m;
    }
    return nullptr;
}

const REGISTERED_MEDIUM* REGISTRY::find_medium_by_path(const std::string& path) const {
    for (const REGISTERED_MEDIUM& m : media) {
        // Paths are compared as plain strings, so two spellings of one file count as two media.
        if (m.path == path) return &m;
    }
    return nullptr;
}

const REGISTERED_MEDIUM* REGISTRY::find_medium_by_uuid(const std::string& uuid) const {
    std::string k = uuid;
    if (k.size() == 38 && k.front() == '{') k = k.substr(1, 36);
    for (const REGISTERED_MEDIUM& m : media) {
        if (m.uuid == k) return &m;
    }
    return nullptr;
}

std::string REGISTRY::add_medium(const std::string& type, const std::string& path,
                                 const std::string& uuid, const std::string& parent) {
    // The path decides whether a medium is known. The existing UUID is returned even when the
    // caller passed another one, and type and parent stay as they were, so callers must go on with
    // the returned UUID.
    if (const REGISTERED_MEDIUM* m = find_medium_by_path(path)) return m->uuid;
    media.push_back({uuid.empty() ? new_uuid() : uuid, type, path, parent, image_identity(path)});
    return media.back().uuid;
}

void REGISTRY::remove_medium(const std::string& uuid) {
    for (size_t i = 0; i < media.size(); i++) {
        if (media[i].uuid == uuid) {
            media.erase(media.begin() + static_cast<long>(i));
            return;
        }
    }
}

void REGISTRY::remove_machine(const std::string& uuid) {
    for (size_t i = 0; i < machines.size(); i++) {
        if (machines[i].uuid == uuid) {
            machines.erase(machines.begin() + static_cast<long>(i));
            return;
        }
    }
}

std::vector<REGISTERED_MACHINE> REGISTRY::machines_using(const std::string& medium_uuid,
                                                         const std::string& except) const {
    std::vector<REGISTERED_MACHINE> machines_found;
    for (const MEDIUM_USER& u : medium_users(medium_uuid)) {
        // The default for except is empty, which leaves out no machine that has a UUID.
        if (u.machine.uuid != except) machines_found.push_back(u.machine);
    }
    return machines_found;
}

std::vector<MEDIUM_USER> REGISTRY::medium_users(const std::string& medium_uuid) const {
    std::vector<MEDIUM_USER> users;
    for (const REGISTERED_MACHINE& rm : machines) {
        MACHINE m;
        // A machine whose settings cannot be loaded is passed over and so does not appear as a
        // user.
        if (load_machine(rm.path, m) != 0) continue;
        MEDIUM_USER u;
        u.machine = rm;
        for (const ATTACHMENT& a : m.attachments) u.current |= a.medium_uuid == medium_uuid;
        for (const SNAPSHOT& s : m.snapshots) {
            for (const ATTACHMENT& a : s.media) {
                if (a.medium_uuid == medium_uuid) {
                    u.snapshots.emplace_back(s.name, s.uuid);
                    // One match is enough: a snapshot that holds the medium at two ports is still
                    // listed once.
                    break;
                }
            }
        }
        if (u.current || !u.snapshots.empty()) users.push_back(u);
    }
    return users;
}

std::vector<REGISTERED_MEDIUM> REGISTRY::children(const std::string& medium_uuid) const {
    std::vector<REGISTERED_MEDIUM> found;
    for (const REGISTERED_MEDIUM& m : media) {
        // Base images have an empty parent; without the first test an empty medium_uuid would
        // return them all.
        if (!m.parent.empty() && m.parent == medium_uuid) found.push_back(m);
    }
    return found;
}

std::string REGISTRY::base_path(const std::string& medium_uuid) const {
    const REGISTERED_MEDIUM* m = find_medium_by_uuid(medium_uuid);
    // A chain is never deeper than the registry is long.
    for (size_t steps = 0; m && !m->parent.empty() && steps < media.size(); steps++) {
        const REGISTERED_MEDIUM* parent = find_medium_by_uuid(m->parent);
        // When a parent is not registered, the walk stops and the path of the last known image is
        // returned. An unknown starting UUID gives "".
        if (!parent) break;
        m = parent;
    }
    return m ? m->path : "";
}
