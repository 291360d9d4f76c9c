#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace mirrowlane::json {

// Appends the JSON string literal of `text`: quote and backslash escaped, \b \t \n \f \r,
// other control characters as \u00xx, everything else (solidus and non-ASCII included) as is.
void append_string(std::string& out, std::string_view text);

// Writes JSON straight into a byte buffer, either compact (no white space) or pretty
// (two spaces a level, ": " after keys, empty containers as {} and []).
class Writer {
public:
    explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // In an object: the key of the next member.
    void key(std::string_view name) {
        separate();
        append_string(out_, name);
        if (pretty_) out_ += ": ";
        else out_ += ':';
        after_key_ = true;
    }
    void string(std::string_view text) {
        separate();
        append_string(out_, text);
    }
    void boolean(bool b) {
        separate();
        out_ += b ? "true" : "false";
    }
    void null() {
        separate();
        out_ += "null";
    }
    template <class Int>
    void integer(Int n) {
        separate();
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
        (void)ec;
        out_.append(buf, static_cast<std::size_t>(end - buf));
    }
    void floating(double d);
    void value(const Value& v);

private:
    void separate() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (levels_.empty()) return;
        if (levels_.back()) out_ += ',';
        levels_.back() = 1;
        if (pretty_) newline();
    }
    void open(char bracket) {
        separate();
        out_ += bracket;
        levels_.push_back(0);
    }
    void close(char bracket) {
        bool had_items = levels_.back() != 0;
        levels_.pop_back();
        if (pretty_ && had_items) newline();
        out_ += bracket;
    }
    void newline() {
        out_ += '\n';
        out_.append(levels_.size() * 2, ' ');
    }

    std::string& out_;
    bool pretty_;
    bool after_key_ = false;
    std::vector<unsigned char> levels_;  // per open container: whether it has an item yet
};

// A JSON value as compact or pretty text.
std::string to_text(const Value& value, bool pretty = false);

}  // namespace mirrowlane::json

namespace mirrowlane::json {

// Builds a JSON value through the same calls as Writer, so one description of a
// record's form serves both its text and its value.
class ValueWriter {
public:
    void begin_object() { open(Value::object()); }
    void end_object() { stack_.pop_back(); }
    void begin_array() { open(Value::array()); }
    void end_array() { stack_.pop_back(); }
    void key(std::string_view name) { key_.assign(name); }
    void string(std::string_view text) { put(Value(std::string(text))); }
    void boolean(bool b) { put(Value(b)); }
    void null() { put(Value(nullptr)); }
    template <class Int>
    void integer(Int n) {
        if constexpr (std::is_signed_v<Int>) {
            if (n < 0) {
                put(Value(static_cast<std::int64_t>(n)));
                return;
            }
        }
        put(Value(static_cast<std::uint64_t>(n)));
    }
    void value(const Value& v) { put(v); }

    // The finished value.
    Value take() { return std::move(root_); }

private:
    Value* put(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Value& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        auto& members = parent.get_ref<Value::object_t&>();
        return &members.insert_or_assign(key_, std::move(v)).first->second;
    }
    void open(Value v) { stack_.push_back(put(std::move(v))); }

    Value root_;
    std::vector<Value*> stack_;
    std::string key_;
};

}  // namespace mirrowlane::json
