#include "core/json/schema.hpp"

#include "core/base/parallel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include "core/base/utf8.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::json {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// ---- Numbers and equality: 1 and 1.0 are one number, 1 and true are not.

using Wide = __int128;

Wide wide_integer(const Value& v) {
    if (v.is_number_unsigned()) return static_cast<Wide>(v.get<std::uint64_t>());
    return static_cast<Wide>(v.get<std::int64_t>());
}

int sign(Wide d) { return (d > 0) - (d < 0); }

// Exact for every pair, including integers beyond the 53 bits a double holds.
int compare_integer_float(Wide i, double d) {
    if (d >= 18446744073709551616.0) return -1;
    if (d < -9223372036854775808.0) return 1;
    const double whole = std::trunc(d);
    const Wide w = static_cast<Wide>(whole);
    if (i != w) return i < w ? -1 : 1;
    return d > whole ? -1 : d < whole ? 1 : 0;
}

int compare_numbers(const Value& a, const Value& b) {
    const bool af = a.is_number_float();
    const bool bf = b.is_number_float();
    if (!af && !bf) return sign(wide_integer(a) - wide_integer(b));
    if (af && bf) {
        const double x = a.get<double>();
        const double y = b.get<double>();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (bf) return compare_integer_float(wide_integer(a), b.get<double>());
    return -compare_integer_float(wide_integer(b), a.get<double>());
}

bool equal(const Value& a, const Value& b) {
    if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case Value::value_t::null: return true;
    case Value::value_t::boolean: return a.get<bool>() == b.get<bool>();
    case Value::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Value::value_t::array:
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!equal(a[i], b[i])) return false;
        return true;
    case Value::value_t::object: {
        if (a.size() != b.size()) return false;
        // Both sides keep their keys sorted, so equal objects line up member by member.
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (x.key() != y.key() || !equal(x.value(), y.value())) return false;
        return true;
    }
    default: return false;
    }
}

std::size_t mix(std::size_t seed, std::size_t h) {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Agrees with `equal`: numbers that compare equal hash alike whatever their form.
std::size_t hash_of(const Value& v) {
    switch (v.type()) {
    case Value::value_t::null: return 0x6e;
    case Value::value_t::boolean: return v.get<bool>() ? 0x74 : 0x66;
    case Value::value_t::number_unsigned:
    case Value::value_t::number_integer:
    case Value::value_t::number_float: {
        Wide w = 0;
        if (v.is_number_float()) {
            const double d = v.get<double>();
            if (d != std::trunc(d) || std::fabs(d) >= 18446744073709551616.0) return std::hash<double>{}(d);
            w = static_cast<Wide>(d);
        } else {
            w = wide_integer(v);
        }
        return mix(std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(w)),
                   std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(w >> 64)));
    }
    case Value::value_t::string: return std::hash<std::string_view>{}(v.get_ref<const std::string&>());
    case Value::value_t::array: {
        std::size_t h = 0x61;
        for (const auto& item : v) h = mix(h, hash_of(item));
        return h;
    }
    case Value::value_t::object: {
        std::size_t h = 0x6f;
        for (auto it = v.begin(); it != v.end(); ++it)
            h = mix(mix(h, std::hash<std::string_view>{}(it.key())), hash_of(it.value()));
        return h;
    }
    default: return 0;
    }
}

// Sorting by hash keeps this near linear even for arrays of a million items.
bool has_duplicates(const Value& array) {
    const std::size_t n = array.size();
    if (n < 2) return false;
    std::vector<std::pair<std::size_t, std::size_t>> hashed(n);
    for (std::size_t i = 0; i < n; ++i) hashed[i] = {hash_of(array[i]), i};
    std::sort(hashed.begin(), hashed.end());
    for (std::size_t start = 0; start < n;) {
        std::size_t end = start + 1;
        while (end < n && hashed[end].first == hashed[start].first) ++end;
        for (std::size_t i = start; i < end; ++i)
            for (std::size_t j = i + 1; j < end; ++j)
                if (equal(array[hashed[i].second], array[hashed[j].second])) return true;
        start = end;
    }
    return false;
}

// ---- Patterns

// One "[...]" of plain ASCII characters with its repetition bounds.
struct ClassAtom {
    std::array<std::uint64_t, 2> bits{};
    std::size_t min = 1;
    std::size_t max = 1;

    bool has(char c) const {
        const auto b = static_cast<unsigned char>(c);
        return b < 128 && ((bits[b >> 6] >> (b & 63)) & 1);
    }
    void add(unsigned char from, unsigned char to) {
        for (unsigned c = from; c <= to; ++c) bits[c >> 6] |= std::uint64_t{1} << (c & 63);
    }
};

constexpr std::size_t kMaxNativeRepeat = 100000;

bool plain_class_char(char c) { return c >= 0x20 && c <= 0x7e && c != '\\' && c != '[' && c != ']'; }

// Reads "{n}", "{n,}" or "{n,m}" at p[i], moving i past it.
std::optional<std::pair<std::size_t, std::size_t>> read_braces(std::string_view p, std::size_t& i) {
    auto number = [&](std::size_t& out) {
        const std::size_t start = i;
        out = 0;
        while (i < p.size() && p[i] >= '0' && p[i] <= '9' && out <= kMaxNativeRepeat)
            out = out * 10 + static_cast<std::size_t>(p[i++] - '0');
        return i > start && out <= kMaxNativeRepeat;
    };
    auto at = [&](char c) { return i < p.size() && p[i] == c; };
    std::size_t lo = 0;
    std::size_t hi = 0;
    ++i;
    if (!number(lo)) return std::nullopt;
    if (at('}')) {
        ++i;
        return std::pair{lo, lo};
    }
    if (!at(',')) return std::nullopt;
    ++i;
    if (at('}')) {
        ++i;
        return std::pair{lo, std::numeric_limits<std::size_t>::max()};
    }
    if (!number(hi) || !at('}') || hi < lo) return std::nullopt;
    ++i;
    return std::pair{lo, hi};
}

// Recognises "^" [class]quantifier... "$" with plain ASCII classes: most patterns of our
// schemas, which then run on the UTF-8 bytes with no conversion and no regex engine.
std::optional<std::vector<ClassAtom>> anchored_classes(std::string_view p) {
    if (p.size() < 2 || p.front() != '^' || p.back() != '$') return std::nullopt;
    const std::size_t end = p.size() - 1;
    std::vector<ClassAtom> atoms;
    std::size_t i = 1;
    while (i < end) {
        if (p[i] != '[') return std::nullopt;
        ++i;
        ClassAtom atom;
        if (i < end && p[i] == '^') return std::nullopt;  // a negated class would take non-ASCII too
        bool empty = true;
        while (i < end && p[i] != ']') {
            const char c = p[i];
            if (!plain_class_char(c)) return std::nullopt;
            if (i + 2 < end && p[i + 1] == '-' && p[i + 2] != ']') {
                const char to = p[i + 2];
                if (!plain_class_char(to) || to < c) return std::nullopt;
                atom.add(static_cast<unsigned char>(c), static_cast<unsigned char>(to));
                i += 3;
            } else {
                atom.add(static_cast<unsigned char>(c), static_cast<unsigned char>(c));
                ++i;
            }
            empty = false;
        }
        if (i >= end || empty) return std::nullopt;
        ++i;
        if (i < end) {
            switch (p[i]) {
            case '*':
                atom.min = 0;
                atom.max = std::numeric_limits<std::size_t>::max();
                ++i;
                break;
            case '+':
                atom.max = std::numeric_limits<std::size_t>::max();
                ++i;
                break;
            case '?':
                atom.min = 0;
                ++i;
                break;
            case '{': {
                auto bounds = read_braces(p.substr(0, end), i);
                if (!bounds) return std::nullopt;
                std::tie(atom.min, atom.max) = *bounds;
                break;
            }
            default: break;
            }
        }
        atoms.push_back(atom);
    }
    return atoms;
}

// Whether the whole text is a sequence of the atoms. Tracks every text position reachable
// after each atom, so overlapping classes ("^[a-z]*[a-c]$") need no backtracking.
bool matches_classes(const std::vector<ClassAtom>& atoms, std::string_view s) {
    const std::size_t n = s.size();
    unsigned char small[2 * 160];
    std::unique_ptr<unsigned char[]> large;
    unsigned char* cur = small;
    if (2 * (n + 1) > sizeof small) {
        large = std::make_unique<unsigned char[]>(2 * (n + 1));
        cur = large.get();
    }
    unsigned char* next = cur + n + 1;
    std::fill(cur, cur + n + 1, 0);
    cur[0] = 1;
    for (const ClassAtom& atom : atoms) {
        std::fill(next, next + n + 1, 0);
        bool any = false;
        std::size_t run_end = 0;  // first byte at or after p outside the class
        std::size_t marked = 0;   // next[q] is final for every q below this
        for (std::size_t p = 0; p <= n; ++p) {
            if (!cur[p]) continue;
            if (run_end < p) run_end = p;
            while (run_end < n && atom.has(s[run_end])) ++run_end;
            const std::size_t run = run_end - p;
            if (run < atom.min) continue;
            const std::size_t hi = p + std::min(run, atom.max);
            for (std::size_t q = std::max(p + atom.min, marked); q <= hi; ++q) next[q] = 1;
            marked = std::max(marked, hi + 1);
            any = true;
        }
        if (!any) return false;
        std::swap(cur, next);
    }
    return cur[n] != 0;
}

// ECMAScript and ICU differ in a few places; rewrite those so a pattern means in ICU what it
// means in a browser: "$" only at the very end, "." and the class escapes as in ECMAScript,
// and "[", "&" or "{" inside a class as plain characters.
std::string ecmascript_to_icu(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 16);
    bool in_class = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
            const char e = p[++i];
            switch (e) {
            case 'd': out += in_class ? "0-9" : "[0-9]"; break;
            case 'D': out += "[^0-9]"; break;
            case 'w': out += in_class ? "A-Za-z0-9_" : "[A-Za-z0-9_]"; break;
            case 'W': out += "[^A-Za-z0-9_]"; break;
            case 's': out += in_class ? "\\s\\x{b}\\x{feff}" : "[\\s\\x{b}\\x{feff}]"; break;
            case 'S': out += "[^\\s\\x{b}\\x{feff}]"; break;
            case 'b':
                if (in_class) out += "\\x{8}";
                else out += "\\b";
                break;
            default:
                out += '\\';
                out += e;
                break;
            }
            continue;
        }
        if (in_class) {
            if (c == ']') in_class = false;
            else if (c == '[' || c == '&' || c == '{' || c == '}' || c == '$' || c == '^') out += '\\';
            out += c;
            continue;
        }
        if (c == '[') {
            std::size_t j = i + 1;
            const bool negated = j < p.size() && p[j] == '^';
            if (negated) ++j;
            if (j < p.size() && p[j] == ']') {
                // "[]" matches nothing and "[^]" any character.
                out += negated ? "[\\x{0}-\\x{10ffff}]" : "[^\\x{0}-\\x{10ffff}]";
                i = j;
                continue;
            }
            out += negated ? "[^" : "[";
            i = j - 1;
            in_class = true;
            continue;
        }
        if (c == '$') out += "\\z";
        else if (c == '.') out += "[^\\n\\r\\x{2028}\\x{2029}]";
        else out += c;
    }
    return out;
}

class Pattern {
public:
    static Result<Pattern> compile(std::string_view source) {
        Pattern pattern;
        if (auto atoms = anchored_classes(source)) {
            pattern.atoms_ = std::move(*atoms);
            return pattern;
        }
        UErrorCode status = U_ZERO_ERROR;
        UParseError where{};
        const std::string translated = ecmascript_to_icu(source);
        pattern.icu_.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(
                                                          icu::StringPiece(translated.data(), static_cast<std::int32_t>(
                                                                                                  translated.size()))),
                                                      0, where, status));
        if (U_FAILURE(status) || !pattern.icu_)
            return Error(std::string("the regular expression is not supported (") + u_errorName(status) + ")");
        return pattern;
    }

    // A search anywhere in the text, as ECMAScript's RegExp.prototype.test does.
    bool found_in(std::string_view text) const {
        if (!icu_) return matches_classes(atoms_, text);
        const icu::UnicodeString utf16 =
            icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(icu_->matcher(utf16, status));
        if (U_FAILURE(status) || !matcher) return false;
        const bool found = matcher->find(status);
        return U_SUCCESS(status) && found;
    }

private:
    std::vector<ClassAtom> atoms_;
    std::unique_ptr<icu::RegexPattern> icu_;  // for every pattern that is not plain classes
};

// ---- Compiled form

enum TypeBit : std::uint8_t {
    kNull = 1,
    kBoolean = 2,
    kObject = 4,
    kArray = 8,
    kNumber = 16,
    kString = 32,
    kInteger = 64,
};

struct Property {
    std::string_view name;
    std::uint32_t node;
};

// One schema object, its keywords checked in the order of the fields.
struct Node {
    bool reject_all = false;  // the schema false
    std::uint32_t ref = kNone;
    std::uint8_t types = 0;  // 0: any type
    std::string type_names;  // "string" or "a", "b", as the message lists them
    const Value* constant = nullptr;
    const Value* choices = nullptr;
    std::string not_one_of;  // " is not one of [...]"
    std::optional<std::size_t> min_length;
    std::optional<std::size_t> max_length;
    std::uint32_t pattern = kNone;
    std::string does_not_match;  // " does not match \"...\""
    const Value* minimum = nullptr;
    const Value* maximum = nullptr;
    std::optional<std::size_t> min_items;
    std::optional<std::size_t> max_items;
    bool unique_items = false;
    std::uint32_t items = kNone;
    std::vector<std::string_view> required;
    std::optional<std::size_t> min_properties;
    std::optional<std::size_t> max_properties;
    bool forbid_additional = false;
    std::uint32_t additional = kNone;
    std::vector<Property> properties;  // in the byte order of names, as objects keep their keys
};

void append_pointer_token(std::string& out, std::string_view token) {
    out += '/';
    for (char c : token) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
}

std::string json_string(std::string_view text) {
    std::string out;
    append_string(out, text);
    return out;
}

}  // namespace

struct Schema::Compiled {
    Value document;
    std::vector<Node> nodes;  // the root first
    std::vector<Pattern> patterns;
};

namespace {

// ---- Compiling

class Compiler {
public:
    explicit Compiler(Schema::Compiled& out) : out_(out) {}

    Result<void> compile_root() {
        TRY(node_at(out_.document, ""));
        return refs_end_in_keywords();
    }

private:
    Error ill_formed(const std::string& at, std::string_view what) const {
        return Error("JSON Schema at " + json_string(at) + ": " + std::string(what));
    }

    // Each place of the document compiles once; a $ref to it, even a recursive one, shares it.
    Result<std::uint32_t> node_at(const Value& schema, const std::string& at) {
        if (auto found = done_.find(&schema); found != done_.end()) return found->second;
        const auto index = static_cast<std::uint32_t>(out_.nodes.size());
        out_.nodes.emplace_back();
        done_.emplace(&schema, index);
        Node node = TRY(build(schema, at));
        out_.nodes[index] = std::move(node);
        return index;
    }

    static const Value* member(const Value& object, std::string_view key) {
        auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    }

    Result<std::optional<std::size_t>> count(const Value& schema, std::string_view key, const std::string& at) {
        const Value* v = member(schema, key);
        if (!v) return std::optional<std::size_t>();
        // A whole float like 2.0 counts as the integer it is.
        constexpr double kLimit = 9007199254740992.0;
        const double d = v->is_number() ? v->get<double>() : -1;
        if (d >= 0 && d <= kLimit && d == std::trunc(d)) return std::optional<std::size_t>(static_cast<std::size_t>(d));
        return ill_formed(at, std::string(key) + " must be a non-negative integer");
    }

    Result<std::uint32_t> pattern(std::string_view source, const std::string& at) {
        if (auto found = patterns_.find(source); found != patterns_.end()) return found->second;
        auto compiled = Pattern::compile(source);
        if (!compiled) return ill_formed(at, "pattern " + json_string(source) + ": " + compiled.error().message());
        const auto index = static_cast<std::uint32_t>(out_.patterns.size());
        out_.patterns.push_back(std::move(*compiled));
        patterns_.emplace(source, index);
        return index;
    }

    // "#" or "#/a/b" within this document, a URI fragment holding a JSON Pointer.
    Result<const Value*> resolve(std::string_view ref, const std::string& at) {
        if (ref.empty() || ref[0] != '#')
            return ill_formed(at, "$ref " + json_string(ref) + " leaves the document, which is not supported");
        std::string pointer;
        for (std::size_t i = 1; i < ref.size(); ++i) {
            if (ref[i] != '%') {
                pointer += ref[i];
                continue;
            }
            auto hex = [](char c) {
                return c >= '0' && c <= '9'   ? c - '0'
                       : c >= 'a' && c <= 'f' ? c - 'a' + 10
                       : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
            };
            if (i + 2 >= ref.size() || hex(ref[i + 1]) < 0 || hex(ref[i + 2]) < 0)
                return ill_formed(at, "$ref " + json_string(ref) + " has a broken percent escape");
            pointer += static_cast<char>(hex(ref[i + 1]) * 16 + hex(ref[i + 2]));
            i += 2;
        }
        if (!pointer.empty() && pointer[0] != '/')
            return ill_formed(at, "$ref " + json_string(ref) + " names an anchor, which is not supported");
        const Value* here = &out_.document;
        std::size_t pos = 0;
        while (pos < pointer.size()) {
            const std::size_t next = std::min(pointer.find('/', pos + 1), pointer.size());
            std::string token;
            for (std::size_t i = pos + 1; i < next; ++i) {
                if (pointer[i] != '~') {
                    token += pointer[i];
                } else if (i + 1 < next && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
                    token += pointer[++i] == '0' ? '~' : '/';
                } else {
                    return ill_formed(at, "$ref " + json_string(ref) + " has a broken ~ escape");
                }
            }
            pos = next;
            const Value* step = nullptr;
            if (here->is_object()) {
                step = member(*here, token);
            } else if (here->is_array() && !token.empty() && token.size() < 10 &&
                       std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                       (token == "0" || token[0] != '0')) {
                const std::size_t index = std::stoul(token);
                if (index < here->size()) step = &(*here)[index];
            }
            if (!step) return ill_formed(at, "$ref " + json_string(ref) + " points at nothing");
            here = step;
        }
        return here;
    }

    Result<Node> build(const Value& schema, const std::string& at) {
        Node node;
        if (schema.is_boolean()) {
            node.reject_all = !schema.get<bool>();
            return node;
        }
        if (!schema.is_object()) return ill_formed(at, "a schema is an object or a boolean");

        for (std::string_view key : {"$schema", "$id", "title", "description"})
            if (const Value* v = member(schema, key); v && !v->is_string())
                return ill_formed(at, std::string(key) + " must be a string");
        // Another $id would start a resource of its own, against which "#/..." resolves differently.
        if (!at.empty() && member(schema, "$id")) return ill_formed(at, "$id below the root is not supported");

        for (std::string_view key : {"$defs", "definitions"}) {
            const Value* defs = member(schema, key);
            if (!defs) continue;
            if (!defs->is_object()) return ill_formed(at, std::string(key) + " must be an object");
            // Compiled even when unused, so a broken definition shows at once.
            for (auto it = defs->begin(); it != defs->end(); ++it) {
                std::string here = at;
                append_pointer_token(here, key);
                append_pointer_token(here, it.key());
                TRY(node_at(it.value(), here));
            }
        }

        if (const Value* v = member(schema, "$ref")) {
            if (!v->is_string()) return ill_formed(at, "$ref must be a string");
            const Value* target = TRY(resolve(v->get_ref<const std::string&>(), at));
            node.ref = TRY(node_at(*target, v->get_ref<const std::string&>().substr(1)));
        }

        if (const Value* v = member(schema, "type")) {
            auto add = [&](const Value& name) -> Result<void> {
                static constexpr std::pair<std::string_view, std::uint8_t> kTypes[] = {
                    {"null", kNull},     {"boolean", kBoolean}, {"object", kObject},  {"array", kArray},
                    {"number", kNumber}, {"string", kString},   {"integer", kInteger}};
                if (!name.is_string()) return ill_formed(at, "type names must be strings");
                const auto& text = name.get_ref<const std::string&>();
                for (auto [type_name, bit] : kTypes) {
                    if (text != type_name) continue;
                    if (node.types & bit) return ill_formed(at, "type " + json_string(text) + " is listed twice");
                    node.types |= bit;
                    if (!node.type_names.empty()) node.type_names += ", ";
                    append_string(node.type_names, text);
                    return {};
                }
                return ill_formed(at, "unknown type " + json_string(text));
            };
            if (v->is_array()) {
                if (v->empty()) return ill_formed(at, "type must list at least one name");
                for (const auto& name : *v) TRY(add(name));
            } else {
                TRY(add(*v));
            }
        }

        node.constant = member(schema, "const");
        if (const Value* v = member(schema, "enum")) {
            if (!v->is_array()) return ill_formed(at, "enum must be an array");
            node.choices = v;
            node.not_one_of = " is not one of " + to_text(*v);
        }

        node.min_length = TRY(count(schema, "minLength", at));
        node.max_length = TRY(count(schema, "maxLength", at));
        if (const Value* v = member(schema, "pattern")) {
            if (!v->is_string()) return ill_formed(at, "pattern must be a string");
            node.pattern = TRY(pattern(v->get_ref<const std::string&>(), at));
            node.does_not_match = " does not match " + json_string(v->get_ref<const std::string&>());
        }

        for (auto [key, slot] : {std::pair{"minimum", &node.minimum}, std::pair{"maximum", &node.maximum}}) {
            const Value* v = member(schema, key);
            if (v && !v->is_number()) return ill_formed(at, std::string(key) + " must be a number");
            *slot = v;
        }

        node.min_items = TRY(count(schema, "minItems", at));
        node.max_items = TRY(count(schema, "maxItems", at));
        if (const Value* v = member(schema, "uniqueItems")) {
            if (!v->is_boolean()) return ill_formed(at, "uniqueItems must be a boolean");
            node.unique_items = v->get<bool>();
        }
        if (const Value* v = member(schema, "items")) {
            if (v->is_array()) return ill_formed(at, "items as an array of schemas is not supported");
            node.items = TRY(node_at(*v, at + "/items"));
        }

        if (const Value* v = member(schema, "required")) {
            if (!v->is_array()) return ill_formed(at, "required must be an array");
            for (const auto& name : *v) {
                if (!name.is_string()) return ill_formed(at, "required must list strings");
                node.required.push_back(name.get_ref<const std::string&>());
            }
        }
        node.min_properties = TRY(count(schema, "minProperties", at));
        node.max_properties = TRY(count(schema, "maxProperties", at));
        if (const Value* v = member(schema, "additionalProperties")) {
            if (v->is_boolean() && !v->get<bool>()) node.forbid_additional = true;
            else node.additional = TRY(node_at(*v, at + "/additionalProperties"));
        }
        if (const Value* v = member(schema, "properties")) {
            if (!v->is_object()) return ill_formed(at, "properties must be an object");
            for (auto it = v->begin(); it != v->end(); ++it) {
                std::string here = at + "/properties";
                append_pointer_token(here, it.key());
                node.properties.push_back({it.key(), TRY(node_at(it.value(), here))});
            }
        }
        return node;
    }

    // A chain of $refs that comes back to itself would never reach a keyword.
    Result<void> refs_end_in_keywords() const {
        const std::size_t n = out_.nodes.size();
        for (std::size_t start = 0; start < n; ++start) {
            std::size_t steps = 0;
            for (std::uint32_t at = out_.nodes[start].ref; at != kNone; at = out_.nodes[at].ref)
                if (++steps > n) return Error("JSON Schema: a $ref refers back to itself");
        }
        return {};
    }

    Schema::Compiled& out_;
    std::unordered_map<const Value*, std::uint32_t> done_;
    std::unordered_map<std::string_view, std::uint32_t> patterns_;
};

// ---- Validating

bool has_type(std::uint8_t types, const Value& v) {
    switch (v.type()) {
    case Value::value_t::null: return types & kNull;
    case Value::value_t::boolean: return types & kBoolean;
    case Value::value_t::object: return types & kObject;
    case Value::value_t::array: return types & kArray;
    case Value::value_t::string: return types & kString;
    case Value::value_t::number_unsigned:
    case Value::value_t::number_integer: return types & (kNumber | kInteger);
    case Value::value_t::number_float: {
        if (types & kNumber) return true;
        const double d = v.get<double>();
        return (types & kInteger) && std::isfinite(d) && d == std::trunc(d);
    }
    default: return false;
    }
}

std::string counted(std::size_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

class Walker {
public:
    explicit Walker(const Schema::Compiled& schema) : schema_(schema) {}

    // True when the value violates the node; the violation is then in `found`.
    bool fails(std::uint32_t index, const Value& v) {
        const Node& node = schema_.nodes[index];
        if (node.reject_all) return report("False schema does not allow " + to_text(v));
        if (node.ref != kNone && fails(node.ref, v)) return true;
        if (node.types && !has_type(node.types, v)) return report(to_text(v) + " is not of type " + node.type_names);
        if (node.constant && !equal(*node.constant, v)) return report(to_text(*node.constant) + " was expected");
        if (node.choices && std::none_of(node.choices->begin(), node.choices->end(),
                                         [&](const Value& choice) { return equal(choice, v); }))
            return report(to_text(v) + node.not_one_of);
        switch (v.type()) {
        case Value::value_t::string: return string_fails(node, v);
        case Value::value_t::number_unsigned:
        case Value::value_t::number_integer:
        case Value::value_t::number_float: return number_fails(node, v);
        case Value::value_t::array: return array_fails(node, v);
        case Value::value_t::object: return object_fails(node, v);
        default: return false;
        }
    }

    std::optional<Violation> found;

private:
    struct Step {
        std::string_view key;
        std::size_t index = 0;
        bool is_key = false;
    };

    bool report(std::string description) {
        std::string pointer;
        for (const Step& step : path_) {
            if (step.is_key) append_pointer_token(pointer, step.key);
            else pointer.append("/").append(std::to_string(step.index));
        }
        found = Violation{std::move(pointer), std::move(description)};
        return true;
    }

    bool fails_at(std::string_view key, std::uint32_t index, const Value& v) {
        path_.push_back({key, 0, true});
        if (fails(index, v)) return true;
        path_.pop_back();
        return false;
    }

    bool string_fails(const Node& node, const Value& v) {
        const auto& s = v.get_ref<const std::string&>();
        // A scalar takes 1 to 4 bytes, so the byte count alone settles most limits.
        std::optional<std::size_t> scalars;
        auto length = [&] {
            if (!scalars) scalars = count_scalars(s);
            return *scalars;
        };
        if (auto min = node.min_length; min && (s.size() < *min || (s.size() / 4 < *min && length() < *min)))
            return report(to_text(v) + " is shorter than " + counted(*min, "character", "characters"));
        if (auto max = node.max_length; max && s.size() > *max && length() > *max)
            return report(to_text(v) + " is longer than " + counted(*max, "character", "characters"));
        if (node.pattern != kNone && !schema_.patterns[node.pattern].found_in(s))
            return report(to_text(v) + node.does_not_match);
        return false;
    }

    bool number_fails(const Node& node, const Value& v) {
        if (node.minimum && compare_numbers(v, *node.minimum) < 0)
            return report(to_text(v) + " is less than the minimum of " + to_text(*node.minimum));
        if (node.maximum && compare_numbers(v, *node.maximum) > 0)
            return report(to_text(v) + " is greater than the maximum of " + to_text(*node.maximum));
        return false;
    }

    bool array_fails(const Node& node, const Value& v) {
        if (node.min_items && v.size() < *node.min_items)
            return report(to_text(v) + " has less than " + counted(*node.min_items, "item", "items"));
        if (node.max_items && v.size() > *node.max_items)
            return report(to_text(v) + " has more than " + counted(*node.max_items, "item", "items"));
        if (node.unique_items && has_duplicates(v)) return report(to_text(v) + " has non-unique elements");
        if (node.items == kNone) return false;
        if (v.size() >= kItemsPerThread * 2) return items_fail_in_parallel(node, v);
        for (std::size_t i = 0; i < v.size(); ++i) {
            path_.push_back({{}, i, false});
            if (fails(node.items, v[i])) return true;
            path_.pop_back();
        }
        return false;
    }

    // Items are independent, so a long array (a large map's cards) is split over threads;
    // each chunk stops at its first violation and the earliest item's is the one reported.
    static constexpr std::size_t kItemsPerThread = 64;
    bool items_fail_in_parallel(const Node& node, const Value& v) {
        std::vector<std::optional<Violation>> first(v.size());
        parallel_for(v.size(), kItemsPerThread, [&](std::size_t begin, std::size_t end) {
            Walker walker(schema_);
            walker.path_ = path_;
            for (std::size_t i = begin; i < end; ++i) {
                walker.path_.push_back({{}, i, false});
                if (walker.fails(node.items, v[i])) {
                    first[i] = std::move(walker.found);
                    return;
                }
                walker.path_.pop_back();
            }
        });
        for (auto& violation : first) {
            if (!violation) continue;
            found = std::move(violation);
            return true;
        }
        return false;
    }

    // Calls `visit(name, value, property node or kNone)` for every member in key order.
    template <class Visit>
    static bool any_member(const Node& node, const Value& object, Visit&& visit) {
        auto property = node.properties.begin();
        for (auto it = object.begin(); it != object.end(); ++it) {
            const std::string_view key = it.key();
            while (property != node.properties.end() && property->name < key) ++property;
            const bool listed = property != node.properties.end() && property->name == key;
            if (visit(key, it.value(), listed ? property->node : kNone)) return true;
        }
        return false;
    }

    bool object_fails(const Node& node, const Value& v) {
        for (std::string_view name : node.required)
            if (v.find(name) == v.end()) return report(json_string(name) + " is a required property");
        if (node.min_properties && v.size() < *node.min_properties)
            return report(to_text(v) + " has less than " + counted(*node.min_properties, "property", "properties"));
        if (node.max_properties && v.size() > *node.max_properties)
            return report(to_text(v) + " has more than " + counted(*node.max_properties, "property", "properties"));
        if (node.forbid_additional) {
            std::string names;
            std::size_t unexpected = 0;
            any_member(node, v, [&](std::string_view key, const Value&, std::uint32_t listed) {
                if (listed != kNone) return false;
                if (unexpected++) names += ", ";
                // The name as its JSON string spells it, between single quotes.
                std::string spelled = json_string(key);
                names += '\'';
                names.append(spelled, 1, spelled.size() - 2);
                names += '\'';
                return false;
            });
            if (unexpected)
                return report("Additional properties are not allowed (" + names +
                              (unexpected == 1 ? " was unexpected)" : " were unexpected)"));
        } else if (node.additional != kNone) {
            if (any_member(node, v, [&](std::string_view key, const Value& value, std::uint32_t listed) {
                    return listed == kNone && fails_at(key, node.additional, value);
                }))
                return true;
        }
        return any_member(node, v, [&](std::string_view key, const Value& value, std::uint32_t listed) {
            return listed != kNone && fails_at(key, listed, value);
        });
    }

    const Schema::Compiled& schema_;
    std::vector<Step> path_;
};

}  // namespace

Schema::Schema(std::unique_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
Schema::Schema(Schema&&) noexcept = default;
Schema& Schema::operator=(Schema&&) noexcept = default;
Schema::~Schema() = default;

Result<Schema> Schema::compile(const Value& schema_document) {
    auto compiled = std::make_unique<Compiled>();
    compiled->document = schema_document;
    Compiler compiler(*compiled);
    TRY(compiler.compile_root());
    return Schema(std::move(compiled));
}

std::optional<Violation> Schema::first_violation(const Value& instance) const {
    Walker walker(*compiled_);
    if (walker.fails(0, instance)) return std::move(walker.found);
    return std::nullopt;
}

Schema compile_bundled_schema(std::string_view text) {
    auto document = parse_value(text);
    if (!document) invariant_failed("valid bundled JSON Schema");
    auto schema = Schema::compile(*document);
    if (!schema) invariant_failed("supported bundled JSON Schema");
    return std::move(*schema);
}

}  // namespace mirrowlane::json
