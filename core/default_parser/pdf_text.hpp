// PDF text through poppler-cpp, and the test that decides whether a PDF's text is too weak to
// be its real text (then an OCR provider may be asked). Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovrin::code {

// The pages' texts joined by an empty line; empty when the PDF is encrypted, broken or has no
// text layer; absent when the file cannot be read or is not a regular file, so that nothing else
// (an OCR provider) opens it either. poppler's own complaints go to the debug log.
std::optional<std::string> pdf_text(const std::filesystem::path& path);

// Empty after trimming, or fewer than 80 characters, fewer than 20 words, or fewer than 0.45
// alphanumeric characters per character.
bool is_weak_text(std::string_view text);

}  // namespace ovrin::code
