#include "core/research/draft.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/base/sha256.hpp"
#include "core/base/text.hpp"
#include "core/model/digests.hpp"
#include "core/model/study_links.hpp"
#include "core/model/validation.hpp"
#include "core/sources/lines.hpp"
#include "core/sources/source_files.hpp"

namespace mirrowlane::research {
namespace {

using model::Card;
using model::Project;

Error message(std::string text) { return Error(std::move(text)); }

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

struct ChildEntry {
    std::string id;
    std::string label;
    std::optional<std::string> mention;
    std::optional<std::uint64_t> step;
};

// The range's text as a code span: a fence one backtick longer than any run inside it.
std::string code_span(std::string_view text) {
    std::size_t longest = 0, run = 0;
    for (char c : text) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    const std::string fence(longest + 1, '`');
    return fence + " " + std::string(text) + " " + fence;
}

Result<std::vector<model::Source>> rebuilt_sources(const Card& card, const RepositorySources& run,
                                                   const ReadRanges& read_ranges, sources::SourceFiles& reader) {
    std::vector<model::Source> out;
    for (const model::Source& staged : card.sources) {
        auto file = run.files.find(staged.path);
        if (file == run.files.end()) return message("Модель сослалась на неизвестный файл " + staged.path);
        if (!staged.startLine || !staged.endLine) return message("Модель не указала строки источника");
        const std::uint64_t start = *staged.startLine, end = *staged.endLine;
        bool inside = start >= 1 && start <= end && end <= file->second.lines.size();
        if (inside) {
            inside = false;
            if (auto read = read_ranges.find(staged.path); read != read_ranges.end())
                for (const LineSpan& span : read->second) inside = inside || (span.first <= start && end <= span.last);
        }
        if (!inside)
            return message("Строки " + staged.path + ":" + std::to_string(start) + "–" + std::to_string(end) +
                           " вне предоставленного фрагмента");
        const std::vector<std::string_view>& lines = file->second.lines;
        std::string fragment;
        for (std::uint64_t line = start; line <= end; ++line) {
            if (line > start) fragment.push_back('\n');
            fragment += lines[line - 1];
        }
        model::Source source;
        source.path = staged.path;
        source.startLine = start;
        source.endLine = end;
        source.sha256 = file->second.sha256;
        source.fragmentSha256 = sha256_hex(fragment);
        source.fragmentAnchor = sha256_hex(lines[start - 1]);
        sources::SourceRefresh refreshed = TRY(sources::refresh_source(reader, source));
        if (refreshed.changed)
            return message("Файл " + staged.path + " изменился во время исследования. Запустите его снова.");
        source = std::move(refreshed.source);
        if (run.folderId) source.folderId = run.folderId;
        if (std::find(out.begin(), out.end(), source) == out.end()) out.push_back(std::move(source));
    }
    return out;
}

template <class Known>
std::vector<model::ByteRange> links_not_in(std::string_view body, const Known& known) {
    std::vector<model::ByteRange> ranges;
    model::MarkdownParser parser(body);
    std::size_t image_depth = 0;
    while (const model::MarkdownEvent* event = parser.next())
        if (auto id = markdown_text_filter(*event, image_depth); id && !known.contains(*id))
            ranges.push_back(event->range);
    return ranges;
}

using IdViews = std::unordered_set<std::string_view>;

// A copy of the map, only its question cards when `questions_only`, with room for `extra` more
// cards.
Project copy_with_room(const Project& project, std::size_t extra, bool questions_only) {
    // Every member by name: a member added to Project stops the build here rather than go missing.
    const auto& [schema_version, project_id, title, root_card_id, topic, cards] = project;
    Project copy{schema_version, project_id, title, root_card_id, topic, {}};
    copy.cards.reserve(cards.size() + extra);
    for (const Card& card : cards)
        if (!questions_only || card.origin) copy.cards.push_back(card);
    return copy;
}

using ChildGroups = std::map<std::string, std::vector<ChildEntry>, std::less<>>;

// The depths the copy's card tree gives the fresh cards, worked out from the map's own tree
// where that is exact: each parent among the map's cards kept its child list and only gained
// fresh cards, and no list or question of the map's cards names a fresh id. The copy's tree is
// then the map's with each fresh card one step below its parent, and the map's cards keep their
// depths. None when the copy's tree must be built. Every fresh card has a parent.
std::optional<std::map<std::string_view, std::uint64_t>> fresh_depths(const Project& project,
                                                                      const model::CardTree& tree,
                                                                      const ChildGroups& groups, const IdViews& fresh) {
    for (const auto& [id, children] : tree.child_ids)
        for (const std::string& child : children)
            if (fresh.contains(child)) return std::nullopt;
    for (const Card& card : project.cards)
        if (card.origin && fresh.contains(card.origin->parentId)) return std::nullopt;
    std::map<std::string_view, std::uint64_t> depths;
    // Children of a fresh card wait for its depth; a loop of fresh cards never gets one.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [parent_id, entries] : groups) {
            if (depths.contains(entries.front().id)) continue;
            std::optional<std::uint64_t> parent;
            if (!fresh.contains(parent_id)) {
                if (auto found = tree.depths.find(parent_id); found != tree.depths.end()) parent = found->second;
            } else if (auto found = depths.find(parent_id); found != depths.end()) {
                parent = found->second;
            }
            if (!parent) continue;
            for (const ChildEntry& entry : entries) depths.emplace(entry.id, *parent + 1);
            grew = true;
        }
    }
    return depths;
}

}  // namespace

bool is_default_project_title(std::string_view title) {
    return title == model::kNewProjectTitleEn || title == model::kNewProjectTitle;
}

std::optional<std::string> markdown_text_filter(const model::MarkdownEvent& event, std::size_t& image_depth) {
    using model::MarkdownEventKind;
    using model::MarkdownTag;
    if (event.tag == MarkdownTag::image && event.kind == MarkdownEventKind::start) ++image_depth;
    else if (event.tag == MarkdownTag::image && event.kind == MarkdownEventKind::end && image_depth > 0) --image_depth;
    else if (event.tag == MarkdownTag::link && event.kind == MarkdownEventKind::start && image_depth == 0)
        if (auto id = model::parse_card_link(event.destination)) return std::string(*id);
    return std::nullopt;
}

std::vector<model::ByteRange> unknown_card_links(std::string_view body, const IdSet& known) {
    return links_not_in(body, known);
}

Result<const Card*> card_level(const Project& project, const model::CardTree& tree, const Card& card) {
    auto depth = tree.depths.find(card.id);
    if (depth == tree.depths.end()) return message("У карточки нет уровня на карте");
    if (depth->second > 0) {
        for (const Card& parent : project.cards) {
            auto d = tree.depths.find(parent.id);
            if (d == tree.depths.end() || d->second + 1 != depth->second) continue;
            for (const auto& [id, distance] : model::cards_near(tree, parent.id, 1))
                if (distance == 1 && id == card.id) return &parent;
        }
    }
    return message("У карточки нет родительского этапа");
}

Result<AppliedDraft> apply_research_draft(std::vector<StagedCard> staged, const Project& project,
                                          const RepositorySources& sources, const ReadRanges& read_ranges,
                                          std::uint64_t existing_levels, std::uint64_t level_limit,
                                          const std::optional<std::filesystem::path>& repository_folder, bool english,
                                          const model::CardTree* project_tree) {
    // 1. Something to apply.
    if (staged.empty()) return message("В карте нет новых карточек");

    // 2. The copy; a new build keeps only the question cards. The ids below are views into its
    // cards, which the staged cards join without moving them.
    const bool new_build = existing_levels == 0;
    Project copy = copy_with_room(project, staged.size(), new_build);
    std::optional<model::CardTree> built_tree;
    if (!project_tree) project_tree = &built_tree.emplace(model::card_tree(project, true));
    const model::CardTree& tree = *project_tree;

    // 3. Fresh ids.
    std::vector<std::string> staged_ids;
    staged_ids.reserve(staged.size());
    IdViews ids;
    ids.reserve(copy.cards.size() + staged.size());
    for (const Card& card : copy.cards) ids.insert(card.id);
    for (const StagedCard& s : staged) {
        staged_ids.push_back(s.card.id);
        if (!ids.insert(staged_ids.back()).second) return message("Используйте новый ID вместо " + s.card.id);
    }

    // 4. Children by parent, in staged order; parents in byte order.
    ChildGroups groups;
    for (const StagedCard& s : staged) {
        if (!s.parentId) continue;
        const std::string label = s.card.layerTitle ? trimmed(*s.card.layerTitle) : trimmed(s.card.title);
        groups[*s.parentId].push_back({s.card.id, label, s.parentMention, s.step});
    }

    // 5. The reader that checks cited files on disk.
    sources::SourceFiles reader = TRY(sources::repository_folder(repository_folder));

    // 6. Each staged card.
    const Card* old_root = model::find_card(project, project.rootCardId);
    const bool single = staged.size() == 1;
    IdViews fresh;
    bool linked_to_sources = false;
    bool all_under_parents = true;
    for (StagedCard& s : staged) {
        Card& card = s.card;
        const bool is_root = card.id == project.rootCardId;
        if (is_root == s.parentId.has_value())
            return message("Укажите родительскую карточку для " + card.id + ". Только обзор может быть без родителя.");
        if (s.step && (!s.parentId || *s.step < 1))
            return message("Номер шага допустим только у подэтапа и начинается с 1");
        card.title = trimmed(card.title);
        if (new_build && is_root && old_root && old_root->layerTitle) card.layerTitle = old_root->layerTitle;
        if (card.layerTitle) card.layerTitle = trimmed(*card.layerTitle);
        if (!card.layerTitle || card.layerTitle->empty()) return message("Назовите слой карточки " + card.id);
        card.children = std::vector<std::string>{};
        card.sequence.clear();
        const std::vector<model::ByteRange> unknown = links_not_in(card.body, ids);
        for (auto it = unknown.rbegin(); it != unknown.rend(); ++it)
            card.body.replace(it->begin, it->end - it->begin,
                              code_span(std::string_view(card.body).substr(it->begin, it->end - it->begin)));
        if (card.title.empty() || trim_white_space(card.body).empty()) return message("Модель вернула пустую карточку");
        card.origin.reset();
        card.edited = false;
        card.editorialNote.reset();
        card.dependencyHashes.clear();
        card.sources = TRY(rebuilt_sources(card, sources, read_ranges, reader));
        linked_to_sources = linked_to_sources || !card.sources.empty();
        all_under_parents = all_under_parents && s.parentId;
        copy.cards.push_back(std::move(card));
        fresh.insert(copy.cards.back().id);
    }

    // 7. Where each card stands in the copy: the first of an id, as a lookup finds it.
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(copy.cards.size());
    for (std::size_t i = 0; i < copy.cards.size(); ++i) index.emplace(copy.cards[i].id, i);

    // 8. Placement under each parent.
    const std::string_view link_word = model::read_more_word(english);
    IdSet changed;
    bool lists_rebuilt = false;
    for (const auto& [parent_id, entries] : groups) {
        if (!fresh.contains(parent_id) && !tree.depths.contains(parent_id))
            return message("Родительская карточка " + parent_id + " отсутствует в дереве");
        auto at = index.find(parent_id);
        if (at == index.end()) return message("Родительская карточка отсутствует");
        Card& parent = copy.cards[at->second];
        if (!parent.children) {
            std::vector<std::string> kids;
            for (const auto& [id, distance] : model::cards_near(tree, parent_id, 1))
                if (distance == 1) kids.push_back(id);
            parent.children = std::move(kids);
            lists_rebuilt = true;
        }
        if (!single && parent.children->size() + entries.size() > kMaxDirectBranches)
            return message("У карточки " + parent_id + " больше " + std::to_string(kMaxDirectBranches) +
                           " прямых веток. Объедините новые темы в общие категории или углубите существующую ветку.");
        std::map<std::uint64_t, std::string> steps;
        for (const ChildEntry& entry : entries) {
            if (entry.step && !steps.emplace(*entry.step, entry.id).second)
                return message("Повторяется номер шага " + std::to_string(*entry.step) + " у карточки " + parent_id);
            parent.children->push_back(entry.id);
        }
        for (auto& [step, id] : steps) parent.sequence.push_back(id);
        std::vector<model::NewCardLink> links;
        for (const ChildEntry& entry : entries) links.push_back({entry.id, entry.label, entry.mention});
        TRY(model::link_new_cards(parent, links, link_word));
        if (model::find_card(project, parent_id)) changed.insert(parent_id);
    }

    // 9. Dependants of a parent whose body gained links stay fresh.
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> rehashed;  // id -> (old, new)
    for (const std::string& id : changed) {
        const Card* before = model::find_card(project, id);
        const Card& after = copy.cards[index.at(id)];
        if (before && before->body != after.body)
            rehashed.emplace(id, std::pair{model::card_content_hash(*before), model::card_content_hash(after)});
    }
    if (!rehashed.empty())
        for (Card& card : copy.cards)
            for (auto& [id, hash] : card.dependencyHashes)
                if (auto it = rehashed.find(id); it != rehashed.end() && hash == it->second.first)
                    hash = it->second.second;

    // 10. A new map without folders takes its topic, and maybe its title, from the overview.
    if (new_build && !repository_folder) {
        const Card* root = model::find_card(copy, copy.rootCardId);
        if (!root) return message(std::string(model::kRootCardMissing));
        const std::string label = model::layer_label(*root);
        if (is_default_project_title(label))
            return message(english ? "Give the overview a title that describes the research topic"
                                   : "Назовите обзор по теме исследования");
        if (is_default_project_title(copy.title)) copy.title = label;
        copy.topic = label;
    }

    // 11. The map's own rules.
    TRY(model::validate_project(copy));

    // 12. Every new card hangs below the overview. An extension that only hung cards under
    // existing lists has the map's tree with the fresh cards below their parents; anything else
    // builds the copy's tree.
    std::optional<std::map<std::string_view, std::uint64_t>> below;
    if (!new_build && all_under_parents && !lists_rebuilt) below = fresh_depths(project, tree, groups, fresh);
    std::optional<model::CardTree> new_tree;
    if (!below) new_tree = model::card_tree(copy, true);
    std::uint64_t levels = model::card_tree_depth(new_tree ? *new_tree : tree);
    for (const std::string_view id : fresh) {
        std::optional<std::uint64_t> depth;
        if (new_tree) {
            if (auto found = new_tree->depths.find(std::string(id)); found != new_tree->depths.end())
                depth = found->second;
        } else if (auto found = below->find(id); found != below->end()) {
            depth = found->second;
        }
        if (!depth) return message("В карте есть новые карточки без пути из обзора. Проверьте parentId.");
        levels = std::max(levels, *depth + 1);
    }

    // 13. No deeper than asked.
    if (levels > level_limit) return message("Карта глубже заданного уровня");

    // 14. Research of a folder cites it.
    if (repository_folder && !linked_to_sources) return message("Модель не привязала новые карточки к исходникам");

    return AppliedDraft{std::move(copy), levels};
}

}  // namespace mirrowlane::research
