#include "transfer/csum.h"

#include <cmath>
#include <cstdio>
#include <memory>

namespace zintar {

namespace {

// r(x) + x / 65536 truncated toward zero, where r keeps the sign of x and the
// division is exact. Every value here fits a double without loss.
double fold(double x) {
    return std::trunc(std::fmod(x, 65536.0) + x / 65536.0);
}

}  // namespace

int foldChecksum(std::uint32_t sum) {
    double s = static_cast<double>(static_cast<std::int32_t>(sum));
    return static_cast<int>(fold(fold(s)));
}

int fileChecksum(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return 0;
    std::uint32_t sum = 0;
    unsigned char chunk[8192];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0)
        for (std::size_t i = 0; i < n; ++i) sum += chunk[i];
    return foldChecksum(sum);
}

}  // namespace zintar
