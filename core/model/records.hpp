#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace mirrowlane::model {

inline constexpr std::string_view kCardNotFound = "Карточка не найдена";
// The layer title of a card that explains part of another.
inline constexpr std::string_view kExplanationLayerRu = "Пояснение";
inline constexpr std::string_view kExplanationLayerEn = "Explanation";
// A new map's title and its root card's start hint.
inline constexpr std::string_view kNewProjectTitle = "Новый проект";
inline constexpr std::string_view kNewProjectTitleEn = "New project";
inline constexpr std::string_view kNewProjectBody = "Начните исследование, чтобы построить карту проекта.";
inline constexpr std::string_view kNewProjectBodyEn = "Start research to build the project map.";

// The records of a map. Fields stand in the order in which their JSON forms write them.

enum class RelationKind : std::uint8_t { flow, dependency, association };
enum class Direction : std::uint8_t { forward, reverse, both, none };
enum class OperationKind : std::uint8_t { manual, assistant, import, sync };

struct Position {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool suggested = false;
    friend bool operator==(const Position&, const Position&) = default;
};

struct Relation {
    std::string target;
    RelationKind kind = RelationKind::flow;
    Direction direction = Direction::forward;
    std::optional<std::string> label;
    friend bool operator==(const Relation&, const Relation&) = default;
};

struct Question {
    std::string parentId;
    std::string selection;
    std::optional<std::uint64_t> selectionOccurrence;
    std::string question;
    friend bool operator==(const Question&, const Question&) = default;
};

struct Source {
    std::string path;
    std::optional<std::string> folderId;
    std::optional<std::string> sha256;
    std::optional<std::uint64_t> startLine;
    std::optional<std::uint64_t> endLine;
    std::optional<std::string> fragmentSha256;
    std::optional<std::string> fragmentAnchor;
    std::optional<std::string> excerpt;
    friend bool operator==(const Source&, const Source&) = default;
};

// An optional value kept out of line, for a field most cards leave absent: one pointer in the
// record instead of the value's whole size. Reads and compares as std::optional<T> does, and
// copies deeply.
namespace detail {
// The braced list a value of T is made from, when it is a container; else nothing to match.
template <class T>
struct BracedList {
    struct None {};
    using type = None;
};
template <class T>
    requires requires { typename T::value_type; }
struct BracedList<T> {
    using type = std::initializer_list<typename T::value_type>;
};
}  // namespace detail

template <class T>
class OutOfLine {
public:
    OutOfLine() = default;
    OutOfLine(std::nullopt_t) {}  // NOLINT(google-explicit-constructor): stands for std::optional
    template <class U = T>
        requires std::constructible_from<T, U&&> && (!std::same_as<std::remove_cvref_t<U>, OutOfLine>) &&
                 (!std::same_as<std::remove_cvref_t<U>, std::optional<T>>) &&
                 (!std::same_as<std::remove_cvref_t<U>, std::nullopt_t>)
    OutOfLine(U&& value)  // NOLINT(google-explicit-constructor): stands for std::optional
        : value_(std::make_unique<T>(std::forward<U>(value))) {}
    OutOfLine(const std::optional<T>& value)  // NOLINT(google-explicit-constructor): stands for std::optional
        : value_(value ? std::make_unique<T>(*value) : nullptr) {}
    OutOfLine(std::optional<T>&& value)  // NOLINT(google-explicit-constructor): stands for std::optional
        : value_(value ? std::make_unique<T>(std::move(*value)) : nullptr) {}
    OutOfLine(
        typename detail::BracedList<T>::type list)  // NOLINT(google-explicit-constructor): stands for std::optional
        : value_(std::make_unique<T>(list)) {}
    OutOfLine(const OutOfLine& other) : value_(other ? std::make_unique<T>(*other) : nullptr) {}
    OutOfLine(OutOfLine&&) noexcept = default;
    OutOfLine& operator=(const OutOfLine& other) {
        if (this != &other) value_ = other ? std::make_unique<T>(*other) : nullptr;
        return *this;
    }
    OutOfLine& operator=(OutOfLine&&) noexcept = default;
    ~OutOfLine() = default;

    explicit operator bool() const { return value_ != nullptr; }
    bool has_value() const { return value_ != nullptr; }
    const T& operator*() const { return *value_; }
    T& operator*() { return *value_; }
    const T* operator->() const { return value_.get(); }
    T* operator->() { return value_.get(); }
    const T& value() const {
        if (!value_) throw std::bad_optional_access();
        return *value_;
    }
    template <class U>
    T value_or(U&& other) const {
        return value_ ? *value_ : static_cast<T>(std::forward<U>(other));
    }
    void reset() { value_.reset(); }
    template <class... A>
    T& emplace(A&&... args) {
        value_ = std::make_unique<T>(std::forward<A>(args)...);
        return *value_;
    }
    // NOLINTNEXTLINE(google-explicit-constructor): reads as the std::optional it stands for
    operator std::optional<T>() const { return value_ ? std::optional<T>(*value_) : std::nullopt; }

    friend bool operator==(const OutOfLine& a, const OutOfLine& b) {
        return a && b ? *a == *b : a.has_value() == b.has_value();
    }
    friend bool operator==(const OutOfLine& a, std::nullopt_t) { return !a; }
    template <class U>
        requires(!std::same_as<U, OutOfLine>) && (!std::same_as<U, std::optional<T>>) &&
                (!std::same_as<U, std::nullopt_t>) && requires(const T& t, const U& u) {
                    { t == u } -> std::convertible_to<bool>;
                }
    friend bool operator==(const OutOfLine& a, const U& b) {
        return a && *a == b;
    }
    friend bool operator==(const OutOfLine& a, const std::optional<T>& b) {
        return a && b ? *a == *b : a.has_value() == b.has_value();
    }

private:
    std::unique_ptr<T> value_;
};

struct Card {
    std::string id;
    std::string title;
    std::string body;
    OutOfLine<Position> position;
    std::vector<Relation> relations;
    OutOfLine<std::string> layerTitle;
    OutOfLine<std::string> layerIcon;
    // Absent and empty differ: without a list the children are the body's card links.
    OutOfLine<std::vector<std::string>> children;
    std::vector<std::string> sequence;
    std::vector<Source> sources;
    std::vector<std::string> dependsOn;
    // std::map over std::string orders keys by their bytes, which every walk relies on.
    std::map<std::string, std::string> dependencyHashes;
    OutOfLine<Question> origin;
    bool edited = false;
    OutOfLine<std::string> editorialNote;
    friend bool operator==(const Card&, const Card&) = default;
};

struct Project {
    std::uint32_t schemaVersion = 1;
    std::string projectId;
    std::string title;
    std::string rootCardId;
    std::optional<std::string> topic;
    std::vector<Card> cards;
    friend bool operator==(const Project&, const Project&) = default;
};

struct ProjectHeader {
    std::uint32_t schemaVersion = 1;
    std::string title;
    std::string rootCardId;
    std::optional<std::string> topic;
    friend bool operator==(const ProjectHeader&, const ProjectHeader&) = default;
};

// The texts of the enumerations, in their declared order.
std::string_view relation_kind_text(RelationKind kind);
std::string_view direction_text(Direction direction);
std::string_view operation_kind_text(OperationKind kind);

// The first card whose id equals `id` byte for byte, or null.
const Card* find_card(const Project& project, std::string_view id);
Card* find_card(Project& project, std::string_view id);

// Replaces the first card with the same id in place, or appends the card.
void upsert_card(Project& project, Card card);

ProjectHeader project_header(const Project& project);

// Renames the map; on a map that still holds only its placeholder, the untouched root card too.
void rename_map(Project& project, std::string title);

// True while the map holds nothing but its start hint and question cards.
bool is_empty_map(const Project& project);

// The label shown for the card's layer.
std::string layer_label(const Card& card);

// An independent copy of every field and every card.
inline Project clone_project(const Project& project) { return project; }

}  // namespace mirrowlane::model
