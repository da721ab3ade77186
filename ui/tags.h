#pragma once
// Tags: the integer that an interface file gives a view so that code (and
// tests) can find it again. Kept as the QObject property "tag".
#include <QObject>
#include <QString>
#include <QWidget>

class QLabel;

namespace zintar::ui {

void setTag(QObject* object, int tag);
int tag(const QObject* object);  // 0 when none was set, as in an interface file

// The view itself or its first descendant (depth first) with the tag.
QWidget* viewWithTag(QWidget* root, int tag);
template <typename T>
T* viewWithTag(QWidget* root, int tag) {
    return qobject_cast<T*>(viewWithTag(root, tag));
}

// A label that shows its text as plain text, never as rich text: mail data
// must not be interpreted as markup.
QLabel* plainLabel(const QString& text = {}, QWidget* parent = nullptr);

}  // namespace zintar::ui
