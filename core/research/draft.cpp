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

// The ids the draft may not take: the copy's and, as they are read, the staged cards'. The views
// point into the copy's cards and into `staged_ids`, which outlive them.
Result<IdViews> taken_ids(const Project& copy, const std::vector<StagedCard>& staged,
                          std::vector<std::string>& staged_ids) {
    staged_ids.reserve(staged.size());
    IdViews ids;
    ids.reserve(copy.cards.size() + staged.size());
    for (const Card& card : copy.cards) ids.insert(card.id);
    for (const StagedCard& s : staged) {
        staged_ids.push_back(s.card.id);
        if (!ids.insert(staged_ids.back()).second) return message("Используйте новый ID вместо " + s.card.id);
    }
    return ids;
}

// Children by parent, in staged order; parents in byte order.
ChildGroups child_groups(const std::vector<StagedCard>& staged) {
    ChildGroups groups;
    for (const StagedCard& s : staged) {
        if (!s.parentId) continue;
        const std::string label = s.card.layerTitle ? trimmed(*s.card.layerTitle) : trimmed(s.card.title);
        groups[*s.parentId].push_back({s.card.id, label, s.parentMention, s.step});
    }
    return groups;
}

struct CardRules {
    const Project& project;
    const Card* old_root = nullptr;
    bool new_build = false;
    const IdViews& ids;
    const RepositorySources& sources;
    const ReadRanges& read_ranges;
    sources::SourceFiles& reader;
};

// A staged card as it joins the map: trimmed, without lists, origin or edits of its own, links
// to unknown cards shown as code, and its sources checked against what was read.
Result<void> prepare_staged_card(StagedCard& s, const CardRules& rules) {
    Card& card = s.card;
    const bool is_root = card.id == rules.project.rootCardId;
    if (is_root == s.parentId.has_value())
        return message("Укажите родительскую карточку для " + card.id + ". Только обзор может быть без родителя.");
    if (s.step && (!s.parentId || *s.step < 1))
        return message("Номер шага допустим только у подэтапа и начинается с 1");
    card.title = trimmed(card.title);
    if (rules.new_build && is_root && rules.old_root && rules.old_root->layerTitle)
        card.layerTitle = rules.old_root->layerTitle;
    if (card.layerTitle) card.layerTitle = trimmed(*card.layerTitle);
    if (!card.layerTitle || card.layerTitle->empty()) return message("Назовите слой карточки " + card.id);
    card.children = std::vector<std::string>{};
    card.sequence.clear();
    const std::vector<model::ByteRange> unknown = links_not_in(card.body, rules.ids);
    for (auto it = unknown.rbegin(); it != unknown.rend(); ++it)
        card.body.replace(it->begin, it->end - it->begin,
                          code_span(std::string_view(card.body).substr(it->begin, it->end - it->begin)));
    if (card.title.empty() || trim_white_space(card.body).empty()) return message("Модель вернула пустую карточку");
    card.origin.reset();
    card.edited = false;
    card.editorialNote.reset();
    card.dependencyHashes.clear();
    card.sources = TRY(rebuilt_sources(card, rules.sources, rules.read_ranges, rules.reader));
    return {};
}

using CardIndex = std::unordered_map<std::string_view, std::size_t>;

// Where each card stands in the copy: the first of an id, as a lookup finds it.
CardIndex card_index(const Project& copy) {
    CardIndex index;
    index.reserve(copy.cards.size());
    for (std::size_t i = 0; i < copy.cards.size(); ++i) index.emplace(copy.cards[i].id, i);
    return index;
}

struct PlacementRules {
    const Project& project;
    const model::CardTree& tree;
    const IdViews& fresh;
    bool single = false;
    std::string_view link_word;
};

struct Placement {
    IdSet changed;  // the map's cards that gained children
    bool lists_rebuilt = false;
};

// Each parent lists its new children, in order, and links them from its body. A parent without
// a list gets one from the tree first.
Result<Placement> place_under_parents(Project& copy, const CardIndex& index, const ChildGroups& groups,
                                      const PlacementRules& rules) {
    Placement placement;
    for (const auto& [parent_id, entries] : groups) {
        if (!rules.fresh.contains(parent_id) && !rules.tree.depths.contains(parent_id))
            return message("Родительская карточка " + parent_id + " отсутствует в дереве");
        auto at = index.find(parent_id);
        if (at == index.end()) return message("Родительская карточка отсутствует");
        Card& parent = copy.cards[at->second];
        if (!parent.children) {
            std::vector<std::string> kids;
            for (const auto& [id, distance] : model::cards_near(rules.tree, parent_id, 1))
                if (distance == 1) kids.push_back(id);
            parent.children = std::move(kids);
            placement.lists_rebuilt = true;
        }
        if (!rules.single && parent.children->size() + entries.size() > kMaxDirectBranches)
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
        TRY(model::link_new_cards(parent, links, rules.link_word));
        if (model::find_card(rules.project, parent_id)) placement.changed.insert(parent_id);
    }
    return placement;
}

// Dependants of a parent whose body gained links stay fresh: their recorded digest of the
// parent moves to its new body.
void keep_dependants_fresh(Project& copy, const Project& project, const CardIndex& index, const IdSet& changed) {
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> rehashed;  // id -> (old, new)
    for (const std::string& id : changed) {
        const Card* before = model::find_card(project, id);
        const Card& after = copy.cards[index.at(id)];
        if (before && before->body != after.body)
            rehashed.emplace(id, std::pair{model::card_content_hash(*before), model::card_content_hash(after)});
    }
    if (rehashed.empty()) return;
    for (Card& card : copy.cards)
        for (auto& [id, hash] : card.dependencyHashes)
            if (auto it = rehashed.find(id); it != rehashed.end() && hash == it->second.first) hash = it->second.second;
}

// A new map without folders takes its topic, and maybe its title, from the overview.
Result<void> take_topic_from_overview(Project& copy, bool english) {
    const Card* root = model::find_card(copy, copy.rootCardId);
    if (!root) return message(std::string(model::kRootCardMissing));
    const std::string label = model::layer_label(*root);
    if (is_default_project_title(label))
        return message(english ? "Give the overview a title that describes the research topic"
                               : "Назовите обзор по теме исследования");
    if (is_default_project_title(copy.title)) copy.title = label;
    copy.topic = label;
    return {};
}

struct LevelInput {
    const Project& project;
    const model::CardTree& tree;
    const ChildGroups& groups;
    const IdViews& fresh;
    // The fresh cards only joined lists the map had: the map's tree holds for the copy.
    bool map_tree_holds = false;
};

// The copy's depth, every new card hanging below the overview. Where the map's tree holds, the
// fresh cards stand one below their parents; anything else builds the copy's tree.
Result<std::uint64_t> draft_levels(const Project& copy, const LevelInput& in) {
    std::optional<std::map<std::string_view, std::uint64_t>> below;
    if (in.map_tree_holds) below = fresh_depths(in.project, in.tree, in.groups, in.fresh);
    std::optional<model::CardTree> new_tree;
    if (!below) new_tree = model::card_tree(copy, true);
    std::uint64_t levels = model::card_tree_depth(new_tree ? *new_tree : in.tree);
    for (const std::string_view id : in.fresh) {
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
    return levels;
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

Result<AppliedDraft> apply_research_draft(std::vector<StagedCard> staged, const Project& project, const DraftRun& run) {
    if (staged.empty()) return message("В карте нет новых карточек");

    // A new build keeps only the question cards. The ids below are views into the copy's cards,
    // which the staged cards join without moving them.
    const bool new_build = run.existing_levels == 0;
    Project copy = copy_with_room(project, staged.size(), new_build);
    std::optional<model::CardTree> built_tree;
    const model::CardTree& tree =
        run.project_tree ? *run.project_tree : built_tree.emplace(model::card_tree(project, true));
    std::vector<std::string> staged_ids;
    const IdViews ids = TRY(taken_ids(copy, staged, staged_ids));
    const ChildGroups groups = child_groups(staged);

    sources::SourceFiles reader = TRY(sources::repository_folder(run.repository_folder));
    const CardRules rules{project,     model::find_card(project, project.rootCardId),
                          new_build,   ids,
                          run.sources, run.read_ranges,
                          reader};
    IdViews fresh;
    bool linked_to_sources = false;
    bool all_under_parents = true;
    for (StagedCard& s : staged) {
        TRY(prepare_staged_card(s, rules));
        linked_to_sources = linked_to_sources || !s.card.sources.empty();
        all_under_parents = all_under_parents && s.parentId;
        copy.cards.push_back(std::move(s.card));
        fresh.insert(copy.cards.back().id);
    }

    const CardIndex index = card_index(copy);
    const Placement placement =
        TRY(place_under_parents(copy, index, groups,
                                {project, tree, fresh, staged.size() == 1, model::read_more_word(run.english)}));
    keep_dependants_fresh(copy, project, index, placement.changed);
    if (new_build && !run.repository_folder) TRY(take_topic_from_overview(copy, run.english));
    TRY(model::validate_project(copy));
    const std::uint64_t levels = TRY(draft_levels(copy, {project, tree, groups, fresh,
                                                         !new_build && all_under_parents && !placement.lists_rebuilt}));
    if (levels > run.level_limit) return message("Карта глубже заданного уровня");
    // Research of a folder cites it.
    if (run.repository_folder && !linked_to_sources) return message("Модель не привязала новые карточки к исходникам");
    return AppliedDraft{std::move(copy), levels};
}

}  // namespace mirrowlane::research
