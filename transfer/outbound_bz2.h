#pragma once
// bzip2 compression of a file, streamed: memory stays the same whatever the
// size of the file.
#include <cstddef>
#include <memory>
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

// The decompressed bytes of a bzip2 file, piece by piece, every stream of it in turn (as
// bzip2 -d reads a file made of several), so that a batch can be read without being
// written out whole.
class Bzip2FileReader {
  public:
    explicit Bzip2FileReader(const std::string& path);
    ~Bzip2FileReader();
    Bzip2FileReader(const Bzip2FileReader&) = delete;
    Bzip2FileReader& operator=(const Bzip2FileReader&) = delete;

    // False when the file could not be opened (error() and readError() say why).
    bool isOpen() const;
    // Up to `n` bytes into `out`: how many, 0 at the end of the file, -1 on a fault: the
    // file could not be read (readError() holds errno), or its bytes are no bzip2 data or
    // end inside a stream (readError() is 0).
    long read(char* out, std::size_t n);
    const std::string& error() const;
    int readError() const;

  private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace zintar
