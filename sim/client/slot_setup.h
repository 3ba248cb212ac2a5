// The client stand-in's data directory and the preparation of a fresh slot.
//
// Layout below the data directory (as on a volunteer's machine):
//   projects/PROJECT/   the application's files
//   slots/N/            the task's slot: working directory of the application
//   outbox/N/           trickle-up messages the task in slot N sent
//   uploads/N/          files it asked to have uploaded
//   slots/N.lock        held by the client running slot N
// A slot is built in "slots/.N.new" and renamed into place only once it is
// complete (application files, init_data.xml, zelka_mmap_file), so a failed
// preparation never leaves a slot that looks ready.
// Thread safety: changes the file system only; no shared state.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/filesys.h"
#include "sim/client/client_config.h"

// Size of the zero-filled channel file "zelka_mmap_file".
constexpr size_t CHANNEL_FILE_SIZE = 8192;

struct CLIENT_LAYOUT {
    std::string data_dir;     // absolute
    std::string project_dir;  // data_dir/projects/PROJECT
    std::string slot_dir;     // data_dir/slots/N
    std::string outbox_dir;   // data_dir/outbox/N
    std::string uploads_dir;  // data_dir/uploads/N
};

struct APP_FILE {
    std::string source;       // where the client found it
    std::string name;         // its name in the project directory and the slot
    bool soft_link = false;   // placed in the slot as a soft-link file
};

// The plan for one task, checked before anything is written.
struct TASK_PLAN {
    CLIENT_LAYOUT layout;
    std::vector<APP_FILE> files;
    std::vector<std::string> argv;  // argv[0] is an absolute path
};

// Checks the configuration against the file system (application folder and
// files exist and are readable, no name twice, soft links name application
// files, the program exists and is executable) and fills `plan`; false with
// a message in `err`. Writes nothing.
bool plan_task(const CLIENT_CONFIG& config, TASK_PLAN& plan, std::string& err);

// Takes the slot's lock file (creating the slots folder if needed), so two
// clients never share a slot; false with a message in `err` when another
// process holds it. The lock lasts as long as `lock`.
bool lock_slot(const CLIENT_LAYOUT& layout, FILE_LOCK& lock, std::string& err);

// Writes init_data.xml at the path given; false with a message in `err`.
using INIT_DATA_WRITER = std::function<bool(const std::string& path, std::string& err)>;

// Creates the data directory's folders, copies the application files into the
// project directory, empties the slot's outbox and uploads folders and builds
// a fresh slot (replacing an old one); false with a message in `err`, leaving
// no slot behind.
bool prepare_slot(const TASK_PLAN& plan, const INIT_DATA_WRITER& write_init_data, std::string& err);

// The text of a soft-link file that points from the slot at `name` in the
// project directory.
std::string soft_link_text(const std::string& project, const std::string& name);
