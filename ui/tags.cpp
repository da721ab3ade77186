/*
 * Keeps a view's integer tag in a dynamic QObject property, finds tagged views by a recursive walk
 * over child widgets, and builds labels fixed to plain text.
 */
#include "ui/tags.h"

#include <QLabel>
#include <QVariant>

namespace zintar::ui {

void setTag(QObject* object, int tag) {
    if (object) object->setProperty("tag", tag);
}

int tag(const QObject* object) {
    if (!object) return 0;
    QVariant v = object->property("tag");
    return v.isValid() ? v.toInt() : 0;
}

QWidget* viewWithTag(QWidget* root, int t) {
    if (!root) return nullptr;
    // tag() gives 0 for an untagged view too, so isValid() keeps a search for 0 from matching it.
    if (tag(root) == t && root->property("tag").isValid()) return root;
    for (QObject* child : root->children()) {
        auto* w = qobject_cast<QWidget*>(child);
        if (!w) continue;
        if (QWidget* found = viewWithTag(w, t)) return found;
    }
    return nullptr;
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

}  // namespace zintar::ui
