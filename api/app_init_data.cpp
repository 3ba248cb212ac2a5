/*
 * Turns the client's XML record into memory and back, and keeps the process-wide copy. Both
 * loading calls read into a local record and then assign it to aid: the first load assigns even
 * after an error, the reread only on success. parse_init_data_file takes the tags one at a time,
 * gives structured elements to their own parsers and offers the rest to parse_value;
 * write_init_data_file emits elements in the form this reader expects. The preferences text is a
 * heap block owned by its record, so copying, clearing and parsing must agree on who frees it.
 */
#include "api/app_init_data.h"

#include <cstdlib>
#include <cstring>

#include "api/msg_prefix.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/parse_text.h"
#include "lib/str_util.h"
#include "lib/util.h"
#include "lib/xml_escaped.h"

APP_INIT_DATA aid;

APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) {
    clear();
}

// The base copy leaves the preferences pointer alone, since that belongs to the derived struct. It
// starts null and then receives a strdup of its own, so two records never free the same block.
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other)
    : APP_INIT_DATA_VALUES(other), project_preferences(nullptr), app_files(other.app_files) {
    if (other.project_preferences) project_preferences = strdup(other.project_preferences);
}

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& other) {
    copy(other);
    return *this;
}

APP_INIT_DATA::~APP_INIT_DATA() {
    free(project_preferences);
}

void APP_INIT_DATA::copy(const APP_INIT_DATA& other) {
    // Without this test a self-assignment would free the text and then duplicate it from the freed
    // block.
    if (this == &other) return;
    // Covers every field held by value, so a field added to the base struct needs no line here.
    // One added to APP_INIT_DATA itself must be copied both here and in the copy constructor.
    APP_INIT_DATA_VALUES::operator=(other);
    free(project_preferences);
    project_preferences = other.project_preferences ? strdup(other.project_preferences) : nullptr;
    app_files = other.app_files;
}

void APP_INIT_DATA::clear() {
    major_version = minor_version = release = app_version = 0;
    // A terminator in the first byte is enough to make a text empty.
    app_name[0] = symstore[0] = acct_mgr_url[0] = 0;
    // Only forgets the pointer, which lets the constructor call this on a new record. A caller
    // whose record already owns a text must free it first, as parse_init_data_file does, or the
    // block leaks.
    project_preferences = nullptr;
    userid = teamid = hostid = 0;
    user_name[0] = team_name[0] = 0;
    project_dir[0] = zelka_dir[0] = wu_name[0] = result_name[0] = authenticator[0] = 0;
    slot = client_pid = shm_key = 0;
    user_total_credit = user_expavg_credit = 0;
    host_total_credit = host_expavg_credit = 0;
    resource_share_fraction = 0;
    // Coprocessors too: a reloaded file without them must not keep the old ones.
    host_info.clear_host_info();
    host_info.coprocs.clear();
    proxy_info.clear();
    // init, not only defaults: a reloaded file without preferences must not
    // keep the old source and modification time.
    global_prefs.init();
    starting_elapsed_time = 0;
    using_sandbox = vm_extensions_disabled = vbox_window = false;
    rsc_fpops_est = rsc_fpops_bound = rsc_memory_bound = rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = fraction_done_end = 0;
    gpu_type[0] = 0;
    // Index 0 can name a device, so absence needs a value of its own.
    gpu_device_num = gpu_opencl_dev_index = -1;
    gpu_usage = ncpus = 0;
    checkpoint_period = 0;
    wu_cpu_time = 0;
}

namespace {

// Keeps only the content of the element text that dup_element returns:
// the start tag's line (when nothing else is on it) and the end tag go, so
// that writing the record again gives the same element.
void strip_element_tags(char* text, const char* name) {
    std::string start = std::string("<") + name + ">\n";
    std::string end = std::string("</") + name + ">\n";
    size_t len = strlen(text);
    char* body = text;
    if (!strncmp(body, start.c_str(), start.size())) body += start.size();
    // What followed the start tag on its line, dropped when it is blank.
    char* line_end = strchr(body, '\n');
    // Without a newline the content is a single line and nothing is dropped here. A line holding
    // anything but blanks, tabs or a carriage return is content and stays.
    if (line_end) {
        char* p = body;
        while (p < line_end && (*p == ' ' || *p == '\t' || *p == '\r')) p++;
        if (p == line_end) body = line_end + 1;
    }
    len -= static_cast<size_t>(body - text);
    // Source and destination overlap, hence memmove. The extra byte carries the terminator along.
    memmove(text, body, len + 1);
    // The end tag goes only when it is the very last thing in the text. The length test comes
    // first so that the comparison cannot start before the buffer.
    if (len >= end.size() && !strcmp(text + len - end.size(), end.c_str())) {
        text[len - end.size()] = 0;
    }
}

// Reads one of the two names, which the client writes escaped once more
// than other texts; the field's limit applies to the fully decoded name.
template <size_t N>
bool parse_name(XML_PARSER& xp, const char* name, char (&field)[N]) {
    std::string value;
    if (!xp.parse_string(name, value)) return false;
    // parse_string has already decoded once; this removes the second layer. Cutting must come
    // last, because a cut before it could split an entity and would count encoded bytes against
    // the limit.
    xml_unescape(value);
    copy_text_cut(value, field, N);
    return true;
}

// The escaped form of a name that reads back through both decodings: every
// '&' is escaped twice, so that entity text in the name stays text.
std::string escaped_name(const char* name) {
    std::string text;
    // Only '&' needs the inner layer. A '<', for instance, is restored by the reader's first
    // decoding, and the second leaves it alone because it no longer starts an entity. A name like
    // A&B passes both decodings and comes back as A&B.
    for (const char* p = name; *p; p++) {
        if (*p == '&') {
            text += "&amp;";
        } else {
            text += *p;
        }
    }
    return xml_escaped(text.c_str());
}

// Texts are read whole and cut to their fields after decoding: a client
// writes every byte above 127 as a six-byte entity.
template <size_t N>
bool parse_text(XML_PARSER& xp, const char* name, char (&field)[N]) {
    return xp.parse_str_cut(name, field, N);
}

// Offers the current tag to the readers of the record's own values; false
// if none took it.
bool parse_value(XML_PARSER& xp, APP_INIT_DATA& aid) {
    // The parameter hides the process-wide aid, so values land in the record the caller passed.
    // The first reader that accepts the tag ends the chain; as each looks for a different name,
    // the order of the tests does not affect the result. A new field needs a line here and one in
    // write_init_data_file.
    if (xp.parse_int("major_version", aid.major_version)) return true;
    if (xp.parse_int("minor_version", aid.minor_version)) return true;
    if (xp.parse_int("release", aid.release)) return true;
    if (xp.parse_int("app_version", aid.app_version)) return true;
    if (parse_text(xp, "app_name", aid.app_name)) return true;
    if (parse_text(xp, "symstore", aid.symstore)) return true;
    if (parse_text(xp, "acct_mgr_url", aid.acct_mgr_url)) return true;
    if (xp.parse_int("userid", aid.userid)) return true;
    if (xp.parse_int("teamid", aid.teamid)) return true;
    if (xp.parse_int("hostid", aid.hostid)) return true;
    if (parse_name(xp, "user_name", aid.user_name)) return true;
    if (parse_name(xp, "team_name", aid.team_name)) return true;
    if (parse_text(xp, "project_dir", aid.project_dir)) return true;
    if (parse_text(xp, "zelka_dir", aid.zelka_dir)) return true;
    if (parse_text(xp, "authenticator", aid.authenticator)) return true;
    if (parse_text(xp, "wu_name", aid.wu_name)) return true;
    if (parse_text(xp, "result_name", aid.result_name)) return true;
    if (xp.parse_int("shm_key", aid.shm_key)) return true;
    if (xp.parse_int("slot", aid.slot)) return true;
    if (xp.parse_int("client_pid", aid.client_pid)) return true;
    if (xp.parse_double("user_total_credit", aid.user_total_credit)) return true;
    if (xp.parse_double("user_expavg_credit", aid.user_expavg_credit)) return true;
    if (xp.parse_double("host_total_credit", aid.host_total_credit)) return true;
    if (xp.parse_double("host_expavg_credit", aid.host_expavg_credit)) return true;
    if (xp.parse_double("resource_share_fraction", aid.resource_share_fraction)) return true;
    if (xp.parse_double("rsc_fpops_est", aid.rsc_fpops_est)) return true;
    if (xp.parse_double("rsc_fpops_bound", aid.rsc_fpops_bound)) return true;
    if (xp.parse_double("rsc_memory_bound", aid.rsc_memory_bound)) return true;
    if (xp.parse_double("rsc_disk_bound", aid.rsc_disk_bound)) return true;
    if (xp.parse_double("computation_deadline", aid.computation_deadline)) return true;
    if (xp.parse_double("wu_cpu_time", aid.wu_cpu_time)) return true;
    if (xp.parse_double("starting_elapsed_time", aid.starting_elapsed_time)) return true;
    if (xp.parse_bool("using_sandbox", aid.using_sandbox)) return true;
    if (xp.parse_bool("vm_extensions_disabled", aid.vm_extensions_disabled)) return true;
    if (xp.parse_double("checkpoint_period", aid.checkpoint_period)) return true;
    if (parse_text(xp, "gpu_type", aid.gpu_type)) return true;
    if (xp.parse_int("gpu_device_num", aid.gpu_device_num)) return true;
    if (xp.parse_int("gpu_opencl_dev_index", aid.gpu_opencl_dev_index)) return true;
    if (xp.parse_double("gpu_usage", aid.gpu_usage)) return true;
    if (xp.parse_double("ncpus", aid.ncpus)) return true;
    if (xp.parse_double("fraction_done_start", aid.fraction_done_start)) return true;
    if (xp.parse_double("fraction_done_end", aid.fraction_done_end)) return true;
    return xp.parse_bool("vbox_window", aid.vbox_window);
}

}  // namespace

int parse_init_data_file(FILE* f, APP_INIT_DATA& aid) {
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    // A wrong root element returns before anything is cleared, so the caller's record is still as
    // it was. Later errors leave a record that is cleared and partly filled.
    if (!xp.parse_start("app_init_data")) {
        fprintf(stderr, "%s: no start tag in app init data\n", time_to_string(dtime()));
        return ERR_XML_SYNTAX;
    }
    // Must come before clear, which sets the pointer to null without releasing the block.
    free(aid.project_preferences);
    aid.clear();
    aid.fraction_done_start = 0;
    // Differs from the 0 that clear sets: a file that gives no range then means the whole span
    // from 0 to 1.
    aid.fraction_done_end = 1.0;

    // get_tag gives nonzero when no further tag can be had, so leaving the loop this way means
    // that the end tag was never seen.
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) {
            fprintf(stderr, "%s: unexpected text in init_data.xml: %s\n", time_to_string(dtime()),
                    xp.item_text);
            continue;
        }
        const char* tag = xp.item_text;
        // The only way to succeed: a file cut off in the middle is reported as an error even if
        // every value in it was read.
        if (!strcmp(tag, "/app_init_data")) return 0;
        if (!strcmp(tag, "project_preferences")) {
            char* text = nullptr;
            // Takes the raw text straight from f, past the parser, because the project's
            // preferences are kept as they stand and not interpreted. This works only while the
            // parser has consumed no more of f than the start tag.
            int retval = dup_element(f, "project_preferences", &text);
            if (retval) return retval;
            strip_element_tags(text, "project_preferences");
            // If the element appears twice, the last one wins and the earlier block is released.
            free(aid.project_preferences);
            aid.project_preferences = text;
            continue;
        }
        if (!strcmp(tag, "global_preferences")) {
            bool found_venue;
            GLOBAL_PREFS_MASK mask;
            // The empty venue selects none by name. found_venue and mask are there because the
            // call requires them; neither is looked at afterwards.
            int retval = aid.global_prefs.parse(xp, "", found_venue, mask);
            // An error in the volunteer's preferences ends the whole load, whereas the host and
            // proxy elements below are parsed without a result being looked at.
            if (retval) return retval;
            continue;
        }
        if (!strcmp(tag, "host_info")) {
            aid.host_info.parse(xp, false);
            continue;
        }
        if (!strcmp(tag, "proxy_info")) {
            aid.proxy_info.parse(xp);
            continue;
        }
        if (parse_value(xp, aid)) continue;
        // Elements that nothing above took end here, among them the app_file entries that the
        // writer emits, so app_files keeps what the record held before.
        xp.skip_unexpected(tag, false, "parse_init_data_file");
    }
    fprintf(stderr, "%s: parse_init_data_file: no end tag\n", time_to_string(dtime()));
    return ERR_XML_SYNTAX;
}

int write_init_data_file(FILE* f, APP_INIT_DATA& aid) {
    fprintf(f,
            "<app_init_data>\n"
            "<major_version>%d</major_version>\n"
            "<minor_version>%d</minor_version>\n"
            "<release>%d</release>\n"
            "<app_version>%d</app_version>\n"
            "<userid>%d</userid>\n"
            "<teamid>%d</teamid>\n"
            "<hostid>%d</hostid>\n",
            aid.major_version, aid.minor_version, aid.release, aid.app_version, aid.userid,
            aid.teamid, aid.hostid);
    // Texts the reader decodes are escaped, so that every value reads back
    // as it was written.
    auto text = [f](const char* name, const char* value) {
        // An empty text is left out altogether. Since the reader clears the record first, a
        // missing element reads back as empty.
        if (value[0]) fprintf(f, "<%s>%s</%s>\n", name, xml_escaped(value).c_str(), name);
    };
    text("app_name", aid.app_name);
    text("symstore", aid.symstore);
    text("acct_mgr_url", aid.acct_mgr_url);
    if (aid.project_preferences && aid.project_preferences[0]) {
        // The condition above rules out an empty text, so n is at least 1 and n - 1 is a valid
        // index.
        size_t n = strlen(aid.project_preferences);
        // The reader takes the end tag's whole line, so it must start a line.
        fprintf(f, "<project_preferences>\n%s%s</project_preferences>\n", aid.project_preferences,
                aid.project_preferences[n - 1] == '\n' ? "" : "\n");
    }
    auto name = [f](const char* element, const char* value) {
        // The two names need the double escaping that parse_name undoes; written with the plain
        // lambda, a name containing entity text would come back changed.
        if (value[0]) fprintf(f, "<%s>%s</%s>\n", element, escaped_name(value).c_str(), element);
    };
    name("team_name", aid.team_name);
    name("user_name", aid.user_name);
    text("project_dir", aid.project_dir);
    text("zelka_dir", aid.zelka_dir);
    text("authenticator", aid.authenticator);
    text("wu_name", aid.wu_name);
    text("result_name", aid.result_name);
    fprintf(f, "<shm_key>%d</shm_key>\n", aid.shm_key);
    // The arguments must follow the order and types of the placeholders exactly, so insert a new
    // element at the same position in both lists. Flags are written as 1 or 0. Unlike the texts
    // above, gpu_type is written even when empty.
    fprintf(f,
            "<slot>%d</slot>\n"
            "<client_pid>%d</client_pid>\n"
            "<wu_cpu_time>%f</wu_cpu_time>\n"
            "<starting_elapsed_time>%f</starting_elapsed_time>\n"
            "<using_sandbox>%d</using_sandbox>\n"
            "<vm_extensions_disabled>%d</vm_extensions_disabled>\n"
            "<user_total_credit>%f</user_total_credit>\n"
            "<user_expavg_credit>%f</user_expavg_credit>\n"
            "<host_total_credit>%f</host_total_credit>\n"
            "<host_expavg_credit>%f</host_expavg_credit>\n"
            "<resource_share_fraction>%f</resource_share_fraction>\n"
            "<checkpoint_period>%f</checkpoint_period>\n"
            "<fraction_done_start>%f</fraction_done_start>\n"
            "<fraction_done_end>%f</fraction_done_end>\n"
            "<gpu_type>%s</gpu_type>\n"
            "<gpu_device_num>%d</gpu_device_num>\n"
            "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n"
            "<gpu_usage>%f</gpu_usage>\n"
            "<ncpus>%f</ncpus>\n"
            "<rsc_fpops_est>%f</rsc_fpops_est>\n"
            "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
            "<rsc_memory_bound>%f</rsc_memory_bound>\n"
            "<rsc_disk_bound>%f</rsc_disk_bound>\n"
            "<computation_deadline>%f</computation_deadline>\n"
            "<vbox_window>%d</vbox_window>\n",
            aid.slot, aid.client_pid, aid.wu_cpu_time, aid.starting_elapsed_time,
            aid.using_sandbox ? 1 : 0, aid.vm_extensions_disabled ? 1 : 0, aid.user_total_credit,
            aid.user_expavg_credit, aid.host_total_credit, aid.host_expavg_credit,
            aid.resource_share_fraction, aid.checkpoint_period, aid.fraction_done_start,
            aid.fraction_done_end, xml_escaped(aid.gpu_type).c_str(), aid.gpu_device_num,
            aid.gpu_opencl_dev_index, aid.gpu_usage, aid.ncpus, aid.rsc_fpops_est,
            aid.rsc_fpops_bound, aid.rsc_memory_bound, aid.rsc_disk_bound,
            aid.computation_deadline, aid.vbox_window ? 1 : 0);
    // Wraps the same stream, so what the three parts write follows the elements above and stays
    // inside the root element.
    MIOFILE mf;
    mf.init_file(f);
    aid.host_info.write(mf, true, true);
    aid.proxy_info.write(mf);
    aid.global_prefs.write(mf);
    for (const std::string& name : aid.app_files) {
        fprintf(f, "<app_file>%s</app_file>\n", xml_escaped(name.c_str()).c_str());
    }
    fprintf(f, "</app_init_data>\n");
    return 0;
}

namespace {

// Reads "init_data.xml" into `fresh` (a checkpoint period of 300 when there
// is no file); sets `opened` when the file could be opened.
int read_init_data_file(APP_INIT_DATA& fresh, bool& opened) {
    // Survives only if parsing never reaches clear, that is with no file or a wrong root. Once the
    // root is accepted the period is 0 until the file gives one, and checkpoint_interval then
    // falls back to 300 if the application set no minimum either.
    fresh.checkpoint_period = 300;
    FILE* f = nullptr;
    if (zelka_file_exists("init_data.xml")) f = zelka_fopen("init_data.xml", "r");
    // Reported apart from the result so that the caller can tell a file that was not opened from
    // one that failed to parse.
    opened = f != nullptr;
    if (!f) return ERR_FOPEN;
    int retval = parse_init_data_file(f, fresh);
    fclose(f);
    return retval;
}

}  // namespace

int zelka_parse_init_data_file() {
    char prefix[256];
    APP_INIT_DATA fresh;
    bool opened;
    int retval = read_init_data_file(fresh, opened);
    // Assigned whatever the result, so standalone mode runs on the defaults or on the values read
    // before the error. The assignment duplicates the preferences text, and fresh then frees its
    // own.
    aid = fresh;
    if (!opened) {
        fprintf(stderr, "%s Can't open init data file - running in standalone mode\n",
                zelka_msg_prefix(prefix, sizeof(prefix)));
    } else if (retval) {
        fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n",
                zelka_msg_prefix(prefix, sizeof(prefix)));
    }
    return retval;
}

int zelka_reread_init_data_file() {
    char prefix[256];
    APP_INIT_DATA fresh;
    bool opened;
    int retval = read_init_data_file(fresh, opened);
    // A failed read leaves before the assignment, so a half-read record never reaches aid.
    if (retval) {
        fprintf(stderr, "%s Can't read init data file again - keeping the settings read before\n",
                zelka_msg_prefix(prefix, sizeof(prefix)));
        return retval;
    }
    aid = fresh;
    return 0;
}

int zelka_get_init_data(APP_INIT_DATA& out) {
    // Assignment frees the text that out held, so out must be a constructed record, not raw
    // memory. The caller gets its own copy of the text, which a later reload of aid does not
    // affect.
    out = aid;
    return 0;
}

int zelka_get_init_data_p(APP_INIT_DATA* out) {
    // A null pointer is ignored and still gives 0. As above, the target must already be
    // constructed.
    if (out) *out = aid;
    return 0;
}
