// State shared with a task's graphics program: the file
// "graphics_status.xml" that the application rewrites, and memory-mapped
// regions named after the slot.
//
// The file's text is an interface with graphics programs and must not change:
//   <graphics_status>
//       <updated_time>%f</updated_time>   (and cpu_time, elapsed_time,
//       ...                                fraction_done, then zelka_status
//   </graphics_status>                     with five integer flags)
//
// Thread safety: any thread; the writer reads zelka_status field by field.
#pragma once

#include "api/runtime_state.h"

#define GRAPHICS_STATUS_FILE "graphics_status.xml"

// Rewrites the file with the time now, the three figures and five fields of
// zelka_status; 0, or ERR_FOPEN when it cannot be created (nothing written).
int zelka_write_graphics_status(double cpu_time, double elapsed_time, double fraction_done);
// Reads the file back: the four numbers and the five flags (other fields of
// `status` 0). ERR_FOPEN (outputs unchanged), ERR_XML_SYNTAX for another
// root or a missing end tag (outputs hold what was read).
int zelka_parse_graphics_status(double* update_time, double* cpu_time, double* elapsed_time,
                                double* fraction_done, ZELKA_STATUS* status);

// Creates (or enlarges) and maps the region for `prefix`, mode 0660; null on
// failure (also for a size of 0).
void* zelka_graphics_make_shmem(const char* prefix, int size);
// Maps the existing region for `prefix`; null on failure.
void* zelka_graphics_get_shmem(const char* prefix);
// The region's file name "zelka_PREFIX_SLOT" into `name` (cut to size - 1).
void get_shmem_name(const char* prefix, char* name, int size);
