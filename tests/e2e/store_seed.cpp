// Stores small maps into a fresh data directory's store before the program starts, through the
// store's own save, so a browser test can expect them on the first screen.
//
//   store_seed DATABASE ID TITLE [ID TITLE ...]

#include <iostream>
#include <string>

#include "core/model/records.hpp"
#include "core/store/project_rows.hpp"
#include "core/store/store.hpp"

int main(int argc, char** argv) {
    using namespace mirrowlane;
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
