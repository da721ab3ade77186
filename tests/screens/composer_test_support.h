#pragma once
// What the composer tests read from a composer (its recipient tokens and the
// order of its fields), and a picture source that answers at once.
#include <QColor>
#include <QImage>
#include <ostream>
#include <string>
#include <vector>

#include "mailui/compose_model.h"
#include "mailui/image_sources.h"

namespace zintar::test {

struct Token {
    std::string name;
    std::string address;
    bool operator==(const Token&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Token& t) {
    return os << "{" << t.name << " <" << t.address << ">}";
}

// The recipient tokens of every field with the tag, in order.
inline std::vector<Token> tokens(const ComposeModel& model, int tag) {
    std::vector<Token> out;
    for (const auto& a : model.recipients(tag)) out.push_back({a.name().value_or(""), a.address()});
    return out;
}

inline std::vector<int> fieldTags(const ComposeModel& model) {
    std::vector<int> tags;
    for (const auto& f : model.fields()) tags.push_back(f->fieldTag());
    return tags;
}

inline QImage testPhoto(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(30, 90, 160));
    return image;
}

// Hands out a picture of its own at once, as a user who picks one would.
class FixedImageSource : public ImageSource {
  public:
    bool isAvailable() const override { return available; }
    void pickImage(ui::ViewController*,
                   std::function<void(std::optional<PickedImage>)> done) override {
        ++picks;
        done(PickedImage{testPhoto(64, 48), kImageOrientationUp});
    }
    bool available = true;
    int picks = 0;
};

}  // namespace zintar::test
