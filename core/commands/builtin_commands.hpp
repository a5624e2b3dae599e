// The built-in slash commands. The nine that read only their context are made by
// CommandRegistry's constructor; the three scheduler commands hold the session's scheduler and
// are registered by session set-up.
#pragma once

#include <vector>

#include "core/commands/command.hpp"
#include "core/scheduler/cron_scheduler.hpp"

namespace ovrin::code {

// help, btw, compact, cost, model, clear, history, tools, mcp.
std::vector<SlashCommandHandle> context_commands();

// loop, cron-list, cron-cancel, each over `scheduler`.
std::vector<SlashCommandHandle> scheduler_commands(const CronSchedulerHandle& scheduler);

}  // namespace ovrin::code
