#pragma once
// Where the tokens of a token field stand: they flow in lines after the field's
// title, and the typing position follows the last one. A pure function of the
// font's line height, the field's width, its side views and the tokens' widths,
// so that tests can call it with a fixed font.
#include <QFont>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace zintar::ui {

// A token is at most this wide; its label is cut at the tail.
inline constexpr int kTokenMaxWidth = 250;
// Room always left for typing after the last token.
inline constexpr int kTokenFieldTypingRoom = 50;
// The square of the right view (contact-add or camera button).
inline constexpr int kTokenFieldRightViewSize = 38;

// The line height of a font, as the token field counts it.
int tokenLineHeight(const QFont& font);
// A token's size for its label: the text's size plus 16 by 6, at most 250 wide.
QSize tokenSizeForLabel(const QFont& font, const QString& label);

struct TokenLayoutInput {
    int lineHeight = 0;                // h
    int width = 0;                     // the field's width; 0: not laid out yet
    std::optional<int> leftViewWidth;  // the title label's width, when there is one
    bool hasRightView = false;
    std::vector<QSize> tokenSizes;
};

struct TokenLayout {
    std::vector<QRect> tokenFrames;  // in the field's coordinates
    QPoint cursor;                   // where the typing position starts
    int lineCount = 1;
    int height = 0;  // the height the field needs
    int marginY = 0;
    int marginLeft = 0;
    int marginRight = 0;
};

TokenLayout layoutTokens(const TokenLayoutInput& input);
// The same, measuring the labels in the font.
TokenLayout layoutTokens(const QFont& font, const QStringList& labels, int width,
                         std::optional<int> leftViewWidth, bool hasRightView);

// n lines: n·h + (n - 1)·12 + 2·marginY.
int tokenFieldHeightWithLines(int lines, int lineHeight);
// The top of line n (0 for line 0) and its centre.
int tokenFieldTopOfLine(int line, int lineHeight);
int tokenFieldCenterOfLine(int line, int lineHeight);

}  // namespace zintar::ui
