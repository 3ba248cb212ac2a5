// Shared-memory primitives: memory-mapped files and System V segments.
// The client creates the channel block with one of them before it starts the
// application; the runtime attaches it, and graphics programs share regions
// through the memory-mapped form.
// Thread safety: no shared state; every function may be called from any thread.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Creates `path` (mode 0666 less the umask) or enlarges it to `size` bytes and
// maps `size` bytes of it shared. `*pp` is null on failure: ERR_SHMGET (also
// for a size of 0).
int create_shmem_mmap(const char* path, size_t size, void** pp);

// Maps the whole of an existing, non-empty file shared. `*pp` is null on
// failure: ERR_SHMGET, also for a file shorter than `min_size` bytes (a
// caller that lays a record over the mapping names the record's size).
int attach_shmem_mmap(const char* path, void** pp, size_t min_size = 0);

// Unmaps; returns munmap's result (0 or -1).
int detach_shmem_mmap(void* p, size_t size);

// Leaves the file in place; returns 0.
int destroy_shmem_mmap(int key);

// Gets (creating if absent) the segment for `key`, hands it to group `gid`
// when that is not 0, and attaches it. ERR_SHMGET, or attach_shmem's error.
int create_shmem(key_t key, int size, gid_t gid, void** pp);

// Attaches an existing segment read-write. ERR_SHMGET (also for a segment
// smaller than `min_size` bytes, which is then not attached), ERR_SHMCTL
// (its size cannot be read), ERR_SHMAT.
int attach_shmem(key_t key, void** pp, size_t min_size = 0);

// Detaches; returns shmdt's result (0 or -1).
int detach_shmem(void* p);

// Removes the segment; 0 also when there is none. ERR_SHMCTL.
int destroy_shmem(key_t key);

// Prints the segment's key, id, size and attach count to standard error.
// ERR_SHMGET when there is no such segment, ERR_SHMCTL when its status
// cannot be read.
int print_shmem_info(key_t key);
