#include "platform/value.h"

#include <tinyxml2.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fmt/format.h>

#include "platform/paths.h"

namespace zintar {

Value::Type Value::type() const {
    switch (v_.index()) {
        case 0: return Type::Null;
        case 1: return Type::Bool;
        case 2: return Type::Integer;
        case 3: return Type::Real;
        case 4: return Type::String;
        case 5: return Type::Data;
        case 6: return Type::Date;
        case 7: return Type::Array;
        default: return Type::Dict;
    }
}

namespace {

// Leading number of a string, as the platform's intValue/doubleValue read it.
double leadingNumber(const std::string& s) {
    const char* p = s.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    char* end = nullptr;
    double d = std::strtod(p, &end);
    if (end == p || !std::isfinite(d)) return 0;
    return d;
}

}  // namespace

bool Value::toBool() const {
    switch (type()) {
        case Type::Bool: return std::get<bool>(v_);
        case Type::Integer: return std::get<std::int64_t>(v_) != 0;
        case Type::Real: return std::get<double>(v_) != 0;
        case Type::String: {
            const auto& s = std::get<std::string>(v_);
            std::size_t i = s.find_first_not_of(" \t\r\n");
            if (i == std::string::npos) return false;
            char c = s[i];
            if (c == 'Y' || c == 'y' || c == 'T' || c == 't') return true;
            if (c == '+' || c == '-') ++i;
            while (i < s.size() && s[i] == '0') ++i;
            return i < s.size() && s[i] >= '1' && s[i] <= '9';
        }
        default: return false;
    }
}

std::int64_t Value::toInt() const {
    switch (type()) {
        case Type::Bool: return std::get<bool>(v_) ? 1 : 0;
        case Type::Integer: return std::get<std::int64_t>(v_);
        case Type::Real: {
            double d = std::get<double>(v_);
            if (!std::isfinite(d)) return 0;
            if (d >= 9.2e18) return INT64_MAX;
            if (d <= -9.2e18) return INT64_MIN;
            return static_cast<std::int64_t>(d);
        }
        case Type::String: {
            const auto& s = std::get<std::string>(v_);
            const char* p = s.c_str();
            while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
            char* end = nullptr;
            errno = 0;
            long long v = std::strtoll(p, &end, 10);
            if (end == p) return 0;
            return v;
        }
        default: return 0;
    }
}

double Value::toDouble() const {
    switch (type()) {
        case Type::Bool: return std::get<bool>(v_) ? 1 : 0;
        case Type::Integer: return static_cast<double>(std::get<std::int64_t>(v_));
        case Type::Real: return std::get<double>(v_);
        case Type::String: return leadingNumber(std::get<std::string>(v_));
        default: return 0;
    }
}

std::string Value::toString() const {
    switch (type()) {
        case Type::String: return std::get<std::string>(v_);
        case Type::Integer: return std::to_string(std::get<std::int64_t>(v_));
        case Type::Real: return fmt::format("{}", std::get<double>(v_));
        case Type::Bool: return std::get<bool>(v_) ? "1" : "0";
        default: return "";
    }
}

const std::string* Value::string() const { return std::get_if<std::string>(&v_); }
const Data* Value::data() const { return std::get_if<zintar::Data>(&v_); }
const Date* Value::date() const { return std::get_if<zintar::Date>(&v_); }
const Array* Value::array() const {
    auto p = std::get_if<std::shared_ptr<zintar::Array>>(&v_);
    return p ? p->get() : nullptr;
}
const Dict* Value::dict() const {
    auto p = std::get_if<std::shared_ptr<zintar::Dict>>(&v_);
    return p ? p->get() : nullptr;
}

const Value& Value::operator[](const std::string& key) const {
    static const Value null;
    const Dict* d = dict();
    if (!d) return null;
    auto it = d->find(key);
    return it == d->end() ? null : it->second;
}

void Value::set(const std::string& key, Value v) {
    Dict copy = dict() ? *dict() : Dict{};
    copy[key] = std::move(v);
    v_ = std::make_shared<zintar::Dict>(std::move(copy));
}

void Value::erase(const std::string& key) {
    if (!dict()) return;
    Dict copy = *dict();
    copy.erase(key);
    v_ = std::make_shared<zintar::Dict>(std::move(copy));
}

bool Value::operator==(const Value& o) const {
    if (type() != o.type()) return false;
    switch (type()) {
        case Type::Array: return *array() == *o.array();
        case Type::Dict: return *dict() == *o.dict();
        default: return v_ == o.v_;
    }
}

// ---- XML property lists ----

namespace {

const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const Data& d) {
    std::string out;
    std::size_t i = 0;
    while (i + 2 < d.size()) {
        unsigned v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
        i += 3;
    }
    if (i + 1 == d.size()) {
        unsigned v = d[i] << 16;
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == d.size()) {
        unsigned v = (d[i] << 16) | (d[i + 1] << 8);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<Data> unbase64(std::string_view s) {
    Data out;
    unsigned buf = 0;
    int bits = 0;
    for (char c : s) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=' || c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        else return std::nullopt;
        buf = (buf << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((buf >> bits) & 0xFF));
        }
    }
    return out;
}

std::string isoDate(double secs) {
    std::time_t t = static_cast<std::time_t>(std::floor(secs));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return b;
}

std::optional<double> parseIsoDate(const char* s) {
    std::tm tm{};
    const char* end = strptime(s, "%Y-%m-%dT%H:%M:%SZ", &tm);
    if (!end || *end) return std::nullopt;
    return static_cast<double>(timegm(&tm));
}

// A string or key as element text. The document is printed without its own
// escaping, so the markup characters are escaped here; a carriage return and
// a text made only of white space (as isspace has it) are written as character
// references, since a reader turns the first into a line feed and drops the second.
std::string xmlText(const std::string& s) {
    bool blank = !s.empty() && s.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\r': out += "&#13;"; break;
            case ' ':
            case '\t':
            case '\n':
            case '\v':
            case '\f':
                if (blank) {
                    out += fmt::format("&#{};", static_cast<int>(c));
                    break;
                }
                [[fallthrough]];
            default: out += c;
        }
    }
    return out;
}

void emit(tinyxml2::XMLDocument& doc, tinyxml2::XMLElement* parent, const Value& v) {
    using T = Value::Type;
    tinyxml2::XMLElement* e = nullptr;
    switch (v.type()) {
        case T::Null: return;  // plists have no null: dropped
        case T::Bool: e = doc.NewElement(v.toBool() ? "true" : "false"); break;
        case T::Integer:
            e = doc.NewElement("integer");
            e->SetText(std::to_string(v.toInt()).c_str());
            break;
        case T::Real:
            e = doc.NewElement("real");
            e->SetText(fmt::format("{}", v.toDouble()).c_str());
            break;
        case T::String:
            e = doc.NewElement("string");
            e->SetText(xmlText(*v.string()).c_str());
            break;
        case T::Data:
            e = doc.NewElement("data");
            e->SetText(base64(*v.data()).c_str());
            break;
        case T::Date:
            e = doc.NewElement("date");
            e->SetText(isoDate(v.date()->secondsSince1970).c_str());
            break;
        case T::Array:
            e = doc.NewElement("array");
            for (const auto& item : *v.array()) emit(doc, e, item);
            break;
        case T::Dict:
            e = doc.NewElement("dict");
            for (const auto& [k, item] : *v.dict()) {
                if (item.isNull()) continue;
                auto key = doc.NewElement("key");
                key->SetText(xmlText(k).c_str());
                e->InsertEndChild(key);
                emit(doc, e, item);
            }
            break;
    }
    parent->InsertEndChild(e);
}

constexpr int kMaxDepth = 64;

std::optional<Value> parse(const tinyxml2::XMLElement* e, int depth, std::string* error) {
    auto fail = [&](const std::string& what) -> std::optional<Value> {
        if (error) *error = what;
        return std::nullopt;
    };
    if (depth > kMaxDepth) return fail("plist nested too deeply");
    std::string name = e->Name();
    const char* text = e->GetText();
    std::string t = text ? text : "";
    if (name == "true") return Value(true);
    if (name == "false") return Value(false);
    if (name == "string") return Value(t);
    if (name == "integer") {
        char* end = nullptr;
        errno = 0;
        long long v = std::strtoll(t.c_str(), &end, 10);
        if (t.empty() || *end || errno) return fail("bad integer: " + t);
        return Value(v);
    }
    if (name == "real") {
        char* end = nullptr;
        double v = std::strtod(t.c_str(), &end);
        if (t.empty() || *end) return fail("bad real: " + t);
        return Value(v);
    }
    if (name == "data") {
        auto d = unbase64(t);
        if (!d) return fail("bad data");
        return Value(std::move(*d));
    }
    if (name == "date") {
        auto d = parseIsoDate(t.c_str());
        if (!d) return fail("bad date: " + t);
        return Value(Date{*d});
    }
    if (name == "array") {
        Array a;
        for (auto c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
            auto v = parse(c, depth + 1, error);
            if (!v) return std::nullopt;
            a.push_back(std::move(*v));
        }
        return Value(std::move(a));
    }
    if (name == "dict") {
        Dict d;
        for (auto c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
            if (std::string(c->Name()) != "key") return fail("dict entry without key");
            const char* k = c->GetText();
            auto vEl = c->NextSiblingElement();
            if (!vEl) return fail("key without value");
            auto v = parse(vEl, depth + 1, error);
            if (!v) return std::nullopt;
            d[k ? k : ""] = std::move(*v);
            c = vEl;
        }
        return Value(std::move(d));
    }
    return fail("unknown plist element: " + name);
}

}  // namespace

std::string toPlistXml(const Value& v) {
    tinyxml2::XMLDocument doc(/*processEntities=*/false);  // texts are escaped by xmlText
    doc.InsertEndChild(doc.NewDeclaration("xml version=\"1.0\" encoding=\"UTF-8\""));
    doc.InsertEndChild(doc.NewUnknown(
        "DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\""));
    auto root = doc.NewElement("plist");
    root->SetAttribute("version", "1.0");
    doc.InsertEndChild(root);
    emit(doc, root, v);
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    return printer.CStr();
}

std::optional<Value> fromPlistXml(std::string_view xml, std::string* error) {
    tinyxml2::XMLDocument doc;
    if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) {
        if (error) *error = doc.ErrorStr() ? doc.ErrorStr() : "XML error";
        return std::nullopt;
    }
    auto root = doc.FirstChildElement("plist");
    if (!root) {
        if (error) *error = "not a property list";
        return std::nullopt;
    }
    auto first = root->FirstChildElement();
    if (!first) return Value();
    return parse(first, 0, error);
}

std::optional<Value> readPlistFile(const std::string& path, std::string* error) {
    std::string bytes;
    if (!paths::readFile(path, bytes, 16u << 20)) {
        if (error) *error = "cannot read " + path;
        return std::nullopt;
    }
    return fromPlistXml(bytes, error);
}

bool writePlistFile(const std::string& path, const Value& v, std::string* error) {
    return paths::atomicWriteFile(path, toPlistXml(v), error);
}

}  // namespace zintar
