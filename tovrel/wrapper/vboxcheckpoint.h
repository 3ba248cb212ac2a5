// The wrapper's side of a checkpoint: elapsed and CPU time at the last
// snapshot and the host ports the VM was given, kept in the slot
// directory's vbox_checkpoint.xml so that a restarted process continues.
//
// File formats (interfaces; must not change):
//   vbox_checkpoint.xml:
//     <vbox_checkpoint>
//         <elapsed_time>%f</elapsed_time>
//         <cpu_time>%f</cpu_time>
//         <webapi_port>%d</webapi_port>
//         <remote_desktop_port>%d</remote_desktop_port>
//     </vbox_checkpoint>
//   vbox_webapi.xml and vbox_remote_desktop.xml, written once when missing:
//     <webapi>\n  <host_port>%d</host_port>\n</webapi>
//     <remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>
// The checkpoint file is replaced atomically: a crash leaves the old or the
// new content, never a mix.
//
// Thread safety: main thread only; works in the current directory.
#pragma once

#include <cstdio>

// The checkpoint file's name in a slot directory.
constexpr const char* VBOX_CHECKPOINT_FILE = "vbox_checkpoint.xml";

struct VBOX_CHECKPOINT {
    double elapsed_time;
    double cpu_time;
    int webapi_port;
    int remote_desktop_port;

    VBOX_CHECKPOINT();
    ~VBOX_CHECKPOINT();
    void clear();
    // Reads vbox_checkpoint.xml; what was read stays, the rest keeps its
    // value; a time that is no finite number >= 0 is logged and left unread.
    // 0, ERR_FOPEN (no file) or ERR_XML_SYNTAX.
    int parse();
    // The same from the open file `f` (another slot's checkpoint), which
    // stays open.
    int parse(FILE* f);
    // Writes the checkpoint file and any missing port file. A failure is
    // logged and its code returned (ERR_FOPEN, ERR_FWRITE, ERR_FFLUSH,
    // ERR_FSYNC, ERR_RENAME); the previous checkpoint file is then intact.
    int write();
    // Stores the two times, then write().
    int update(double elapsed_time, double cpu_time);
    // Stores the two host ports, the port file of one that changed written
    // anew, then write(): for ports moved off ones another task holds.
    int update_ports(int webapi_port, int remote_desktop_port);
};
