#pragma once
// Network reachability of a host: whether the system has a route to it. Like
// the phone's check it sends nothing; a numeric address is not resolved, a
// name is. The desktop has one network, so "over Wi-Fi" and "over the mobile
// network" ask the same question.
#include <functional>
#include <string>

namespace zintar {

bool isHostReachable(const std::string& host);

// Test-only: answers every later check (an empty function restores the real one).
void setReachabilityForTesting(std::function<bool(const std::string&)> check);

}  // namespace zintar
