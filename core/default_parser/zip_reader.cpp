/*
 * Opens a ZIP file read-only through libzip and reads members as UTF-8 text under two byte limits:
 * one per member and one running total across every read_entry call on the same archive. State
 * holds the libzip handle, discarded on destruction, and the produced counter that the total limit
 * is checked against. Names are handled as raw stored bytes, both when listed by sorted_names and
 * when looked up by read_entry.
 */
#include "core/default_parser/zip_reader.hpp"

#include <fmt/format.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>

#include "platform/fs/read_file.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

struct ZipArchive::State {
  zip_t* archive = nullptr;
  uint64_t member_limit = 0;
  uint64_t total_limit = 0;
  // Every uncompressed byte read so far, including bytes of reads that later failed.
  uint64_t produced = 0;
  ~State() {
    if (archive != nullptr) zip_discard(archive);
  }
};

ZipArchive::ZipArchive(std::unique_ptr<State> s) : s_(std::move(s)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

namespace {

std::string zip_error_text(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

}  // namespace

Result<ZipArchive, ParserError> ZipArchive::open(const std::filesystem::path& path,
                                                 uint64_t member_limit, uint64_t total_limit) {
  Result<int, std::string> fd = fs::open_regular_file(path);
  if (!fd) {
    return unexpected(ParserError(context_msg::open_zip_container(path),
                                  GeneralError(std::move(fd).error())));
  }
  int code = 0;
  zip_t* archive = zip_fdopen(*fd, ZIP_RDONLY, &code);
  if (archive == nullptr) {
    ::close(*fd);
    return unexpected(ParserError(context_msg::read_zip_container(path),
                                  GeneralError(zip_error_text(code))));
  }
  auto s = std::make_unique<State>();
  s->archive = archive;
  s->member_limit = member_limit;
  s->total_limit = total_limit;
  return ZipArchive(std::move(s));
}

std::vector<std::string> ZipArchive::sorted_names() const {
  std::vector<std::string> names;
  zip_int64_t n = zip_get_num_entries(s_->archive, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    // Entries whose name cannot be read are skipped; sorting gives callers a stable order.
    const char* name = zip_get_name(s_->archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name != nullptr) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string, ParserError> ZipArchive::read_entry(std::string_view name) {
  std::string key(name);
  zip_int64_t index = zip_name_locate(s_->archive, key.c_str(), ZIP_FL_ENC_RAW);
  zip_file_t* file = index < 0 ? nullptr
                               : zip_fopen_index(s_->archive, static_cast<zip_uint64_t>(index), 0);
  // Covers both a missing name and a failed open. The archive's error is cleared after reading it,
  // so it does not carry over into a later call.
  if (file == nullptr) {
    std::string why = zip_error_strerror(zip_get_error(s_->archive));
    zip_error_clear(s_->archive);
    return unexpected(ParserError(context_msg::zip_entry_not_found(name), GeneralError(why)));
  }
  // Remaining allowance, e.g. member 100, total 250, produced 200: min(100, 250 − 200) = 50. The
  // inner min keeps the subtraction from wrapping when produced already exceeds the total.
  uint64_t limit = std::min(s_->member_limit, s_->total_limit - std::min(s_->total_limit,
                                                                          s_->produced));
  std::string out;
  char buf[65536];
  std::optional<GeneralError> failure;
  while (true) {
    zip_int64_t got = zip_fread(file, buf, sizeof buf);
    if (got < 0) {
      failure = GeneralError(zip_error_strerror(zip_file_get_error(file)));
      break;
    }
    if (got == 0) break;
    // The counter grows before the check, so a refused chunk still counts against the total for
    // later reads.
    s_->produced += static_cast<uint64_t>(got);
    if (out.size() + static_cast<uint64_t>(got) > limit) {
      // Names whichever limit bound this read, e.g. with 50 left of a 250 total and a member limit
      // of 100, the message says 250.
      uint64_t shown = limit == s_->member_limit ? s_->member_limit : s_->total_limit;
      failure = GeneralError(fmt::format("uncompressed size exceeds {} bytes", shown));
      break;
    }
    out.append(buf, static_cast<size_t>(got));
  }
  zip_fclose(file);
  // UTF-8 is checked only on a complete read, after the file is closed.
  if (!failure && !text::is_valid_utf8(out)) {
    failure = GeneralError("stream did not contain valid UTF-8");
  }
  if (failure) {
    return unexpected(ParserError(context_msg::read_zip_entry(name), std::move(*failure)));
  }
  return out;
}

}  // namespace ovrin::code
