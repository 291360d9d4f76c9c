/*
 * Decodes the JSON arguments of the map tools into typed records. Each descriptor struct names its
 * record, lists the fields and stores one field at a time through read, while json::read_record
 * drives the decoding. The index given to read is the field's position in the table, so table and
 * branches must keep the same order. Descriptors nest where a record holds a list of other
 * records, and TRY passes the first failure up. The functions at the end tie each public reader to
 * its descriptor.
 */
#include "app/map_assistant/tool_arguments.hpp"

#include <array>
#include <string_view>

#include "core/json/decode.hpp"

namespace mirrowlane::app {
namespace {

using json::Field;

// Every field stands in the positional form, the optional ones as null.
constexpr Field required(std::string_view key) { return {key, true, false}; }
// Differs from required only in the second flag. Fields declared this way are read with
// optional_text below, and the two belong together: a field marked optional but read as plain text
// would have no way to take a null.
constexpr Field optional(std::string_view key) { return {key, false, false}; }

// Names the expected type for read_int and has to agree with the std::uint64_t that count asks
// for.
constexpr std::string_view kCount = "u64";

// Keeps an absent text apart from an empty one: null gives an empty optional, while "" gives an
// optional holding an empty string.
template <class In>
Result<std::optional<std::string>> optional_text(In& in) {
    return json::read_nullable(in, [](auto& x) { return json::read_text(x); });
}
// Checks only that the elements are texts. Duplicates, empty strings and unknown ids are not
// looked for here, so code that uses the list cannot assume they were ruled out.
template <class In>
Result<std::vector<std::string>> text_list(In& in) {
    return json::read_sequence(in, [](auto& x) { return json::read_text(x); });
}
// The target is unsigned, so a negative number cannot be represented. No upper bound below the
// 64-bit limit is applied here, which matters to code that adds to an offset or line number.
template <class In>
Result<std::uint64_t> count(In& in) {
    return json::read_int<std::uint64_t>(in, kCount);
}

struct FindFields {
    using Record = Find;
    static constexpr std::string_view expecting = "struct Find";
    static constexpr std::string_view length_expecting = "struct Find with 3 elements";
    // In the positional form the array follows this order: [null, "b1", 0] leaves query empty,
    // sets branchId to "b1" and offset to 0. Reordering the entries changes what such an array
    // means.
    static constexpr std::array<Field, 3> fields = {{optional("query"), optional("branchId"), required("offset")}};
    template <class In>
    static Result<void> read(Find& r, std::size_t field, In& in) {
        switch (field) {
        case 0: r.query = TRY(optional_text(in)); break;
        case 1: r.branchId = TRY(optional_text(in)); break;
        // The last field is handled by default, here and in the other switches. A field added to
        // the table needs its own case, or its value would be read into this one; the array size
        // and the count in length_expecting change with it.
        default: r.offset = TRY(count(in)); break;
        }
        return {};
    }
};

struct ReadFields {
    using Record = Read;
    static constexpr std::string_view expecting = "struct Read";
    static constexpr std::string_view length_expecting = "struct Read with 1 element";
    static constexpr std::array<Field, 1> fields = {{required("ids")}};
    // The index has no name because a table with one entry can only yield 0; a second field would
    // need a branch on it.
    template <class In>
    static Result<void> read(Read& r, std::size_t, In& in) {
        r.ids = TRY(text_list(in));
        return {};
    }
};

struct CardEditFields {
    using Record = CardEdit;
    static constexpr std::string_view expecting = "struct CardEdit";
    static constexpr std::string_view length_expecting = "struct CardEdit with 4 elements";
    // Only the id is required, so an edit can carry a single change: {"id": "c1", "title": "New"}
    // sets the title and leaves body and layerIcon empty, which the code applying it can tell
    // apart from a text.
    static constexpr std::array<Field, 4> fields = {
        {required("id"), optional("title"), optional("body"), optional("layerIcon")}};
    template <class In>
    static Result<void> read(CardEdit& r, std::size_t field, In& in) {
        switch (field) {
        case 0: r.id = TRY(json::read_text(in)); break;
        case 1: r.title = TRY(optional_text(in)); break;
        case 2: r.body = TRY(optional_text(in)); break;
        default: r.layerIcon = TRY(optional_text(in)); break;
        }
        return {};
    }
};

struct SaveFields {
    using Record = Save;
    static constexpr std::string_view expecting = "struct Save";
    static constexpr std::string_view length_expecting = "struct Save with 1 element";
    static constexpr std::array<Field, 1> fields = {{required("cards")}};
    template <class In>
    static Result<void> read(Save& r, std::size_t, In& in) {
        // The list is assembled in full before the assignment, so if decoding fails, TRY returns
        // and r.cards has not been touched.
        r.cards = TRY(json::read_sequence(in, [](auto& x) { return json::read_record<CardEditFields>(x); }));
        return {};
    }
};

struct ParentFields {
    using Record = Parent;
    static constexpr std::string_view expecting = "struct Parent";
    static constexpr std::string_view length_expecting = "struct Parent with 3 elements";
    static constexpr std::array<Field, 3> fields = {{required("id"), required("children"), required("sequence")}};
    template <class In>
    static Result<void> read(Parent& r, std::size_t field, In& in) {
        switch (field) {
        case 0: r.id = TRY(json::read_text(in)); break;
        // children and sequence have the same type, so swapping these two cases would still
        // compile and quietly exchange the lists. Whether they name the same cards is not compared
        // here.
        case 1: r.children = TRY(text_list(in)); break;
        default: r.sequence = TRY(text_list(in)); break;
        }
        return {};
    }
};

struct BranchesFields {
    using Record = Branches;
    static constexpr std::string_view expecting = "struct Branches";
    static constexpr std::string_view length_expecting = "struct Branches with 1 element";
    static constexpr std::array<Field, 1> fields = {{required("parents")}};
    template <class In>
    static Result<void> read(Branches& r, std::size_t, In& in) {
        // The nested descriptor applies its own required fields to each element, so an entry needs
        // its sequence as well as its children.
        r.parents = TRY(json::read_sequence(in, [](auto& x) { return json::read_record<ParentFields>(x); }));
        return {};
    }
};

struct LinkFields {
    using Record = Link;
    static constexpr std::string_view expecting = "struct Link";
    static constexpr std::string_view length_expecting = "struct Link with 3 elements";
    static constexpr std::array<Field, 3> fields = {{required("fromId"), required("toId"), optional("mention")}};
    template <class In>
    static Result<void> read(Link& r, std::size_t field, In& in) {
        switch (field) {
        // Both ends are plain texts, so only the order here and in the table keeps the direction
        // of a link. A link from a card to itself is not rejected at this stage.
        case 0: r.fromId = TRY(json::read_text(in)); break;
        case 1: r.toId = TRY(json::read_text(in)); break;
        default: r.mention = TRY(optional_text(in)); break;
        }
        return {};
    }
};

struct LinksFields {
    using Record = Links;
    static constexpr std::string_view expecting = "struct Links";
    static constexpr std::string_view length_expecting = "struct Links with 1 element";
    static constexpr std::array<Field, 1> fields = {{required("links")}};
    template <class In>
    static Result<void> read(Links& r, std::size_t, In& in) {
        // An element may leave out mention, but needs both ends.
        r.links = TRY(json::read_sequence(in, [](auto& x) { return json::read_record<LinkFields>(x); }));
        return {};
    }
};

struct TextFields {
    using Record = Text;
    static constexpr std::string_view expecting = "struct Text";
    static constexpr std::string_view length_expecting = "struct Text with 1 element";
    static constexpr std::array<Field, 1> fields = {{required("text")}};
    template <class In>
    static Result<void> read(Text& r, std::size_t, In& in) {
        r.text = TRY(json::read_text(in));
        return {};
    }
};

struct ClarificationFields {
    using Record = Clarification;
    static constexpr std::string_view expecting = "struct Clarification";
    static constexpr std::string_view length_expecting = "struct Clarification with 2 elements";
    static constexpr std::array<Field, 2> fields = {{required("question"), required("options")}};
    template <class In>
    static Result<void> read(Clarification& r, std::size_t field, In& in) {
        // With two fields, index 0 is the question and anything else falls to options; a third
        // field would need a branch of its own.
        if (field == 0) r.question = TRY(json::read_text(in));
        else r.options = TRY(text_list(in));
        return {};
    }
};

struct ListFields {
    using Record = List;
    static constexpr std::string_view expecting = "struct List";
    static constexpr std::string_view length_expecting = "struct List with 3 elements";
    // The optional prefix sits between two required fields, so the positional form still needs a
    // null in its place: ["f1", null, 200] lists without a prefix from offset 200.
    static constexpr std::array<Field, 3> fields = {{required("folderId"), optional("prefix"), required("offset")}};
    template <class In>
    static Result<void> read(List& r, std::size_t field, In& in) {
        switch (field) {
        case 0: r.folderId = TRY(json::read_text(in)); break;
        case 1: r.prefix = TRY(optional_text(in)); break;
        default: r.offset = TRY(count(in)); break;
        }
        return {};
    }
};

struct RangeFields {
    using Record = Range;
    static constexpr std::string_view expecting = "struct Range";
    static constexpr std::string_view length_expecting = "struct Range with 4 elements";
    static constexpr std::array<Field, 4> fields = {
        {required("folderId"), required("path"), required("startLine"), required("endLine")}};
    template <class In>
    static Result<void> read(Range& r, std::size_t field, In& in) {
        switch (field) {
        case 0: r.folderId = TRY(json::read_text(in)); break;
        case 1: r.path = TRY(json::read_text(in)); break;
        // The two line numbers are decoded independently. A startLine of 20 with an endLine of 10
        // passes, and so does 0, so the order and the lower bound have to be checked where the
        // range is used.
        case 2: r.startLine = TRY(count(in)); break;
        default: r.endLine = TRY(count(in)); break;
        }
        return {};
    }
};

struct EvidenceFields {
    using Record = Evidence;
    static constexpr std::string_view expecting = "struct Evidence";
    static constexpr std::string_view length_expecting = "struct Evidence with 2 elements";
    static constexpr std::array<Field, 2> fields = {{required("cardId"), required("files")}};
    template <class In>
    static Result<void> read(Evidence& r, std::size_t field, In& in) {
        if (field == 0) r.cardId = TRY(json::read_text(in));
        else r.files = TRY(json::read_sequence(in, [](auto& x) { return json::read_record<RangeFields>(x); }));
        return {};
    }
};

struct SearchFields {
    using Record = Search;
    static constexpr std::string_view expecting = "struct Search";
    static constexpr std::string_view length_expecting = "struct Search with 4 elements";
    // Unlike in FindFields, query is required here, and prefix is at position 2 rather than at 1
    // as in ListFields, so the cases cannot be copied from either.
    static constexpr std::array<Field, 4> fields = {
        {required("folderId"), required("query"), optional("prefix"), required("offset")}};
    template <class In>
    static Result<void> read(Search& r, std::size_t field, In& in) {
        switch (field) {
        case 0: r.folderId = TRY(json::read_text(in)); break;
        case 1: r.query = TRY(json::read_text(in)); break;
        case 2: r.prefix = TRY(optional_text(in)); break;
        default: r.offset = TRY(count(in)); break;
        }
        return {};
    }
};

}  // namespace

// The readers check shape and types alone and need no draft or lock. Meaning, such as whether an
// id exists in the staged project, is outside what a successful result says.
Result<Find> read_find(const json::Value& v) { return json::read_record<FindFields>(v); }
Result<Read> read_read(const json::Value& v) { return json::read_record<ReadFields>(v); }
Result<Save> read_save(const json::Value& v) { return json::read_record<SaveFields>(v); }
Result<Branches> read_branches(const json::Value& v) { return json::read_record<BranchesFields>(v); }
Result<Links> read_links(const json::Value& v) { return json::read_record<LinksFields>(v); }
Result<Text> read_text_argument(const json::Value& v) { return json::read_record<TextFields>(v); }
Result<Clarification> read_clarification(const json::Value& v) { return json::read_record<ClarificationFields>(v); }
Result<List> read_list(const json::Value& v) { return json::read_record<ListFields>(v); }
// Reads one range as the whole argument, where read_evidence meets ranges only as elements of
// files.
Result<Range> read_range(const json::Value& v) { return json::read_record<RangeFields>(v); }
Result<Evidence> read_evidence(const json::Value& v) { return json::read_record<EvidenceFields>(v); }
Result<Search> read_search(const json::Value& v) { return json::read_record<SearchFields>(v); }

}  // namespace mirrowlane::app
