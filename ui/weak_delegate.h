#pragma once
// A delegate held weakly, as the phone's screens hold theirs: when the object
// behind it is a QObject that has gone, it reads as none. A delegate that is
// not a QObject is held as given; its owner must outlive the screen.
#include <QObject>
#include <QPointer>

namespace zintar::ui {

template <typename T>
class WeakDelegate {
  public:
    void set(T* delegate) {
        delegate_ = delegate;
        object_ = dynamic_cast<QObject*>(delegate);
        isObject_ = object_ != nullptr;
    }
    T* get() const { return isObject_ && !object_ ? nullptr : delegate_; }

  private:
    T* delegate_ = nullptr;
    QPointer<QObject> object_;
    bool isObject_ = false;
};

}  // namespace zintar::ui
