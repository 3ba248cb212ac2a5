// The guide for project teams (docs/guide.md) against the code: its table of
// job-description elements names exactly the elements the reader knows, the
// defaults it states are the values an empty job description gives, its exit
// statuses are the code's, and every temporary-exit reason it quotes is a
// text the code writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <dirent.h>
#include <set>

#include "lib/error_numbers.h"
#include "tests/tovrel/test_util.h"
#include "tovrel/triage/triage_rules.h"
#include "tovrel/wrapper/command_line.h"
#include "tovrel/wrapper/control_loop.h"
#include "tovrel/wrapper/startup.h"
#include "tovrel/wrapper/task_end.h"
#include "tovrel/wrapper/vboxjob.h"

using tovrel_test::TEST_SLOT;
using tovrel_test::put;
using tovrel_test::slurp;

namespace {

// One table row, cut to its first three cells. The name and the default have lost their
// backquotes; the type is kept as written.
struct GUIDE_ROW {
    std::string name, type, default_text;
};

// Strips spaces only, not tabs. For "  a b " the first non-space is at 2 and the last at 4, so
// substr(2, 3) gives "a b"; a cell of nothing but spaces becomes empty.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(' ');
    size_t e = s.find_last_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Takes off one pair of backquotes. The size test comes first because front and back need a
// non-empty string, and because a lone backquote is both its own front and back.
std::string unquote(std::string s) {
    if (s.size() >= 2 && s.front() == '`' && s.back() == '`') s = s.substr(1, s.size() - 2);
    return s;
}

// The rows of the first table after the line `heading`.
std::vector<GUIDE_ROW> guide_table(const std::string& heading) {
    std::istringstream in(slurp(std::string(ZELKA_SOURCE_DIR) + "/docs/guide.md"));
    std::string line;
    bool found = false, in_table = false;
    std::vector<GUIDE_ROW> rows;
    while (std::getline(in, line)) {
        // The heading is matched as a prefix, so callers may pass just the start of a line. The
        // matching line itself is never taken as a row.
        if (!found) {
            found = line.rfind(heading, 0) == 0;
            continue;
        }
        // Prose between the heading and the table is skipped; after the table has begun, the first
        // line without a leading bar ends it, so later tables are not mixed in.
        if (line.rfind("|", 0) != 0) {
            if (in_table) break;
            continue;
        }
        in_table = true;
        std::vector<std::string> cells;
        std::string cell;
        // Dropping the leading bar avoids an empty first cell. "| a | b | c |" splits into a, b
        // and c; nothing follows the last bar, so no empty fourth cell appears.
        std::istringstream cs(line.substr(1));
        while (std::getline(cs, cell, '|')) cells.push_back(trim(cell));
        // Header rows are known by the word in their first cell and the rule under them by its
        // dashes. A table with a new first heading needs its word added here, or its header is
        // returned as data. Rows of fewer than three cells are dropped without a message.
        if (cells.size() < 3 || cells[0] == "Element" || cells[0] == "Child" || cells[0] == "Status" ||
            cells[0] == "Reason text" || cells[0] == "Option" || cells[0] == "Cause" || cells[0].rfind("---", 0) == 0) {
            continue;
        }
        rows.push_back({unquote(cells[0]), cells[1], unquote(cells[2])});
    }
    return rows;
}

// Default stream formatting drops a zero fraction, so 7.0 reads "7" as the guide would write it;
// it keeps six significant digits.
std::string num(double d) {
    std::ostringstream os;
    os << d;
    return os.str();
}
std::string flag(bool b) { return b ? "on" : "off"; }
std::string text(const std::string& s) { return s.empty() ? "\"\"" : s; }
// Lists are compared by length only: "none" when empty, otherwise the number of entries. That is
// enough to tell a default from a setting that was read.
template <class T>
std::string list(const std::vector<T>& v) {
    return v.empty() ? "none" : std::to_string(v.size());
}

// Each element's value, written the way the guide's default column writes it.
const std::map<std::string, std::function<std::string(const VBOX_JOB&)>>& job_values() {
    // Built on the first call and shared after that. The keys stand for the elements the reader
    // knows, so a new element needs an entry here as well as a row in the guide; the size check in
    // the element table test fails if just one of them is added.
    static const std::map<std::string, std::function<std::string(const VBOX_JOB&)>> values = {
        {"os_name", [](const VBOX_JOB& j) { return text(j.os_name); }},
        {"vm_disk_controller_type", [](const VBOX_JOB& j) { return text(j.vm_disk_controller_type); }},
        {"vm_disk_controller_model", [](const VBOX_JOB& j) { return text(j.vm_disk_controller_model); }},
        {"memory_size_mb", [](const VBOX_JOB& j) { return num(j.memory_size_mb); }},
        {"enable_mirk_dataformat", [](const VBOX_JOB& j) { return flag(j.enable_mirk_dataformat); }},
        {"enable_isocontextualization", [](const VBOX_JOB& j) { return flag(j.enable_isocontextualization); }},
        {"enable_cache_disk", [](const VBOX_JOB& j) { return flag(j.enable_cache_disk); }},
        {"enable_network", [](const VBOX_JOB& j) { return flag(j.enable_network); }},
        {"network_bridged_mode", [](const VBOX_JOB& j) { return flag(j.network_bridged_mode); }},
        {"enable_shared_directory", [](const VBOX_JOB& j) { return flag(j.enable_shared_directory); }},
        {"enable_scratch_directory", [](const VBOX_JOB& j) { return flag(j.enable_scratch_directory); }},
        {"enable_floppyio", [](const VBOX_JOB& j) { return flag(j.enable_floppyio); }},
        {"enable_remotedesktop", [](const VBOX_JOB& j) { return flag(j.enable_remotedesktop); }},
        {"enable_gbac", [](const VBOX_JOB& j) { return flag(j.enable_gbac); }},
        {"enable_graphics_support", [](const VBOX_JOB& j) { return flag(j.enable_graphics_support); }},
        {"enable_vm_savestate_usage", [](const VBOX_JOB& j) { return flag(j.enable_vm_savestate_usage); }},
        {"disable_automatic_checkpoints", [](const VBOX_JOB& j) { return flag(j.disable_automatic_checkpoints); }},
        {"job_duration", [](const VBOX_JOB& j) { return num(j.job_duration); }},
        {"fraction_done_filename", [](const VBOX_JOB& j) { return text(j.fraction_done_filename); }},
        {"pf_guest_port", [](const VBOX_JOB& j) { return num(j.pf_guest_port); }},
        {"pf_host_port", [](const VBOX_JOB& j) { return num(j.pf_host_port); }},
        {"port_forward", [](const VBOX_JOB& j) { return list(j.port_forwards); }},
        {"minimum_checkpoint_interval", [](const VBOX_JOB& j) { return num(j.minimum_checkpoint_interval); }},
        {"copy_to_shared", [](const VBOX_JOB& j) { return list(j.copy_to_shared); }},
        {"trickle_trigger_file", [](const VBOX_JOB& j) { return list(j.trickle_trigger_files); }},
        {"intermediate_upload_file", [](const VBOX_JOB& j) { return list(j.intermediate_uploads); }},
        {"completion_trigger_file", [](const VBOX_JOB& j) { return text(j.completion_trigger_file); }},
        {"temporary_exit_trigger_file", [](const VBOX_JOB& j) { return text(j.temporary_exit_trigger_file); }},
        {"hypervisor", [](const VBOX_JOB& j) { return text(j.hypervisor); }},
        {"qemu_allow_emulation", [](const VBOX_JOB& j) { return flag(j.qemu_allow_emulation); }},
    };
    return values;
}

// Parses `job_text` as vbox_job.xml and returns what the reader logged.
std::string parse_logged(const std::string& job_text, VBOX_JOB& job) {
    put("vbox_job.xml", job_text);
    // Flushed before descriptor 2 is redirected, so text buffered earlier does not end up in the
    // log.
    fflush(stderr);
    int saved = dup(2);
    int log = open("parse.log", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Redirecting the descriptor rather than the stream also catches output that bypasses stdio.
    // Descriptor 2 then keeps the file open, so `log` can be closed.
    dup2(log, 2);
    close(log);
    EXPECT_EQ(job.parse(), 0);
    // Flushed again before the old descriptor returns, or buffered messages of the parse would
    // miss the log and go to the real stderr.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return slurp("parse.log");
}

// A value of the element's type as the guide names it.
std::string sample_element(const GUIDE_ROW& row) {
    const std::string& n = row.name;
    // These two come before the general rules because a plain word will not do: the hypervisor has
    // to be one of the known names, and a port rule needs its child elements.
    if (n == "hypervisor") return "<hypervisor>qemu</hypervisor>";
    if (n == "port_forward") return "<port_forward><host_port>8000</host_port><guest_port>80</guest_port></port_forward>";
    if (row.type == "flag") return "<" + n + "/>";
    // Matched as a prefix, so a type cell that adds words after "number" or "integer" still gets a
    // number. The sample has to differ from the default, or the test that looks for a changed
    // setting fails.
    if (row.type.rfind("number", 0) == 0 || row.type.rfind("integer", 0) == 0) return "<" + n + ">7</" + n + ">";
    return "<" + n + ">name</" + n + ">";
}

}  // namespace

TEST(Guide, ElementTableNamesEveryElementAndItsDefault) {
    TEST_SLOT slot;
    std::vector<GUIDE_ROW> rows = guide_table("### Elements");
    // Equal sizes catch an element present on one side only; the lookup in the loop catches a name
    // that differs while the sizes agree. It is an ASSERT because comparing defaults against the
    // wrong table would only add noise.
    ASSERT_EQ(rows.size(), job_values().size());
    VBOX_JOB job;
    // An empty job must parse without a message, and what is left in `job` is then the set of
    // defaults the guide has to state.
    EXPECT_EQ(parse_logged("<vbox_job></vbox_job>\n", job), "");
    for (const GUIDE_ROW& row : rows) {
        auto it = job_values().find(row.name);
        ASSERT_NE(it, job_values().end()) << "the guide names an element the reader does not have: " << row.name;
        EXPECT_EQ(row.default_text, it->second(job)) << row.name;
    }
}

TEST(Guide, EveryDocumentedElementIsReadAndChangesItsSetting) {
    TEST_SLOT slot;
    for (const GUIDE_ROW& row : guide_table("### Elements")) {
        // A fresh job for each row, so that a setting changed by one element cannot hide that
        // another had no effect.
        VBOX_JOB job;
        // Kept as text because parse_logged changes the same job. `at` throws for a name missing
        // from the map, which also fails the test.
        std::string before = job_values().at(row.name)(job);
        std::string logged = parse_logged("<vbox_job>" + sample_element(row) + "</vbox_job>\n", job);
        EXPECT_EQ(logged, "") << row.name;
        EXPECT_NE(job_values().at(row.name)(job), before) << row.name;
    }
}

TEST(Guide, PortForwardChildrenAndTheirDefaults) {
    TEST_SLOT slot;
    std::vector<GUIDE_ROW> rows = guide_table("A `port_forward` element holds");
    std::map<std::string, std::string> defaults;
    for (const GUIDE_ROW& row : rows) defaults[row.name] = row.default_text;
    // Comparing whole maps makes the order of the rows irrelevant but refuses a missing or an
    // extra child.
    EXPECT_EQ(defaults, (std::map<std::string, std::string>{
                            {"host_port", "0"}, {"guest_port", "0"}, {"is_remote", "off"}, {"nports", "0"}}));
    VBOX_PORT_FORWARD pf;
    EXPECT_EQ(pf.host_port, 0);
    EXPECT_EQ(pf.guest_port, 0);
    EXPECT_FALSE(pf.is_remote);
    EXPECT_EQ(pf.nports, 0);
    // A rule with both ports and every child named in the guide logs nothing.
    VBOX_JOB job;
    std::string logged = parse_logged(
        "<vbox_job><port_forward><host_port>8000</host_port><guest_port>80</guest_port>"
        "<is_remote/><nports>2</nports></port_forward></vbox_job>",
        job);
    EXPECT_EQ(logged, "");
    // nports 2 from host port 8000 becomes two separate rules, for 8000 and 8001, and the second
    // one carries the is_remote flag too.
    ASSERT_EQ(job.port_forwards.size(), 2u);
    EXPECT_TRUE(job.port_forwards[1].is_remote);
    EXPECT_EQ(job.port_forwards[1].host_port, 8001);
}

namespace {

// The text of every source file of the wrapper and the runtime.
std::string wrapper_sources() {
    std::string all;
    // A folder that writes temporary-exit reasons has to be listed here, or its texts count as
    // unwritten. Subfolders are not entered, and a folder that cannot be opened is skipped.
    for (const char* layer : {"tovrel/common", "tovrel/engine/qemu", "tovrel/engine/vbox", "tovrel/triage", "tovrel/wrapper", "api"}) {
        std::string dir = std::string(ZELKA_SOURCE_DIR) + "/" + layer;
        DIR* d = opendir(dir.c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // The length test comes first so that size() - 4 cannot wrap around for short names;
            // it also leaves out a file named just ".cpp".
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cpp") == 0) all += slurp(dir + "/" + name);
        }
        closedir(d);
    }
    return all;
}

}  // namespace

TEST(Guide, ExitStatusesAreTheCodes) {
    // Pins each constant to its number, so renumbering one fails here even if the guide is changed
    // along with it.
    const std::map<int, int> code_of = {
        {EXIT_ABORTED_BY_CLIENT, 194}, {EXIT_JOB_ALREADY_DONE, 197}, {EXIT_GUEST_OUT_OF_MEMORY, 205},
        {EXIT_SIGNAL, 193},            {ERR_FOPEN, -108},            {ERR_XML_SYNTAX, -112},
        {ERR_EXEC, -148},              {EXIT_START_FAILED, 206},     {ERR_DUPLICATE_NAME, -220},
    };
    std::set<int> documented;
    for (const GUIDE_ROW& row : guide_table("### Exit statuses")) {
        char* end;
        long n = strtol(row.name.c_str(), &end, 10);
        // Only a cell that is a number to its end counts. The empty cell needs its own test,
        // because strtol stops at once on it and `*end` is 0 there too.
        if (*end == 0 && !row.name.empty()) documented.insert(static_cast<int>(n));
    }
    for (const auto& c : code_of) {
        EXPECT_EQ(c.first, c.second);
        EXPECT_TRUE(documented.count(c.first)) << "status " << c.first << " is not in the guide";
    }
    for (int status : documented) {
        // The reverse direction: a documented status must be in the map above, apart from 0 and 1,
        // which have no entry there.
        EXPECT_TRUE(status == 0 || status == 1 || code_of.count(status)) << "the guide names status " << status;
    }
}

TEST(Guide, EveryTemporaryExitReasonIsWrittenByTheCode) {
    std::string sources = wrapper_sources();
    ASSERT_FALSE(sources.empty());
    int quoted = 0;
    for (const GUIDE_ROW& row : guide_table("### Temporary exits")) {
        const std::string& cell = row.name;
        // Only cells that open with a double quote are literal texts; other rows of this table are
        // not looked up.
        if (cell.size() < 2 || cell[0] != '"') continue;
        // Takes what lies between the first two quotes: for a cell "abc" followed by more words,
        // the second quote is at 4 and substr(1, 3) gives abc.
        std::string reason = cell.substr(1, cell.find('"', 1) - 1);
        quoted++;
        // Searched with its quotes, so the reason must be one whole string literal in the sources.
        // A text split over two adjacent literals, or one that is just part of a longer literal,
        // is not found.
        EXPECT_NE(sources.find("\"" + reason + "\""), std::string::npos) << "no source writes: " << reason;
    }
    // Without a floor, a renamed heading or a changed table layout would leave the loop with
    // nothing to check and the test would pass.
    EXPECT_GE(quoted, 15);
}

// `tovrel --help` lists the options of the guide's table, no more and no
// fewer, besides its own two.
TEST(Guide, CommandLineOptionsAreTheOnesHelpLists) {
    std::set<std::string> documented;
    for (const GUIDE_ROW& row : guide_table("## Command-line options")) {
        // Keeps the option without its argument, as in "--opt VALUE" giving "--opt"; with no
        // space, find returns npos and the whole name stays.
        documented.insert(row.name.substr(0, row.name.find(' ')));
    }
    std::set<std::string> listed;
    std::istringstream help(help_text());
    std::string line;
    while (std::getline(help, line)) {
        // Option lines are those indented by exactly two spaces; the name runs from column 2 to
        // the next space.
        if (line.rfind("  --", 0) == 0) listed.insert(line.substr(2, line.find(' ', 2) - 2));
    }
    // erase returns how many entries it removed, so a sum of 2 proves that both were listed, and
    // it takes them out before the sets are compared.
    EXPECT_EQ(listed.erase("--help") + listed.erase("--version"), 2u);
    EXPECT_FALSE(documented.empty());
    EXPECT_EQ(listed, documented);
}

// The guide's table of causes is the triage's list of causes, in its order.
TEST(Guide, TriageCausesAreTheOnesItReports) {
    std::vector<std::string> documented, reported;
    for (const GUIDE_ROW& row : guide_table("## Finding out why tasks fail")) documented.push_back(row.name);
    // Walks the enum by value, so a cause added before CAUSE_COUNT is demanded of the guide
    // without a change here. The unknown cause is appended after the loop, so the guide must list
    // it last.
    for (int c = CAUSE_FINISHED; c < CAUSE_COUNT; c++) reported.push_back(triage_cause_name(static_cast<TRIAGE_CAUSE>(c)));
    reported.push_back(triage_cause_name(CAUSE_UNKNOWN));
    EXPECT_EQ(documented, reported);
}
