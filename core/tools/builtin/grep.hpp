// GrepTool, the built-in tool "grep": searches the text files below a directory (or one file)
// for the lines a regular expression matches, inside the process, on the ignore-aware walker
// and RE2; each matching line comes with its display path, number and optional context.
// Stateless: one object may run several calls at once on different threads.
#pragma once

#include <cstddef>
#include <string>

#include "core/tools/tool.hpp"

namespace ovrin::code {

class GrepTool final : public Tool {
 public:
  // Output stops growing once this many bytes have been written (plus at most one window).
  static constexpr std::size_t kOutputLimit = 102400;
  // Files are read in pieces of this size.
  static constexpr std::size_t kReadBytes = 1 << 20;
  // A longer line is shown by its first this many bytes.
  static constexpr std::size_t kMaxLineBytes = 1 << 20;
  // Yet it is searched whole up to this many bytes; a longer one in windows of this size that
  // overlap by kLineOverlapBytes, so a match no longer than that is found wherever it lies.
  static constexpr std::size_t kLineWindowBytes = std::size_t{64} << 20;
  static constexpr std::size_t kLineOverlapBytes = std::size_t{16} << 20;
  // Context lines held between reads beyond this are let go (a window then comes out shorter).
  static constexpr std::size_t kMaxHeldBytes = 16 << 20;

  // `read_bytes` other than the default serves tests of lines that span reads.
  explicit GrepTool(std::size_t read_bytes = kReadBytes) : read_bytes_(read_bytes) {}

  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  // Completes at once; every outcome is a ToolOutput, never an error.
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value& args,
                                                    const ToolContext& ctx) const override;

 private:
  std::size_t read_bytes_;
};

}  // namespace ovrin::code
