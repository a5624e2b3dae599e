// Session methods for slash commands and scheduled prompts: register_command, list_commands,
// schedule_task, list_scheduled_tasks, cancel_scheduled_task. session.cpp appends them.
#pragma once

#include <vector>

#include "python/kit/python.hpp"

namespace ovrin::py {

std::vector<PyMethodDef> session_command_methods();

}  // namespace ovrin::py
