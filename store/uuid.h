#pragma once
#include <string>

namespace zintar {

// A new random (version 4) UUID in its standard upper-case form, 8-4-4-4-12.
std::string makeUUIDString();

}  // namespace zintar
