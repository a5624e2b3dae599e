#include "platform/base/result.hpp"
