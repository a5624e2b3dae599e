// Reading prompt attachments from Python: a list of dicts with "data" (bytes-like or a sequence
// of integers 0-255, never str) and "media_type" (str), into owned (bytes, media type) pairs.
// Needs the interpreter lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "python/kit/python.hpp"

namespace ovrin::py {

struct Attachment {
  std::string data;  // raw bytes
  std::string media_type;
  bool operator==(const Attachment&) const = default;
};

// `dicts` are the items already read as dicts; the first failure is set and ends the reading.
std::optional<std::vector<Attachment>> attachments_from_py(const std::vector<PyObject*>& dicts);

}  // namespace ovrin::py
