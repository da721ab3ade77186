/*
 * Draws twelve fixed spokes whose shading moves round: a timer advances a counter and asks for a
 * repaint, which derives each spoke's opacity from that counter. The timer's active state is the
 * only record of whether the view animates.
 */
#include "ui/activity_indicator.h"

#include <QPainter>

namespace zintar::ui {

namespace {
constexpr int kSpokes = 12;
}  // namespace

ActivityIndicatorView::ActivityIndicatorView(QWidget* parent) : QWidget(parent) {
    setAccessibleName("Working");
    setFixedSize(sizeHint());
    timer_.setInterval(80);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // Wraps after twelve ticks of 80 ms, so one turn takes 960 ms.
        step_ = (step_ + 1) % kSpokes;
        update();
    });
    hide();
}

void ActivityIndicatorView::startAnimating() {
    // Starting an active QTimer again would restart its interval, so a repeated call leaves it
    // running.
    if (!timer_.isActive()) timer_.start();
    show();
    raise();
}

void ActivityIndicatorView::stopAnimating() {
    timer_.stop();
    if (hidesWhenStopped_) hide();
}

void ActivityIndicatorView::setHidesWhenStopped(bool hides) {
    hidesWhenStopped_ = hides;
    if (hides && !isAnimating()) hide();
}

void ActivityIndicatorView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(width() / 2.0, height() / 2.0);
    const double r = std::min(width(), height()) / 2.0;
    for (int i = 0; i < kSpokes; ++i) {
        // The newest spoke is darkest; the others fade behind it.
        const int age = (step_ - i + kSpokes) % kSpokes;
        QColor c(128, 128, 128);
        // At step 2, spoke 2 has age 0 and opacity 1.0, while spoke 3 has age 11 and opacity 0.3.
        c.setAlphaF(1.0 - 0.7 * age / (kSpokes - 1));
        p.setPen(QPen(c, r / 4.5, Qt::SolidLine, Qt::RoundCap));
        p.save();
        p.rotate(360.0 * i / kSpokes);
        p.drawLine(QPointF(0, -r * 0.45), QPointF(0, -r * 0.9));
        p.restore();
    }
}

}  // namespace zintar::ui
