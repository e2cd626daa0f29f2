"""Runs the series of quorvel bids in worker processes on this machine, within its CPU quota.

Each worker corrects one series at a time with a capped number of threads, so that reading and compressing one
series overlaps the correction of another. Stopping is the main process's decision: workers ignore Ctrl-C and
are interrupted through a shared event and a signal, so that each cleans up its staged files before the pool
closes.
"""

import multiprocessing
import os
import signal
import threading
import time
from concurrent.futures import ProcessPoolExecutor, as_completed
from dataclasses import dataclass

from quorvel_tools import threads
from quorvel_tools._workers import allowed_cpus
from quorvel_tools.bids.series import outcome, unring_series
from quorvel_tools.io.quiet import hide_descriptor_1

# Seconds between the signals that interrupt a stopped worker's series.
SIGNAL_INTERVAL = 0.1


def cpu_budget():
    """The CPUs this process may use, as the correction counts them: its affinity mask, lowered to its control
    group's quota (QUORVEL_NUM_THREADS, which quorvel bids takes as --nthreads, is not applied here)."""
    return allowed_cpus()


@dataclass(frozen=True)
class PoolShape:
    processes: int
    threads: int  # correction threads of each process


def pool_shape(budget, series, nthreads=None):
    """Processes and threads for series on budget CPUs: one thread each, as many processes as there are CPUs
    and series; CPUs that no process would use go to the threads. nthreads fixes the threads instead."""
    per_process = nthreads or 1
    processes = max(1, min(series, budget // per_process))
    if nthreads is None:
        per_process = max(1, budget // processes)
    return PoolShape(processes, per_process)


# Set in each worker process by _start_worker.
_stop = None


def _start_worker(stop, thread_count):
    global _stop
    _stop = stop
    threads.set_cap(thread_count)
    # The correction's parameter lines would scatter over the terminal, under the progress bar.
    hide_descriptor_1()
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    threading.Thread(target=_interrupt_when_stopped, daemon=True).start()


def _interrupt_when_stopped():
    _stop.wait()
    # Again and again: a series that began just as the run stopped arms its handler after the first signal.
    while True:
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(SIGNAL_INTERVAL)


def _interrupt(signum, frame):
    # Once: a second signal must not cut short the cleanup of the first.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise KeyboardInterrupt


def _run_series(series, settings, force):
    """unring_series in a worker; None when the run was stopped before the series finished.

    The stop event is only touched while the handler is disarmed: an interruption inside its lock, which the
    processes share, would leave the lock held and every process waiting for it."""
    if _stop.is_set():
        return None
    signal.signal(signal.SIGTERM, _interrupt)
    try:
        record = unring_series(series, settings, force)
    except KeyboardInterrupt:
        record = None
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if record is None:
        # A signal from outside (a cluster's time limit) stops the whole run, not just this series.
        _stop.set()
    return record


def _set_undisturbed(event):
    """Sets the shared event with Ctrl-C and SIGTERM ignored for the moment: an impatient second Ctrl-C inside
    its lock would leave the lock held."""
    if threading.current_thread() is not threading.main_thread():
        event.set()
        return
    saved = {number: signal.signal(number, signal.SIG_IGN) for number in (signal.SIGINT, signal.SIGTERM)}
    try:
        event.set()
    finally:
        for number, handler in saved.items():
            signal.signal(number, handler)


def run_local(work, shape, force, report):
    """Runs (series, settings) pairs on a pool of shape, calling report with each Record as it comes.

    Raises KeyboardInterrupt after stopping the workers, when interrupted or when a worker was."""
    context = multiprocessing.get_context("spawn")
    stop = context.Event()
    with ProcessPoolExecutor(
        shape.processes, mp_context=context, initializer=_start_worker, initargs=(stop, shape.threads)
    ) as pool:
        futures = {}
        reported = set()
        try:
            for series, settings in work:
                futures[pool.submit(_run_series, series, settings, force)] = series
            for future in as_completed(futures):
                reported.add(future)
                record = outcome(future, futures[future])
                if record is None:
                    raise KeyboardInterrupt
                report(record)
        except KeyboardInterrupt:
            _set_undisturbed(stop)
            pool.shutdown(wait=True, cancel_futures=True)
            # Series that finished while the workers stopped are done all the same.
            for future in futures.keys() - reported:
                if future.done() and not future.cancelled():
                    record = outcome(future, futures[future])
                    if record is not None:
                        report(record)
            raise
