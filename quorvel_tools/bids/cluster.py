"""Runs the series of quorvel bids on an existing Dask distributed cluster (the optional extra "cluster").

The workers run the same unit of work as the local engine, and must see the dataset and OUT_DIR at the same
paths. Dask places the series, and reschedules those of a lost worker; a series still running when the run is
interrupted finishes on its worker, complete.
"""

from distributed import Client, as_completed
from distributed.diagnostics.plugin import WorkerPlugin

from quorvel_tools import threads
from quorvel_tools.bids.series import Record, unring_series
from quorvel_tools.errors import Failure, UsageError
from quorvel_tools.io.quiet import hide_descriptor_1, restore_descriptor_1

PLUGIN_NAME = "quorvel-thread-cap"


class ThreadCap(WorkerPlugin):
    """Caps the correction threads of every worker, including those that join later, and keeps the correction's
    parameter lines out of the workers' logs.

    Set once per worker process rather than around each series: a worker runs several series at once in its
    threads, and they share one environment and one standard output."""

    def __init__(self, thread_count):
        self.thread_count = thread_count
        self.saved = None
        self.saved_output = None

    def setup(self, worker):
        self.saved = threads.set_cap(self.thread_count)
        self.saved_output = hide_descriptor_1()

    def teardown(self, worker):
        threads.restore_cap(self.saved)
        restore_descriptor_1(self.saved_output)


def connect(address):
    """A client of the cluster whose scheduler is at address."""
    try:
        return Client(address)
    except ValueError as error:
        raise UsageError(f"--dask-scheduler {address}: {error}") from error
    except (OSError, TimeoutError) as error:
        raise Failure(f"cannot reach the Dask scheduler at {address}: {error}") from error


def run_dask(client, work, context, force, report):
    """Runs (series, settings) pairs on the client's cluster, calling report with each Record as it comes;
    raises KeyboardInterrupt after cancelling the series not yet started. Every worker gets the run context's
    thread cap once, as it joins."""
    if not work:
        return
    client.register_plugin(ThreadCap(context.threads), name=PLUGIN_NAME)
    futures = {client.submit(unring_series, series, settings, force, pure=False): series for series, settings in work}
    try:
        for future in as_completed(futures):
            report(outcome(future, futures[future]))
    except KeyboardInterrupt:
        client.cancel(list(futures))
        raise
    finally:
        client.unregister_worker_plugin(PLUGIN_NAME)


def outcome(future, series):
    """The Record of a finished future of unring_series; a failure of the cluster running it (a lost worker, a
    lost connection) becomes the series' failed Record."""
    try:
        return future.result()
    except Exception as error:
        return Record(series.name, "failed", 0.0, f"on the cluster: {type(error).__name__}: {error}")
