/*
 * Converts lists and sets of ids to JSON array text and back, and file paths to UTF-8 text.
 */
#include "core/store/texts.hpp"

#include "core/base/utf8.hpp"
#include "core/json/decode.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::store {
namespace {

// The comma goes before every id but the first, so an empty container gives [].
template <class Ids>
std::string array_json(const Ids& ids) {
    std::string out = "[";
    bool first = true;
    for (const std::string& id : ids) {
        if (!first) out += ',';
        first = false;
        json::append_string(out, id);
    }
    out += ']';
    return out;
}

}  // namespace

std::string id_list_json(const std::vector<std::string>& ids) { return array_json(ids); }
std::string id_set_json(const std::set<std::string>& ids) { return array_json(ids); }

Result<std::vector<std::string>> read_id_list(std::string_view text) {
    return json::read_whole_text(text, [](json::TextReader& r) {
        return json::read_sequence(r, [](json::TextReader& x) { return x.read_string(); });
    });
}

// Reads the text as a list first, so a repeated id is no error and collapses into one.
Result<std::set<std::string>> read_id_set(std::string_view text) {
    auto ids = TRY(read_id_list(text));
    return std::set<std::string>(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
}

// Lossy: a path that is not valid UTF-8 cannot be recovered from this text.
std::string path_text(const std::filesystem::path& path) { return decode_utf8_lossy(path.native()); }

}  // namespace mirrowlane::store
