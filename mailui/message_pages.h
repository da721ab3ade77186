#pragma once
// The reader's logic, without widgets: the header page filled from the
// template "headerFormat", the body page, the page printed, the rules for the
// links in the pages, the files the pages may take resources from, marking
// the message read and moving it. The reader screen (theMessageVC) owns one.
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>
#include <utility>
#include <vector>

#include "store/app_delegate_shared.h"
#include "store/model.h"

namespace zintar {

// Fills the placeholders written "__name__" (the name compared without regard to
// case, every occurrence) in one pass, so that a value is never filled again.
// Placeholders without a value stay as they are.
QString fillTemplate(const QString& page, const std::vector<std::pair<QString, QString>>& values);

// A page as the browser shows it. The links of the page (our own attachment and
// attached-message links, written as an onclick that sets window.location, and
// every <a href>) are rewritten into "zintar-link:N" links that the browser hands
// back; `targets[N]` keeps the original target for the reader's rules.
struct DisplayPage {
    QString html;
    QStringList targets;
    // The original target of a link the browser handed back, if it is one of ours.
    std::optional<QString> targetOf(const QUrl& link) const;
};
DisplayPage displayPage(const QString& page);

// What a link asks for, by the reader's rules.
struct LinkAction {
    enum class Kind {
        None,             // refused: nothing happens
        ScrollToAnchor,   // a place in the same page
        AttachedMessage,  // an attached message, in a further reader
        Viewer,           // an attachment in the attachment viewer
        OpenIn,           // an attachment handed to another application
    };
    // How the viewer loads the file: its bytes with a MIME type, or by request.
    enum class Load { Data, Request };

    Kind kind = Kind::None;
    Message_zintar message;  // AttachedMessage
    QString path;            // Viewer, OpenIn: the file
    Load load = Load::Request;
    QString mimeType;        // Viewer with Load::Data
    QString typeIdentifier;  // OpenIn
    QString anchor;          // ScrollToAnchor
};

class MessagePages {
  public:
    explicit MessagePages(AppDelegate_Shared& hub) : hub_(hub) {}

    // Binds the message, marks it read (saved) and builds both pages. A message
    // that is none changes nothing.
    void setTheMessage(const Message_zintar& message);
    Message_zintar theMessage() const { return message_; }

    const QString& headerHTML() const { return headerHTML_; }
    const QString& bodyHTML() const { return bodyHTML_; }
    // The header page and the body page joined for printing, with the print style sheet.
    QString printMarkup() const;

    // What a link of the pages asks for. A file outside the message's attachment
    // folder and the resources is refused with one log line.
    LinkAction actionForLink(const QString& target) const;

    // The folders the pages may take files from: the message's attachment folder
    // and the program's resources.
    QStringList resourceFolders() const;
    // The file a resource name of the pages means ("../Library/Application Support/..."
    // under Application Support, other relative names under the resources), when it
    // lies inside those folders; nothing otherwise.
    std::optional<QString> resourcePath(const QUrl& name) const;

    // InBatch: the message travels in a batch that waits for the server's acknowledgement
    // and stays where it is (taking it out of the Outbox would only make it look withdrawn).
    enum class MoveResult { Moved, AlreadyThere, NoMailbox, InBatch };
    // Moves the message into the mailbox (its status unchanged) and saves; a failed
    // save logs "move error %@".
    MoveResult moveMessageToFolder(const Mailbox& target);

    // The pages, as they are built from a message.
    QString buildHeaderPage(const Message_zintar& message) const;
    static QString buildBodyPage(const Message_zintar& message);

  private:
    QString messageFolder() const;
    // A path written relative to the program (as the stored pages write them).
    QString pathForStoredName(const QString& relative) const;
    bool isAllowed(const QString& path) const;

    AppDelegate_Shared& hub_;
    Message_zintar message_;
    QString headerHTML_;
    QString bodyHTML_;
};

}  // namespace zintar
