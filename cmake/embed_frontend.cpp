// Build-time tool: turns the front-end's built folder into a C++ source that holds every file
// Brotli-compressed, with its media type, and the "sha256-…" hashes of the inline scripts and
// styles of index.html (the page's security policy allows only those).
//
//   embed_frontend DIST_DIR OUTPUT.cpp
//
// The output is rewritten only when its text changes, so an unchanged front-end recompiles nothing.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct MediaType {
    std::string_view extension;
    std::string_view type;
    bool text;
};

constexpr MediaType kMediaTypes[] = {
    {".html", "text/html; charset=utf-8", true},
    {".js", "text/javascript; charset=utf-8", true},
    {".mjs", "text/javascript; charset=utf-8", true},
    {".css", "text/css; charset=utf-8", true},
    {".json", "application/json", true},
    {".map", "application/json", true},
    {".svg", "image/svg+xml", true},
    {".txt", "text/plain; charset=utf-8", true},
    {".wasm", "application/wasm", false},
    {".png", "image/png", false},
    {".jpg", "image/jpeg", false},
    {".jpeg", "image/jpeg", false},
    {".gif", "image/gif", false},
    {".webp", "image/webp", false},
    {".ico", "image/x-icon", false},
    {".woff", "font/woff", false},
    {".woff2", "font/woff2", false},
    {".ttf", "font/ttf", false},
    {".otf", "font/otf", false},
};

const MediaType& media_type_of(const fs::path& path) {
    static constexpr MediaType kUnknown{"", "application/octet-stream", false};
    std::string extension = path.extension().string();
    std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& entry : kMediaTypes)
        if (entry.extension == extension) return entry;
    return kUnknown;
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::string> compress(std::string_view bytes, bool text) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    if (out.empty()) out.resize(16);  // the bound is 0 only for impossibly large inputs
    size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                               bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return std::nullopt;
    out.resize(size);
    return out;
}

std::string csp_hash(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    int length = EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
    return "sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<size_t>(length));
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// True when the opening tag (from "<" to ">") has a src attribute.
bool has_src_attribute(std::string_view tag) {
    std::string lowered = lower(tag);
    for (size_t at = lowered.find("src"); at != std::string::npos; at = lowered.find("src", at + 1)) {
        bool starts = at > 0 && std::isspace(static_cast<unsigned char>(lowered[at - 1]));
        size_t after = at + 3;
        while (after < lowered.size() && std::isspace(static_cast<unsigned char>(lowered[after]))) ++after;
        if (starts && after < lowered.size() &&
            (lowered[after] == '=' || lowered[after] == '>' || lowered[after] == '/'))
            return true;
    }
    return false;
}

// The text of each inline <script> (one without src) and <style> element, as the browser hashes
// it: the exact characters between the opening and the closing tag. Comments are skipped.
std::vector<std::string> inline_blocks(std::string_view html) {
    std::vector<std::string> blocks;
    std::string lowered = lower(html);
    size_t at = 0;
    while ((at = lowered.find('<', at)) != std::string::npos) {
        if (lowered.compare(at, 4, "<!--") == 0) {
            size_t end = lowered.find("-->", at + 4);
            if (end == std::string::npos) break;
            at = end + 3;
            continue;
        }
        std::string_view name;
        for (std::string_view candidate : {"script", "style"}) {
            size_t after = at + 1 + candidate.size();
            if (lowered.compare(at + 1, candidate.size(), candidate) == 0 && after < lowered.size() &&
                (std::isspace(static_cast<unsigned char>(lowered[after])) || lowered[after] == '>' ||
                 lowered[after] == '/'))
                name = candidate;
        }
        if (name.empty()) {
            ++at;
            continue;
        }
        size_t tag_end = lowered.find('>', at);
        if (tag_end == std::string::npos) break;
        std::string closing = "</" + std::string(name);
        size_t close = lowered.find(closing, tag_end + 1);
        if (close == std::string::npos) break;
        if (name == "style" || !has_src_attribute(html.substr(at, tag_end - at)))
            blocks.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
        at = close + closing.size();
    }
    return blocks;
}

// A C++ string literal of any bytes, split over lines; every byte is a hex escape, so no
// escape can run into the next character.
void write_literal(std::ostream& out, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    constexpr size_t kPerLine = 40;
    if (bytes.empty()) {
        out << "\"\"sv";
        return;
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % kPerLine == 0) out << (i == 0 ? "\"" : "\"\n     \"");
        auto byte = static_cast<unsigned char>(bytes[i]);
        out << "\\x" << kHex[byte >> 4] << kHex[byte & 15];
    }
    out << "\"sv";
}

struct Entry {
    std::string path;
    std::string_view media_type;
    std::string brotli;
};

int fail(const std::string& message) {
    std::fprintf(stderr, "embed_frontend: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: embed_frontend DIST_DIR OUTPUT.cpp");
    const fs::path dist = argv[1];
    const fs::path output = argv[2];

    std::vector<Entry> entries;
    std::vector<std::string> hashes;
    std::error_code error;
    if (!fs::is_directory(dist, error)) return fail("no such folder: " + dist.string());
    for (const auto& item : fs::recursive_directory_iterator(dist)) {
        if (!item.is_regular_file()) continue;
        auto bytes = read_file(item.path());
        if (!bytes) return fail("cannot read " + item.path().string());
        const MediaType& type = media_type_of(item.path());
        auto brotli = compress(*bytes, type.text);
        if (!brotli) return fail("cannot compress " + item.path().string());
        std::string path = "/" + item.path().lexically_relative(dist).generic_string();
        // Served paths go into the generated source as plain literals and into addresses as they are.
        if (!std::ranges::all_of(path, [](unsigned char c) {
                return std::isalnum(c) || std::string_view("/._-~@+").contains(c);
            }))
            return fail("file name not fit for an address: " + path);
        if (path == "/index.html")
            for (const auto& block : inline_blocks(*bytes)) hashes.push_back(csp_hash(block));
        entries.push_back({std::move(path), type.type, std::move(*brotli)});
    }
    // Sorted by path, so lookups can search by halves.
    std::ranges::sort(entries, {}, &Entry::path);
    std::ranges::sort(hashes);
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());

    std::ostringstream out;
    out << "// Generated by embed_frontend from the front-end build; do not edit.\n"
           "#include <span>\n#include <string_view>\n\n#include \"platform/bridge/assets.hpp\"\n\n"
           "namespace mirrowlane::platform::frontend_table {\n"
           "using namespace std::string_view_literals;\n\n";
    if (!entries.empty()) {
        out << "namespace {\nconstexpr EmbeddedFile kFiles[] = {\n";
        for (const auto& entry : entries) {
            out << "    {\"" << entry.path << "\"sv, \"" << entry.media_type << "\"sv,\n     ";
            write_literal(out, entry.brotli);
            out << "},\n";
        }
        out << "};\n}  // namespace\n";
    }
    if (!hashes.empty()) {
        out << "namespace {\nconstexpr std::string_view kCspHashes[] = {\n";
        for (const auto& hash : hashes) out << "    \"" << hash << "\"sv,\n";
        out << "};\n}  // namespace\n";
    }
    out << "\nextern const std::span<const EmbeddedFile> files;\n"
        << "const std::span<const EmbeddedFile> files" << (entries.empty() ? "" : "(kFiles)") << ";\n"
        << "extern const std::span<const std::string_view> csp_hashes;\n"
        << "const std::span<const std::string_view> csp_hashes" << (hashes.empty() ? "" : "(kCspHashes)") << ";\n\n"
        << "}  // namespace mirrowlane::platform::frontend_table\n";

    std::string text = out.str();
    if (read_file(output) == text) return 0;
    fs::create_directories(output.parent_path(), error);
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (!file) return fail("cannot write " + output.string());
    return 0;
}
