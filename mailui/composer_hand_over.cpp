#include "mailui/composer_hand_over.h"

#include <QLabel>

namespace zintar {

MessageComposer* makeComposer(AppDelegate_Shared&) {
    return new ComposerStandIn;
}

void ComposerStandIn::take(Command command, const Message_zintar& message) {
    static const char* kTitles[] = {"Edit", "Reply", "Reply All", "Forward"};
    command_ = command;
    message_ = message;
    setTitle(kTitles[static_cast<int>(command)]);
    if (auto* label = findChild<QLabel*>("placeholderTitle")) label->setText(title());
}

}  // namespace zintar
