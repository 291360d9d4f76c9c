// Stores small maps into a fresh data directory's store before the program starts, through the
// store's own save, so a browser test can expect them on the first screen.
//
//   store_seed DATABASE ID TITLE [ID TITLE ...]
//   store_seed --history DATABASE ID OPERATIONS   a 50-card map with that many operations, as
//                                                 a sync would store them: kinds and two authors
//                                                 in turn, ten minutes apart, so none merge
//   store_seed --cards DATABASE ID CARDS PARAGRAPHS   a map of that many cards under one root, each
//                                                 body that many Russian paragraphs with a list
//                                                 and a code block, four children per card and
//                                                 every third card related to its next sibling
//   store_seed --prompt DATABASE MAP CARD QUESTION   the map of the file MAP, stored with QUESTION
//                                                 as the question that made its card CARD

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/history/operation.hpp"
#include "core/model/map_file.hpp"
#include "core/model/records.hpp"
#include "core/store/history.hpp"
#include "core/store/project_rows.hpp"
#include "core/store/store.hpp"

namespace {

using namespace mirrowlane;

int seed_history(const char* database, const std::string& id, int operations) {
    auto store = store::open_store(database);
    if (!store) {
        std::cerr << "store_seed: " << store.error().joined() << "\n";
        return 1;
    }
    constexpr int kCards = 50;
    model::Project project;
    project.projectId = id;
    project.title = "History bench";
    project.rootCardId = "c0";
    for (int i = 0; i < kCards; ++i) {
        project.cards.push_back(model::Card{.id = "c" + std::to_string(i),
                                            .title = "Card " + std::to_string(i),
                                            .body = "Line one of card " + std::to_string(i) + ".\nLine two."});
    }
    std::vector<std::string> children;
    for (int i = 1; i < kCards; ++i) children.push_back("c" + std::to_string(i));
    project.cards[0].children = std::move(children);
    if (auto saved = store::save_project(*store, store::ProjectView{.project = project}); !saved) {
        std::cerr << "store_seed: " << saved.error().joined() << "\n";
        return 1;
    }
    auto connection = store::connect(*store);
    if (!connection) {
        std::cerr << "store_seed: " << connection.error().joined() << "\n";
        return 1;
    }
    constexpr std::int64_t kStart = 1'780'000'000'000;
    constexpr model::OperationKind kKinds[] = {model::OperationKind::manual, model::OperationKind::assistant,
                                               model::OperationKind::sync};
    for (int n = 0; n < operations; ++n) {
        history::Operation operation{.id = "bench-op-" + std::to_string(n),
                                     .kind = kKinds[n % 3],
                                     .at = kStart + n * 600'000,
                                     .author = history::Author{.id = n % 2 == 0 ? "ann" : "bo",
                                                               .name = n % 2 == 0 ? "Ann" : "Bo"}};
        for (int k = 0; k < 1 + n % 3; ++k) {
            const model::Card& card = project.cards[static_cast<std::size_t>((n * 7 + k) % kCards)];
            model::Card after = card;
            after.body += "\nEdit " + std::to_string(n) + ".";
            operation.cards[card.id] = history::CardChange{.before = card, .after = after};
        }
        if (auto stored = store::record_remote_operation(*connection, id, operation); !stored) {
            std::cerr << "store_seed: " << stored.error().joined() << "\n";
            return 1;
        }
    }
    return 0;
}

// Ids that sort in card order, since a relation is held by the smaller id.
std::string card_id(int i) {
    std::string digits = std::to_string(i);
    return "c" + std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits;
}

int seed_cards(const char* database, const std::string& id, int count, int paragraphs) {
    auto store = store::open_store(database);
    if (!store) {
        std::cerr << "store_seed: " << store.error().joined() << "\n";
        return 1;
    }
    const std::string paragraph =
        "Сервис принимает запрос, проверяет подпись и тело, сохраняет заказ в одной транзакции и публикует "
        "событие для других сервисов. Повторная доставка не создаёт второго заказа: ключ идемпотентности "
        "хранится рядом с заказом, а обработчик сверяет его до записи. Order intake keeps the request id.";
    model::Project project;
    project.projectId = id;
    project.title = "Документы: " + std::to_string(count) + " карточек";
    project.rootCardId = card_id(0);
    for (int i = 0; i < count; ++i) {
        std::string body;
        for (int k = 0; k < paragraphs; ++k) body += paragraph + "\n\n";
        body += "- **Вход:** HTTP POST /orders\n- *Выход:* событие OrderCreated\n\n";
        body += "```\nPOST /orders HTTP/1.1\nIdempotency-Key: " + std::to_string(i) + "\n```";
        model::Card card{.id = card_id(i), .title = "Карточка " + std::to_string(i), .body = body};
        card.position = model::Position{.x = (i % 20) * 320, .y = (i / 20) * 200};
        // Every third card is related to its next sibling, as the cards of one step are.
        if (i % 3 == 1 && i % 4 != 0 && i + 1 < count)
            card.relations.push_back(model::Relation{.target = card_id(i + 1), .label = "далее"});
        project.cards.push_back(std::move(card));
    }
    // A tree of four children per card, as a study lays a map out.
    for (int i = 1; i < count; ++i) {
        auto& children = project.cards[static_cast<std::size_t>((i - 1) / 4)].children;
        if (!children) children.emplace();
        children->push_back(card_id(i));
    }
    if (auto saved = store::save_project(*store, store::ProjectView{.project = project}); !saved) {
        std::cerr << "store_seed: " << saved.error().joined() << "\n";
        return 1;
    }
    return 0;
}

int seed_prompted(const char* database, const char* map_path, const std::string& card, const std::string& question) {
    std::ifstream file(map_path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    auto project = model::parse_project_file(text.str());
    if (!file || !project) {
        std::cerr << "store_seed: " << (project ? std::string("cannot read the map") : project.error().joined())
                  << "\n";
        return 1;
    }
    auto store = store::open_store(database);
    if (!store) {
        std::cerr << "store_seed: " << store.error().joined() << "\n";
        return 1;
    }
    const store::CardPromptInput prompt{.cardId = card, .kind = store::CardPromptKind::question, .text = question};
    if (auto saved = store::save_project_with_prompt(*store, store::ProjectView{.project = *project}, prompt); !saved) {
        std::cerr << "store_seed: " << saved.error().joined() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--history") return seed_history(argv[2], argv[3], std::stoi(argv[4]));
    if (argc == 6 && std::string(argv[1]) == "--cards")
        return seed_cards(argv[2], argv[3], std::stoi(argv[4]), std::stoi(argv[5]));
    if (argc == 6 && std::string(argv[1]) == "--prompt") return seed_prompted(argv[2], argv[3], argv[4], argv[5]);
    if (argc < 4 || argc % 2 != 0) {
        std::cerr << "usage: store_seed DATABASE ID TITLE [ID TITLE ...]\n";
        return 2;
    }
    auto store = store::open_store(argv[1]);
    if (!store) {
        std::cerr << "store_seed: " << store.error().joined() << "\n";
        return 1;
    }
    for (int i = 2; i + 1 < argc; i += 2) {
        model::Project project;
        project.projectId = argv[i];
        project.title = argv[i + 1];
        project.rootCardId = "root";
        project.cards = {model::Card{.id = "root", .title = project.title, .body = "See [the detail](card:detail)."},
                         model::Card{.id = "detail", .title = "Detail", .body = "Text of the detail."}};
        if (auto saved = store::save_project(*store, store::ProjectView{.project = std::move(project)}); !saved) {
            std::cerr << "store_seed: " << saved.error().joined() << "\n";
            return 1;
        }
    }
    return 0;
}
