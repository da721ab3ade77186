#pragma once
// Opening a web address in the user's browser. The program installs the
// desktop's opener; tests install a recorder. Nothing is opened without one.
#include <functional>
#include <string>

namespace zintar {

using URLOpener = std::function<bool(const std::string& url)>;

// Hands the address to the installed opener; false when there is none or it failed.
bool openURL(const std::string& url);
// Installs the opener (an empty function removes it). Any thread.
void setURLOpener(URLOpener opener);

}  // namespace zintar
