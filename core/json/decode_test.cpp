/*
 * Checks the record decoder on text and on parsed values, using one small record of two strings
 * that can be read strictly or leniently. Two helpers turn a read into "ok" or its error message,
 * so the expectations pin the exact wording and, for text, the position.
 */
#include "core/json/decode.hpp"

#include <gtest/gtest.h>

namespace mirrowlane::json {
namespace {

struct Pair {
    std::string a;
    std::string b;
};

template <bool Strict>
struct PairFields {
    using Record = Pair;
    static constexpr std::string_view expecting = "struct Pair";
    static constexpr std::string_view length_expecting = "struct Pair with 2 elements";
    // Both keys are required, and neither may be left off the end of an array. The order matters,
    // since `read` gets the index into this array.
    static constexpr std::array<Field, 2> fields = {{{"a", true, false}, {"b", true, false}}};
    static constexpr bool refuse_unknown_keys = Strict;
    template <class In>
    static Result<void> read(Pair& p, std::size_t field, In& in) {
        (field == 0 ? p.a : p.b) = TRY(read_text(in));
        return {};
    }
};

template <class Fields>
std::string text_outcome(std::string_view text) {
    auto r = read_whole_text(text, [](TextReader& reader) { return read_record<Fields>(reader); });
    return r ? "ok" : r.error().joined();
}

template <class Fields>
std::string value_outcome(std::string_view text, bool held) {
    auto v = parse_value(text);
    if (!v) return v.error().joined();
    // `Held` only refers to the parsed value, so `v` has to outlive the read.
    auto r = held ? read_record<Fields>(Held{*v}) : read_record<Fields>(*v);
    return r ? "ok" : r.error().joined();
}

TEST(RecordDecoding, UnknownKeysSkippedOrRefused) {
    using Lenient = PairFields<false>;
    using Strict = PairFields<true>;
    std::string_view text = R"({"a":"1","c":2,"b":"3"})";
    EXPECT_EQ(text_outcome<Lenient>(text), "ok");
    EXPECT_EQ(value_outcome<Lenient>(text, false), "ok");
    // Refused as soon as the key is read, before its value.
    EXPECT_EQ(text_outcome<Strict>(text), "unknown field `c`, expected `a` or `b` at line 1 column 12");
    // The array is never closed, so the message would differ if the value were read before the key
    // is refused. Column 12 is the closing quote of "c".
    EXPECT_EQ(text_outcome<Strict>(R"({"a":"1","c":[)"), "unknown field `c`, expected `a` or `b` at line 1 column 12");
    EXPECT_EQ(value_outcome<Strict>(text, false), "unknown field `c`, expected `a` or `b`");
}

TEST(RecordDecoding, SurplusPositionalValues) {
    std::string_view text = R"(["1","2","3"])";
    EXPECT_EQ(value_outcome<PairFields<false>>(text, false), "invalid length 3, expected fewer elements in array");
    EXPECT_EQ(value_outcome<PairFields<false>>(text, true), "invalid length 3, expected 2 elements in sequence");
    EXPECT_EQ(elements_in_sequence(1), "1 element in sequence");
}

}  // namespace
}  // namespace mirrowlane::json
