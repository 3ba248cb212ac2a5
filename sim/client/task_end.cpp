#include "sim/client/task_end.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/client/text_values.h"

namespace {

// An end file holds the value on its first line, the message on the second
// and "notice" (or nothing) on the third; anything after that is not part of
// the format and is ignored.
struct END_FILE_LINES {
    std::string first;
    std::string message;
    bool is_notice = false;
    bool has_first = false;
    std::string error;
};

// The whole of a regular file: 0, or the errno why it cannot be read (ENOENT
// when it is absent). Anything else the application may leave under the name
// (a directory, a FIFO that would block the open) is EINVAL or its error.
int read_regular_file(const std::string& path, std::string& text) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno;
    struct stat sb;
    int err = fstat(fd, &sb) != 0 ? errno : S_ISREG(sb.st_mode) ? 0 : S_ISDIR(sb.st_mode) ? EISDIR : EINVAL;
    char buf[4096];
    while (!err) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n == 0) break;
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        } else if (errno != EINTR) {
            err = errno;
        }
    }
    close(fd);
    return err;
}

// False when the file is absent; one that is there but cannot be read is
// present with `error` saying why.
bool read_end_file(const std::string& path, END_FILE_LINES& out) {
    std::string text;
    int err = read_regular_file(path, text);
    if (err == ENOENT) return false;
    if (err) {
        out.error = path + ": " + strerror(err);
        return true;
    }
    out.has_first = !text.empty();
    std::string lines[3];
    size_t pos = 0;
    for (std::string& line : lines) {
        if (pos > text.size()) break;
        size_t eol = text.find('\n', pos);
        line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        pos = eol == std::string::npos ? text.size() + 1 : eol + 1;
    }
    out.first = lines[0];
    out.message = lines[1];
    out.is_notice = lines[2] == "notice";
    return true;
}

}  // namespace

void read_finish_file(const std::string& slot_dir, FINISH_FILE& out) {
    out = FINISH_FILE();
    END_FILE_LINES lines;
    if (!read_end_file(slot_dir + "/zelka_finish_called", lines)) return;
    out.present = true;
    out.error = lines.error;
    out.readable = lines.has_first && text_to_int(lines.first, out.status);
    out.message = lines.message;
    out.is_notice = lines.is_notice;
}

void read_temporary_exit_file(const std::string& slot_dir, TEMPORARY_EXIT_FILE& out) {
    out = TEMPORARY_EXIT_FILE();
    END_FILE_LINES lines;
    if (!read_end_file(slot_dir + "/zelka_temporary_exit", lines)) return;
    out.present = true;
    out.error = lines.error;
    out.readable = lines.has_first && text_to_double(lines.first, out.delay);
    out.reason = lines.message;
    out.is_notice = lines.is_notice;
}

bool remove_task_end_files(const std::string& slot_dir, std::string& err) {
    for (const char* name : {"zelka_finish_called", "zelka_temporary_exit"}) {
        std::string path = slot_dir + "/" + name;
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            err = "cannot remove " + path;
            return false;
        }
    }
    return true;
}

const char* outcome_name(OUTCOME outcome) {
    switch (outcome) {
    case OUTCOME::FINISHED: return "finished";
    case OUTCOME::FAILED: return "failed";
    case OUTCOME::START_FAILED: return "start_failed";
    case OUTCOME::ABORTED: return "aborted";
    case OUTCOME::RESTART_LIMIT: return "restart_limit";
    case OUTCOME::TIMEOUT: return "timeout";
    case OUTCOME::NO_FINISH: return "no_finish";
    case OUTCOME::CLIENT_EXIT: return "client_exit";
    case OUTCOME::INTERRUPTED: return "interrupted";
    }
    return "?";
}

int outcome_exit_status(OUTCOME outcome) {
    switch (outcome) {
    case OUTCOME::FINISHED: return 0;
    case OUTCOME::FAILED: return 1;
    case OUTCOME::START_FAILED: return 3;
    case OUTCOME::ABORTED: return 4;
    case OUTCOME::RESTART_LIMIT: return 5;
    case OUTCOME::TIMEOUT: return 6;
    case OUTCOME::NO_FINISH: return 7;
    case OUTCOME::CLIENT_EXIT: return 8;
    case OUTCOME::INTERRUPTED: return 9;
    }
    return 1;
}
