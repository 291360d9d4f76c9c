#include "platform/deep_links/deep_links.hpp"

#include <algorithm>
#include <cctype>

namespace mirrowlane::platform {
namespace {

bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_link_of(std::string_view text, std::span<const std::string> schemes) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
    // Spaces and control characters never occur in a link the desktop hands over.
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }))
        return false;
    const auto scheme = text.substr(0, colon);
    return std::any_of(schemes.begin(), schemes.end(), [&](const std::string& s) { return same_letters(s, scheme); });
}

}  // namespace

std::vector<std::string> deep_links_in(std::span<const std::string> args, std::span<const std::string> schemes) {
    std::vector<std::string> links;
    for (std::size_t i = 1; i < args.size(); ++i)
        if (is_link_of(args[i], schemes)) links.push_back(args[i]);
    return links;
}

DeepLinks::DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

void DeepLinks::set_current(std::span<const std::string> args) {
    auto links = deep_links_in(args, schemes_);
    std::lock_guard lock(mutex_);
    current_ = std::move(links);
}

std::vector<std::string> DeepLinks::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void DeepLinks::listen(Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
}

bool DeepLinks::deliver_from(std::span<const std::string> args) const {
    auto links = deep_links_in(args, schemes_);
    if (links.empty()) return false;
    json::Value payload = json::Value::array();
    for (auto& link : links) payload.push_back(std::move(link));
    std::vector<Handler> handlers;
    {
        // Handlers run outside the lock, so one may subscribe another.
        std::lock_guard lock(mutex_);
        handlers = handlers_;
    }
    for (const auto& handler : handlers) handler(payload);
    return true;
}

}  // namespace mirrowlane::platform
