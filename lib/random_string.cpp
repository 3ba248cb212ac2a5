/*
 * Hashes one block of system random bytes into hexadecimal text, retrying a read that a signal
 * interrupts and refusing a block that comes back short.
 */
#include "lib/random_string.h"

#include "lib/md5.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int make_random_string(char* out, int size) {
    int fd = open("/dev/random", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    unsigned char block[32];
    ssize_t n;
    do {
        n = read(fd, block, sizeof(block));
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof(block))) return -1;
    return md5_block(block, sizeof(block), out, size);
}
