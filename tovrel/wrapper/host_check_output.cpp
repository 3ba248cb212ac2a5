/*
 * Turns a finished HOST_CHECK into either a text report or one JSON object, both returned as
 * strings, so printing is left to the caller. The text form appends labelled rows to one string,
 * while the JSON form builds a tree of JSON_VALUE nodes and writes it out at the end. Neither
 * judges anything: verdict, usable engines, fit flags and exit status are copied as they stand, so
 * judge_host_check must have run before. Both take a negative disk figure as not known.
 */
#include "tovrel/wrapper/host_check_output.h"

#include <cmath>
#include <cstdio>

#include "lib/json_value.h"
#include "lib/program_version.h"

namespace {

std::string program_version() {
    char buf[64];
    snprintf(buf, sizeof buf, "%d.%d.%d", TOVREL_VERSION_MAJOR, TOVREL_VERSION_MINOR, TOVREL_VERSION_BUILD);
    return buf;
}

// Rounds to whole megabytes: 2047.6 gives "2048 MB". Callers sort out the -1 that stands for no
// figure first, or it would be printed as "-1 MB".
std::string mb(double value) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.0f MB", value);
    return buf;
}

// The label is padded to 22 characters, so values line up in column 26. Label and padding share
// the 32-byte buffer: a label over 28 characters is cut, while the value is appended outside it
// and may have any length.
void line(std::string& out, const char* label, const std::string& value) {
    char buf[32];
    snprintf(buf, sizeof buf, "  %-22s ", label);
    out += buf + value + "\n";
}

// Joins in the style of PATH. An empty item is written as ".", the current folder, which also
// keeps `s` non-empty after the first item, so the separator test holds: "" and "/usr/bin" give
// ".:/usr/bin".
std::string joined(const std::vector<std::string>& items) {
    std::string s;
    for (const std::string& item : items) s += (s.empty() ? "" : ":") + (item.empty() ? std::string(".") : item);
    return s;
}

// Unreadable flags end the answer at once, because `vtx` and `amd` would then say nothing; the
// note about a virtual machine is dropped with them.
std::string virtualization_text(const HOST_FACTS& host) {
    if (!host.cpu_flags_known) return "unknown (the processor flags cannot be read)";
    std::string name = host.amd ? "AMD-V" : "VT-x";
    std::string text = host.vtx ? name + " shown by the processor" : "no VT-x/AMD-V shown by the processor";
    if (host.in_vm) text += "; this host is itself a virtual machine";
    return text;
}

// The group is named only when access is refused, as a hint to what membership could change;
// without `group_rw` the text adds that joining it would not help.
std::string device_text(const DEVICE_FACT& d) {
    if (!d.exists) return "missing";
    std::string text = d.accessible ? "present, usable by this user" : "present, not usable by this user";
    if (!d.accessible && !d.group.empty()) text += " (group " + d.group + (d.group_rw ? "" : ", which may not use it") + ")";
    return text;
}

void problems_text(std::string& out, const std::vector<CHECK_PROBLEM>& list, const char* label) {
    for (const CHECK_PROBLEM& p : list) {
        line(out, label, p.reason);
        line(out, "  fix:", p.fix);
    }
}

JSON_VALUE number(double value) {
    JSON_VALUE v;
    v.type = JSON_VALUE::NUMBER;
    char buf[64];
    snprintf(buf, sizeof buf, "%.0f", std::isfinite(value) ? value : 0);
    v.text = buf;
    return v;
}

JSON_VALUE problems_json(const std::vector<CHECK_PROBLEM>& list) {
    JSON_VALUE a = JSON_VALUE::array();
    for (const CHECK_PROBLEM& p : list) {
        JSON_VALUE o = JSON_VALUE::object();
        o.add("reason", p.reason);
        o.add("fix", p.fix);
        a.push(o);
    }
    return a;
}

// Leaves out `group_rw`, which only the text report tells.
JSON_VALUE device_json(const DEVICE_FACT& d) {
    JSON_VALUE o = JSON_VALUE::object();
    o.add("exists", d.exists);
    o.add("accessible", d.accessible);
    o.add("group", d.group);
    return o;
}

}  // namespace

std::string host_check_text(const HOST_CHECK& check) {
    const HOST_FACTS& host = check.host;
    std::string out = "tovrel " + program_version() + ": can this host run VM tasks?\n\nHost\n";
    line(out, "system:", host.system);
    line(out, "processors:", std::to_string(host.processors));
    line(out, "memory:", mb(host.memory_mb) + ", " + mb(host.memory_free_mb) + " free");
    line(out, "free disk here:", (host.disk_free_mb < 0 ? std::string("unknown") : mb(host.disk_free_mb)) + " (" +
                                     host.folder + ")");
    line(out, "virtualization:", virtualization_text(host));
    // No module name means no row at all, rather than an empty value.
    if (!host.kvm_module.empty()) {
        line(out, "KVM:", host.kvm_module + " loaded" +
                              (host.kvm_takes_vtx_at_load ? ", takes VT-x/AMD-V when it loads" : ""));
    }
    line(out, "/dev/kvm:", device_text(host.kvm));
    line(out, "/dev/vboxdrv:", device_text(host.vboxdrv));
    for (const ENGINE_CHECK& e : check.engines) {
        out += "\nEngine " + e.engine + "\n";
        line(out, "program:", e.found ? e.path : e.program + " not found (looked in PATH: " + joined(e.looked_in) + ")");
        if (!e.version.empty()) line(out, "version:", e.version + (e.version_accepted ? " (accepted)" : " (refused)"));
        // The engine chooses these labels, so their length is bound by the cut in line(). The
        // temporary string behind c_str() lives until the call returns.
        for (const auto& s : e.settings) line(out, (s.first + ":").c_str(), s.second);
        line(out, "ready:", e.usable() ? "yes" : "no");
        problems_text(out, e.problems, "problem:");
        problems_text(out, e.notes, "note:");
        if (!e.task_message.empty()) line(out, "a task would say:", "\"" + e.task_message + "\"");
    }
    if (check.has_job) {
        const JOB_FIT& job = check.job;
        out += "\nJob " + job.file + "\n";
        line(out, "guest:", (job.os_name.empty() ? std::string("(no os_name)") : job.os_name) +
                                (job.needs_64bit ? ", 64-bit" : ""));
        // Zero means the job file sets no memory, so no fit is claimed. A 2048 MB job with 6000 MB
        // free reads "2048 MB, fits (6000 MB free)".
        line(out, "memory:", job.memory_mb > 0 ? mb(job.memory_mb) + (job.memory_fits ? ", fits" : ", does not fit") +
                                                     " (" + mb(host.memory_free_mb) + " free)"
                                               : std::string("the VM's default"));
        line(out, "CPUs:", "as the client gives them, at most " + std::to_string(host.processors) + " here");
        line(out, "disk:", job.image.empty() ? "no vm_image.vdi next to the job file"
                                             : job.image + ": " + mb(job.image_mb) +
                                                   (job.disk_fits ? ", fits" : ", does not fit"));
        line(out, "engine:", job.hypervisor);
        // Shown even when the job names its engine, so it can differ from the row above.
        line(out, "auto would choose:", check.auto_engine);
    }
    out += "\n" + check.verdict + "\n";
    return out;
}

std::string host_check_json(const HOST_CHECK& check) {
    const HOST_FACTS& host = check.host;
    JSON_VALUE root = JSON_VALUE::object();
    root.add("tovrel", program_version());
    JSON_VALUE h = JSON_VALUE::object();
    h.add("system", host.system);
    h.add("processors", host.processors);
    h.add("memory_mb", number(host.memory_mb));
    h.add("memory_free_mb", number(host.memory_free_mb));
    h.add("folder", host.folder);
    // An unknown size gets a default-constructed value instead of -1, which a tool could take for
    // a real figure.
    h.add("disk_free_mb", host.disk_free_mb < 0 ? JSON_VALUE() : number(host.disk_free_mb));
    h.add("cpu_flags_known", host.cpu_flags_known);
    h.add("vtx", host.vtx);
    h.add("amd", host.amd);
    h.add("in_vm", host.in_vm);
    h.add("kvm_module", host.kvm_module);
    h.add("kvm_takes_vtx_at_load", host.kvm_takes_vtx_at_load);
    h.add("dev_kvm", device_json(host.kvm));
    h.add("dev_vboxdrv", device_json(host.vboxdrv));
    root.add("host", h);
    JSON_VALUE engines = JSON_VALUE::array();
    for (const ENGINE_CHECK& e : check.engines) {
        JSON_VALUE o = JSON_VALUE::object();
        o.add("name", e.engine);
        o.add("program", e.program);
        JSON_VALUE looked = JSON_VALUE::array();
        for (const std::string& f : e.looked_in) looked.push(f);
        o.add("looked_in", looked);
        o.add("found", e.found);
        o.add("path", e.path);
        JSON_VALUE settings = JSON_VALUE::object();
        for (const auto& s : e.settings) settings.add(s.first, s.second);
        o.add("settings", settings);
        // Unlike the text report, which skips an empty version, the member is present for every
        // engine, so tools need not test for it.
        o.add("version", e.version);
        o.add("version_accepted", e.version_accepted);
        o.add("usable", e.usable());
        o.add("problems", problems_json(e.problems));
        o.add("notes", problems_json(e.notes));
        o.add("task_message", e.task_message);
        engines.push(o);
    }
    root.add("engines", engines);
    // Without a job the "job" member is absent, not empty.
    if (check.has_job) {
        const JOB_FIT& job = check.job;
        JSON_VALUE j = JSON_VALUE::object();
        j.add("file", job.file);
        j.add("os_name", job.os_name);
        j.add("needs_64bit", job.needs_64bit);
        j.add("memory_mb", number(job.memory_mb));
        j.add("memory_fits", job.memory_fits);
        j.add("image", job.image);
        j.add("image_mb", job.image_mb < 0 ? JSON_VALUE() : number(job.image_mb));
        j.add("disk_fits", job.disk_fits);
        j.add("hypervisor", job.hypervisor);
        j.add("allow_emulation", job.allow_emulation);
        j.add("auto_engine", check.auto_engine);
        root.add("job", j);
    }
    JSON_VALUE usable = JSON_VALUE::array();
    for (const std::string& name : check.usable) usable.push(name);
    root.add("usable_engines", usable);
    root.add("verdict", check.verdict);
    // Repeats the status held in the check, so a tool that has only the output can still tell the
    // result.
    root.add("exit_status", check.exit_status);
    return root.write() + "\n";
}
