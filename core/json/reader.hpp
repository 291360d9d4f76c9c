#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"
#include "core/json/messages.hpp"

namespace mirrowlane::json {

// A strict pull reader over one JSON text. Every failure names what went wrong and
// ends with " at line L column C" (lines from 1, columns counting bytes of the line).
// Readers of records drive it value by value; nothing is built in between.
class TextReader {
public:
    // Opening 128 nested arrays or objects fails.
    static constexpr int kDepthLimit = 128;

    explicit TextReader(std::string_view text) : text_(text) {}

    // The offset of the next byte to read.
    std::size_t offset() const { return pos_; }
    // Skips white space and tells the next byte without taking it.
    std::optional<unsigned char> skip_whitespace();
    // After the value: only white space may follow.
    Result<void> finish();

    // Scalar values. Each reports the value's type when it finds another one.
    Result<std::string> read_string();
    Result<bool> read_bool();
    template <class Int>
    Result<Int> read_integer(std::string_view type_name);
    // Takes a literal null if one stands next; true when it did.
    Result<bool> take_null();
    // Skips one well-formed value of any shape.
    Result<void> skip_value();
    // Passes over one value by its brackets and the ends of its strings alone, checking nothing
    // else, for a value that is read in full afterwards. Nesting still counts against the limit.
    Result<void> pass_over_value();
    // Reads one value of any shape into a JSON value; of a key given twice the later value stays.
    Result<nlohmann::json> read_value();

    // Containers. `Items` remembers whether a comma is due.
    struct Items {
        bool first = true;
    };
    enum class Shape : std::uint8_t { object, array };
    // Opens a record: an object (keyed form) or an array (positional form).
    Result<Shape> begin_record(std::string_view expecting);
    Result<void> begin_array(std::string_view expecting);
    Result<void> begin_object(std::string_view expecting);
    // The next key of an open object, decoded; none at its closing brace (left unread).
    // The view lives until the next read.
    Result<std::optional<std::string_view>> next_key(Items& items);
    Result<void> colon();
    // True when another element follows in an open array.
    Result<bool> next_element(Items& items);
    Result<void> end_object();
    Result<void> end_array();
    // A failure of a whole record (missing or duplicate field, wrong length), positioned
    // where the record's reading stopped.
    Error record_error(Shape shape, std::string message);
    // One of `names`, as a string or as an object with the name as its only key and null
    // as its value. Answers the index into `names`.
    Result<std::size_t> read_variant(std::span<const std::string_view> names);

    // Errors at the last byte read, or at the next byte.
    Error error_here(std::string_view message) const;
    Error error_at_next(std::string_view message) const;

private:
    struct Number {
        enum class Kind : std::uint8_t { unsigned_int, signed_int, floating } kind;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
    };

    std::optional<unsigned char> peek() const {
        if (pos_ < text_.size()) return static_cast<unsigned char>(text_[pos_]);
        return std::nullopt;
    }
    Error error_at(std::size_t index, std::string_view message) const;
    Result<void> parse_ident(std::string_view rest);
    Result<std::string_view> parse_str();
    Result<void> parse_escape();
    Result<std::uint16_t> decode_hex_escape();
    Result<Number> parse_number(bool compute);
    Error invalid_type_here(std::string_view expecting);
    Result<void> enter();
    void leave() { ++depth_left_; }

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_left_ = kDepthLimit;
    std::string scratch_;
    bool scratch_used_ = false;
};

template <class Int>
Result<Int> TextReader::read_integer(std::string_view type_name) {
    static_assert(std::is_integral_v<Int>);
    auto next = skip_whitespace();
    if (!next) return error_at_next("EOF while parsing a value");
    if (*next != '-' && (*next < '0' || *next > '9')) return invalid_type_here(type_name);
    auto number = TRY(parse_number(true));
    switch (number.kind) {
    case Number::Kind::unsigned_int:
        if (number.u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            return error_here(invalid_value(Unexpected::of_unsigned(number.u), type_name));
        return static_cast<Int>(number.u);
    case Number::Kind::signed_int:
        if constexpr (std::is_unsigned_v<Int>) {
            return error_here(invalid_value(Unexpected::of_signed(number.i), type_name));
        } else {
            if (number.i < static_cast<std::int64_t>(std::numeric_limits<Int>::min()))
                return error_here(invalid_value(Unexpected::of_signed(number.i), type_name));
            return static_cast<Int>(number.i);
        }
    case Number::Kind::floating: break;
    }
    return error_here(invalid_type(Unexpected::of_float(number.f), type_name));
}

// Reads one value with `read` and requires the text to end after it.
template <class F>
auto read_whole_text(std::string_view text, F&& read) -> decltype(read(std::declval<TextReader&>())) {
    TextReader reader(text);
    auto value = read(reader);
    if (!value) return value;
    auto end = reader.finish();
    if (!end) return std::move(end).error();
    return value;
}

// Whether `text` is `compact`, a JSON text without white space between its tokens, with white
// space only between tokens added: then both read as the same value, member for member.
bool is_spaced_form_of(std::string_view text, std::string_view compact);

// Writes `text`, a JSON text, to `out` without the white space between its tokens: for a text
// that is_spaced_form_of some compact text, exactly that text. Answers how many bytes it wrote.
std::size_t write_unspaced(std::string_view text, char* out);

}  // namespace mirrowlane::json
