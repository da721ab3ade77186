#pragma once
// The post editor's rules for its text, without the screen. Lengths are in
// UTF-16 units, as the services count them: a character outside the Basic
// Multilingual Plane (most emoji) counts two.
#include <QString>

namespace zintar {

// The longest post: 255 for a Facebook post, 140 for a tweet.
inline constexpr int kFacebookPostLimit = 255;
inline constexpr int kTwitterPostLimit = 140;

// Whether an edit of a text of `currentLength` that replaces `rangeLength` units with
// `replacement` is let through. A line break alone always is (a post may pass the limit
// by line breaks); any other edit when the text it leaves is at most `limit` long, or
// is no longer than before (so a text over the limit can still be shortened). A paste
// that would pass the limit is refused whole.
bool postEditAllowed(int currentLength, int rangeLength, const QString& replacement, int limit);

// "%d/%d": the length, at most `limit`, and the limit.
QString postCounterText(int length, int limit);

}  // namespace zintar
