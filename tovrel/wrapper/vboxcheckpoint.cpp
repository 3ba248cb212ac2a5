#include "tovrel/wrapper/vboxcheckpoint.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "lib/error_numbers.h"
#include "lib/error_text.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/str_util.h"
#include "tovrel/wrapper/vboxlogging.h"

namespace {

// In the same directory, so that the rename replaces the file in one step.
const char* const CHECKPOINT_FILE = VBOX_CHECKPOINT_FILE;
const char* const CHECKPOINT_TEMP = "vbox_checkpoint.xml.tmp";
const char* const WEBAPI_FILE = "vbox_webapi.xml";
const char* const REMOTE_DESKTOP_FILE = "vbox_remote_desktop.xml";

// Writes `text` to `path` through a temporary file that is flushed to disk
// and renamed over it.
int replace_file(const char* path, const char* temp, const std::string& text) {
    FILE* f = zelka_fopen(temp, "w");
    if (!f) return ERR_FOPEN;
    int rc = 0;
    if (fwrite(text.data(), 1, text.size(), f) != text.size()) rc = ERR_FWRITE;
    if (!rc && fflush(f) != 0) rc = ERR_FFLUSH;
    if (!rc && fsync(fileno(f)) != 0) rc = ERR_FSYNC;
    if (fclose(f) != 0 && !rc) rc = ERR_FWRITE;
    if (!rc && rename(temp, path) != 0) rc = ERR_RENAME;
    if (rc) {
        unlink(temp);
        return rc;
    }
    // The rename itself reaches the disk with the directory.
    int dir = open(".", O_RDONLY);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 0;
}

// Creates a port file unless it exists.
int write_port_file(const char* path, const char* root, int port) {
    if (zelka_file_exists(path)) return 0;
    FILE* f = zelka_fopen(path, "w");
    if (!f) return ERR_FOPEN;
    int n = fprintf(f, "<%s>\n  <host_port>%d</host_port>\n</%s>\n", root, port, root);
    if (fclose(f) != 0 || n < 0) return ERR_FWRITE;
    return 0;
}

// A damaged file's negative time counts as unread: taken as it stands it
// would be banked again and again. (The parser refuses what is no finite
// number.)
double checked_time(const char* tag, double value) {
    if (value == 0) return 0;  // "-0" too: never written back as "-0.000000"
    if (value > 0) return value;
    vboxlog_msg("VBOX_CHECKPOINT::parse(): %s %f is not a number of seconds; counted as 0", tag, value);
    return 0;
}

// A decimal number as the file holds it ("12.5", "-3", "1e3"); no base
// prefix ("0x1A"), no "inf" or "nan".
bool is_decimal(const std::string& text) {
    size_t i = 0, n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-')) i++;
    size_t digits = 0;
    while (i < n && isdigit(static_cast<unsigned char>(text[i]))) i++, digits++;
    if (i < n && text[i] == '.') {
        i++;
        while (i < n && isdigit(static_cast<unsigned char>(text[i]))) i++, digits++;
    }
    if (digits == 0) return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        i++;
        if (i < n && (text[i] == '+' || text[i] == '-')) i++;
        size_t exponent = 0;
        while (i < n && isdigit(static_cast<unsigned char>(text[i]))) i++, exponent++;
        if (exponent == 0) return false;
    }
    return i == n;
}

// Reads a time element: a decimal number of seconds, or 0 (logged) for
// anything else.
bool parse_seconds(XML_PARSER& xp, const char* tag, double& value) {
    std::string text;
    if (!xp.parse_string(tag, text)) return false;
    strip_whitespace(text);
    value = 0;
    if (text.empty()) return true;
    errno = 0;
    double number = strtod(text.c_str(), nullptr);
    if (!is_decimal(text) || errno == ERANGE || !std::isfinite(number)) {
        vboxlog_msg("VBOX_CHECKPOINT::parse(): unexpected text %s", tag);
        return true;
    }
    value = checked_time(tag, number);
    return true;
}

int log_failure(const char* path, int rc) {
    if (rc) vboxlog_msg("VBOX_CHECKPOINT::write(): can't write %s: %s", path, zelkaerror(rc));
    return rc;
}

}  // namespace

VBOX_CHECKPOINT::VBOX_CHECKPOINT() { clear(); }
VBOX_CHECKPOINT::~VBOX_CHECKPOINT() { clear(); }

void VBOX_CHECKPOINT::clear() {
    elapsed_time = 0;
    cpu_time = 0;
    webapi_port = 0;
    remote_desktop_port = 0;
}

int VBOX_CHECKPOINT::parse() {
    FILE* f = zelka_fopen(CHECKPOINT_FILE, "r");
    if (!f) return ERR_FOPEN;
    int rc = parse(f);
    fclose(f);
    return rc;
}

int VBOX_CHECKPOINT::parse(FILE* f) {
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    if (!xp.parse_start("vbox_checkpoint")) return ERR_XML_SYNTAX;
    while (!xp.get_tag()) {
        if (xp.item_is_tag && !strcmp(xp.item_text, "/vbox_checkpoint")) return 0;
        if (parse_seconds(xp, "elapsed_time", elapsed_time)) continue;
        if (parse_seconds(xp, "cpu_time", cpu_time)) continue;
        if (xp.parse_int("webapi_port", webapi_port)) continue;
        if (xp.parse_int("remote_desktop_port", remote_desktop_port)) continue;
        vboxlog_msg("VBOX_CHECKPOINT::parse(): unexpected text %s", xp.item_text);
    }
    return ERR_XML_SYNTAX;
}

int VBOX_CHECKPOINT::write() {
    char buf[1024];
    snprintf(buf, sizeof buf,
             "<vbox_checkpoint>\n"
             "    <elapsed_time>%f</elapsed_time>\n"
             "    <cpu_time>%f</cpu_time>\n"
             "    <webapi_port>%d</webapi_port>\n"
             "    <remote_desktop_port>%d</remote_desktop_port>\n"
             "</vbox_checkpoint>\n",
             elapsed_time, cpu_time, webapi_port, remote_desktop_port);
    int rc = log_failure(CHECKPOINT_FILE, replace_file(CHECKPOINT_FILE, CHECKPOINT_TEMP, buf));
    int rc2 = log_failure(WEBAPI_FILE, write_port_file(WEBAPI_FILE, "webapi", webapi_port));
    int rc3 = log_failure(REMOTE_DESKTOP_FILE, write_port_file(REMOTE_DESKTOP_FILE, "remote_desktop", remote_desktop_port));
    if (rc) return rc;
    return rc2 ? rc2 : rc3;
}

int VBOX_CHECKPOINT::update_ports(int webapi, int remote_desktop) {
    if (webapi != webapi_port) unlink(WEBAPI_FILE);
    if (remote_desktop != remote_desktop_port) unlink(REMOTE_DESKTOP_FILE);
    webapi_port = webapi;
    remote_desktop_port = remote_desktop;
    return write();
}

int VBOX_CHECKPOINT::update(double elapsed, double cpu) {
    elapsed_time = elapsed;
    cpu_time = cpu;
    return write();
}
