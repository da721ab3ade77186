#pragma once
// A spinning activity indicator of the grey style: twelve spokes that turn
// while it animates. Hidden while stopped unless told otherwise.
#include <QTimer>
#include <QWidget>

namespace zintar::ui {

class ActivityIndicatorView : public QWidget {
    Q_OBJECT
  public:
    explicit ActivityIndicatorView(QWidget* parent = nullptr);

    void startAnimating();
    void stopAnimating();
    bool isAnimating() const { return timer_.isActive(); }
    bool hidesWhenStopped() const { return hidesWhenStopped_; }
    void setHidesWhenStopped(bool hides);

    QSize sizeHint() const override { return {20, 20}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QTimer timer_;
    int step_ = 0;
    bool hidesWhenStopped_ = true;
};

}  // namespace zintar::ui
