/*
 * Plans a task's folders and files, locks its slot and builds the slot directory. Planning only
 * inspects the disk and records its decisions in a TASK_PLAN, which the later steps read. The lock
 * comes next, and preparation runs last because it replaces the slot. Files go from their source
 * to the project folder and from there into a new slot directory, which takes the slot's name only
 * once it is complete.
 */
#include "sim/client/slot_setup.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <unistd.h>

#include "lib/error_numbers.h"
#include "lib/error_text.h"
#include "sim/client/app_process.h"

namespace fs = std::filesystem;

namespace {

// Copies a file with its modification time, as an installer keeps it: the
// wrapper seeds its random checkpoint offset from the disk image's time.
void copy_keeping_time(const std::string& source, const std::string& target, std::error_code& ec) {
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return;
    // The time is set after the copy, since writing the contents would change it again.
    fs::file_time_type time = fs::last_write_time(source, ec);
    if (!ec) fs::last_write_time(target, time, ec);
}

// Purely textual beyond adding the current directory: "/a/./b/../c" becomes "/a/c", symbolic links
// are not resolved and the path need not exist. Falls back to the path as given when the current
// directory cannot be determined.
std::string absolute_path(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) return path;
    return p.lexically_normal().string();
}

// Without this, filename() of a path ending in a slash would be empty. A lone "/" is kept.
std::string trim_slash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool add_file(const std::string& source, TASK_PLAN& plan, std::set<std::string>& names,
              std::string& err) {
    std::string name = fs::path(trim_slash(source)).filename().string();
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) {
        err = "application file " + source + " does not exist or is not a regular file";
        return false;
    }
    std::ifstream probe(source, std::ios::binary);
    if (!probe) {
        err = "application file " + source + " cannot be read";
        return false;
    }
    // build_slot writes these two names after copying the application's files, so an application
    // file with such a name would be overwritten.
    if (name == "init_data.xml" || name == "zelka_mmap_file") {
        err = "application file " + source + " has a name the client writes itself";
        return false;
    }
    // Project folder and slot are flat, so the bare file name is the identity: "a/x" and "b/x"
    // would land on the same target.
    if (!names.insert(name).second) {
        err = "two application files are named " + name;
        return false;
    }
    // The link flag is provisional; plan_task decides it once it knows which file is the program.
    plan.files.push_back({absolute_path(source), name, false});
    return true;
}

bool write_zero_file(const std::string& path, size_t size, std::string& err) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string zeros(size, '\0');
    out.write(zeros.data(), zeros.size());
    // Data may still sit in the stream's buffer. Closing before the test lets a failed flush show
    // up as an error.
    out.close();
    if (!out) {
        err = "cannot write " + path;
        return false;
    }
    return true;
}

bool write_text_file(const std::string& path, const std::string& text, std::string& err) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        err = "cannot write " + path;
        return false;
    }
    return true;
}

// Fills whatever directory it is given, whose parent must exist because create_directory makes one
// level only. Copies are taken from the project folder, so prepare_slot has to fill that first.
bool build_slot(const TASK_PLAN& plan, const std::string& dir,
                const INIT_DATA_WRITER& write_init_data, std::string& err) {
    const CLIENT_LAYOUT& l = plan.layout;
    std::error_code ec;
    fs::create_directory(dir, ec);
    if (ec) {
        err = "cannot create " + dir + ": " + ec.message();
        return false;
    }
    for (const APP_FILE& f : plan.files) {
        std::string target = dir + "/" + f.name;
        if (f.soft_link) {
            std::string project = fs::path(l.project_dir).filename().string();
            if (!write_text_file(target, soft_link_text(project, f.name), err)) return false;
        } else {
            copy_keeping_time(l.project_dir + "/" + f.name, target, ec);
            if (ec) {
                err = "cannot copy " + f.name + " into the slot: " + ec.message();
                return false;
            }
        }
    }
    if (!write_init_data(dir + "/init_data.xml", err)) return false;
    return write_zero_file(dir + "/zelka_mmap_file", CHANNEL_FILE_SIZE, err);
}

}  // namespace

bool lock_slot(const CLIENT_LAYOUT& layout, FILE_LOCK& lock, std::string& err) {
    std::error_code ec;
    // The lock file lives in this folder, so it has to exist before the lock is attempted.
    fs::create_directories(layout.data_dir + "/slots", ec);
    if (ec) {
        err = "cannot create " + layout.data_dir + "/slots: " + ec.message();
        return false;
    }
    // Slot 0 uses slots/0.lock, beside the slot rather than inside it, because prepare_slot
    // renames and deletes the slot directory while the lock is held.
    std::string path = layout.slot_dir + ".lock";
    int rc = lock.lock(path.c_str());
    if (rc == ERR_FCNTL) {
        err = "slot " + layout.slot_dir + " is in use by another client (" + path + " is locked)";
        return false;
    }
    if (rc != 0) {
        err = "cannot lock " + path + ": " + zelkaerror(rc);
        return false;
    }
    return true;
}

// The path is relative to the slot: from slots/0, two levels up is the data directory. The
// temporary build directory lies at the same depth, so the text stays right after the rename.
std::string soft_link_text(const std::string& project, const std::string& name) {
    return "<soft_link>../../projects/" + project + "/" + name + "</soft_link>\n";
}

bool plan_task(const CLIENT_CONFIG& config, TASK_PLAN& plan, std::string& err) {
    plan = TASK_PLAN();
    CLIENT_LAYOUT& l = plan.layout;
    l.data_dir = absolute_path(config.data_dir);
    l.project_dir = l.data_dir + "/projects/" + config.project;
    l.slot_dir = l.data_dir + "/slots/" + std::to_string(config.slot);
    l.outbox_dir = l.data_dir + "/outbox/" + std::to_string(config.slot);
    l.uploads_dir = l.data_dir + "/uploads/" + std::to_string(config.slot);

    std::error_code ec;
    // A missing data directory is accepted, since it is created later; only something else under
    // that name is refused.
    if (fs::exists(l.data_dir, ec) && !fs::is_directory(l.data_dir, ec)) {
        err = "--data-dir " + config.data_dir + " exists and is not a directory";
        return false;
    }
    std::set<std::string> names;
    if (!config.app_dir.empty()) {
        if (!fs::is_directory(config.app_dir, ec)) {
            err = "application folder " + config.app_dir + " does not exist or is not a folder";
            return false;
        }
        // Directory iteration has no defined order. Sorting the paths makes the file order, and
        // which error is reported first, repeatable. Subfolders are skipped.
        std::set<std::string> sorted;
        for (const fs::directory_entry& e : fs::directory_iterator(config.app_dir, ec)) {
            if (e.is_regular_file(ec)) sorted.insert(e.path().string());
        }
        if (ec) {
            err = "cannot read application folder " + config.app_dir + ": " + ec.message();
            return false;
        }
        for (const std::string& s : sorted) {
            if (!add_file(s, plan, names, err)) return false;
        }
    }
    for (const std::string& f : config.app_files) {
        if (!add_file(f, plan, names, err)) return false;
    }

    // The program runs from the slot when it is one of the application's
    // files (always as a real copy: a soft-link file cannot be executed).
    const std::string& program = config.command.at(0);
    // A bare name that matches an application file takes precedence over PATH. A name with a slash
    // is never looked up among them, even if its last part matches. An empty command has already
    // thrown at at(0).
    bool program_is_app_file = program.find('/') == std::string::npos && names.count(program);
    std::string program_path;
    if (program_is_app_file) {
        for (const APP_FILE& f : plan.files) {
            // Tests the source file, because no copy in the slot exists yet.
            if (f.name == program && access(f.source.c_str(), X_OK) != 0) {
                err = "application program " + f.source + " is not executable";
                return false;
            }
        }
        // Names the final slot directory, not the temporary one the slot is built in, so it
        // becomes usable only after prepare_slot.
        program_path = l.slot_dir + "/" + program;
    } else {
        program_path = find_executable(program);
        if (program_path.empty()) {
            err = "application program " + program + " not found" +
                  (program.find('/') == std::string::npos
                       ? std::string(" among the application files or on PATH")
                       : std::string(" or not executable"));
            return false;
        }
        program_path = absolute_path(program_path);
    }
    for (const std::string& s : config.soft_links) {
        if (!names.count(s)) {
            err = "--soft-link " + s + " is not one of the application files";
            return false;
        }
        if (program_is_app_file && s == program) {
            err = "--soft-link " + s + ": the program itself is always copied into the slot";
            return false;
        }
    }
    for (APP_FILE& f : plan.files) {
        bool listed = false;
        for (const std::string& s : config.soft_links) listed = listed || s == f.name;
        bool is_program = program_is_app_file && f.name == program;
        // The program's exception outranks both ways of asking for links: with soft_link_all set,
        // every other file becomes a link and the program is still copied.
        f.soft_link = !is_program && (listed || config.soft_link_all);
    }
    // Checked while planning, so that a missing file stops the client before the task starts
    // rather than when the action falls due.
    for (const SCHEDULE_ACTION& a : config.schedule) {
        if (a.kind != ACTION_KIND::TRICKLE_DOWN) continue;
        std::ifstream probe(a.arg, std::ios::binary);
        if (!fs::is_regular_file(a.arg, ec) || !probe) {
            err = "trickle-down file " + a.arg + " does not exist or cannot be read";
            return false;
        }
    }
    plan.argv = config.command;
    plan.argv[0] = program_path;
    return true;
}

bool prepare_slot(const TASK_PLAN& plan, const INIT_DATA_WRITER& write_init_data, std::string& err) {
    const CLIENT_LAYOUT& l = plan.layout;
    std::error_code ec;
    for (const std::string& d : {l.data_dir, l.project_dir, l.data_dir + "/slots", l.outbox_dir,
                                 l.uploads_dir}) {
        fs::create_directories(d, ec);
        if (ec) {
            err = "cannot create " + d + ": " + ec.message();
            return false;
        }
    }
    for (const APP_FILE& f : plan.files) {
        std::string target = l.project_dir + "/" + f.name;
        // The source may already be the project folder's own file, and copy_file refuses to copy a
        // file onto itself. If the target does not exist yet, the result is false and the copy
        // goes ahead, setting ec anew.
        if (fs::equivalent(f.source, target, ec)) continue;
        copy_keeping_time(f.source, target, ec);
        if (ec) {
            err = "cannot copy " + f.source + " to " + target + ": " + ec.message();
            return false;
        }
    }
    // Results of an earlier task in this slot must not mix with the new ones. The project folder,
    // by contrast, keeps what it holds.
    for (const std::string& d : {l.outbox_dir, l.uploads_dir}) {
        fs::remove_all(d, ec);
        fs::create_directories(d, ec);
        if (ec) {
            err = "cannot empty " + d + ": " + ec.message();
            return false;
        }
    }
    std::string slot_name = fs::path(l.slot_dir).filename().string();
    // Slot 0 is built in slots/.0.new and its predecessor parked in slots/.0.old. Both are
    // siblings of the slot, so moving them is a rename and not a copy.
    std::string fresh = l.data_dir + "/slots/." + slot_name + ".new";
    std::string old = l.data_dir + "/slots/." + slot_name + ".old";
    // An interrupted earlier run may have left either directory behind. Removing one that does not
    // exist is not an error.
    fs::remove_all(fresh, ec);
    fs::remove_all(old, ec);
    // Built in full before the existing slot is touched, so a failure here leaves that slot as it
    // was.
    if (!build_slot(plan, fresh, write_init_data, err)) {
        fs::remove_all(fresh, ec);
        return false;
    }
    if (fs::exists(l.slot_dir, ec)) {
        // A directory cannot be renamed over one that has contents, so the old slot has to move
        // away first.
        fs::rename(l.slot_dir, old, ec);
        if (ec) {
            err = "cannot move the old slot " + l.slot_dir + " aside: " + ec.message();
            fs::remove_all(fresh, ec);
            return false;
        }
    }
    fs::rename(fresh, l.slot_dir, ec);
    if (ec) {
        err = "cannot put the new slot in place at " + l.slot_dir + ": " + ec.message();
        fs::remove_all(fresh, ec);
        return false;
    }
    // The new slot is already in place, so an error here is ignored; the next call tries to remove
    // the leftover again.
    fs::remove_all(old, ec);
    return true;
}
