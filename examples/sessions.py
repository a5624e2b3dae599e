"""Sessions, send and stream: what each keeps in the conversation history.

`send` waits for the answer and adds the turn to `history()`. `stream` yields the run's
events as they come and adds nothing, and neither does a call given `history=`: that call
works on the conversation passed in. A chat built on `stream` keeps its own list.

    python3 examples/sessions.py
"""

import tempfile

from _model import say, scripted_model, user_text

from ovrin_code import Agent, EventType


def answer(request: dict) -> dict:
    turns = sum(1 for m in request["messages"] if m["role"] == "user")
    return say(f"You said: {user_text(request)} (user turns seen: {turns})")


def message(role: str, text: str) -> dict:
    return {"role": role, "content": [{"type": "text", "text": text}]}


with scripted_model(answer) as config, tempfile.TemporaryDirectory() as workspace:
    agent = Agent.create(config)  # a file path or the HCL text itself
    session = agent.session(workspace)

    result = session.send("hello")
    print("send:", result.text, f"[{result.total_tokens} tokens]")
    print("history after send:", len(session.history()), "messages")

    text = "".join(e.text or "" for e in session.stream("and again")
                   if e.event_type == EventType.TEXT_DELTA)
    print("stream:", text)
    print("history after stream:", len(session.history()), "messages")

    # A streamed chat: the conversation is ours, passed in on every call.
    chat = session.history()
    for prompt in ("first", "second"):
        text = "".join(e.text or "" for e in session.stream(prompt, history=chat)
                       if e.event_type == EventType.TEXT_DELTA)
        chat += [message("user", prompt), message("assistant", text)]
        print("chat:", text)
    print("chat keeps", len(chat), "messages; history() still", len(session.history()))
