#pragma once
// The file checksum shared with the mail server: the byte sum (unsigned bytes,
// 32-bit accumulator that wraps), read as a signed number and folded twice by
// 65536. The server reports its checksums of "Net.Ini" and of the last batch it
// received in the log-on reply, so the arithmetic must match bit for bit,
// including sums of 2^31 and more, which read as negative.
#include <cstdint>
#include <string>

namespace zintar {

// The folding of a 32-bit byte sum.
int foldChecksum(std::uint32_t sum);

// The checksum of a file, read in 8192-byte chunks; 0 when it cannot be opened.
int fileChecksum(const std::string& path);

}  // namespace zintar
