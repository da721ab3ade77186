// Placeholder until the received-mail import lands: the import module replaces this
// file (delete it and define processEMLFiles there).
#include "platform/log.h"
#include "store/app_delegate_shared.h"

namespace zintar {

void AppDelegate_Shared::processEMLFiles() {
    log::line("the import of received mail is not available in this build");
}

}  // namespace zintar
