#pragma once
// How the message list (and a reader without a list) hands a stored message to
// the composer: a screen with the operations below. makeComposer() is the one
// place that makes it.
#include <optional>

#include "mailui/compose_model.h"
#include "store/app_delegate_shared.h"
#include "store/model.h"
#include "ui/placeholder_screen.h"
#include "ui/weak_delegate.h"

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
    // Fill the composer from a stored message.
    virtual void edit(const Message_zintar& message) = 0;
    virtual void reply(const Message_zintar& message, bool replyAll) = 0;
    virtual void forward(const Message_zintar& message) = 0;
};

// A new composer for a stored message.
MessageComposer* makeComposer(AppDelegate_Shared& hub);

// Stands where the composer goes until it can be filled from a stored message:
// shows the title of what it was asked to do ("Edit", "Reply", "Reply All",
// "Forward") and keeps the request.
class ComposerStandIn : public ui::PlaceholderScreen, public MessageComposer {
    Q_OBJECT
  public:
    enum class Command { Edit, Reply, ReplyAll, Forward };

    ComposerStandIn() : ui::PlaceholderScreen("New Message") {}

    ui::ViewController* viewController() override { return this; }
    void setComposeDelegate(myMessageControllerDelegate* delegate) override {
        composeDelegate_.set(delegate);
    }
    void setFolderVC(mailFolderVC* folderVC) override { folderVC_ = folderVC; }
    void edit(const Message_zintar& message) override { take(Command::Edit, message); }
    void reply(const Message_zintar& message, bool replyAll) override {
        take(replyAll ? Command::ReplyAll : Command::Reply, message);
    }
    void forward(const Message_zintar& message) override { take(Command::Forward, message); }

    std::optional<Command> command() const { return command_; }
    Message_zintar message() const { return message_; }
    myMessageControllerDelegate* composeDelegate() const { return composeDelegate_.get(); }
    mailFolderVC* folderVC() const { return folderVC_; }

  private:
    void take(Command command, const Message_zintar& message);

    std::optional<Command> command_;
    Message_zintar message_;
    ui::WeakDelegate<myMessageControllerDelegate> composeDelegate_;
    mailFolderVC* folderVC_ = nullptr;
};

}  // namespace zintar
