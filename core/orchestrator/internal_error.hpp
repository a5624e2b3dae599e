// The orchestrator's own faults, as the error its callers see.
#pragma once

#include <string>
#include <utility>

#include "core/records/error.hpp"

namespace ovrin::code {

inline CodeError internal_error(std::string message) {
  return CodeError::internal(GeneralError(std::move(message)));
}

}  // namespace ovrin::code
