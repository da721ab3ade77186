#include "mailui/composer_hand_over.h"

#include <QLabel>
#include <QVBoxLayout>

#include "ui/tags.h"

namespace zintar {

MessageComposer* makeComposer(AppDelegate_Shared&) {
    return new ComposerStandIn;
}

void ComposerStandIn::viewDidLoad() {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(ui::plainLabel(title(), this), 0, Qt::AlignCenter);
}

void ComposerStandIn::take(Command command, const Message_zintar& message) {
    static const char* kTitles[] = {"Edit", "Reply", "Reply All", "Forward"};
    command_ = command;
    message_ = message;
    setTitle(kTitles[static_cast<int>(command)]);
}

}  // namespace zintar
