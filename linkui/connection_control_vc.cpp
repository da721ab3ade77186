/*
 * Connects the widgets to a ConnectionControl in both directions: a click goes to its
 * buttonPressed(), and its state comes back through controlChanged() and statusTextChanged(). The
 * control exists from the constructor on, but this screen becomes its view only at the end of
 * viewDidLoad(), when the widgets those two methods write to are there. Phone and tablet differ in
 * the layout and in the event that calls leave().
 */
#include "linkui/connection_control_vc.h"

#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/bundle.h"
#include "ui/fonts.h"
#include "ui/idiom.h"
#include "ui/tags.h"

namespace zintar {

namespace {

constexpr int kImageSize = 64;

QPixmap stateImage(const QString& name) {
    // The lookup takes name and extension apart: "redDot.png" is cut at its first dot to "redDot".
    // An image that is not found gives a null pixmap, which leaves the label blank.
    const QString base = name.section('.', 0, 0);
    const std::string path = Bundle::main().pathForResource(base.toStdString(), "png");
    return path.empty() ? QPixmap() : QPixmap(QString::fromStdString(path));
}

}  // namespace

connectionControlVC::connectionControlVC(ConnectionControl::Dependencies deps, QWidget* parent)
    : ui::ViewController(parent) {
    setObjectName("connectionControlVC");
    setTitle("Connection control");
    setContentSizeForViewInPopover(QSize(400, 500));
    control_ = ConnectionControl::create(std::move(deps));
}

connectionControlVC::~connectionControlVC() {
    // The view is detached before leave(), so that nothing reported from then on reaches a screen
    // being destroyed. The control is shared and may outlive it.
    control_->setView(nullptr);
    control_->leave();
}

void connectionControlVC::viewDidLoad() {
    image_ = ui::plainLabel({}, this);
    image_->setObjectName("image");
    image_->setAlignment(Qt::AlignCenter);
    image_->setFixedSize(kImageSize, kImageSize);
    controlButton_ = new QPushButton(this);
    controlButton_->setObjectName("controlButton");
    controlButton_->setFont(ui::systemFont(16));
    controlButton_->setMinimumHeight(64);
    controlButton_->setDefault(true);
    connect(controlButton_, &QPushButton::clicked, this, [this] { buttonPressed(); });
    statusTextView_ = new QPlainTextEdit(this);
    statusTextView_->setObjectName("statusTextView");
    statusTextView_->setReadOnly(true);
    statusTextView_->setFont(ui::systemFont(13));
    if (ui::isPad()) {
        layoutForPad();
    } else {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(12, 16, 12, 12);
        layout->setSpacing(12);
        layout->addWidget(image_, 0, Qt::AlignHCenter);
        layout->addWidget(controlButton_);
        layout->addWidget(statusTextView_, 1);
    }
    // Must stay last: both view methods use the widgets without a null check.
    control_->setView(this);
}

void connectionControlVC::layoutForPad() {
    // A resize can arrive before viewDidLoad() has run. The log is created last of the three
    // widgets, so testing it covers the others.
    if (!statusTextView_) return;
    // The popover is 400 x 500: the log takes the lower part. A window too low for all
    // of it gives the popover less: the log ends 12 points above its bottom then.
    image_->setGeometry(168, 16, kImageSize, kImageSize);
    controlButton_->setGeometry(12, 94, 375, 68);
    // At a height of 500 there are 315 points left, held to 310; at 400 the log gets 215, and from
    // 185 down it gets 0 rather than a negative height.
    statusTextView_->setGeometry(12, 173, 375, std::clamp(height() - 173 - 12, 0, 310));
}

void connectionControlVC::resizeEvent(QResizeEvent* event) {
    ui::ViewController::resizeEvent(event);
    if (ui::isPad()) layoutForPad();
}

void connectionControlVC::viewDidAppear(bool) {
    if (controlButton_) controlButton_->setFocus();
}

void connectionControlVC::viewDidDisappear(bool) {
    // On a tablet the view going away does not count as leaving; didDismissPopover() handles that
    // case.
    if (!ui::isPad()) control_->leave();
}

void connectionControlVC::didDismissPopover() {
    control_->leave();
}

void connectionControlVC::buttonPressed() {
    control_->buttonPressed();
}

void connectionControlVC::controlChanged(const std::string& image, const std::string& title,
                                         bool enabled) {
    const QString name = QString::fromStdString(image);
    // The picture is looked up again only when its name changes, while title and enabled state are
    // set on each call.
    if (name != imageName_) {
        imageName_ = name;
        image_->setPixmap(stateImage(name));
    }
    controlButton_->setText(QString::fromStdString(title));
    controlButton_->setEnabled(enabled);
}

void connectionControlVC::statusTextChanged(const std::string& text) {
    statusTextView_->setPlainText(QString::fromStdString(text));
    // Replacing the whole text puts the view back at the top, so it is scrolled to the end, where
    // the last lines are.
    statusTextView_->verticalScrollBar()->setValue(statusTextView_->verticalScrollBar()->maximum());
}

}  // namespace zintar
