#pragma once
// Writing to an open file descriptor.
#include <cstddef>

namespace zintar {

// Writes all `n` bytes, again after a short write or an interrupted call. False on
// a write error, with errno telling why.
bool writeAll(int fd, const char* p, std::size_t n);

}  // namespace zintar
