/*
 * Gives the lowercase JSON name of a memory kind, taken from its codec description.
 */
#include "core/records/store.hpp"

#include "platform/json/codec_record.hpp"

namespace ovrin::code {

std::string_view memory_type_name(MemoryType t) {
  return ovrin::json::Codec<MemoryType>::desc().name_of(t);
}

}  // namespace ovrin::code
