"""Memory: what a session remembers across sessions.

With a memory store the loop remembers what its tool runs achieved or where they failed, and
Python can remember and recall items itself. Items sit in the store's directory and outlive the session.

    python3 examples/memory.py
"""

import tempfile

from _model import say, scripted_model

from ovrin_code import Agent, FileMemoryStore, SessionOptions

with scripted_model(lambda request: say("Done.")) as config, \
        tempfile.TemporaryDirectory() as workspace, tempfile.TemporaryDirectory() as memory:
    agent = Agent.create(config)
    options = SessionOptions()
    options.memory_store = FileMemoryStore(memory)

    session = agent.session(workspace, options)
    print("has memory:", session.has_memory, "| init warning:", session.init_warning)
    session.remember_success("deploy the docs site", ["bash"], "published with make docs")
    session.remember_failure("deploy on Friday", "the release freeze was on", ["bash"])
    print("stats:", session.memory_stats())

    later = agent.session(workspace, options)  # a new session on the same store
    for item in later.recall_similar("deploy the docs", limit=2):
        print("recalled:", item["content"].splitlines()[0], item["tags"])
    failures = later.recall_by_tags(["failure"])
    print("by tag 'failure':", [item["content"].splitlines()[0] for item in failures])
