/*
 * Judges edits of a post and formats its counter from lengths.
 */
#include "social/social_post_rules.h"

#include <algorithm>

namespace zintar {

bool postEditAllowed(int currentLength, int rangeLength, const QString& replacement, int limit) {
    if (replacement == QStringLiteral("\n")) return true;
    const qsizetype resulting = currentLength - rangeLength + replacement.size();
    // With limit 140, going from 150 to 145 passes; 139 to 141 fails.
    return resulting <= limit || resulting <= currentLength;
}

QString postCounterText(int length, int limit) {
    return QStringLiteral("%1/%2").arg(std::min(length, limit)).arg(limit);
}

}  // namespace zintar
