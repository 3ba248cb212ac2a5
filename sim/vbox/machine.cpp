/*
 * Turns a machine's settings into record lines and back. load_machine hands the file's text to
 * parse, which rebuilds the object from its defaults; save_machine sends the text from write to
 * the path in settings_file, which is not itself part of the text. parse and write must agree on
 * the order of fields, so a change to a record needs both. The find methods return pointers into
 * the vectors, which go stale when the vector grows or parse runs again.
 */
#include "sim/vbox/machine.h"

#include <cstdlib>

#include "sim/vbox/record_line.h"
#include "sim/vbox/sim_files.h"

void MACHINE::clear() { *this = MACHINE(); }

static int to_int(const std::string& s) { return atoi(s.c_str()); }

int MACHINE::parse(const std::string& text) {
    // clear replaces the whole object, so the path is carried across it; otherwise a later
    // save_machine would have no file name to write to.
    std::string file = settings_file;
    clear();
    settings_file = file;
    bool seen = false;
    for (const std::string& line : split_lines(text)) {
        std::vector<std::string> f = split_fields(line);
        const std::string k = f[0];
        // Short records gain empty fields, so the indexes up to 6 used below exist. A number
        // missing from a line then reads as 0, not as the struct's default.
        f.resize(8);
        if (k == "machine") {
            uuid = f[1];
            name = f[2];
            seen = true;
        } else if (k == "ostype") {
            ostype = f[1];
        } else if (k == "description") {
            description = f[1];
        } else if (k == "option") {
            options.emplace_back(f[1], f[2]);
        } else if (k == "natpf") {
            port_forwards.push_back(f[1]);
        } else if (k == "controller") {
            controllers.push_back({f[1], f[2], f[3], to_int(f[4]), f[5] == "on"});
        } else if (k == "attach") {
            attachments.push_back({f[1], to_int(f[2]), to_int(f[3]), f[4], f[5], f[6]});
        } else if (k == "sharedfolder") {
            // With both flags missing the folder is writable and not automounted, since the first
            // is tested against "off" and the second against "on".
            shared_folders.push_back({f[1], f[2], f[3] != "off", f[4] == "on"});
        } else if (k == "bwgroup") {
            bandwidth_groups.push_back({f[1], f[2], atoll(f[3].c_str())});
        } else if (k == "snapshot") {
            snapshots.push_back({f[1], f[2], f[3], f[4], f[5], f[6], {}});
        } else if (k == "snapmedium") {
            // The snapshot record must come earlier in the text, or this medium is dropped. The
            // line carries no device type, so "hdd" is filled in.
            if (SNAPSHOT* s = find_snapshot(f[1])) {
                s->media.push_back({f[2], to_int(f[3]), to_int(f[4]), "hdd", f[5], f[6]});
            }
        } else if (k == "currentsnapshot") {
            current_snapshot = f[1];
        } else if (k == "state") {
            state = f[1];
            state_file = f[2];
            state_change = f[3];
        }
    }
    return seen ? 0 : -1;
}

std::string MACHINE::write() const {
    std::string out;
    auto add = [&out](const std::vector<std::string>& f) { out += join_fields(f) + "\n"; };
    add({"machine", uuid, name});
    add({"ostype", ostype});
    if (!description.empty()) add({"description", description});
    for (const auto& o : options) add({"option", o.first, o.second});
    for (const std::string& r : port_forwards) add({"natpf", r});
    for (const CONTROLLER& c : controllers) {
        add({"controller", c.name, c.bus, c.type, std::to_string(c.port_count),
             c.host_io_cache ? "on" : "off"});
    }
    for (const ATTACHMENT& a : attachments) {
        add({"attach", a.controller, std::to_string(a.port), std::to_string(a.device), a.type,
             a.medium_uuid, a.path});
    }
    for (const SHARED_FOLDER& s : shared_folders) {
        add({"sharedfolder", s.name, s.host_path, s.writable ? "on" : "off",
             s.automount ? "on" : "off"});
    }
    for (const BANDWIDTH_GROUP& b : bandwidth_groups) {
        add({"bwgroup", b.name, b.type, std::to_string(b.limit)});
    }
    for (const SNAPSHOT& s : snapshots) {
        // The snapshot goes out before its media because parse can add a medium only to a snapshot
        // it has already read.
        add({"snapshot", s.uuid, s.parent, s.name, s.description, s.time, s.state_file});
        for (const ATTACHMENT& a : s.media) {
            add({"snapmedium", s.uuid, a.controller, std::to_string(a.port), std::to_string(a.device),
                 a.medium_uuid, a.path});
        }
    }
    if (!current_snapshot.empty()) add({"currentsnapshot", current_snapshot});
    add({"state", state, state_file, state_change});
    return out;
}

std::string MACHINE::option(const std::string& key, const std::string& fallback) const {
    // parse keeps repeated keys; the first one counts, here and in set_option.
    for (const auto& o : options) {
        if (o.first == key) return o.second;
    }
    return fallback;
}

void MACHINE::set_option(const std::string& key, const std::string& value) {
    for (auto& o : options) {
        if (o.first == key) {
            o.second = value;
            return;
        }
    }
    options.emplace_back(key, value);
}

CONTROLLER* MACHINE::find_controller(const std::string& n) {
    for (CONTROLLER& c : controllers) {
        if (c.name == n) return &c;
    }
    return nullptr;
}

SNAPSHOT* MACHINE::find_snapshot(const std::string& key) {
    std::string k = key;
    // A UUID of 36 characters in braces makes 38, and substr(1, 36) takes the braces off. Names
    // are compared with the key as given, and only after no UUID matched.
    if (k.size() == 38 && k.front() == '{') k = k.substr(1, 36);
    for (SNAPSHOT& s : snapshots) {
        if (s.uuid == k) return &s;
    }
    for (SNAPSHOT& s : snapshots) {
        if (s.name == key) return &s;
    }
    return nullptr;
}

std::string MACHINE::folder() const { return dir_name(settings_file); }

int load_machine(const std::string& path, MACHINE& machine) {
    std::string text;
    if (!read_whole_file(path, text)) return -1;
    // Set before parse, which preserves it. When reading fails the machine is untouched; when
    // parse fails its former contents are gone.
    machine.settings_file = path;
    return machine.parse(text);
}

int save_machine(const MACHINE& machine) {
    return write_file_atomic(machine.settings_file, machine.write());
}
