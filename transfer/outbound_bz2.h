#pragma once
// bzip2 compression of a file, streamed: memory stays the same whatever the
// size of the file.
#include <string>

namespace zintar {

// Compresses `from` (a regular file) into `to` (created or truncated, 0600, synced) at
// block size 9. False with the reason on any read, write or library error; a partial
// `to` is removed.
bool bzip2CompressFile(const std::string& from, const std::string& to, std::string* error);

// The reverse, for a batch of this program that has to be opened again: decompresses
// `from` into `to` (created, 0600), at most `maxOutput` bytes. False on any error, with a
// partial `to` removed.
bool bzip2DecompressFile(const std::string& from, const std::string& to,
                         unsigned long long maxOutput, std::string* error);

}  // namespace zintar
