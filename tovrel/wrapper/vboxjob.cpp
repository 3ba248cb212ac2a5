/*
 * Turns a job description in XML into a VBOX_JOB. parse() resolves the file's name and hands the
 * path to parse_file(), which reads the tags one by one and passes each to parse_job_element(); a
 * port_forward element is read by its own nested parser and then expanded into single-port rules.
 * Values are written straight into the job as they are met, over the defaults that clear() set at
 * construction, so a failed parse can leave a job partly filled. Unknown elements are logged and
 * skipped, while a bad hypervisor name lets reading go on but makes the final result an error.
 */
#include "tovrel/wrapper/vboxjob.h"

#include <cstring>

#include "api/filename.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "tovrel/wrapper/vboxlogging.h"

VBOX_PORT_FORWARD::VBOX_PORT_FORWARD() { clear(); }
VBOX_PORT_FORWARD::~VBOX_PORT_FORWARD() { clear(); }

// Zero ports mean "not given", which parse() tests for at the closing tag; zero nports means a
// single rule and not an empty range.
void VBOX_PORT_FORWARD::clear() {
    host_port = 0;
    guest_port = 0;
    is_remote = false;
    nports = 0;
}

int VBOX_PORT_FORWARD::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        // The ports are checked only at the closing tag because the elements may come in any
        // order. An explicit 0 counts as unspecified too, while a negative port passes here and is
        // caught later by the range check in add_port_forwards().
        if (!strcmp(xp.item_text, "/port_forward")) {
            if (!host_port) {
                vboxlog_msg("VBOX_PORT_FORWARD::parse(): unspecified host port");
                return ERR_XML_SYNTAX;
            }
            if (!guest_port) {
                vboxlog_msg("VBOX_PORT_FORWARD::parse(): unspecified guest port");
                return ERR_XML_SYNTAX;
            }
            return 0;
        }
        if (xp.parse_bool("is_remote", is_remote)) continue;
        if (xp.parse_int("host_port", host_port)) continue;
        if (xp.parse_int("guest_port", guest_port)) continue;
        if (xp.parse_int("nports", nports)) continue;
        vboxlog_msg("VBOX_PORT_FORWARD::parse(): unexpected text %s", xp.item_text);
    }
    // The input ended before the closing tag; what was read so far stays in the fields.
    return ERR_XML_SYNTAX;
}

VBOX_INTERMEDIATE_UPLOAD::VBOX_INTERMEDIATE_UPLOAD() { clear(); }
VBOX_INTERMEDIATE_UPLOAD::~VBOX_INTERMEDIATE_UPLOAD() { clear(); }

void VBOX_INTERMEDIATE_UPLOAD::clear() {
    file = "";
    reported = false;
    ignore = false;
    attempts = 0;
}

VBOX_JOB::VBOX_JOB() { clear(); }
VBOX_JOB::~VBOX_JOB() { clear(); }

// These are the values a job gets for elements its file leaves out. No element is required: a file
// without os_name, for instance, still parses and leaves the name empty.
void VBOX_JOB::clear() {
    os_name = "";
    vm_disk_controller_type = "ide";
    vm_disk_controller_model = "PIIX4";
    memory_size_mb = 0;
    enable_mirk_dataformat = false;
    enable_isocontextualization = false;
    enable_cache_disk = false;
    enable_network = false;
    network_bridged_mode = false;
    enable_shared_directory = false;
    enable_scratch_directory = false;
    enable_floppyio = false;
    enable_remotedesktop = false;
    enable_gbac = false;
    enable_graphics_support = false;
    enable_vm_savestate_usage = false;
    disable_automatic_checkpoints = false;
    job_duration = 0;
    fraction_done_filename = "";
    pf_guest_port = 0;
    pf_host_port = 0;
    port_forwards.clear();
    minimum_checkpoint_interval = 600;
    intermediate_uploads.clear();
    completion_trigger_file = "";
    temporary_exit_trigger_file = "";
    hypervisor = "virtualbox";
    qemu_allow_emulation = false;
}

namespace {

const long MAX_PORT = 65535;

// The ports first .. first + count - 1 are TCP ports (0 stands for a port
// the rule does not name, which is kept as read).
bool ports_in_range(long first, long count) { return first >= 0 && first + count - 1 <= MAX_PORT; }

// Appends the rule, or nports consecutive rules, or nothing for a negative
// count. A rule reaching past the last TCP port is logged and dropped: it
// could not be forwarded, and a huge count would expand into as many rules.
void add_port_forwards(std::vector<VBOX_PORT_FORWARD>& rules, const VBOX_PORT_FORWARD& pf) {
    if (pf.nports < 0) return;
    // An absent or zero nports still takes up one port, so the range check below covers that case
    // as well.
    long count = pf.nports ? pf.nports : 1;
    // Both ranges are checked before anything is appended, so a rule is taken whole or not at all.
    // Guest port 65530 with 6 ports ends at 65535 and passes; with 7 it would end at 65536, and
    // all seven are dropped.
    if (!ports_in_range(pf.host_port, count) || !ports_in_range(pf.guest_port, count)) {
        vboxlog_msg("VBOX_JOB::parse(): port forward out of range ignored (host port %d, guest port %d, %d ports)",
                    pf.host_port, pf.guest_port, pf.nports);
        return;
    }
    if (pf.nports == 0) {
        rules.push_back(pf);
        return;
    }
    // Host and guest ports advance together: host 8000, guest 80 and nports 3 give 8000 to 80,
    // 8001 to 81 and 8002 to 82. Each copy keeps is_remote and gets nports 0, so every stored rule
    // stands for exactly one port.
    for (int i = 0; i < pf.nports; i++) {
        VBOX_PORT_FORWARD one = pf;
        one.host_port = pf.host_port + i;
        one.guest_port = pf.guest_port + i;
        one.nports = 0;
        rules.push_back(one);
    }
}

// Reads the known element at the parser's current tag into the job; false
// when the tag names none of them. `refused` is set by a value the job
// cannot run with.
bool parse_job_element(XML_PARSER& xp, VBOX_JOB& job, bool& refused) {
    // Holds the values that are checked or appended to a list; the other elements are parsed
    // directly into their field, where a repeated element overwrites the earlier one.
    std::string s;
    if (xp.parse_string("hypervisor", s)) {
        if (is_known_hypervisor(s)) {
            job.hypervisor = s;
        } else {
            vboxlog_msg("VBOX_JOB::parse(): unknown hypervisor '%s' (known: virtualbox, qemu, auto)", s.c_str());
            // The job keeps the hypervisor it had, and true is still returned because the element
            // itself was recognised; the caller turns the flag into an error once the whole file
            // is read.
            refused = true;
        }
        return true;
    }
    if (xp.parse_bool("qemu_allow_emulation", job.qemu_allow_emulation)) return true;
    if (xp.parse_string("vm_disk_controller_type", job.vm_disk_controller_type)) return true;
    if (xp.parse_string("vm_disk_controller_model", job.vm_disk_controller_model)) return true;
    if (xp.parse_string("os_name", job.os_name)) return true;
    if (xp.parse_double("memory_size_mb", job.memory_size_mb)) return true;
    if (xp.parse_double("job_duration", job.job_duration)) {
        // It would end the task at once. (The parser refuses what is no
        // finite number.)
        if (job.job_duration < 0) {
            vboxlog_msg("VBOX_JOB::parse(): job_duration %f is not a number of seconds; no fixed duration",
                        job.job_duration);
            job.job_duration = 0;
        }
        return true;
    }
    if (xp.parse_double("minimum_checkpoint_interval", job.minimum_checkpoint_interval)) return true;
    if (xp.parse_string("fraction_done_filename", job.fraction_done_filename)) return true;
    if (xp.parse_bool("enable_mirk_dataformat", job.enable_mirk_dataformat)) return true;
    if (xp.parse_bool("enable_network", job.enable_network)) return true;
    if (xp.parse_bool("network_bridged_mode", job.network_bridged_mode)) return true;
    if (xp.parse_bool("enable_shared_directory", job.enable_shared_directory)) return true;
    if (xp.parse_bool("enable_scratch_directory", job.enable_scratch_directory)) return true;
    if (xp.parse_bool("enable_floppyio", job.enable_floppyio)) return true;
    if (xp.parse_bool("enable_cache_disk", job.enable_cache_disk)) return true;
    if (xp.parse_bool("enable_isocontextualization", job.enable_isocontextualization)) return true;
    if (xp.parse_bool("enable_remotedesktop", job.enable_remotedesktop)) return true;
    if (xp.parse_bool("enable_gbac", job.enable_gbac)) return true;
    if (xp.parse_bool("enable_graphics_support", job.enable_graphics_support)) return true;
    if (xp.parse_bool("enable_vm_savestate_usage", job.enable_vm_savestate_usage)) return true;
    if (xp.parse_bool("disable_automatic_checkpoints", job.disable_automatic_checkpoints)) return true;
    if (xp.parse_int("pf_guest_port", job.pf_guest_port)) return true;
    if (xp.parse_int("pf_host_port", job.pf_host_port)) return true;
    // This element, like the trickle triggers, uploads and port forwards below, may be repeated;
    // the entries keep the order of the file.
    if (xp.parse_string("copy_to_shared", s)) {
        job.copy_to_shared.push_back(s);
        return true;
    }
    if (xp.parse_string("trickle_trigger_file", s)) {
        job.trickle_trigger_files.push_back(s);
        return true;
    }
    if (xp.parse_string("completion_trigger_file", job.completion_trigger_file)) return true;
    if (xp.parse_string("temporary_exit_trigger_file", job.temporary_exit_trigger_file)) return true;
    if (xp.parse_string("intermediate_upload_file", s)) {
        VBOX_INTERMEDIATE_UPLOAD iu;
        iu.file = s;
        job.intermediate_uploads.push_back(iu);
        return true;
    }
    // This element has children, so only its opening tag is matched here.
    // VBOX_PORT_FORWARD::parse() must then consume everything up to the closing tag, or the
    // children would come back to parse_file() as unknown job elements.
    if (!strcmp(xp.item_text, "port_forward")) {
        VBOX_PORT_FORWARD pf;
        // A rule with a missing port is still used, as it was read.
        pf.parse(xp);
        add_port_forwards(job.port_forwards, pf);
        return true;
    }
    return false;
}

}  // namespace

// The match is exact and case-sensitive, so "QEMU" or an empty name is refused. The log message in
// parse_job_element() spells out the same three names and has to change with this list.
bool is_known_hypervisor(const std::string& name) {
    return name == "virtualbox" || name == "qemu" || name == "auto";
}

int VBOX_JOB::parse() {
    std::string path;
    zelka_resolve_filename_s("vbox_job.xml", path);
    return parse_file(path);
}

// Does not call clear() first: fields the file does not name keep their value, and list entries
// are added to those already there. The opened file belongs to this function, so each return after
// the open has to close it.
int VBOX_JOB::parse_file(const std::string& path) {
    // What the link file names may be anything; only a regular file is read.
    FILE* f = zelka_fopen_regular(path.c_str());
    if (!f) {
        vboxlog_msg("VBOX_JOB::parse(): can't open job file %s", path.c_str());
        return ERR_FOPEN;
    }
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    if (!xp.parse_start("vbox_job")) {
        fclose(f);
        return ERR_XML_SYNTAX;
    }
    // Once set it stays set: a later valid hypervisor element does not undo an earlier refusal.
    bool refused = false;
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) {
            vboxlog_msg("VBOX_JOB::parse(): unexpected text %s", xp.item_text);
            continue;
        }
        if (!strcmp(xp.item_text, "/vbox_job")) {
            fclose(f);
            return refused ? ERR_XML_SYNTAX : 0;
        }
        if (parse_job_element(xp, *this, refused)) continue;
        vboxlog_msg("VBOX_JOB::parse(): unexpected text %s", xp.item_text);
    }
    // The input ran out before the closing tag, so a truncated file is an error even if all its
    // elements were readable.
    fclose(f);
    return ERR_XML_SYNTAX;
}
