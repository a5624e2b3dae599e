// Core lists handed to Python as lists of plain dicts, keys in a fixed order. Need the
// interpreter lock; null with the error set on failure.
#pragma once

#include <Python.h>

#include <vector>

#include "core/commands/command.hpp"
#include "core/records/pending_work.hpp"
#include "core/scheduler/scheduled_task_info.hpp"

namespace ovrin::py {

PyObject* scheduled_tasks_to_py(const std::vector<code::ScheduledTaskInfo>& tasks);
PyObject* commands_to_py(const std::vector<code::CommandInfo>& commands);
// What a Python command handler gets: session_id, workspace, model, history_len, total_tokens,
// total_cost, tool_names.
PyObject* command_context_to_py(const code::CommandContext& context);
// `payload` as compact JSON text; `lane` as its variant name ("Control", ...).
PyObject* external_tasks_to_py(const std::vector<code::ExternalTask>& tasks);

}  // namespace ovrin::py
