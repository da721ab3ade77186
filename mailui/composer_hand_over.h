#pragma once
// How the message list (and a reader without a list) hands a stored message to
// the composer: a screen with the operations below. makeComposer() is the one
// place that makes it.
#include "mailui/compose_model.h"
#include "store/model.h"
#include "ui/view_controller.h"

namespace zintar {

class mailFolderVC;

// The composer as the lists open it.
class MessageComposer {
  public:
    virtual ~MessageComposer() = default;
    // The composer's screen, to be pushed.
    virtual ui::ViewController* viewController() = 0;
    virtual void setComposeDelegate(myMessageControllerDelegate* delegate) = 0;
    // The list the composer was opened from (none for a reader without a list).
    virtual void setFolderVC(mailFolderVC* folderVC) = 0;
    // Fill the composer from a stored message. `edit` is false, with nothing filled, when
    // the message cannot be edited now (the composer has said why).
    virtual bool edit(const Message_zintar& message) = 0;
    virtual void reply(const Message_zintar& message, bool replyAll) = 0;
    virtual void forward(const Message_zintar& message) = 0;
};

// A new composer for a stored message.
MessageComposer* makeComposer(AppDelegate_Shared& hub);

}  // namespace zintar
