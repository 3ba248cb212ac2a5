/*
 * Splits a PATH value at its colons and tries each folder in turn, so a program in an earlier
 * folder wins over one in a later folder.
 */
#include "tovrel/common/program_search.h"

#include <sys/stat.h>
#include <unistd.h>

std::vector<std::string> path_folders(const char* path_env) {
    std::string path = path_env ? path_env : "/bin:/usr/bin";
    std::vector<std::string> folders;
    for (size_t start = 0;;) {
        size_t colon = path.find(':', start);
        // Empty pieces are kept: "/bin::/usr/bin" gives "/bin", "" and "/usr/bin", and
        // find_program reads "" as ".".
        folders.push_back(path.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return folders;
}

std::string find_program(const std::string& name, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        struct stat st;
        // S_ISREG is needed because access with X_OK also succeeds on a folder that may be
        // searched.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}
