"""A small MCP server on the `mcp` SDK for examples/mcp_servers.py: one tool, `word_count`.

    python3 examples/mcp_notes_server.py                      stdio
    python3 examples/mcp_notes_server.py streamable-http PORT  streamable HTTP at /mcp/
"""

import sys

from mcp.server import MCPServer

server = MCPServer("notes")


@server.tool()
def word_count(text: str) -> int:
    """Count the words of a text."""
    return len(text.split())


if __name__ == "__main__":
    if len(sys.argv) > 2:
        server.run(sys.argv[1], host="127.0.0.1", port=int(sys.argv[2]))
    else:
        server.run()
