// Session methods for slash commands with Python handlers and for scheduled prompts. A handler
// runs on the blocking pool under the interpreter lock, outside the command registry's lock, so
// it may register or list commands of its own session.
#include "python/session_commands.hpp"

#include <string>
#include <utility>

#include "python/kit/args.hpp"
#include "python/kit/entry.hpp"
#include "python/kit/gc.hpp"
#include "python/kit/object.hpp"
#include "python/kit/errors.hpp"
#include "python/kit/record_dicts.hpp"
#include "python/kit/to_py.hpp"
#include "python/session.hpp"

namespace ovrin::py {
namespace {

using V = SessionValue;

// A command answered by handler(args, ctx); never returns an action.
class PyCommand final : public code::SlashCommand {
 public:
  // Holds the command's name, its description and the Python handler, shared with the Session's
  // command_handlers entry.
  PyCommand(std::string name, std::string description, SharedRef handler)
      : name_(std::move(name)), description_(std::move(description)), handler_(std::move(handler)) {}

  std::string name() const override { return name_; }
  std::string description() const override { return description_; }

  // Every outcome is text output. A failure becomes a "Command error: ..." message rather than an
  // exception reaching the core.
  code::CommandOutput execute(std::string_view args, const code::CommandContext& c) const override {
    const auto failed = [](const std::string& why) {
      return code::CommandOutput::text("Command error: " + why);
    };
    std::string why_not;
    // Takes the interpreter lock for the call. When the lock can't be taken, why_not holds the
    // reason, and that reason is shown as the command's error.
    std::optional<CallbackLock> lock = CallbackLock::acquire(why_not);
    if (!lock) return failed(why_not);
    // lend gives a strong reference for the call, or null once Session.clear has released the
    // shared handler.
    Ref handler = handler_.lend();
    if (!handler) return failed("the handler was released with its session");
    // The context record and the argument text are both converted before the call. If either
    // conversion fails, the pending Python error becomes the error text.
    Ref ctx = Ref::steal(command_context_to_py(c));
    Ref text = Ref::steal(to_py(std::string(args)));
    if (!ctx || !text) return failed(fetch_error_text());
    // Called as handler(args, ctx), where args is the raw text after the command name.
    Ref answer = Ref::steal(PyObject_CallFunctionObjArgs(handler.get(), text.get(), ctx.get(), nullptr));
    if (!answer) return failed(fetch_error_text());
    std::string message;
    // The answer must convert to a str. Any other type shows the conversion error, and a handler
    // that raises shows its exception text.
    if (!from_py(answer.get(), message)) return failed(fetch_error_text());
    return code::CommandOutput::text(std::move(message));
  }

 private:
  std::string name_;
  std::string description_;
  // The same SharedRef sits in the Session's command_handlers map, so clearing that entry leaves
  // this one empty as well.
  SharedRef handler_;
};

constexpr const char* kRegisterCommandNames[] = {"name", "description", "handler"};
constexpr ParamSpec kRegisterCommand{"Session.register_command()", kRegisterCommandNames, 3, 3};

// Registers or replaces a slash command backed by a Python handler and records the handler on the
// Session for garbage collection.
PyObject* register_command(Instance<V>& self, const Args& a) {
  std::string name, description;
  if (!a.read(0, name) || !a.read(1, description)) return nullptr;
  // One SharedRef is used by both the command object and the map entry, so Session.clear reaches
  // the handler the core still holds.
  SharedRef held(Ref::borrow(a[2]));
  // The handler isn't checked for being callable here. A non-callable fails only when the command
  // runs, and shows up as a command error.
  auto command = std::make_shared<PyCommand>(name, description, held);
  code::SessionHandle s = self.value.session;
  // Off the interpreter lock: a command being replaced may be running its handler.
  Py_BEGIN_ALLOW_THREADS
  s->register_command(std::move(command));
  // The interpreter lock is held again from here on.
  Py_END_ALLOW_THREADS
  // The replaced handler goes last, with the lock held.
  SharedRef replaced = std::exchange(self.value.command_handlers[name], std::move(held));
  Py_RETURN_NONE;
}

// Returns the registered commands as a list of dicts. The lock is released around the registry
// lookup, as in register_command.
PyObject* list_commands(Instance<V>& self) {
  code::SessionHandle s = self.value.session;
  std::vector<code::CommandInfo> listed;
  Py_BEGIN_ALLOW_THREADS
  listed = s->list_commands();
  Py_END_ALLOW_THREADS
  return commands_to_py(listed);
}

constexpr const char* kScheduleNames[] = {"prompt", "interval_secs"};
constexpr ParamSpec kSchedule{"Session.schedule_task()", kScheduleNames, 2, 2};

PyObject* schedule_task(Instance<V>& self, const Args& a) {
  std::string prompt;
  uint64_t interval_secs = 0;
  // prompt and interval_secs are both required.
  if (!a.read(0, prompt) || !a.read(1, interval_secs)) return nullptr;
  const code::CronSchedulerHandle& scheduler = self.value.session->scheduler();
  // A session without a scheduler raises RuntimeError.
  if (!scheduler) return raise(PyExc_RuntimeError, "the session has no scheduler");
  // The core returns either the new task id or an error text, which is raised as RuntimeError
  // unchanged.
  auto id = scheduler->schedule(std::move(prompt), interval_secs, true);
  if (!id) return raise(PyExc_RuntimeError, id.error());
  return to_py(*id);
}

PyObject* list_scheduled_tasks(Instance<V>& self) {
  const code::CronSchedulerHandle& scheduler = self.value.session->scheduler();
  // A session without a scheduler lists no tasks instead of raising.
  return scheduled_tasks_to_py(scheduler ? scheduler->list()
                                         : std::vector<code::ScheduledTaskInfo>{});
}

constexpr const char* kCancelNames[] = {"task_id"};
constexpr ParamSpec kCancelTask{"Session.cancel_scheduled_task()", kCancelNames, 1, 1};

PyObject* cancel_scheduled_task(Instance<V>& self, const Args& a) {
  std::string id;
  if (!a.read(0, id)) return nullptr;
  const code::CronSchedulerHandle& scheduler = self.value.session->scheduler();
  // False both for an unknown id and when the session has no scheduler. The short-circuit skips
  // the cancel call in the second case.
  return to_py(scheduler && scheduler->cancel(id));
}

}  // namespace

// The method table that session_spec appends to the Session class, in this order.
std::vector<PyMethodDef> session_command_methods() {
  return {
      fastcall_def("register_command", &method<V, Access::shared, kRegisterCommand, &register_command>,
                   "register_command($self, name, description, handler)\n--\n\n"
                   "Register a custom slash command with a Python callback.\n\n"
                   "The handler receives two arguments:\n"
                   "    args: str  - everything after the command name\n"
                   "    ctx: dict  - session_id, workspace, model, history_len,\n"
                   "                 total_tokens, total_cost, tool_names\n"
                   "and must return a str, the text shown to the user.\n\n"
                   "Example::\n\n"
                   "    session.register_command(\n"
                   "        \"ping\", \"Pong!\", lambda args, ctx: f\"pong from {ctx['session_id']}\")\n"
                   "    session.send(\"/ping hello\")\n\n"
                   "Args:\n"
                   "    name: Command name, invoked as \"/name\"\n"
                   "    description: Description shown by /help\n"
                   "    handler: Callable (args, ctx) -> str"),
      noargs_def("list_commands", &method_noargs<V, Access::shared, &list_commands>,
                 "list_commands($self)\n--\n\n"
                 "List all registered slash commands.\n\n"
                 "Returns a list of dicts with keys name, description and usage (or None).\n"
                 "Slash commands are invoked through session.send(\"/command args\")."),
      fastcall_def("schedule_task", &method<V, Access::shared, kSchedule, &schedule_task>,
                   "schedule_task($self, prompt, interval_secs)\n--\n\n"
                   "Schedule a recurring prompt to fire at a given interval.\n\n"
                   "The programmatic equivalent of \"/loop\" with an interval in seconds. The\n"
                   "scheduled prompt runs automatically after each send() call when it is due.\n\n"
                   "Args:\n"
                   "    prompt: The prompt to run\n"
                   "    interval_secs: Interval in seconds (minimum: 1).\n\n"
                   "Returns:\n"
                   "    The 8-character hexadecimal task ID, for cancel_scheduled_task()."),
      noargs_def("list_scheduled_tasks", &method_noargs<V, Access::shared, &list_scheduled_tasks>,
                 "list_scheduled_tasks($self)\n--\n\n"
                 "List all active scheduled tasks for this session."),
      fastcall_def("cancel_scheduled_task",
                   &method<V, Access::shared, kCancelTask, &cancel_scheduled_task>,
                   "cancel_scheduled_task($self, task_id)\n--\n\n"
                   "Cancel a scheduled task by ID.\n\n"
                   "Args:\n"
                   "    task_id: The ID returned by schedule_task() or listed by\n"
                   "        list_scheduled_tasks()\n\n"
                   "Returns:\n"
                   "    True if the task was found and cancelled."),
  };
}

}  // namespace ovrin::py
