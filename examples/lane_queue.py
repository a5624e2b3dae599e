"""The lane queue and external tasks.

With a `SessionQueueConfig`, tool calls go through four lanes (control, query, execute,
generate) with their own concurrency, and Python can queue its own work with `submit`. A lane
set to "external" hands its tool calls to you: they wait in `pending_external_tasks()` until
`complete_external_task` answers them (or their timeout passes).

    python3 examples/lane_queue.py
"""

import tempfile
import threading
import time

from _model import call, say, scripted_model, tool_results

from ovrin_code import Agent, SessionQueueConfig


def model(request: dict) -> dict:
    results = tool_results(request)
    if not results:
        return call("bash", command="make deploy")
    return say("The deploy said: " + results[-1])


def remote_worker(session) -> None:
    """Stands in for a machine elsewhere that runs the execute lane's commands."""
    while not (pending := session.pending_external_tasks()):
        time.sleep(0.05)
    task = pending[0]
    print("external task:", task["command_type"], task["payload"])
    session.complete_external_task(task["task_id"], success=True,
                                   result={"output": "deployed 3 files"})


with scripted_model(model) as config, tempfile.TemporaryDirectory() as workspace:
    queue = SessionQueueConfig()
    queue.enable_metrics()
    queue.enable_dlq()
    session = Agent.create(config).session(workspace, queue_config=queue, permissive=True)
    print("has queue:", session.has_queue())

    print("submit:", session.submit("query", lambda: {"answer": 6 * 7}))
    print("submit_batch:", session.submit_batch("query", [lambda: 1, lambda: 2, lambda: 3]))

    session.set_lane_handler("execute", "external", timeout_ms=10_000)
    worker = threading.Thread(target=remote_worker, args=(session,))
    worker.start()
    print("send:", session.send("deploy it").text)
    worker.join()
    stats = session.queue_stats()
    print("queue:", {k: stats[k] for k in ("total_pending", "total_active", "external_pending")})
