"""Saving and resuming a session.

A session with a store and an id is saved by `save()` (or after every `send` with
`auto_save`); `Agent.resume_session` opens it again with its history.

    python3 examples/save_resume.py
"""

import tempfile

from _model import say, scripted_model, user_text

from ovrin_code import Agent, FileSessionStore, SessionOptions

with scripted_model(lambda request: say(f"Noted: {user_text(request)}")) as config, \
        tempfile.TemporaryDirectory() as workspace, tempfile.TemporaryDirectory() as store:
    agent = Agent.create(config)

    options = SessionOptions()
    options.session_store = FileSessionStore(store)
    options.session_id = "notes"
    options.auto_save = True
    session = agent.session(workspace, options)
    session.send("the meeting is on Tuesday")
    session.save()  # auto_save already did; save() works without it too
    print("saved", len(session.history()), "messages as", session.session_id)
    del session

    resumed = agent.resume_session("notes", options)
    print("resumed:", [m["content"][0]["text"] for m in resumed.history()])

    # With no store configured, save() does nothing and succeeds.
    agent.session(workspace).save()
    print("save without a store: nothing saved, no error")
