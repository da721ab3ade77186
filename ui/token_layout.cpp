/*
 * Flows token rectangles from left to right in lines of equal height and works out where typing
 * starts and how tall the field must be. The overload taking a font measures the labels and hands
 * the sizes to the one that does the placing. The functions for heights and line positions repeat
 * the same arithmetic without tokens, so they must change together with it.
 */
#include "ui/token_layout.h"

#include <QFontMetrics>
#include <algorithm>
#include <cmath>

namespace zintar::ui {

namespace {
// A token's vertical margin above and below its label, and the spacing between lines.
constexpr int kTokenMarginY = 3;
constexpr int kLineSpacing = 6;
constexpr int kLineGap = 2 * kTokenMarginY + kLineSpacing;  // 12
constexpr int kTokenGap = 8;
constexpr int kSideMargin = 8;

// Rounded down: a line height of 14 gives 8, and 16 gives 9.
int marginYFor(int lineHeight) {
    return static_cast<int>(std::floor(lineHeight / 1.75));
}
}  // namespace

int tokenLineHeight(const QFont& font) {
    return QFontMetrics(font).lineSpacing();
}

QSize tokenSizeForLabel(const QFont& font, const QString& label) {
    // Rounded up, so that a label that fits is never cut by a fraction of a point.
    const int text = static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(label)));
    // The 6 is kTokenMarginY above and below, which leaves kLineSpacing between tokens on
    // neighbouring lines. A text 100 wide gives 116; one 240 wide would give 256 and is held at
    // 250.
    return {std::min(text + 16, kTokenMaxWidth), QFontMetrics(font).lineSpacing() + 6};
}

TokenLayout layoutTokens(const TokenLayoutInput& in) {
    TokenLayout out;
    const int h = in.lineHeight;
    const int step = h + kLineGap;
    out.marginY = marginYFor(h);
    // A title 30 wide puts the first token at 8 + 30 + 4 = 42.
    out.marginLeft = in.leftViewWidth ? kSideMargin + *in.leftViewWidth + 4 : kSideMargin;
    out.marginRight = kSideMargin + (in.hasRightView ? kTokenFieldRightViewSize : 0);
    QPoint cursor(out.marginLeft, out.marginY);
    int lines = 1;
    auto newLine = [&] {
        cursor = QPoint(out.marginLeft, cursor.y() + step);
        ++lines;
    };
    if (in.width > 0) {
        for (const QSize& size : in.tokenSizes) {
            // Even the first token of a line moves on when it does not fit.
            if (cursor.x() + size.width() + out.marginRight >= in.width) newLine();
            out.tokenFrames.emplace_back(QPoint(cursor.x(), cursor.y() - kTokenMarginY), size);
            cursor.rx() += size.width() + kTokenGap;
        }
        // Exactly 50 left is enough, 49 moves the typing position to a line of its own.
        if (in.width - (cursor.x() + out.marginRight) < kTokenFieldTypingRoom) newLine();
    } else {
        // Before the field has a width each token still gets a frame, an empty one, so that
        // indexes match.
        out.tokenFrames.assign(in.tokenSizes.size(), QRect());
    }
    out.cursor = cursor;
    out.lineCount = lines;
    out.height = cursor.y() + h + out.marginY;
    return out;
}

TokenLayout layoutTokens(const QFont& font, const QStringList& labels, int width,
                         std::optional<int> leftViewWidth, bool hasRightView) {
    TokenLayoutInput in;
    in.lineHeight = tokenLineHeight(font);
    in.width = width;
    in.leftViewWidth = leftViewWidth;
    in.hasRightView = hasRightView;
    for (const QString& label : labels) in.tokenSizes.push_back(tokenSizeForLabel(font, label));
    return layoutTokens(in);
}

int tokenFieldHeightWithLines(int lines, int lineHeight) {
    const int marginY = marginYFor(lineHeight);
    if (lines <= 0) return 2 * marginY;
    // Two lines of height 16 need 32 + 12 + 18 = 62, the same as layoutTokens finds.
    return lines * lineHeight + (lines - 1) * kLineGap + 2 * marginY;
}

int tokenFieldTopOfLine(int line, int lineHeight) {
    if (line <= 0) return 0;
    return line * (lineHeight + kLineGap) - kLineGap + marginYFor(lineHeight);
}

int tokenFieldCenterOfLine(int line, int lineHeight) {
    return tokenFieldTopOfLine(line, lineHeight) + (lineHeight + kLineGap) / 2;
}

}  // namespace zintar::ui
