"""Runs the series of quorvel bids on an existing Dask distributed cluster (the optional extra "cluster").

The workers run the same unit of work as the local engine, and must see the dataset and OUT_DIR at the same
paths. Dask places the series, and reschedules those of a lost worker; a series still running when the run is
interrupted finishes on its worker, complete.
"""

import ctypes
import os

from distributed import Client, as_completed
from distributed.diagnostics.plugin import WorkerPlugin

from quorvel_tools import threads
from quorvel_tools.bids.series import Record, unring_series
from quorvel_tools.errors import Failure, UsageError
from quorvel_tools.io.quiet import hide_descriptor_1, restore_descriptor_1

PLUGIN_NAME = "quorvel-worker-setup"

# glibc's mallopt parameters, and the values a process that sets neither ends up with for arrays the size of a
# volume: its dynamic mmap threshold rises to its 32 MiB ceiling, its trim threshold to twice that.
M_TRIM_THRESHOLD = -1
M_MMAP_THRESHOLD = -3
MMAP_THRESHOLD = 32 << 20
TRIM_THRESHOLD = 64 << 20
# glibc's own default mmap threshold, and the trim threshold Dask's nannies give their workers.
DEFAULT_MMAP_THRESHOLD = 128 << 10
DASK_TRIM_VARIABLE = "MALLOC_TRIM_THRESHOLD_"


def _mallopt(parameter, value):
    try:
        ctypes.CDLL(None).mallopt(parameter, value)
    except (OSError, AttributeError):
        # Not glibc: nothing to tune.
        pass


class WorkerSetup(WorkerPlugin):
    """Caps the correction threads of every worker, including those that join later, keeps the correction's
    parameter lines out of the workers' logs, and lets the worker's allocator keep the memory of one volume for
    the next.

    Dask's nannies start workers with MALLOC_TRIM_THRESHOLD_ set low, which also fixes glibc's mmap threshold at
    128 KiB: every array of a volume then comes from the system as fresh pages and goes back when freed, which
    costs a series several times the page faults of the local engine's workers (measured: 75,000 rather than
    28,000 for a 96x96x60x6 series, about 5% of its CPU time). Set once per worker process rather than around
    each series: a worker runs several series at once in its threads, and they share one environment, one
    standard output and one allocator."""

    def __init__(self, thread_count):
        self.thread_count = thread_count
        self.saved = None
        self.saved_output = None

    def setup(self, worker):
        self.saved = threads.set_cap(self.thread_count)
        self.saved_output = hide_descriptor_1()
        _mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD)
        _mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD)

    def teardown(self, worker):
        threads.restore_cap(self.saved)
        restore_descriptor_1(self.saved_output)
        _mallopt(M_MMAP_THRESHOLD, DEFAULT_MMAP_THRESHOLD)
        trim = os.environ.get(DASK_TRIM_VARIABLE, "")
        if trim.isdigit():
            _mallopt(M_TRIM_THRESHOLD, int(trim))


def connect(address):
    """A client of the cluster whose scheduler is at address."""
    try:
        return Client(address)
    except ValueError as error:
        raise UsageError(f"--dask-scheduler {address}: {error}") from error
    except (OSError, TimeoutError) as error:
        raise Failure(f"cannot reach the Dask scheduler at {address}: {error}") from error


def run_dask(client, work, context, force, report, work_dir=None):
    """Runs (series, settings) pairs on the client's cluster, calling report with each Record as it comes;
    raises KeyboardInterrupt after cancelling the series not yet started. Every worker gets the run context's
    thread cap once, as it joins; the outputs are staged in work_dir if given."""
    if not work:
        return
    client.register_plugin(WorkerSetup(context.threads), name=PLUGIN_NAME)
    futures = {
        client.submit(unring_series, series, settings, force, work_dir, pure=False): series for series, settings in work
    }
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
