// Placeholder until the control messages land: the module that writes them replaces
// this file (delete it and define these two functions there).
#include "platform/log.h"
#include "store/app_delegate_shared.h"

namespace zintar {

bool AppDelegate_Shared::sendControlMessage(const std::string& subject, const std::string& text,
                                            const std::string& file) {
    return sendControlMessage(subject, text, 1, file);
}

bool AppDelegate_Shared::sendControlMessage(const std::string& subject, const std::string& text,
                                            int priority, const std::string& file) {
    log::line("control messages are not available in this build");
    return false;
}

}  // namespace zintar
