#pragma once
// Counts the flushes to the disk (fsync and fdatasync) of a benchmark's process,
// the store's included: the benchmark defines both calls, counts, and passes
// each on to the C library. Include it in exactly one file of a benchmark.
#include <dlfcn.h>

#include <atomic>

namespace zintar::bench {
inline std::atomic<long> gFlushes{0};
inline long flushes() {
    return gFlushes.load();
}
}  // namespace zintar::bench

extern "C" int fsync(int fd) {
    static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    zintar::bench::gFlushes.fetch_add(1);
    return real(fd);
}

extern "C" int fdatasync(int fd) {
    static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
    zintar::bench::gFlushes.fetch_add(1);
    return real(fd);
}
