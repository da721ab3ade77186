/*
 * Loops over write(), moving p past the bytes taken; a false return may leave part of the buffer
 * written.
 */
#include "platform/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace zintar {

bool writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace zintar
