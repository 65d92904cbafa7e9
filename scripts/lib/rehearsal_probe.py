"""Preloaded into the rehearsal's scheduler: writes what the scheduler knows (its
workers, each one's tasks under way, the tasks by state, the workers it has lost) to the
file that VORLANE_REHEARSAL_STATE names, ten times a second.

The rehearsal runs in the machine's own network namespace, which has no route to the
hosts; it follows the run through this file on the shared filesystem instead.
"""
import json
import os

from tornado.ioloop import PeriodicCallback

INTERVAL_MS = 100


def dask_setup(scheduler):
    path = os.environ["VORLANE_REHEARSAL_STATE"]
    seen = set()

    def write():
        workers = {}
        for address, ws in list(scheduler.workers.items()):
            workers[address] = len(ws.processing)
            seen.add(address)
        states = {}
        for ts in list(scheduler.tasks.values()):
            states[ts.state] = states.get(ts.state, 0) + 1
        state = {"workers": workers, "states": states,
                 "lost": sorted(seen - set(workers)), "clients": len(scheduler.clients)}
        partial = path + ".partial"
        with open(partial, "w") as f:
            json.dump(state, f)
        os.replace(partial, path)

    callback = PeriodicCallback(write, INTERVAL_MS)
    callback.start()
    scheduler.periodic_callbacks["vorlane-rehearsal-state"] = callback
