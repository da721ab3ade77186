// zintar-device-peer: the link-device stand-ins on loopback, for trying the
// dialers by hand.
//   zintar-device-peer tidehub [--port N] [--password P]
//   zintar-device-peer at [--port N] [--drex PASSWORD]
// Runs until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "peers/at_device_peer.h"
#include "peers/tidehub_peer.h"

namespace {
// The signal handler sets this flag and the loop in main polls it. A volatile sig_atomic_t is a
// type that a handler may write while other code runs.
volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

// Gives 2 for a bad command line, so a script can tell it from a failed listen, which ends with 1.
int usage() {
    std::fprintf(stderr,
                 "usage: zintar-device-peer tidehub [--port N] [--password P]\n"
                 "       zintar-device-peer at [--port N] [--drex PASSWORD]\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string kind = argv[1];
    long port = 0;
    std::string password;
    bool drex = false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // An option given last without its value fails the i + 1 < argc test and falls through to
        // the usage text.
        if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtol(argv[++i], &end, 10);
            // strtol leaves end at the first character it did not read, so "80x" is refused. The
            // range check lets the later cast to 16 bits keep the value.
            if (*end || port < 0 || port > 65535) return usage();
        } else if ((a == "--password" || a == "--drex") && i + 1 < argc) {
            password = argv[++i];
            // Both options fill the same password and the later one decides, so "--drex a
            // --password b" leaves drex off.
            drex = a == "--drex";
        } else {
            return usage();
        }
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    std::unique_ptr<zintar::peers::TidehubPeer> tidehub;
    std::unique_ptr<zintar::peers::AtDevicePeer> at;
    std::uint16_t bound = 0;
    if (kind == "tidehub") {
        zintar::peers::TidehubBox box;
        box.devicePassword = password;
        tidehub = std::make_unique<zintar::peers::TidehubPeer>(box, static_cast<std::uint16_t>(port));
        bound = tidehub->port();
    } else if (kind == "at") {
        at = std::make_unique<zintar::peers::AtDevicePeer>(static_cast<std::uint16_t>(port));
        if (drex) at->enableDrex(password);
        // A bound port of 0 stands for a failed listen below.
        bound = at->listening() ? at->port() : 0;
    } else {
        return usage();
    }
    if (bound == 0) {
        std::fprintf(stderr, "cannot listen on port %ld\n", port);
        return 1;
    }
    std::fprintf(stderr, "%s device listening on 127.0.0.1:%u\n", kind.c_str(), bound);
    while (!gStop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
