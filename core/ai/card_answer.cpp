/*
 * Turns an answer text into a Draft or an error, never a partial draft. DraftFields describes the
 * record to json::read_record and stores each member; parse_card_answer then trims the two texts
 * and checks their lengths and the number of indexes.
 */
#include "core/ai/card_answer.hpp"

#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/json/decode.hpp"

namespace mirrowlane::ai {

namespace {

struct DraftFields {
    using Record = Draft;
    static constexpr std::string_view expecting = "struct Draft";
    static constexpr std::string_view length_expecting = "struct Draft with 5 elements";
    static constexpr bool refuse_unknown_keys = true;
    // The position in this array is the number read() switches on, from title at 0 to layerIcon at
    // 4, which takes the default branch. Reordering one without the other would store values in
    // the wrong members.
    static constexpr std::array<json::Field, 5> fields = {{{"title", true, false},
                                                           {"body", true, false},
                                                           {"sourceIndexes", true, false},
                                                           {"cardIndexes", true, false},
                                                           {"layerIcon"}}};
    template <class In>
    static Result<void> read(Draft& d, std::size_t field, In& in) {
        auto index = [](auto& x) { return json::read_int<std::uint64_t>(x, "u64"); };
        switch (field) {
        case 0: d.title = TRY(json::read_text(in)); break;
        case 1: d.body = TRY(json::read_text(in)); break;
        case 2: d.sourceIndexes = TRY(json::read_sequence(in, index)); break;
        case 3: d.cardIndexes = TRY(json::read_sequence(in, index)); break;
        default: d.layerIcon = TRY(json::read_nullable(in, [](auto& x) { return json::read_text(x); })); break;
        }
        return {};
    }
};

}  // namespace

Result<Draft> parse_card_answer(std::string_view answer) {
    auto read = json::read_whole_text(trim_white_space(answer),
                                      [](json::TextReader& r) { return json::read_record<DraftFields>(r); });
    if (!read) return std::move(read).error().context("Модель вернула ответ вне формата карточки");
    Draft draft = std::move(*read);
    draft.title = std::string(trim_white_space(draft.title));
    draft.body = std::string(trim_white_space(draft.body));
    // Counted after trimming, so a title of spaces alone gives 0 and is refused. Scalars are not
    // bytes: a Cyrillic word of five letters counts 5, though it takes 10 bytes in UTF-8.
    std::size_t title = count_scalars(draft.title), body = count_scalars(draft.body);
    if (title == 0 || title > kMaxDraftTitle) return Error("Модель вернула некорректный заголовок");
    if (body == 0 || body > kMaxDraftBody) return Error("Модель вернула некорректный текст");
    // The limit holds for each list by itself, not for their sum, and a list of exactly
    // kMaxDraftIndexes passes.
    if (draft.sourceIndexes.size() > kMaxDraftIndexes || draft.cardIndexes.size() > kMaxDraftIndexes)
        return Error("Модель вернула слишком много ссылок");
    return draft;
}

}  // namespace mirrowlane::ai
