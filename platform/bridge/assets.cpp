/*
 * Looks up and unpacks the front-end files that the build puts into a table. find_file picks an
 * entry by its path, and decompressed turns its Brotli bytes into a new string; nothing is cached,
 * so each call unpacks again. The pointers handed out lead to the table's own entries, not into
 * the EmbeddedAssets passed in.
 */
#include "platform/bridge/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace mirrowlane::platform {

// Written by the build (cmake/embed_frontend.cpp), sorted by path.
namespace frontend_table {
// Without extern, a const at namespace scope would be local to this file and not the one defined
// by the generated source.
extern const std::span<const EmbeddedFile> files;
extern const std::span<const std::string_view> csp_hashes;
}  // namespace frontend_table

EmbeddedAssets embedded_frontend() { return {frontend_table::files, frontend_table::csp_hashes}; }

// A binary search, which needs the files sorted by path. lower_bound gives the first path not less
// than the one asked for, so /assets may land on /assets/app.js; the comparison turns that into
// null.
const EmbeddedFile* find_file(const EmbeddedAssets& assets, std::string_view path) {
    auto it = std::ranges::lower_bound(assets.files, path, {}, &EmbeddedFile::path);
    return it != assets.files.end() && it->path == path ? &*it : nullptr;
}

namespace {
Error damaged(const EmbeddedFile& file, std::string_view reason) {
    return Error("Не удалось распаковать встроенный файл " + std::string(file.path) + ": " + std::string(reason));
}
}  // namespace

Result<std::string> decompressed(const EmbeddedFile& file) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return damaged(file, "нет памяти");

    auto next_in = reinterpret_cast<const uint8_t*>(file.brotli.data());
    size_t available_in = file.brotli.size();
    std::string out;
    for (;;) {
        // Text compresses about four to one; grow from there.
        size_t used = out.size();
        // For 1,000 compressed bytes the buffer starts at 4,064 bytes, then grows to 8,128 and
        // 16,256. The 64 leaves room even when the input is empty.
        out.resize(std::max<size_t>(used * 2, file.brotli.size() * 4 + 64));
        // Worked out anew each round, since resize may have moved the buffer.
        auto next_out = reinterpret_cast<uint8_t*>(out.data() + used);
        size_t available_out = out.size() - used;
        BrotliDecoderResult result =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        out.resize(out.size() - available_out);
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            if (available_in != 0) return damaged(file, "лишние байты после данных");
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
        // The whole input is handed over at the start, so a call for more means that it is cut
        // short.
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: return damaged(file, "данные обрываются");
        case BROTLI_DECODER_RESULT_ERROR:
            return damaged(file, "данные повреждены (" +
                                     std::string(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))) +
                                     ")");
        }
        invariant_failed("Brotli decoder result");
    }
}

}  // namespace mirrowlane::platform
