"""OVRIN Code - Native AI coding agent library for Python."""

from collections.abc import AsyncIterator, Callable, Iterator
from typing import Any, Final, Literal, Self, final

__all__ = [
    "Agent", "Session", "AgentResult", "AgentEvent", "ToolResult", "BtwResult", "EventStream",
    "SkillInfo", "FileMemoryStore", "FileSessionStore", "MemorySessionStore",
    "DefaultSecurityProvider", "DefaultParserOcrConfig", "DefaultParserConfig",
    "DocumentParserRegistry", "SkillPlugin", "StdioTransport", "HttpTransport",
    "WebSocketTransport", "UnixSocketTransport", "SessionOptions", "SessionQueueConfig",
    "SearchConfig", "SearchEngineConfig", "SearchHealthConfig", "EventType", "TeamConfig",
    "TeamTask", "TeamRunResult", "TeamTaskBoard", "Team", "TeamRunner", "Orchestrator",
    "SubAgentConfig", "AgentSlot", "SubAgentHandle", "SubAgentEventStream", "SubAgentInfo",
    "SubAgentActivity", "builtin_skills",
]

_Json = Any
"""A value as `json.loads` gives it."""
_Message = dict[str, Any]
"""A conversation message: {"role": str, "content": [{"type": "text", "text": str}, ...]}."""
_Lane = Literal["control", "query", "execute", "generate"]
_LaneMode = Literal["internal", "external", "hybrid"]
_HookEvent = Literal[
    "pre_tool_use", "post_tool_use", "generate_start", "generate_end", "session_start",
    "session_end", "skill_load", "skill_unload", "pre_prompt", "post_response", "on_error",
]
_Transport = StdioTransport | HttpTransport | WebSocketTransport | UnixSocketTransport

def builtin_skills() -> list[SkillInfo]:
    """Return a list of built-in skills compiled into the library."""

@final
class Agent:
    """AI coding agent: create with `Agent.create()`, then call `agent.session()`."""

    @staticmethod
    def create(config_source: str) -> Agent:
        """Create an Agent from a config file path or inline HCL string."""
    def session(
        self,
        workspace: str,
        options: SessionOptions | None = None,
        model: str | None = None,
        builtin_skills: bool | None = None,
        skill_dirs: list[str] | None = None,
        agent_dirs: list[str] | None = None,
        queue_config: SessionQueueConfig | None = None,
        permissive: bool | None = None,
        planning: bool | None = None,
        goal_tracking: bool | None = None,
        max_parse_retries: int | None = None,
        tool_timeout_ms: int | None = None,
        circuit_breaker_threshold: int | None = None,
    ) -> Session:
        """Bind to a workspace directory, returning a Session."""
    def resume_session(self, session_id: str, options: SessionOptions) -> Session:
        """Resume a previously saved session by ID from `options.session_store`."""
    def session_for_agent(
        self,
        workspace: str,
        agent_name: str,
        agent_dirs: list[str] | None = None,
        options: SessionOptions | None = None,
    ) -> Session:
        """Create a session pre-configured from a named agent definition."""
    def refresh_mcp_tools(self) -> None:
        """Re-fetch the tool lists of the configuration's MCP servers for new sessions."""

@final
class Session:
    """Workspace-bound session; all LLM and tool operations happen within a session."""

    @property
    def session_id(self) -> str:
        """The session ID."""
    @property
    def workspace(self) -> str:
        """The workspace path."""
    @property
    def init_warning(self) -> str | None:
        """What set-up had to drop (one line per facility), or None."""
    @property
    def has_memory(self) -> bool:
        """Whether memory is configured for this session."""
    def send(self, prompt: str, history: list[_Message] | None = None) -> AgentResult:
        """Send a prompt and wait for the complete response."""
    def stream(self, prompt: str, history: list[_Message] | None = None) -> EventStream:
        """Send a prompt and get a streaming iterator of events."""
    def send_with_attachments(
        self, prompt: str, attachments: list[dict[str, Any]], history: list[_Message] | None = None
    ) -> AgentResult:
        """Send a prompt with image attachments ({"data": bytes, "media_type": str})."""
    def stream_with_attachments(
        self, prompt: str, attachments: list[dict[str, Any]], history: list[_Message] | None = None
    ) -> EventStream:
        """Stream a prompt with image attachments ({"data": bytes, "media_type": str})."""
    def btw(self, question: str) -> BtwResult:
        """Ask an ephemeral side question without affecting conversation history."""
    def history(self) -> list[_Message]:
        """Return the session's conversation history as a list of dicts."""
    def cancel(self) -> bool:
        """Cancel the operation in progress; whether there was one."""
    def tool(self, name: str, args: dict[str, Any]) -> ToolResult:
        """Execute a tool by name, bypassing the LLM."""
    def read_file(self, path: str) -> str:
        """Read a file from the workspace (the read tool's numbered lines)."""
    def bash(self, command: str) -> str:
        """Execute a bash command in the workspace; its output."""
    def glob(self, pattern: str) -> list[str]:
        """Search for files matching a glob pattern; the glob tool's lines."""
    def grep(self, pattern: str) -> str:
        """Search file contents with a regex pattern."""
    def run_team(
        self,
        goal: str,
        lead_agent: str = "general",
        worker_agent: str = "general",
        reviewer_agent: str = "general",
        max_steps: int | None = None,
    ) -> ToolResult:
        """Run a goal through the built-in `run_team` tool."""
    def save(self) -> None:
        """Save to the configured store; no-op without one, RuntimeError if it could not be made."""
    def tool_names(self) -> list[str]:
        """Return the names of all tools currently available in this session."""
    def register_agent_dir(self, path: str) -> int:
        """Load agent definitions from a directory; the number loaded."""
    def add_mcp_server(
        self,
        name: str,
        transport: Literal["stdio", "http", "streamable-http"] = "stdio",
        command: str | None = None,
        args: list[str] | None = None,
        url: str | None = None,
        headers: dict[str, str] | None = None,
        env: dict[str, str] | None = None,
        timeout_ms: int | None = None,
    ) -> int:
        """Connect an MCP server and register its tools; the number registered."""
    def remove_mcp_server(self, name: str) -> None:
        """Disconnect an MCP server and unregister its tools."""
    def mcp_status(self) -> dict[str, dict[str, Any]]:
        """Server name to {"connected": bool, "tool_count": int, "error": str | None}."""
    def register_hook(
        self,
        hook_id: str,
        event_type: _HookEvent,
        matcher: dict[str, Any] | None = None,
        config: dict[str, Any] | None = None,
        handler: Callable[[dict[str, Any]], dict[str, Any] | None] | None = None,
    ) -> None:
        """Register a hook for lifecycle event interception."""
    def unregister_hook(self, hook_id: str) -> bool:
        """Unregister a hook by ID; whether it was found."""
    def hook_count(self) -> int:
        """Get the number of registered hooks."""
    def remember_success(self, task: str, tools: list[str], result: str) -> None:
        """Remember a successful task execution."""
    def remember_failure(self, task: str, error: str, tools: list[str]) -> None:
        """Remember a failed task execution."""
    def recall_similar(self, query: str, limit: int = 5) -> list[dict[str, Any]]:
        """Recall memories similar to a query."""
    def recall_by_tags(self, tags: list[str], limit: int = 10) -> list[dict[str, Any]]:
        """Recall memories by tags."""
    def memory_recent(self, limit: int = 10) -> list[dict[str, Any]]:
        """Get recent memory items."""
    def memory_stats(self) -> dict[str, Any]:
        """Get memory statistics."""
    def get_working(self) -> list[dict[str, Any]]:
        """Get current working memory items."""
    def clear_working(self) -> None:
        """Clear working memory."""
    def get_short_term(self) -> list[dict[str, Any]]:
        """Get current short-term memory items."""
    def clear_short_term(self) -> None:
        """Clear short-term memory for this session."""
    def has_queue(self) -> bool:
        """Check if this session has a lane queue configured."""
    def set_lane_handler(
        self, lane: _Lane, mode: _LaneMode = "internal", timeout_ms: int = 60000
    ) -> None:
        """Configure a lane's handler mode."""
    def complete_external_task(
        self, task_id: str, success: bool = True, result: _Json = None, error: str | None = None
    ) -> bool:
        """Complete an external task by ID; whether it was found."""
    def pending_external_tasks(self) -> list[dict[str, Any]]:
        """Get pending external tasks."""
    def queue_stats(self) -> dict[str, Any]:
        """Get queue statistics."""
    def dead_letters(self) -> list[dict[str, Any]]:
        """Get dead letters from the queue's DLQ."""
    def queue_metrics(self) -> dict[str, Any] | None:
        """Get a detailed metrics snapshot from the queue, or None without metrics."""
    def submit(self, lane: _Lane, callable: Callable[[], _Json]) -> _Json:
        """Run a callable through the session's lane queue and return its result."""
    def submit_batch(self, lane: _Lane, callables: list[Callable[[], _Json]]) -> list[_Json]:
        """Submit a batch of Python callables to the session's lane queue."""
    def register_command(
        self, name: str, description: str, handler: Callable[[str, dict[str, Any]], str]
    ) -> None:
        """Register a slash command answered by a Python handler(args, ctx)."""
    def list_commands(self) -> list[dict[str, str | None]]:
        """Return the registered slash commands as dicts with name, description and usage."""
    def schedule_task(self, prompt: str, interval_secs: int) -> str:
        """Schedule a recurring prompt; returns the task id."""
    def list_scheduled_tasks(self) -> list[dict[str, Any]]:
        """Return the scheduled prompts as dicts."""
    def cancel_scheduled_task(self, task_id: str) -> bool:
        """Cancel a scheduled prompt; returns whether one was removed."""

@final
class AgentResult:
    """Result of a non-streaming agent execution."""

    @property
    def text(self) -> str:
        """The final answer text."""
    @property
    def tool_calls_count(self) -> int:
        """Number of tool calls made."""
    @property
    def prompt_tokens(self) -> int:
        """Prompt tokens over all model calls."""
    @property
    def completion_tokens(self) -> int:
        """Completion tokens over all model calls."""
    @property
    def total_tokens(self) -> int:
        """Prompt plus completion tokens."""

@final
class AgentEvent:
    """A single event from the agent's streaming output."""

    @property
    def event_type(self) -> str:
        """What happened: an EventType value, or "unknown" for the rest."""
    @property
    def text(self) -> str | None:
        """Text of text_delta, tool_input_delta and tool_output_delta, the answer at end."""
    @property
    def tool_name(self) -> str | None:
        """Tool of a tool event, agent of a sub-agent event."""
    @property
    def tool_id(self) -> str | None:
        """Call id of a tool event, task id of a sub-agent event."""
    @property
    def tool_output(self) -> str | None:
        """Output of tool_end and subagent_end, else None."""
    @property
    def exit_code(self) -> int | None:
        """Exit code of tool_end, 0 or 1 at subagent_end, else None."""
    @property
    def turn(self) -> int | None:
        """Turn number of turn_start and turn_end, else None."""
    @property
    def prompt(self) -> str | None:
        """Prompt of start, task of subagent_start, else None."""
    @property
    def error(self) -> str | None:
        """Message of an error event, else None."""
    @property
    def total_tokens(self) -> int | None:
        """Tokens so far at turn_end, end and btw_answer, else None."""
    @property
    def question(self) -> str | None:
        """For btw_answer event: the original question."""
    @property
    def answer(self) -> str | None:
        """For btw_answer event: the LLM's answer."""

@final
class ToolResult:
    """Result of a direct tool execution (no LLM)."""

    @property
    def name(self) -> str:
        """Name of the tool that ran."""
    @property
    def output(self) -> str:
        """What the tool returned."""
    @property
    def exit_code(self) -> int:
        """0 on success, else the tool's failure code."""

@final
class BtwResult:
    """Result of a `/btw` side question; never added to the conversation history."""

    @property
    def question(self) -> str:
        """The question asked."""
    @property
    def answer(self) -> str:
        """The model's answer."""
    @property
    def prompt_tokens(self) -> int:
        """Prompt tokens of the side call."""
    @property
    def completion_tokens(self) -> int:
        """Completion tokens of the side call."""
    @property
    def total_tokens(self) -> int:
        """Prompt plus completion tokens."""

@final
class EventStream:
    """Iterator and async iterator of the AgentEvents of a streamed run."""

    def __iter__(self) -> Iterator[AgentEvent]: ...
    def __next__(self) -> AgentEvent: ...
    def __aiter__(self) -> AsyncIterator[AgentEvent]: ...
    async def __anext__(self) -> AgentEvent: ...

@final
class SkillInfo:
    """Metadata about a built-in skill."""

    @property
    def name(self) -> str:
        """Name the Skill tool takes as skill_name."""
    @property
    def description(self) -> str:
        """What the skill is for."""
    @property
    def kind(self) -> str:
        """Kind of skill: instruction, persona or tool."""

@final
class FileMemoryStore:
    """File-backed long-term memory store, for `SessionOptions.memory_store`."""

    dir: str
    """Directory holding the memory items."""
    def __new__(cls, dir: str) -> Self: ...

@final
class FileSessionStore:
    """File-backed session store, for `SessionOptions.session_store`."""

    dir: str
    """Directory holding the session files."""
    def __new__(cls, dir: str) -> Self: ...

@final
class MemorySessionStore:
    """In-memory session store: sessions saved through it resume through the same instance."""

    def __new__(cls) -> Self: ...

@final
class DefaultSecurityProvider:
    """Input taint tracking and output redaction, for `SessionOptions.security_provider`."""

    def __new__(cls) -> Self: ...

@final
class DefaultParserOcrConfig:
    """OCR settings of the default document parser."""

    enabled: bool
    """Whether pages without text are read by OCR."""
    model: str | None
    """Model of the OCR provider, or None."""
    prompt: str | None
    """Prompt given to the OCR model, or None."""
    max_images: int
    """Most images read per document."""
    dpi: int
    """Resolution pages are rendered at for OCR."""
    def __new__(cls) -> Self: ...

@final
class DefaultParserConfig:
    """Settings of the default document parser."""

    enabled: bool
    """Whether the default parser is used."""
    max_file_size_mb: int
    """Largest file parsed, in MB."""
    ocr: DefaultParserOcrConfig | None
    """OCR settings (DefaultParserOcrConfig), or None."""
    def __new__(cls) -> Self: ...

@final
class DocumentParserRegistry:
    """Document parser registry for document-aware tools."""

    def __new__(
        cls, default_parser_config: DefaultParserConfig | None = None, empty: bool = False
    ) -> Self: ...
    @staticmethod
    def empty() -> DocumentParserRegistry:
        """A registry without parsers."""

@final
class SkillPlugin:
    """Skill-only plugin: adds skills (SKILL.md texts) to the session's skill registry."""

    name: str
    """Name of the plugin."""
    skills: list[str]
    """SKILL.md texts of its skills."""
    def __new__(cls, name: str, skills: list[str] | None = None) -> Self: ...

@final
class StdioTransport:
    """Harness started as a child process, speaking JSON lines on its stdin and stdout."""

    program: str
    """Program started as the harness."""
    args: list[str]
    """Arguments passed to the program."""
    def __new__(cls, program: str, args: list[str]) -> Self: ...

@final
class HttpTransport:
    """Harness server reached over HTTP."""

    url: str
    """Address of the harness server."""
    auth_token: str | None
    """Bearer token, or None."""
    def __new__(cls, url: str, auth_token: str | None = None) -> Self: ...

@final
class WebSocketTransport:
    """Harness server reached over WebSocket."""

    url: str
    """Address of the harness server."""
    auth_token: str | None
    """Bearer token, or None."""
    def __new__(cls, url: str, auth_token: str | None = None) -> Self: ...

@final
class UnixSocketTransport:
    """Harness server reached over a Unix domain socket."""

    path: str
    """Path of the harness socket."""
    def __new__(cls, path: str) -> Self: ...

@final
class SessionOptions:
    """Per-session configuration options, for `agent.session(workspace, options)`."""

    model: str | None
    """Model override in "provider/model" form."""
    builtin_skills: bool
    """Enable built-in skills (default: False)."""
    skill_dirs: list[str]
    """Directories to scan for skill files."""
    agent_dirs: list[str]
    """Directories to scan for agent files."""
    queue_config: SessionQueueConfig | None
    """Lane queue configuration."""
    auto_compact: bool
    """Enable automatic context compaction."""
    auto_compact_threshold: float | None
    """Context usage ratio (0.0-1.0) that triggers compaction."""
    memory_store: FileMemoryStore | None
    """Long-term memory store."""
    session_store: FileSessionStore | MemorySessionStore | None
    """Session store."""
    security_provider: DefaultSecurityProvider | None
    """Security provider."""
    document_parser_registry: DocumentParserRegistry | None
    """Document parser registry."""
    plugins: list[SkillPlugin]
    """Plugins to mount."""
    role: str | None
    """Custom role/identity prepended before the core agentic prompt."""
    guidelines: str | None
    """Custom coding guidelines appended after the core prompt."""
    response_style: str | None
    """Custom response style (replaces default Response Format section)."""
    extra: str | None
    """Freeform extra instructions appended at the end."""
    max_tool_rounds: int | None
    """Override maximum number of tool-call rounds for this session."""
    planning: bool
    """Enable planning mode (default: False)."""
    goal_tracking: bool
    """Enable goal tracking (default: False)."""
    max_parse_retries: int | None
    """Max consecutive parse errors before abort (default: 2)."""
    tool_timeout_ms: int | None
    """Per-tool execution timeout in milliseconds."""
    circuit_breaker_threshold: int | None
    """Max LLM API failures before abort (default: 3)."""
    temperature: float | None
    """Sampling temperature; only applied when `model` is also set."""
    thinking_budget: int | None
    """Extended thinking token budget; only applied when `model` is also set."""
    continuation_enabled: bool | None
    """Enable or disable continuation injection (default: True)."""
    max_continuation_turns: int | None
    """Maximum continuation injections per execution (default: 3)."""
    session_id: str | None
    """Session ID (auto-generated if not set)."""
    auto_save: bool
    """Automatically save the session after each turn (default: False)."""
    vesk_transport: _Transport | None
    """Harness transport for external agent supervision."""
    def __new__(cls) -> Self: ...
    def add_persona(self, name: str, content: str) -> None:
        """Register a persona skill (replaces the prompt's role section)."""
    def add_instruction(self, name: str, content: str) -> None:
        """Register an instruction skill (added to the system prompt)."""

@final
class SessionQueueConfig:
    """Configuration of the session lane queue."""

    query_max_concurrency: int
    """Max concurrency of the Query lane (default: 4)."""
    def __new__(cls) -> Self: ...
    def with_lane_features(self) -> None:
        """Enable all lane features (DLQ, metrics, alerts) with sensible defaults."""
    def set_query_concurrency(self, n: int) -> None:
        """Set max concurrency for Query lane (default: 4)."""
    def set_execute_concurrency(self, n: int) -> None:
        """Set max concurrency for Execute lane (default: 2)."""
    def set_generate_concurrency(self, n: int) -> None:
        """Set max concurrency for Generate lane (default: 1)."""
    def enable_dlq(self, max_size: int | None = None) -> None:
        """Enable dead letter queue with optional max size."""
    def enable_metrics(self) -> None:
        """Enable metrics collection."""
    def enable_alerts(self) -> None:
        """Enable queue alerts."""
    def set_timeout(self, timeout_ms: int) -> None:
        """Set default timeout for commands (ms)."""
    def set_lane_handler(self, lane: _Lane, mode: _LaneMode, timeout_ms: int = 60000) -> None:
        """Configure how a specific lane handles tasks."""

@final
class SearchConfig:
    """Search engine configuration."""

    timeout: int
    """Seconds a search may take."""
    health: SearchHealthConfig | None
    """Engine health settings (SearchHealthConfig), or None."""
    def __new__(cls, timeout: int = 10, health: SearchHealthConfig | None = None) -> Self: ...
    def set_engine(self, name: str, config: SearchEngineConfig) -> None:
        """Set engine configuration."""
    def get_engine(self, name: str) -> SearchEngineConfig | None:
        """Get engine configuration."""
    def engine_names(self) -> list[str]:
        """Get all engine names."""

@final
class SearchEngineConfig:
    """Configuration for a search engine."""

    enabled: bool
    """Whether the engine is asked."""
    weight: float
    """Weight of its results in the merge."""
    timeout: int | None
    """Seconds the engine may take, or None."""
    def __new__(
        cls, enabled: bool = True, weight: float = 1.0, timeout: int | None = None
    ) -> Self: ...

@final
class SearchHealthConfig:
    """Health monitor configuration for search engines."""

    max_failures: int
    """Failures in a row that suspend an engine."""
    suspend_seconds: int
    """How long a suspended engine rests."""
    def __new__(cls, max_failures: int = 3, suspend_seconds: int = 60) -> Self: ...

@final
class EventType:
    """The string values of `AgentEvent.event_type`."""

    START: Final = "start"
    TURN_START: Final = "turn_start"
    TEXT_DELTA: Final = "text_delta"
    TOOL_START: Final = "tool_start"
    TOOL_END: Final = "tool_end"
    TOOL_OUTPUT_DELTA: Final = "tool_output_delta"
    TURN_END: Final = "turn_end"
    END: Final = "end"
    ERROR: Final = "error"
    CONFIRMATION_REQUIRED: Final = "confirmation_required"
    CONFIRMATION_RECEIVED: Final = "confirmation_received"
    CONFIRMATION_TIMEOUT: Final = "confirmation_timeout"
    EXTERNAL_TASK_PENDING: Final = "external_task_pending"
    EXTERNAL_TASK_COMPLETED: Final = "external_task_completed"
    PERMISSION_DENIED: Final = "permission_denied"

@final
class TeamConfig:
    """Team configuration."""

    max_tasks: int
    """Most tasks on the board."""
    channel_buffer: int
    """Room of each member's mailbox."""
    max_rounds: int
    """Most coordinator rounds."""
    poll_interval_ms: int
    """Pause between board polls (ms)."""
    def __new__(
        cls, max_tasks: int = 50, channel_buffer: int = 128, max_rounds: int = 10,
        poll_interval_ms: int = 200,
    ) -> Self: ...

@final
class TeamTask:
    """A task on the team board (read-only snapshot)."""

    @property
    def id(self) -> str:
        """Id of the task."""
    @property
    def description(self) -> str:
        """What is to be done."""
    @property
    def posted_by(self) -> str:
        """Member that posted it."""
    @property
    def assigned_to(self) -> str | None:
        """Member working on it, or None."""
    @property
    def status(self) -> str:
        """open, in_progress, in_review, done or rejected."""
    @property
    def result(self) -> str | None:
        """The worker's result, or None."""
    @property
    def created_at(self) -> int:
        """When it was posted (Unix s)."""
    @property
    def updated_at(self) -> int:
        """When it last changed (Unix s)."""

@final
class TeamRunResult:
    """Result returned by `TeamRunner.run_until_done()`."""

    @property
    def done_tasks(self) -> list[TeamTask]:
        """Tasks approved by the reviewer."""
    @property
    def rejected_tasks(self) -> list[TeamTask]:
        """Tasks left rejected."""
    @property
    def rounds(self) -> int:
        """Coordinator rounds the run took."""

@final
class TeamTaskBoard:
    """Shared task board for team coordination."""

    def __len__(self) -> int: ...
    def post(self, description: str, posted_by: str, assign_to: str | None = None) -> str | None:
        """Post a new task; its ID, or None if the board is full."""
    def claim(self, member_id: str) -> TeamTask | None:
        """Claim the next open or rejected task for a member."""
    def complete(self, task_id: str, result: str) -> bool:
        """Mark a task as complete with a result; whether it was found."""
    def approve(self, task_id: str) -> bool:
        """Approve a task in review; whether it was found in review."""
    def reject(self, task_id: str) -> bool:
        """Reject a task back to open; whether it was found."""
    def get(self, task_id: str) -> TeamTask | None:
        """Get a task by ID."""
    def by_status(
        self, status: Literal["open", "in_progress", "in_review", "done", "rejected"]
    ) -> list[TeamTask]:
        """Get all tasks with a given status."""
    def by_assignee(self, member_id: str) -> list[TeamTask]:
        """Get all tasks assigned to a member."""
    def stats(self) -> tuple[int, int, int, int, int]:
        """Counts of (open, in_progress, in_review, done, rejected)."""

@final
class Team:
    """Multi-agent team: add members, then pass it to `TeamRunner`."""

    def __new__(cls, name: str, config: TeamConfig | None = None) -> Self: ...
    def add_member(self, member_id: str, role: Literal["lead", "worker", "reviewer"]) -> None:
        """Add a member to the team."""
    def remove_member(self, member_id: str) -> bool:
        """Remove a member from the team; whether it was found."""
    def member_count(self) -> int:
        """Number of registered members."""
    def task_board(self) -> TeamTaskBoard:
        """Get the shared task board."""

@final
class TeamRunner:
    """Binds a team's members to sessions and runs the lead, worker and reviewer workflow."""

    def __new__(cls, team: Team) -> Self: ...
    @staticmethod
    def create(agent: Agent, workspace: str, agent_dirs: list[str] | None = None) -> TeamRunner:
        """Create a runner with a default agent context."""
    def add_lead(
        self, agent_name: str, *, workspace: str | None = None, model: str | None = None,
        role: str | None = None, guidelines: str | None = None, response_style: str | None = None,
        extra: str | None = None, max_tool_rounds: int | None = None,
    ) -> None:
        """Add a Lead member (id "lead") bound to the named agent definition."""
    def add_worker(
        self, agent_name: str, *, workspace: str | None = None, model: str | None = None,
        role: str | None = None, guidelines: str | None = None, response_style: str | None = None,
        extra: str | None = None, max_tool_rounds: int | None = None,
    ) -> None:
        """Add a Worker member bound to the named agent definition."""
    def add_reviewer(
        self, agent_name: str, *, workspace: str | None = None, model: str | None = None,
        role: str | None = None, guidelines: str | None = None, response_style: str | None = None,
        extra: str | None = None, max_tool_rounds: int | None = None,
    ) -> None:
        """Add a Reviewer member (id "reviewer") bound to the named agent definition."""
    def bind_session(self, member_id: str, session: Session) -> None:
        """Bind a `Session` to a team member."""
    def bind_agent(
        self, member_id: str, agent: Agent, workspace: str, agent_name: str,
        agent_dirs: list[str] | None = None,
    ) -> None:
        """Bind a team member to a named agent definition."""
    def task_board(self) -> TeamTaskBoard:
        """Get the shared task board for inspection."""
    def run_until_done(self, goal: str) -> TeamRunResult:
        """Run the workflow until all tasks are done or the rounds run out."""

@final
class Orchestrator:
    """Spawns and controls sub-agents."""

    @staticmethod
    def create(agent: Agent | None = None) -> Orchestrator:
        """Create a new orchestrator (without an agent, sub-agents run in placeholder mode)."""
    def spawn_subagent(self, config: SubAgentConfig) -> SubAgentHandle:
        """Spawn a new SubAgent."""
    def spawn(self, slot: AgentSlot) -> SubAgentHandle:
        """Spawn a subagent from an `AgentSlot` (its role is ignored)."""
    def run_team(self, goal: str, workspace: str, slots: list[AgentSlot]) -> TeamRunResult:
        """Run a goal through a lead, worker and reviewer team built from AgentSlots."""
    def active_count(self) -> int:
        """Get active SubAgent count."""
    def list_subagents(self) -> list[SubAgentInfo]:
        """Get all SubAgent information list."""
    def get_subagent_info(self, id: str) -> SubAgentInfo | None:
        """Get specific SubAgent information."""
    def get_active_activities(self) -> list[tuple[str, SubAgentActivity]]:
        """Get all active SubAgent activities."""
    def get_all_states(self) -> list[tuple[str, str]]:
        """Get all SubAgent states."""
    def pause_subagent(self, id: str) -> None:
        """Pause a SubAgent."""
    def resume_subagent(self, id: str) -> None:
        """Resume a SubAgent."""
    def cancel_subagent(self, id: str) -> None:
        """Cancel a SubAgent."""
    def wait_all(self) -> None:
        """Wait for all SubAgents to complete."""
    def pending_external_tasks_for(self, subagent_id: str) -> list[dict[str, Any]]:
        """External tasks waiting for the given SubAgent."""
    def complete_external_task(
        self, subagent_id: str, task_id: str, success: bool, result: _Json = None,
        error: str | None = None,
    ) -> bool:
        """Complete an external task of a SubAgent; whether its session was found."""

@final
class SubAgentConfig:
    """SubAgent configuration for orchestrator."""

    agent_type: str
    """Agent definition to run."""
    description: str
    """Short description."""
    prompt: str
    """The task it is given."""
    permissive: bool
    """Run tools without asking for confirmation."""
    permissive_deny: list[str]
    """Deny rules that hold even when permissive."""
    max_steps: int | None
    """Most tool rounds, or None."""
    timeout_ms: int | None
    """Time limit (ms), or None."""
    parent_id: str | None
    """Id of its parent, or None."""
    workspace: str
    """Workspace it works in."""
    agent_dirs: list[str]
    """Directories of agent definitions."""
    skill_dirs: list[str]
    """Directories of skills."""
    lane_config: SessionQueueConfig | None
    """Its own lane queue settings (SessionQueueConfig), or None."""
    def __new__(
        cls, agent_type: str, prompt: str, description: str | None = None,
        permissive: bool = False, permissive_deny: list[str] | None = None,
        max_steps: int | None = None, timeout_ms: int | None = None, parent_id: str | None = None,
        workspace: str | None = None, agent_dirs: list[str] | None = None,
        skill_dirs: list[str] | None = None, lane_config: SessionQueueConfig | None = None,
    ) -> Self: ...

@final
class AgentSlot:
    """A sub-agent or team member declaration (role None: a standalone sub-agent)."""

    def __new__(
        cls, agent_type: str, prompt: str,
        role: Literal["lead", "worker", "reviewer"] | None = None,
        description: str | None = None, permissive: bool = False,
        permissive_deny: list[str] | None = None, max_steps: int | None = None,
        timeout_ms: int | None = None, parent_id: str | None = None, workspace: str | None = None,
        agent_dirs: list[str] | None = None, skill_dirs: list[str] | None = None,
        lane_config: SessionQueueConfig | None = None,
    ) -> Self: ...

@final
class SubAgentHandle:
    """SubAgent handle for control and monitoring."""

    @property
    def id(self) -> str:
        """Id of the sub-agent."""
    def state(self) -> str:
        """Get current state (non-blocking): Running, Paused, Completed {...}, ..."""
    def pause(self) -> None:
        """Pause execution."""
    def resume(self) -> None:
        """Resume execution."""
    def cancel(self) -> None:
        """Cancel execution."""
    def wait(self) -> str:
        """Wait for completion and get result."""
    def events(self) -> SubAgentEventStream:
        """Subscribe to sub-agent events."""

@final
class SubAgentEventStream:
    """SubAgent event stream for monitoring sub-agent events."""

    def recv(self, timeout_ms: int | None = None) -> dict[str, Any] | None:
        """Receive next event (blocking, None when the time is up)."""

@final
class SubAgentInfo:
    """SubAgent information with metadata and current activity."""

    @property
    def id(self) -> str:
        """Id of the sub-agent."""
    @property
    def agent_type(self) -> str:
        """Agent definition it runs."""
    @property
    def description(self) -> str:
        """Its description."""
    @property
    def state(self) -> str:
        """Its state: Initializing, Running, Paused, Completed {...}, Cancelled or Error {...}."""
    @property
    def parent_id(self) -> str | None:
        """Id of its parent, or None."""
    @property
    def created_at(self) -> int:
        """When it was spawned (Unix ms)."""
    @property
    def updated_at(self) -> int:
        """When its state last changed (Unix ms)."""
    @property
    def current_activity(self) -> SubAgentActivity | None:
        """What it is doing now, or None."""

@final
class SubAgentActivity:
    """SubAgent activity type."""

    @property
    def activity_type(self) -> str:
        """idle, calling_tool, requesting_llm or waiting_for_control."""
    @property
    def data(self) -> str | None:
        """Activity data (JSON text of tool arguments, etc.)."""
