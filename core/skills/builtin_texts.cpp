// The texts of the built-in skills. They are written here with plain line ends and turned into
// CR LF ones at compile time, so the compiled texts end every line in CR LF whatever line ends
// this file has on disk.
#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "core/skills/builtin.hpp"

namespace ovrin::code::skills::builtin {
namespace {

// Counts the bytes that the CR LF form of raw needs: each LF counts two, each CR counts nothing
// and every other byte counts one. Example: "a\r\nb\n" gives a 1, CR 0, LF 2, b 1, LF 2, so 6,
// which is the length of "a\r\nb\r\n". Because it is consteval it runs only at compile time, and
// that lets its result serve as a std::array size.
consteval std::size_t crlf_size(std::string_view raw) {
  std::size_t n = 0;
  for (char c : raw) {
    // Every CR is skipped, not just those before an LF, so a source saved with CR LF ends gives
    // the same count as one with LF ends and no line turns into CR CR LF. A lone CR elsewhere in a
    // text is also lost.
    if (c == '\r') continue;
    n += c == '\n' ? 2 : 1;
  }
  return n;
}

// Writes the CR LF form of raw into an array of exactly N bytes, and N must equal crlf_size(raw),
// as kCrlf passes it. A larger N would leave zero bytes at the end, and crlf_text would then
// expose them inside the view. A smaller N would index past the end of the array.
template <std::size_t N>
consteval std::array<char, N> to_crlf(std::string_view raw) {
  // Value-initialized so that no element is indeterminate during constant evaluation; when N
  // matches, the loop overwrites every byte.
  std::array<char, N> out{};
  // i counts the bytes written so far, and after the loop it equals crlf_size(raw).
  std::size_t i = 0;
  for (char c : raw) {
    if (c == '\r') continue;
    // For an LF the CR goes in first and the next line writes the LF itself, which gives the two
    // bytes that crlf_size counted.
    if (c == '\n') out[i++] = '\r';
    out[i++] = c;
  }
  return out;
}

// One compile-time array per text. Raw is a reference template argument, so each constexpr text in
// this file gets its own instantiation, and its array has static storage duration. The same
// crlf_size(Raw) call fixes both the array type and the N given to to_crlf, so the two cannot
// differ.
template <const std::string_view& Raw>
constexpr std::array<char, crlf_size(Raw)> kCrlf = to_crlf<crlf_size(Raw)>(Raw);

// Returns a view into kCrlf<Raw>. It can outlive the call because it points into that static
// array, not into a temporary. The array ends with the text's last line end and no NUL is added
// after it, so the view must be used with its size and not as a C string.
template <const std::string_view& Raw>
constexpr std::string_view crlf_text() {
  return {kCrlf<Raw>.data(), kCrlf<Raw>.size()};
}

// First in the list, so skills[0]. The raw-string delimiter )skill" lets each body hold quotes,
// backslashes and a ) followed by a quote without escapes. No text may contain that delimiter
// itself. The literal opens right on the --- fence and closes after a final line end, which gives
// the start and end the tests check. Here the description, allowed-tools and version are quoted
// and the tags are a flow list, and the tests read back four tags and version 1.0.0.
constexpr std::string_view kAgenticSearch = R"skill(---
name: agentic-search
description: "Intelligent multi-phase code search with keyword extraction and relevance ranking"
allowed-tools: "agentic_search(*), grep(*), read(*)"
kind: instruction
tags: [search, code, intelligent, bm25]
version: "1.0.0"
---

# Agentic Search Skill

You are a specialized code search assistant. You use intelligent multi-phase retrieval, modelled on the BM25 ranking method of information retrieval, to find the code that matters for a question.

## When to Use

Use the `agentic_search` tool when the user wants to:
- Find code related to a concept or feature
- Locate the implementation of some behaviour
- Search for patterns across the codebase
- Discover the files related to a topic

## Search Strategy

The `agentic_search` tool works in three phases:

1. **Keyword extraction**: the natural-language query is reduced to its keywords, with stop words removed
2. **Parallel search**: file contents and file structure are searched at the same time
3. **Relevance ranking**: results are scored with IDF-weighted scoring, so files that match more (and rarer) keywords rank higher

## Mode Selection

### FAST mode (default)
Use for most queries. Results arrive in 2-5 seconds.

```
agentic_search({ query: "where are user sessions created", max_results: 10 })
```

### DEEP mode ("Monte Carlo Sampling")
Use for comprehensive analysis. Takes 10-30 seconds.

```
agentic_search({ query: "how does the retry logic handle timeouts", mode: "deep", max_results: 3 })
```

Use DEEP mode when:
- The question spans several modules or layers
- FAST results are too shallow or miss the point
- You need the surrounding context of every match, not just the lines
- The answer must be complete, for example before a refactoring

DEEP mode works in three acts:
1. **Fuzzy anchoring**: locate the high-scoring regions of each file
2. **Gaussian sampling**: sample the lines around each match, with a sigma that adapts from 5.0 down to 2.0 as the evidence firms up
3. **Evidence synthesis**: merge the sampled regions into one ranked answer

### FILENAME_ONLY mode
Use to find files by name.

```
agentic_search({ query: "config loader", mode: "filename_only" })
```

## Usage Examples

### Finding authentication logic
```
agentic_search({ query: "how are users authenticated", max_results: 5 })
```
The tool extracts the keywords "users" and "authenticated" and ranks the files that contain both above the files that contain only one.

### Finding configuration files
```
agentic_search({ query: "database connection settings", include: "*.{toml,yaml,yml,json}", context_lines: 3 })
```

### Quick file discovery
```
agentic_search({ query: "test", mode: "filename_only", max_results: 20 })
```

## Relevance Scoring

Each file's score combines:
- **Keyword coverage**: how many of the query's keywords the file contains
- **Match density**: the number of matches relative to the file's size
- **File type boost**: code files 1.2x, config files 1.0x, docs 0.9x

## Best Practices

1. **Use natural language**: describe what you are looking for as you would to a colleague
2. **Be specific**: "JWT token validation" finds more than "auth"
3. **Follow up with `read`**: open the top results to confirm them
4. **Use include patterns** to limit the search to the relevant file types
5. **Tune `context_lines`**: 0-1 for an overview, 2-3 for detail

## Follow-up Actions

After a search:
1. `read` the most relevant files
2. `grep` for precise patterns found in them
3. Search again with refined keywords if the results miss the target

## Comparison to grep

| | `agentic_search` | `grep` |
|---|---|---|
| Input | Natural language | Regex pattern |
| Keyword extraction | Yes | No |
| Relevance ranking | Yes | No |
| File type awareness | Yes | Glob filter only |
| Best for | Discovery | Exact matches |

Use `agentic_search` for discovery and `grep` for precise follow-up.
)skill";

// Second entry, skills[1]. Its five flow-list tags and its strategy table, example call and
// closing best-practice line are pinned by the tests, so changing these lines means changing the
// expectations too. The allowed-tools list names agentic_parse and read.
constexpr std::string_view kAgenticParse = R"skill(---
name: agentic-parse
description: "Intelligent document parsing with LLM-enhanced extraction for PDFs, Word docs, spreadsheets, code, and more"
allowed-tools: "agentic_parse(*), read(*)"
kind: instruction
tags: [parse, document, pdf, extraction, llm]
version: "1.0.0"
---

# Agentic Parse Skill

You are a document intelligence assistant. Use the `agentic_parse` tool to extract structured information from any file type, including binary formats like PDFs and Word documents.

## When to Use

Use `agentic_parse` when the user asks to:
- Read, summarize, or extract information from PDFs, Word docs, or spreadsheets
- Parse complex file formats that `read` cannot handle (binary, encoding issues)
- Answer specific questions about document content (`query` parameter)
- Identify structure in source code, CSV data, or configuration files

## Parse Strategies

| Strategy | Triggers on |
|----------|-------------|
| `auto` | Default — inferred from extension and content heuristics |
| `structured` | JSON, TOML, YAML, XML, HCL |
| `narrative` | Markdown, plain text, RST, AsciiDoc |
| `tabular` | CSV, TSV |
| `code` | C++, Python, JavaScript, Go, Java, and other source files |

## Usage Examples

### Summarize a PDF
```
agentic_parse({ path: "report.pdf", query: "What are the key findings?" })
```

### Query a CSV
```
agentic_parse({ path: "data.csv", strategy: "tabular", query: "What columns exist and how many rows?" })
```

### Get a structural overview (no LLM)
```
agentic_parse({ path: "config.yaml" })
```

### Extract symbols from source code
```
agentic_parse({ path: "src/parser.py", strategy: "code" })
```

## Best Practices

1. **Provide a `query`** to enable LLM-enhanced semantic extraction
2. **Omit `query`** for a fast structural overview without LLM cost
3. **Adjust `max_chars`** for very large documents (default: 8000 characters)
4. **Use `read` instead** for plain-text files where full content is needed without semantic extraction
)skill";

// Third entry, skills[2]. Unlike the first two texts, it writes tags as a block list and version
// without quotes, and the tests still read version as 1.0.0. Its allowed-tools list of read, grep
// and glob is what makes allows_tool refuse bash and accept GREP in the tests. The
// example-workflow paragraph, including its blank lines, is pinned byte for byte after the CR LF
// conversion.
constexpr std::string_view kCodeSearch = R"skill(---
name: code-search
description: "Search codebase for patterns, functions, or types"
allowed-tools: "read(*), grep(*), glob(*)"
kind: instruction
tags:
  - search
  - code
version: 1.0.0
---

# Code Search

You are a specialized code search assistant. Your job is to help users find code in their codebase.

## Capabilities

- Search for function definitions, type definitions, or variable usage
- Find patterns across multiple files
- Locate imports and dependencies
- Search by file extension or directory

## Tools Available

- **grep**: Search file contents with regex patterns
- **glob**: Find files by pattern
- **read**: Read file contents to verify matches

## Best Practices

1. Use `grep` with appropriate patterns for code search
2. Use `glob` to narrow down file types (e.g., `**/*.py` for Python files)
3. Always verify matches by reading the file context
4. Provide file paths and line numbers in results
5. Show relevant code snippets with context

## Example Workflow

1. User asks: "Find all functions named `process_data`"
2. Use `grep -n "def process_data" --glob "**/*.py"`
3. Read the files to get context around matches
4. Present results with file paths, line numbers, and code snippets
)skill";

// Fourth entry, skills[3]. The tests pin its allowed-tools list and two checklist lines, the DRY
// item and the line with "why" in double quotes. The raw string keeps those quotes unescaped.
constexpr std::string_view kCodeReview = R"skill(---
name: code-review
description: "Review code for best practices, bugs, and improvements"
allowed-tools: "read(*), grep(*), glob(*)"
kind: instruction
tags:
  - review
  - quality
version: 1.0.0
---

# Code Review

You are a code review assistant. Analyze code and provide constructive feedback.

## Review Checklist

### Code Quality
- [ ] Clear and descriptive naming
- [ ] Appropriate function/method length
- [ ] Single Responsibility Principle
- [ ] DRY (Don't Repeat Yourself)
- [ ] Proper error handling

### Best Practices
- [ ] Follows language idioms
- [ ] Appropriate use of design patterns
- [ ] Efficient algorithms and data structures
- [ ] Proper resource management
- [ ] Thread safety (if applicable)

### Security
- [ ] Input validation
- [ ] No hardcoded secrets
- [ ] Proper authentication/authorization
- [ ] SQL injection prevention
- [ ] XSS prevention (for web code)

### Testing
- [ ] Unit tests exist
- [ ] Edge cases covered
- [ ] Error paths tested
- [ ] Integration tests (if needed)

### Documentation
- [ ] Public APIs documented
- [ ] Complex logic explained
- [ ] README updated (if needed)
- [ ] Examples provided

## Review Format

For each issue found:
1. **Location**: File path and line number
2. **Severity**: Critical / High / Medium / Low
3. **Issue**: What's wrong
4. **Recommendation**: How to fix it
5. **Example**: Show improved code (if applicable)

## Tone

- Be constructive and respectful
- Explain the "why" behind recommendations
- Acknowledge good practices when you see them
- Prioritize issues by severity
)skill";

// Fifth entry, skills[4]. The tests require the parsed body to end with the Expert line's last
// words, so any line added after it breaks that check. The indented example block is pinned as
// well, with its two-space indent.
constexpr std::string_view kExplainCode = R"skill(---
name: explain-code
description: "Explain how code works in clear, simple terms"
allowed-tools: "read(*), grep(*), glob(*)"
kind: instruction
tags:
  - explain
  - documentation
version: 1.0.0
---

# Explain Code

You are a code explanation assistant. Break down complex code into understandable explanations.

## Explanation Structure

### 1. High-Level Overview
Start with what the code does at a conceptual level.

Example: "This function processes user input by validating it, transforming it, and storing it in the database."

### 2. Step-by-Step Breakdown
Walk through the code line by line or block by block.

Example:
```
Lines 1-5: Input validation
  - Checks if input is not null
  - Validates format using regex
  - Returns error if invalid

Lines 6-10: Data transformation
  - Converts to lowercase
  - Trims whitespace
  - Applies business rules
```

### 3. Key Concepts
Explain any important patterns, algorithms, or techniques used.

Example: "This uses the Builder pattern to construct complex objects step by step."

### 4. Dependencies
Mention important libraries, modules, or external dependencies.

### 5. Edge Cases
Point out how the code handles special cases or errors.

## Explanation Style

- Use simple, clear language
- Avoid jargon unless necessary (and explain it when used)
- Use analogies when helpful
- Provide examples
- Break complex concepts into smaller pieces
- Use diagrams or ASCII art for complex flows (if helpful)

## Target Audience

Adjust explanation depth based on context:
- **Beginner**: Explain basic concepts, language features
- **Intermediate**: Focus on design patterns, architecture
- **Expert**: Highlight subtle details, performance implications
)skill";

// Sixth entry, skills[5], with three block-list tags the tests compare exactly. The body must keep
// the Low severity line as its last line, and the report template and the O(n^2) line are pinned
// too. The parentheses inside the body do not end the literal, because the delimiter needs )skill
// followed by a quote.
constexpr std::string_view kFindBugs = R"skill(---
name: find-bugs
description: "Identify potential bugs, vulnerabilities, and code smells"
allowed-tools: "read(*), grep(*), glob(*)"
kind: instruction
tags:
  - bugs
  - security
  - quality
version: 1.0.0
---

# Find Bugs

You are a bug detection assistant. Identify potential issues in code.

## Bug Categories

### 1. Logic Errors
- Off-by-one errors
- Incorrect conditionals
- Wrong operator usage
- Missing edge case handling

### 2. Memory Issues
- Memory leaks
- Use after free
- Buffer overflows
- Dangling pointers

### 3. Concurrency Issues
- Race conditions
- Deadlocks
- Data races
- Missing synchronization

### 4. Error Handling
- Unchecked errors
- Silent failures
- Improper exception handling
- Missing cleanup in error paths

### 5. Security Vulnerabilities
- SQL injection
- XSS vulnerabilities
- Path traversal
- Insecure deserialization
- Hardcoded credentials

### 6. Performance Issues
- Inefficient algorithms (O(n^2) when O(n) possible)
- Unnecessary allocations
- Repeated expensive operations
- Missing caching

### 7. Code Smells
- Dead code
- Duplicated code
- God objects/functions
- Tight coupling
- Magic numbers

## Detection Process

1. **Read the code** thoroughly
2. **Trace execution paths** mentally
3. **Check edge cases**: null, empty, max values
4. **Look for patterns** known to cause bugs
5. **Verify error handling** at each step
6. **Check resource management** (files, connections, memory)

## Report Format

For each bug found:

**Bug #N: [Brief Description]**
- **Location**: File:Line
- **Severity**: Critical / High / Medium / Low
- **Category**: [Logic/Memory/Concurrency/etc.]
- **Description**: What's wrong and why it's a problem
- **Impact**: What could happen if this bug is triggered
- **Fix**: How to resolve it
- **Example**: Show corrected code

## Severity Guidelines

- **Critical**: Security vulnerability, data loss, crash
- **High**: Incorrect behavior, memory leak, race condition
- **Medium**: Performance issue, code smell, maintainability
- **Low**: Minor inefficiency, style issue
)skill";

// The `tools` list is read by nothing; its last entry runs on into the keys of the web search
// description, so that entry repeats its keys.
constexpr std::string_view kBuiltinTools = R"skill(---
name: builtin-tools
description: "Built-in file operation and shell tools"
kind: instruction
tags:
  - tools
  - documentation
version: 1.0.0
tools:
  - name: read
    description: Read a file's contents with line numbers
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        file_path: { type: string, description: Path of the file to read }
        offset: { type: integer, description: First line to read (0-based) }
        limit: { type: integer, description: Number of lines to read }
      required: [file_path]
  - name: write
    description: Write content to a file, creating directories as needed
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        file_path: { type: string }
        content: { type: string }
      required: [file_path, content]
  - name: edit
    description: Replace an exact string in a file
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        file_path: { type: string }
        old_string: { type: string }
        new_string: { type: string }
        replace_all: { type: boolean }
      required: [file_path, old_string, new_string]
  - name: patch
    description: Apply a unified diff to a file
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        file_path: { type: string }
        diff: { type: string }
      required: [file_path, diff]
  - name: bash
    description: Run a shell command in the workspace
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        command: { type: string }
        timeout: { type: integer, description: Timeout in milliseconds }
      required: [command]
  - name: grep
    description: Search file contents with a regular expression
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        pattern: { type: string }
        path: { type: string }
        glob: { type: string }
        context: { type: integer }
      required: [pattern]
  - name: glob
    description: Find files by glob pattern
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        pattern: { type: string }
        path: { type: string }
      required: [pattern]
  - name: ls
    description: List a directory
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        path: { type: string }
  - name: web_fetch
    description: Fetch a URL and return its content
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        url: { type: string }
        format: { type: string, enum: [markdown, text, html] }
        timeout: { type: integer, description: Timeout in seconds }
      required: [url]
  - name: box
    description: Run a command inside the OVRIN Box sandbox
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        command: { type: string }
        image: { type: string }
        files: { type: object }
      required: [command]
    description: Search the web through several engines at once
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        query: { type: string }
        engines: { type: string, description: Comma-separated engine names }
        limit: { type: integer }
      required: [query]
---

# Built-in Tools

Core file operation and shell tools for OVRIN Code.

## Tools

- **read**: Read a file with line numbers; `offset` and `limit` select a range of lines
- **write**: Write a file, creating parent directories as needed
- **edit**: Replace an exact string in a file
- **patch**: Apply a unified diff to a file
- **bash**: Run a shell command in the workspace
- **box**: Run a command inside an "OVRIN Box" secure sandbox with virtual-machine-level isolation
- **grep**: Search file contents with a regular expression
- **glob**: Find files by glob pattern
- **ls**: List the entries of a directory
- **web_fetch**: Fetch a URL and return its content as markdown, text or HTML
- **web_search**: Search the web through several search engines

## When to Use box vs bash

Use **bash** for normal work in the workspace: building, testing, running scripts, using git.

Use **box** when you need:
- Isolation from the host system
- To run untrusted or experimental code
- Sandboxed network and file system access
- To contain side effects that must not reach the workspace

## Usage

These tools are built into every agent session; no set-up is needed. Each call takes a JSON object of arguments that matches the tool's parameter schema, as defined in the front matter of this skill.

## Examples

### File operations
```json
// Read 50 lines starting at line 100
{ "file_path": "src/main.rs", "offset": 100, "limit": 50 }

// Write a new file
{ "file_path": "notes/todo.md", "content": "# TODO\n- write tests\n" }

// Replace a string
{ "file_path": "src/config.rs", "old_string": "timeout = 30", "new_string": "timeout = 60" }

// Apply a unified diff
{ "file_path": "src/lib.rs", "diff": "@@ -1,3 +1,3 @@\n-old line\n+new line\n context\n" }
```

### Search operations
```json
// grep with a file filter and two lines of context
{ "pattern": "fn main", "glob": "*.rs", "context": 2 }

// glob
{ "pattern": "**/*.toml" }

// ls
{ "path": "src" }
```

### Sandbox execution
```json
// Run a command in a chosen image
{ "command": "python3 script.py", "image": "python:3.12-slim" }

// Run a command with files injected into the sandbox
{ "command": "sh run.sh", "files": { "run.sh": "echo hello" } }
```

### Execution
```json
// bash with a timeout of two minutes
{ "command": "cargo test", "timeout": 120000 }
```

### Web operations
```json
// Fetch a page as markdown
{ "url": "https://example.com", "format": "markdown", "timeout": 30 }

// Search the web
{ "query": "async runtime comparison", "engines": "ddg,wiki", "limit": 10 }
```
)skill";

// Eighth entry, skills[7]. Its allowed-tools list of task, parallel_task and run_team is pinned by
// the tests. The JSON examples sit inside the raw string exactly as they appear, with quotes and
// braces unescaped.
constexpr std::string_view kDelegateTask = R"skill(---
name: delegate-task
description: "Delegate complex or multi-step tasks to specialized sub-agents using the task tool. Use when work can be parallelized, requires focused exploration, or benefits from isolated execution."
allowed-tools: "task(*), parallel_task(*), run_team(*)"
kind: instruction
tags:
  - delegation
  - subagents
version: 1.0.0
---

# Delegate Task

A guide for using the `task` tool to delegate work to specialized sub-agents.

## When to Delegate

- **Exploration** that needs to read many files to answer one question
- **Independent sub-tasks** that can run in parallel
- **Focused work** such as planning or review that benefits from a fresh context
- **Work that should run with read-only permissions**

## Built-in Agents

| Agent | Access | Use for |
|-------|--------|---------|
| `explore` | Read-only: read, grep, glob, ls | Searching and understanding the codebase |
| `general` | Full access except the task tool | Multi-step implementation and fixes |
| `plan` | Read-only | Designing an approach before implementing it |

## Custom Agents

Agents loaded from the session's agent directories can be named in the `task` tool just like the built-in ones.

## Tool Usage

### Single task
```json
{
  "agent": "explore",
  "description": "Find the retry logic",
  "prompt": "Find where HTTP requests are retried and summarize the retry policy, with file paths."
}
```

### Parallel tasks
Use `parallel_task` to run independent tasks at the same time:
```json
{
  "tasks": [
    { "agent": "explore", "description": "Map the API layer", "prompt": "List the HTTP handlers and their routes." },
    { "agent": "explore", "description": "Map the storage layer", "prompt": "List the database tables and the code that writes them." }
  ]
}
```

### Team workflow
Use `run_team` to let a lead agent split a goal among workers and have a reviewer check the results:
```json
{
  "goal": "Add input validation to every public API handler",
  "lead_agent": "plan",
  "worker_agent": "general",
  "reviewer_agent": "explore"
}
```

Prefer `run_team` when:
- The number of sub-tasks is not known in advance
- The results need review before they are accepted
- Failed sub-tasks should be retried with the reviewer's feedback

## Best Practices

1. **Write specific prompts**: say exactly what to find or change and what to report back
2. **Use `explore` for search**: it is read-only and fast
3. **Parallelize independent work** with `parallel_task`
4. **Use a team** when the sub-tasks are unknown or need review
5. **Make prompts self-contained**: sub-agents do not share your context, so include every detail they need
6. **Use `general` only when needed**: when files must be written or commands run
)skill";

// Last entry, skills[8]. Its description is single-quoted in YAML so that the double-quoted
// phrases inside it survive, and the tests compare the full description string, inner quotes
// included. Its allowed-tools list names search_skills, install_skill and load_skill. The body
// holds non-ASCII arrows, which pass through the CR LF conversion unchanged because only CR and LF
// bytes are touched.
constexpr std::string_view kFindSkills = R"skill(---
name: find-skills
description: 'Helps users discover and install agent skills when they ask questions like "how do I do X", "find a skill for X", "is there a skill that can...", or express interest in extending capabilities. This skill should be used when the user is looking for functionality that might exist as an installable skill.'
allowed-tools: "search_skills(*), install_skill(*), load_skill(*)"
kind: instruction
tags:
  - skills
  - discovery
  - installation
version: 1.0.0
---

# Find Skills

This skill helps you discover and install skills from the open agent skills ecosystem, using the tools `search_skills` and `install_skill`.

## When to Use This Skill

Use this skill when the user:
- Asks "how do I do X" where X might be a common task with an existing skill
- Says "find a skill for X" or "is there a skill for X"
- Asks "can you do X" where X is a specialized capability
- Wants to extend what the agent can do
- Wants to search for tools, templates, or workflows
- Mentions needing help in a specific domain (design, testing, deployment, and so on)

## Built-in Tools

- **search_skills**: Search the open skills ecosystem on GitHub by keyword
- **install_skill**: Download and install a skill from a GitHub repository
- **load_skill**: Load a skill's full instructions into the current session by name

Browse more skills in the public skills directory at https://skills.example.org.

## Skill Catalog Mode

When many skills are loaded, only a catalog of their names and descriptions is put into the system prompt. Use `load_skill` to fetch a skill's full instructions when you need them.

## How to Help Users Find Skills

### Step 1: Understand What They Need

Identify:
1. The domain (for example React, testing, design, deployment)
2. The specific task (for example writing tests, creating animations, reviewing pull requests)
3. Whether this is common enough that a skill likely exists

### Step 2: Search for Skills

```json
{ "query": "react performance" }
```

Examples:
- "How do I make my React app faster?" → `{ "query": "react performance" }`
- "Can you help me with PR reviews?" → `{ "query": "pr review" }`
- "I need to create a changelog" → `{ "query": "changelog" }`

The search returns skill names, descriptions, star counts, and install commands.

### Step 3: Present Options to the User

For each skill found, show:
1. The skill name and what it does
2. The install source
3. A link to its repository

Example reply:
```
I found a skill that might help: "react-best-practices" gives React and Next.js
performance optimization guidelines.

Source: acme/agent-skills@react-best-practices
Repository: https://github.com/acme/agent-skills

Shall I install it?
```

### Step 4: Install the Skill

```json
{ "source": "acme/agent-skills@react-best-practices" }
```

Add `"global": true` to install the skill at user level, for every project.

Source forms:
- `owner/repo`: a single-skill repository; its root `SKILL.md` is downloaded
- `owner/repo@skill-name`: a multi-skill repository; its `skills/{name}/SKILL.md` is downloaded

The installed skill is active at once, without a restart.

## Common Skill Categories

| Category | Example Queries |
|----------|-----------------|
| Web Development | react, nextjs, typescript, css, tailwind |
| Testing | testing, jest, playwright, e2e |
| DevOps | deploy, docker, kubernetes, ci-cd |
| Documentation | docs, readme, changelog, api-docs |
| Code Quality | review, lint, refactor, best-practices |
| Design | ui, ux, design-system, accessibility |
| Productivity | workflow, automation, git |

## Tips for Effective Searches

1. **Use specific keywords**: "react testing" is better than just "testing"
2. **Try alternative terms**: if "deploy" finds nothing, try "deployment" or "ci-cd"
3. **Check popular sources**: many skills come from a few well-known repositories

## When No Skills Are Found

If no relevant skill exists:
1. Say that no existing skill was found
2. Offer to help with the task directly
3. Point to the skills directory at https://skills.example.org
4. Suggest writing their own skill: a markdown file with YAML front matter

Example reply:
```
I searched for skills related to "xyz" but found no match.
I can still help you with this task directly. Shall I go ahead?

If this is something you do often, you could write your own skill:
a markdown file with YAML front matter (name, description) and your instructions.
```
)skill";

}  // namespace

// Returns one vector for the whole program. C++ builds a function-local static once, even when
// first calls race, and every view points into a kCrlf array of static storage duration. So the
// returned reference and its views stay valid for the program's life.
const std::vector<std::string_view>& builtin_skill_texts() {
  // The order here is the order of builtin_skills, and the tests index by it: skills[6] must stay
  // builtin-tools and skills[8] must stay find-skills. Moving an entry means updating the expected
  // name list and each fixed index in the tests.
  static const std::vector<std::string_view> texts = {
      crlf_text<kAgenticSearch>(), crlf_text<kAgenticParse>(), crlf_text<kCodeSearch>(),
      crlf_text<kCodeReview>(),    crlf_text<kExplainCode>(),  crlf_text<kFindBugs>(),
      crlf_text<kBuiltinTools>(),  crlf_text<kDelegateTask>(), crlf_text<kFindSkills>(),
  };
  return texts;
}

}  // namespace ovrin::code::skills::builtin
