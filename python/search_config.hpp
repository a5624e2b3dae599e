// The search settings value classes: SearchHealthConfig, SearchEngineConfig and SearchConfig,
// each holding its core record by value. Values cross by copy in both directions.
// Needs the interpreter lock.
#pragma once

#include "core/config/search_config.hpp"
#include "python/kit/object.hpp"

namespace ovrin::py {

struct SearchHealthValue : code::SearchHealthConfig {
  static ClassCell& py_class();
};
struct SearchEngineValue : code::SearchEngineConfig {
  static ClassCell& py_class();
};
struct SearchConfigValue : code::SearchConfig {
  static ClassCell& py_class();
};

}  // namespace ovrin::py
