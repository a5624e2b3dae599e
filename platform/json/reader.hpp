// Reader: a pull reader over one JSON text held in memory. The caller asks for the token it
// expects next (a string, an array element, an object key...); the reader checks the syntax and
// the nesting limit, and places every error at its line and column. Sans-io; not thread-safe.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/json/content.hpp"
#include "platform/json/error.hpp"
#include "platform/json/value.hpp"

namespace ovrin::json {

// Arrays and objects nest at most this deep, counting the outermost one.
inline constexpr int kMaxDepth = 127;

// A number as read. A number without fraction or exponent is U64, or I64 when negative, if it
// fits; anything else is F64. "-0" is the float -0.0, so that it is written back as "-0.0".
struct Number {
  Kind kind = Kind::U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// The whole text as a free value. Of a key given twice in an object, the later value wins.
Result<Value, Error> parse(std::string_view text);

class Reader {
 public:
  explicit Reader(std::string_view text) noexcept;

  // The next byte after whitespace, not consumed; -1 at the end of the text.
  int peek() noexcept {
    while (p_ < end_ && is_space(*p_)) ++p_;
    return p_ < end_ ? *p_ : -1;
  }

  // Every reading call returns false on failure; error() then holds the reason and failed()
  // stays true. Each call expects the token it reads to be next (after whitespace).
  [[nodiscard]] bool read_null();
  [[nodiscard]] bool read_bool(bool& out);
  [[nodiscard]] bool read_number(Number& out);
  // Decodes the string straight into `out`.
  [[nodiscard]] bool read_string(std::string& out);
  // A view of the string, valid until the next call.
  [[nodiscard]] bool read_string_view(std::string_view& out);
  [[nodiscard]] bool read_value(Value& out);
  [[nodiscard]] bool read_content(Content& out);
  // Reads past one value of any kind, checking it as strictly as reading it would.
  [[nodiscard]] bool skip_value();

  // Arrays: begin_array(), then `while (next_element()) { read one element }`, then failed().
  [[nodiscard]] bool begin_array();
  bool next_element();
  // Closes an array of which the caller read all the elements it takes: "trailing comma" or
  // "trailing characters" when more follow.
  [[nodiscard]] bool end_array();

  // Objects: begin_object(), then `while (next_key(key)) { read the value }`, then failed().
  // The key is valid until the next call.
  [[nodiscard]] bool begin_object();
  bool next_key(std::string_view& key);
  // Offset just after the last key read by next_key (where a duplicate is reported).
  size_t key_end() const noexcept { return key_end_; }

  // An object of one member read by hand: begin_object(), the key by peek() and
  // read_string_view(), read_colon(), the value, then end_single_member().
  [[nodiscard]] bool read_colon();
  [[nodiscard]] bool end_single_member();

  // After the one value: only whitespace may follow.
  [[nodiscard]] bool finish();

  // Content errors found by the caller, placed at the current offset or at `offset`; an error
  // that already has a place keeps it. All return false.
  bool fail_data(std::string message);
  bool fail_data_at(size_t offset, std::string message);
  bool fail(Error e);
  // "invalid type: <found>, expected <expected>", describing the value that is next; a scalar is
  // consumed first, so the error stands after it.
  bool fail_invalid_type(std::string_view expected);
  // "expected value" at the next byte, or "EOF while parsing a value" at the end.
  bool fail_expected_value();
  // The description of the next value ("integer `5`", "sequence", ...), consuming a scalar.
  [[nodiscard]] bool describe_next(std::string& out);

  bool failed() const noexcept { return failed_; }
  const Error& error() const& noexcept { return error_; }
  Error take_error() noexcept { return std::move(error_); }

  size_t offset() const noexcept { return static_cast<size_t>(p_ - begin_); }
  int depth() const noexcept { return depth_; }

 private:
  enum class Code : uint8_t;

  static bool is_space(unsigned char c) noexcept {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
  }
  bool fail_code(Code code, size_t offset);
  bool fail_here(Code code) { return fail_code(code, offset()); }
  bool fail_peek(Code code) { return fail_code(code, offset() + (p_ < end_ ? 1 : 0)); }
  void place(Error& e, size_t offset) const;

  bool read_ident(const char* rest, size_t len);
  bool scan_string(std::string* decoded, std::string_view* view);
  bool decode_escape(std::string* out);
  bool read_hex4(uint32_t& out);
  template <class Node>
  bool read_tree(Node& out);
  bool skip_string();

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  int depth_ = 0;
  bool failed_ = false;
  std::bitset<kMaxDepth + 2> first_;  // per depth: no element read yet in that container
  size_t key_end_ = 0;
  std::string scratch_;
  Error error_;
};

}  // namespace ovrin::json
