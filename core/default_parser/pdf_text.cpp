/*
 * Extracts a PDF's text with poppler from bytes read beforehand, and judges whether extracted text
 * is too thin to stand for the document. pdf_text loads the bytes, appends each page's text as
 * UTF-8 with a blank line between pages, and hands the result to text::repair_utf8. is_weak_text
 * counts characters, alphanumerics and words in one decoding pass.
 */
#include "core/default_parser/pdf_text.hpp"

#include <limits>
#include <memory>
#include <mutex>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "core/default_parser/text_blocks.hpp"
#include "platform/fs/read_file.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

namespace {

void log_poppler_message(const std::string& message, void*) {
  OVRIN_DEBUG(kDefaultParserLogTarget, "poppler: {}", message);
}

}  // namespace

std::optional<std::string> pdf_text(const std::filesystem::path& path) {
  static std::once_flag routed;
  // std::call_once installs the handler once per process, so concurrent calls never race to set
  // it.
  std::call_once(routed, [] { poppler::set_debug_error_function(log_poppler_message, nullptr); });
  // poppler is handed the bytes, not the path: it would open a FIFO or device and wait on it.
  auto file = fs::read_regular_file(path);
  if (!file) return std::nullopt;
  // poppler takes the length as an int, so a larger file yields empty text, as a PDF without a
  // text layer does.
  if (file->size() > static_cast<size_t>(std::numeric_limits<int>::max())) return "";
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(
      file->data(), static_cast<int>(file->size())));
  if (!doc || doc->is_locked()) return "";
  std::string out;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    // The separator goes before every page after the first, even one that fails to load.
    if (i > 0) out += "\n\n";
    if (!page) continue;
    poppler::byte_array bytes = page->text().to_utf8();
    out.append(bytes.data(), bytes.size());
  }
  text::repair_utf8(out);
  return out;
}

bool is_weak_text(std::string_view text_in) {
  std::string_view t = text::trim(text_in);
  if (t.empty()) return true;
  size_t chars = 0, alnum = 0, words = 0;
  bool in_word = false;
  while (!t.empty()) {
    text::Utf8Char c = text::decode_utf8_char(t);
    t.remove_prefix(c.len);
    ++chars;
    if (text::is_alphanumeric(c.cp)) ++alnum;
    bool space = text::is_whitespace(c.cp);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  // Example: 100 characters with 40 alphanumeric give 0.40, so the text counts as weak even with
  // enough words.
  if (chars < 80 || words < 20) return true;
  return static_cast<float>(alnum) / static_cast<float>(chars) < 0.45f;
}

}  // namespace ovrin::code
