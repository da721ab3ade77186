/*
 * Holds one property-list value in a variant, coerces it loosely to bool, integer, real or text,
 * and converts it to and from XML through libplist. Arrays and dictionaries sit behind shared
 * pointers, so copies of a value share them, and set and erase swap in a changed copy instead of
 * editing in place. Writing runs from writePlistFile through toPlistXml to toPlist; reading runs
 * from readPlistFile through fromPlistXml to fromPlist. A reader gives nullopt for a failure and a
 * null value for a valid document that holds nothing.
 */
#include "platform/value.h"

#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <type_traits>
#include <fmt/format.h>

#include "platform/paths.h"

namespace zintar {

// The cases follow the order of the alternatives in v_, so adding or moving one in the header
// means renumbering here.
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
    // Text without a number leaves end at p. The finite test also turns "inf", "nan" and an
    // overflow such as "1e999" into 0.
    if (end == p || !std::isfinite(d)) return 0;
    return d;
}

}  // namespace

bool Value::toBool() const {
    switch (type()) {
        case Type::Bool: return std::get<bool>(v_);
        case Type::Integer: return std::get<std::int64_t>(v_) != 0;
        case Type::Real: return std::get<double>(v_) != 0;
        // Only the first significant character or digit decides: "yes" is true by its y, "+007" is
        // true because the 7 follows the sign and zeros, and "0.5" is false because a point
        // follows the zero.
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
            // A double beyond the range of int64 has no defined cast, so values are pinned just
            // short of 2^63, about 9.223e18. Between the limits the cast cuts toward zero: 3.9
            // gives 3 and -3.9 gives -3.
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
            // Parsing stops at the first character that is no digit, so "12abc" gives 12 and "3.9"
            // gives 3. A number too large for the type comes back as the nearest limit.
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
// The variant holds a shared pointer, so the accessor unwraps it twice. The plain pointer it
// returns owns nothing and lasts only while some value still holds that array.
const Array* Value::array() const {
    auto p = std::get_if<std::shared_ptr<zintar::Array>>(&v_);
    return p ? p->get() : nullptr;
}
const Dict* Value::dict() const {
    auto p = std::get_if<std::shared_ptr<zintar::Dict>>(&v_);
    return p ? p->get() : nullptr;
}

const Value& Value::operator[](const std::string& key) const {
    // Misses return a reference, so they need an object that outlives the call. Lookups can
    // therefore be chained through absent keys and end in null.
    static const Value null;
    const Dict* d = dict();
    if (!d) return null;
    auto it = d->find(key);
    return it == d->end() ? null : it->second;
}

void Value::set(const std::string& key, Value v) {
    // The copy is shallow: nested arrays and dictionaries stay shared with the old one. Other
    // values holding the old dictionary do not see the change. A value of another type is dropped
    // and replaced by a dictionary with this one key, and a null v is stored as an entry, not
    // taken as a removal.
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
    // Types must match before contents are compared, so the integer 1, the real 1.0 and true all
    // differ from one another.
    if (type() != o.type()) return false;
    switch (type()) {
        // Comparing the variants directly would compare shared pointers, that is addresses; going
        // through the pointers compares the contents, at every level of nesting.
        case Type::Array: return *array() == *o.array();
        case Type::Dict: return *dict() == *o.dict();
        default: return v_ == o.v_;
    }
}

// ---- XML property lists (libplist) ----

namespace {

// Seconds between 1970-01-01 and 2001-01-01, the epoch of property-list dates.
constexpr double kPlistEpoch = 978307200.0;
// Deeper nesting is refused: no file of ours comes near it, and the conversion recurses.
constexpr int kMaxDepth = 64;

// Freeing a node frees its children too, so only the root of a tree may be held by a PlistPtr.
struct PlistDeleter {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistDeleter>;

// A node for the value; none for a null (a property list has no null), which a
// container then leaves out.
plist_t toPlist(const Value& v) {
    using T = Value::Type;
    switch (v.type()) {
        case T::Null: return nullptr;
        case T::Bool: return plist_new_bool(v.toBool() ? 1 : 0);
        case T::Integer: return plist_new_uint(static_cast<std::uint64_t>(v.toInt()));
        case T::Real: return plist_new_real(v.toDouble());
        case T::String: return plist_new_string(v.string()->c_str());
        case T::Data: {
            const Data& d = *v.data();
            return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
        }
        case T::Date: {
            // Whole seconds are written, rounded down: half a second after the 2001 epoch gives 0,
            // half a second before it gives -1. The clamp keeps the cast to 32 bits defined for
            // dates more than about 68 years from 2001.
            double since = std::floor(v.date()->secondsSince1970 - kPlistEpoch);
            since = std::clamp(since, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX));
            return plist_new_date(static_cast<std::int32_t>(since), 0);
        }
        case T::Array: {
            // The container takes over each node added to it, so the caller has just the returned
            // root to free.
            plist_t a = plist_new_array();
            for (const auto& item : *v.array())
                if (plist_t n = toPlist(item)) plist_array_append_item(a, n);
            return a;
        }
        case T::Dict: {
            plist_t d = plist_new_dict();
            for (const auto& [k, item] : *v.dict())
                if (plist_t n = toPlist(item)) plist_dict_set_item(d, k.c_str(), n);
            return d;
        }
    }
    return nullptr;
}

std::optional<Value> fromPlist(plist_t node, int depth, std::string* error) {
    auto fail = [&](const std::string& what) -> std::optional<Value> {
        if (error) *error = what;
        return std::nullopt;
    };
    // The root has depth 0, so 64 levels below it are accepted and the 65th is refused.
    if (depth > kMaxDepth) return fail("plist nested too deeply");
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_UINT: {
            std::uint64_t u = 0;
            plist_get_uint_val(node, &u);
            return Value(static_cast<long long>(u));  // negative numbers come back as written
        }
        case PLIST_REAL: {
            double r = 0;
            plist_get_real_val(node, &r);
            return Value(r);
        }
        case PLIST_STRING: {
            // By pointer: the copying getter asserts on a text holding a NUL
            // ("&#0;"), which stops the program on a damaged file.
            std::uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            return Value(text ? std::string(text, length) : std::string());
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(node, &length);
            return Value(bytes ? Data(bytes, bytes + length) : Data());
        }
        case PLIST_DATE: {
            std::int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            return Value(Date{kPlistEpoch + sec + usec / 1e6});
        }
        case PLIST_ARRAY: {
            Array a;
            const std::uint32_t n = plist_array_get_size(node);
            a.reserve(n);
            for (std::uint32_t i = 0; i < n; ++i) {
                auto item = fromPlist(plist_array_get_item(node, i), depth + 1, error);
                // One bad element fails the whole array. The error text was already set by the
                // inner call, so it is left alone.
                if (!item) return std::nullopt;
                a.push_back(std::move(*item));
            }
            return Value(std::move(a));
        }
        case PLIST_DICT: {
            Dict d;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            std::optional<std::string> failure;
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                if (!key) break;
                std::string k = key;
                // The iterator hands out a fresh copy of each key, which the caller must free; k
                // keeps the text.
                std::free(key);
                auto v = item ? fromPlist(item, depth + 1, error) : std::optional<Value>();
                if (!v) {
                    // Breaking out instead of returning lets the iterator be freed below. The
                    // message is copied because fail writes to the same string, and without an
                    // error string it stays empty and becomes "bad dictionary".
                    failure = error ? *error : std::string();
                    break;
                }
                d[k] = std::move(*v);
            }
            std::free(it);
            if (failure) return fail(failure->empty() ? "bad dictionary" : *failure);
            return Value(std::move(d));
        }
        default: return fail("unknown plist element");
    }
}

// "<plist .../>" or "<plist ...></plist>": a document that holds no value.
bool emptyPlistDocument(std::string_view xml) {
    // The DOCTYPE line is not matched, as it has no "<" directly before "plist". For "<plist
    // version="1.0"/>" the character before ">" is a slash and the trimmed rest must be empty; for
    // "<plist></plist>" the rest must be exactly the closing tag.
    auto open = xml.find("<plist");
    if (open == std::string_view::npos) return false;
    auto close = xml.find('>', open);
    if (close == std::string_view::npos) return false;
    std::string_view rest = xml.substr(close + 1);
    auto trim = [](std::string_view t) {
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
        return t;
    };
    rest = trim(rest);
    return xml[close - 1] == '/' ? rest.empty() : rest == "</plist>";
}

}  // namespace

std::string toPlistXml(const Value& v) {
    PlistPtr root(toPlist(v));
    // A document holds one value; a null gives an empty one.
    if (!root) return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"/>\n";
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    std::string out = xml ? std::string(xml, length) : std::string();
    // The buffer belongs to libplist and goes back through its own function, after the text has
    // been copied.
    plist_to_xml_free(xml);
    return out;
}

std::optional<Value> fromPlistXml(std::string_view xml, std::string* error) {
    // The parser takes a 32-bit length; without this test a larger size would be cut by the cast
    // and only part of the text parsed.
    if (xml.size() > UINT32_MAX) {
        if (error) *error = "property list too large";
        return std::nullopt;
    }
    plist_t parsed = nullptr;
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &parsed);
    PlistPtr root(parsed);
    if (!root) {
        // The parser yields no node for an empty document just as for a broken one, so the text
        // itself is examined. This lets the null that toPlistXml writes be read back as null.
        if (emptyPlistDocument(xml)) return Value();
        if (error) *error = "not a valid property list";
        return std::nullopt;
    }
    return fromPlist(root.get(), 0, error);
}

std::optional<Value> readPlistFile(const std::string& path, std::string* error) {
    std::string bytes;
    if (!paths::readFile(path, bytes, 16u << 20)) {
        // Only this message names the path; errors from parsing are passed on without it.
        if (error) *error = "cannot read " + path;
        return std::nullopt;
    }
    return fromPlistXml(bytes, error);
}

bool writePlistFile(const std::string& path, const Value& v, std::string* error) {
    return paths::atomicWriteFile(path, toPlistXml(v), error);
}

}  // namespace zintar
