#include "core/agent/agent_config.hpp"
