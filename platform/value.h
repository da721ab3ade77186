#pragma once
// A property-list value: the one data type of user defaults, "Net.plist",
// status dictionaries and notification payloads.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zintar {

class Value;
using Array = std::vector<Value>;
using Dict = std::map<std::string, Value>;
using Data = std::vector<std::uint8_t>;

struct Date {
    double secondsSince1970 = 0;  // UTC
    bool operator==(const Date&) const = default;
    static Date now();
};

class Value {
public:
    enum class Type { Null, Bool, Integer, Real, String, Data, Date, Array, Dict };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(zintar::Data d) : v_(std::move(d)) {}
    Value(zintar::Date d) : v_(d) {}
    Value(zintar::Array a) : v_(std::make_shared<zintar::Array>(std::move(a))) {}
    Value(zintar::Dict d) : v_(std::make_shared<zintar::Dict>(std::move(d))) {}

    Type type() const;
    bool isNull() const { return type() == Type::Null; }
    bool isString() const { return type() == Type::String; }
    bool isNumber() const { return type() == Type::Integer || type() == Type::Real || type() == Type::Bool; }
    bool isDict() const { return type() == Type::Dict; }
    bool isArray() const { return type() == Type::Array; }

    // Coercions as the platform's defaults do them: a number from a string
    // parses its leading number; a bool from a string is true for "YES"/"true"/
    // "y"/"t" or a non-zero number; anything absent or unrelated gives 0 / false / "".
    bool toBool() const;
    std::int64_t toInt() const;
    double toDouble() const;
    std::string toString() const;  // numbers are formatted; other types give ""

    // Exact accessors (nullptr when the value is of another type).
    const std::string* string() const;
    const zintar::Data* data() const;
    const zintar::Date* date() const;
    const zintar::Array* array() const;
    const zintar::Dict* dict() const;

    // Dictionary helpers: a missing key or a non-dictionary gives a null value.
    const Value& operator[](const std::string& key) const;
    // Copy-on-write setter for dictionaries (turns a null value into a dictionary).
    void set(const std::string& key, Value v);
    void erase(const std::string& key);

    bool operator==(const Value& o) const;
    bool operator!=(const Value& o) const { return !(*this == o); }

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, zintar::Data, zintar::Date,
                 std::shared_ptr<zintar::Array>, std::shared_ptr<zintar::Dict>>
        v_;
};

// XML property lists (the Apple plist DTD), used for the defaults file,
// "Net.plist" and the bundle's "registration" resource.
std::string toPlistXml(const Value& v);
std::optional<Value> fromPlistXml(std::string_view xml, std::string* error = nullptr);
std::optional<Value> readPlistFile(const std::string& path, std::string* error = nullptr);
// Written atomically (temporary name, fsync, rename), mode 0600.
bool writePlistFile(const std::string& path, const Value& v, std::string* error = nullptr);

}  // namespace zintar
