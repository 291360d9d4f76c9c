#include "core/model/map_file.hpp"

#include "core/json/value.hpp"
#include "core/model/json_forms.hpp"
#include "core/model/validation.hpp"

namespace mirrowlane::model {

Result<Project> parse_project_file(std::string_view text) {
    if (text.size() > kMapFileLimit) return Error("Файл карты превышает 12 МиБ");
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

    auto value = json::parse_value(text);
    if (!value) return std::move(value.error()).context("Файл не содержит корректный JSON");
    TRY(check_project_schema(*value));
    auto project = TRY(read_project(*value));
    TRY(check_map(project));
    return project;
}

std::string map_file_text(const Project& project) {
    std::string pretty = project_to_pretty_json(project);
    if (pretty.size() <= kMapFileLimit) return pretty;
    return project_to_json(project);
}

}  // namespace mirrowlane::model
