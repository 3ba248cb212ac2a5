// The task's disk under QEMU. QEMU snapshots a VM only when every image of
// its disk is qcow2 (a VDI anywhere in the chain refuses `savevm`), so the
// image the project sent is converted once into a standalone qcow2 file in
// the slot, and the VM runs from that. The conversion writes a temporary file
// beside the target and renames it when qemu-img has finished, so a target
// that exists is complete and is never converted again, also after a restart
// or a kill in the middle of a conversion.
// Thread safety: reentrant for different targets.
#pragma once

#include <string>

// The name of the file a conversion into `target` writes until it is done.
std::string qemu_disk_temporary(const std::string& target);

// Makes `target` a qcow2 copy of `source` with `qemu_img` (looked up through
// PATH): nothing to do when `target` exists; otherwise a leftover temporary
// is removed and the image converted (`qemu-img convert -O qcow2`, run
// without a shell; a VDI source is named as such, other formats are
// recognised by qemu-img). `output` receives what qemu-img printed (empty
// when nothing was converted). Returns 0; ERR_INVALID_PARAM for an empty
// name or one with a NUL byte; ERR_FILE_MISSING when `source` does not
// exist; ERR_UNLINK when a leftover temporary cannot be removed; ERR_EXEC
// when qemu-img cannot be run (`output` says why); ERR_TIMEOUT when it
// outlives its time limit; ERR_FWRITE when it fails for lack of space;
// ERR_BAD_FORMAT when it fails otherwise (an image it cannot read, a folder
// it cannot write: `output` holds its message); ERR_FSYNC or ERR_RENAME when
// the finished file cannot be made durable or put in place. On any failure
// neither the target nor the temporary is left behind.
int qemu_prepare_disk(const std::string& qemu_img, const std::string& source, const std::string& target,
                      std::string& output);
