/*
 * Wraps mmap and the System V calls behind functions that return an error code and, for the
 * creating and attaching ones, pass the address out through a pointer. Both mapped-file openers
 * settle the file's length first and then share one helper, which maps the file and closes the
 * descriptor. The System V functions keep no segment id: each looks it up again from the key, so
 * the key is all that processes have to agree on.
 */
#include "api/shmem.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/error_numbers.h"

namespace {

// Maps `size` bytes of the open descriptor `fd` and closes it; the mapping
// outlives the descriptor.
int map_and_close(int fd, size_t size, void** pp) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *pp = p;
    return 0;
}

}  // namespace

int create_shmem_mmap(const char* path, size_t size, void** pp) {
    *pp = nullptr;
    if (size == 0) return ERR_SHMGET;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return ERR_SHMGET;
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        close(fd);
        return ERR_SHMGET;
    }
    // Writing one zero byte at offset size - 1 lengthens a short file without touching its
    // content: a 100-byte file asked for 4096 gets byte 4095, and the gap reads as zeros. A file
    // already long enough is not written, so data another process shares through it survives.
    if (static_cast<size_t>(sb.st_size) < size) {
        const char zero = 0;
        if (pwrite(fd, &zero, 1, static_cast<off_t>(size - 1)) != 1) {
            close(fd);
            return ERR_SHMGET;
        }
    }
    return map_and_close(fd, size, pp);
}

int attach_shmem_mmap(const char* path, void** pp, size_t min_size) {
    *pp = nullptr;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return ERR_SHMGET;
    struct stat sb;
    // The sign is tested before the cast, since a negative size would become a huge unsigned one
    // and pass the min_size test.
    if (fstat(fd, &sb) != 0 || sb.st_size <= 0 || static_cast<size_t>(sb.st_size) < min_size) {
        close(fd);
        return ERR_SHMGET;
    }
    return map_and_close(fd, static_cast<size_t>(sb.st_size), pp);
}

int detach_shmem_mmap(void* p, size_t size) {
    return munmap(p, size);
}

int destroy_shmem_mmap(int) {
    return 0;
}

int create_shmem(key_t key, int size, gid_t gid, void** pp) {
    int id = shmget(key, size, IPC_CREAT | 0666);
    if (id < 0) id = shmget(key, size, IPC_CREAT | 0600);
    if (id < 0) {
        perror("shmget");
        fprintf(stderr, "shmem size: %d\n", size);
        return ERR_SHMGET;
    }
    if (gid) {
        // IPC_SET writes owner, group and mode together, so the current values are read first and
        // only the group is replaced.
        struct shmid_ds buf;
        if (shmctl(id, IPC_STAT, &buf) != 0) {
            perror("shmget: shmctl STAT");
            return ERR_SHMGET;
        }
        buf.shm_perm.gid = gid;
        if (shmctl(id, IPC_SET, &buf) != 0) {
            perror("shmget: shmctl IPC_SET");
            return ERR_SHMGET;
        }
    }
    return attach_shmem(key, pp);
}

int attach_shmem(key_t key, void** pp, size_t min_size) {
    // Size 0 without IPC_CREAT finds an existing segment of whatever size and never makes a new
    // one.
    int id = shmget(key, 0, 0);
    if (id < 0) {
        perror("shmget in attach_shmem");
        return ERR_SHMGET;
    }
    if (min_size) {
        struct shmid_ds buf;
        if (shmctl(id, IPC_STAT, &buf) != 0) {
            perror("shmctl STAT in attach_shmem");
            return ERR_SHMCTL;
        }
        if (buf.shm_segsz < min_size) return ERR_SHMGET;
    }
    void* p = shmat(id, nullptr, 0);
    // shmat reports failure as the address -1, not as null.
    if (p == reinterpret_cast<void*>(-1)) {
        perror("shmat");
        return ERR_SHMAT;
    }
    *pp = p;
    return 0;
}

int detach_shmem(void* p) {
    return shmdt(p);
}

int destroy_shmem(key_t key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return 0;
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf) != 0) {
        perror("shmctl STAT");
        return ERR_SHMCTL;
    }
    // Removal only marks the segment while processes are attached; the memory goes when the last
    // one detaches.
    if (shmctl(id, IPC_RMID, nullptr) != 0) {
        perror("shmctl RMID");
        return ERR_SHMCTL;
    }
    return 0;
}

int print_shmem_info(key_t key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return ERR_SHMGET;
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf) != 0) return ERR_SHMCTL;
    fprintf(stderr, "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n",
            static_cast<unsigned>(key), id, static_cast<int>(buf.shm_segsz),
            static_cast<int>(buf.shm_nattch));
    return 0;
}
