/*
 * Allocates a new composer screen on each call, tied to the given hub.
 */
#include "mailui/composer_hand_over.h"

#include "mailui/compose_message_vc.h"

namespace zintar {

MessageComposer* makeComposer(AppDelegate_Shared& hub) {
    return new composeMessageVC(hub);
}

}  // namespace zintar
