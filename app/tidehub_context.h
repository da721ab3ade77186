#pragma once
// The Tidehub dialer asks the program for the edition and the firewall flag:
// the program answers from its hub, so the dialer and the rest of the program
// share one flag.
namespace zintar {
class AppDelegate_Shared;
namespace app {

// Installs the hub as the Tidehub dialer's context. The hub must outlive every dialer.
void installTidehubAppContext(AppDelegate_Shared& hub);

}  // namespace app
}  // namespace zintar
