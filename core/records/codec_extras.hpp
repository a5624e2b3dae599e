// The shared field types of the record families, from the platform's codec.
#pragma once

#include "platform/json/codec_extras.hpp"

namespace ovrin::code {

using ovrin::json::NullAsDefault;

}  // namespace ovrin::code
