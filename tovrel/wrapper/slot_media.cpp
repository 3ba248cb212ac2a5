#include "tovrel/wrapper/slot_media.h"

#include "api/filename.h"
#include "lib/error_numbers.h"
#include "lib/error_text.h"
#include "lib/filesys.h"
#include "tovrel/wrapper/vboxlogging.h"

int place_slot_medium(const std::string& name) {
    std::string source;
    if (is_symlink(name.c_str())) {
        source = name;
    } else {
        zelka_resolve_filename_s(name.c_str(), source);
        // A file that names no other stands for itself.
        if (source == name) return 0;
    }
    if (!is_file_follow_symlinks(source.c_str())) {
        vboxlog_msg("ERROR: '%s' names '%s', which is missing or is not a regular file.", name.c_str(),
                    source.c_str());
        return ERR_FILE_MISSING;
    }
    // The copy takes the link's place only once it is whole.
    std::string part = name + ".part";
    int rc = zelka_copy(source.c_str(), part.c_str());
    if (!rc) rc = zelka_rename(part.c_str(), name.c_str());
    if (rc) {
        zelka_delete_file(part.c_str());
        vboxlog_msg("ERROR: cannot copy '%s' into the slot as '%s': %s.", source.c_str(), name.c_str(), zelkaerror(rc));
        return rc;
    }
    vboxlog_msg("Copied '%s' into the slot as '%s' (the client placed a link there).", source.c_str(), name.c_str());
    return 0;
}
