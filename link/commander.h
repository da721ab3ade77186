#pragma once
// The commander interface: everything that brings the satellite link up or
// down, and the transfer client running over it, reports to the object that
// started it through `socketCommandDelegate`.
//
// Threads: `isCancelled` may be called from any thread and must answer at
// once. Dialers deliver `addStringToStatus` and `setStatus` on the main queue,
// in the order they were made; the transfer client may call the others from
// its own queue, so a commander moves its own screen work to the main thread.
#include <string>

#include "platform/value.h"

namespace zintar {

// Keys of the status dictionary handed to `setStatus`: two integers.
inline constexpr const char* kConnectionStateKey = "connectionState";
inline constexpr const char* kDeviceStateKey = "deviceState";

// Notifications posted by dialers (the object is the dialer, or none where said).
// The dialer is finished: the phone was hung up, or the attempt ended or failed.
inline constexpr const char* kPhoneIsOnTheHookNotification = "phoneIsOnTheHook";
// Its userInfo holds {"phoneIsDown": true} when the dialer saw the phone go
// down (or saw it idle) before it posted; otherwise the dialer cannot tell, as
// when the device stopped answering or refused the hang-up.
inline constexpr const char* kPhoneIsDownKey = "phoneIsDown";
// A socket event reached a dialer whose commander is gone or cancelled (no
// object), or the Tidehub hang-up could not complete (the dialer as object).
inline constexpr const char* kTransferCompleteNotification = "transferComplete";

// Whether a "phoneIsOnTheHook" userInfo says the dialer saw the phone go down.
inline bool phoneIsDown(const Value& userInfo) {
    return userInfo[kPhoneIsDownKey].toBool();
}

// {"connectionState": connectionState, "deviceState": deviceState}
Dict makeStatusDictionary(int connectionState, int deviceState);

class socketCommandDelegate {
  public:
    virtual ~socketCommandDelegate() = default;
    // Fraction done of the current transfer, 0 to 1.
    virtual void setProgress(float fraction) = 0;
    // Caption shown with the progress.
    virtual void setProgressLabel(const std::string& label) = 0;
    // One line for the commander's status log.
    virtual void addStringToStatus(const std::string& line) = 0;
    // The session was cancelled or the screen is going away. Any thread.
    virtual bool isCancelled() = 0;
    // State of the link device and of the link (see the keys above).
    virtual void setStatus(const Dict& status) = 0;
};

// The hand-over operations. A commander also derives from exactly one of
// these; `ipDialBase::spawnProcess` looks for them in this order.
class ConnectToMailServerHandover {
  public:
    virtual ~ConnectToMailServerHandover() = default;
    virtual void connectToMailServer() = 0;  // the mail session
};

class BeginWebProcessHandover {
  public:
    virtual ~BeginWebProcessHandover() = default;
    virtual void beginWebProcess() = 0;  // web mode
};

class BeginConnectionProcessHandover {
  public:
    virtual ~BeginConnectionProcessHandover() = default;
    virtual void beginConnectionProcess() = 0;  // the "Connection control" screen
};

}  // namespace zintar
