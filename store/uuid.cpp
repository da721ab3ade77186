/*
 * Builds a UUID from 16 random bytes, taken from std::random_device when OpenSSL's generator
 * reports failure, and prints them as hex digits.
 */
#include "store/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <random>

namespace zintar {

std::string makeUUIDString() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        std::random_device rd;
        for (auto& c : b) c = static_cast<unsigned char>(rd());
    }
    // The version goes in the high half of byte 6: 0xA7 becomes 0x47.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // The variant bits 10 make this digit 8, 9, A or B.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[b[i] >> 4];
        s += hex[b[i] & 0x0F];
    }
    return s;
}

}  // namespace zintar
