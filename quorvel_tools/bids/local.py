"""Runs the series of quorvel bids in worker processes on this machine, within its CPU quota.

Each worker corrects one series at a time with a capped number of threads, so that reading and compressing one
series overlaps the correction of another. The main process hands each worker one series at a time over a pipe
of its own, so that it always knows which series a worker holds, and no lock is shared that a killed worker could
leave held.

Stopping is the main process's decision: workers ignore Ctrl-C and a closed terminal, which reach the whole
process group, and the main process stops them with SIGTERM, on which a worker removes what its series has
staged and leaves. A SIGTERM from anyone else (a cluster's time limit) does the same and stops the run. A worker
that ends any other way (killed, out of memory) fails its own series, and a new one takes its place. Workers
leave when the main process ends, however it ends.
"""

import ctypes
import multiprocessing
import os
import signal
import sys
import threading
from collections import deque
from dataclasses import dataclass
from multiprocessing.connection import wait

from tqdm import tqdm

from quorvel_tools import threads
from quorvel_tools._workers import allowed_cpus
from quorvel_tools.bids.series import Record, clear_leftovers, unring_series
from quorvel_tools.errors import Failure, UsageError
from quorvel_tools.io.nifti import NiftiVolumes
from quorvel_tools.io.quiet import hide_descriptor_1
from quorvel_tools.pipeline.memory import WORKING_COPIES


def cpu_budget():
    """The CPUs this process may use, as the correction counts them: its affinity mask, lowered to its control
    group's quota (QUORVEL_NUM_THREADS, which quorvel bids takes as --nthreads, is not applied here)."""
    return allowed_cpus()


@dataclass(frozen=True)
class PoolShape:
    processes: int
    threads: int  # correction threads of each process


def pool_shape(budget, series, nthreads=None, nprocs=None):
    """Processes and threads for series on budget CPUs: one thread each, as many processes as there are CPUs
    and series (at most nprocs); CPUs that no process would use go to the threads. nthreads fixes the threads
    instead."""
    per_process = nthreads or 1
    processes = max(1, min(series, budget // per_process, nprocs or series))
    if nthreads is None:
        per_process = max(1, budget // processes)
    return PoolShape(processes, per_process)


def estimated_bytes(series, settings):
    """The memory correcting a volume of the series is estimated to need, from its image's header; 0 when the
    header cannot be read, which its worker then reports."""
    try:
        image = NiftiVolumes(series.input, "IN")
    except (Failure, UsageError, OSError):
        return 0
    if image.is_complex or (series.partner is not None and series.partner.kind == "imaginary"):
        kind = "complex"
    else:
        kind = "phase" if series.with_phase else "magnitude"
    return WORKING_COPIES[(settings.mode, kind)] * 8 * image.volume_voxels


def size_text(size):
    """A memory size as --mem takes it, with three digits: 30.7 KB, 1.5 GB."""
    for unit, factor in (("GB", 1 << 30), ("MB", 1 << 20), ("KB", 1 << 10)):
        if size >= factor:
            return f"{size / factor:.3g} {unit}"
    return f"{size} bytes"


# The exit status of a worker stopped by SIGTERM, once it has removed what its series had staged.
STOPPED = 3
# Held in the main thread while a worker is started: an interruption between starting the process and handing it
# what it runs would leave a process waiting for ever for the rest, and outside the list of workers to stop.
HELD_WHILE_STARTING = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
# Linux's prctl request for a signal when the process's parent ends.
PR_SET_PDEATHSIG = 1
# Workers that end abruptly are replaced this many times in a run, or once per process when there are more, so
# that a machine that kills every worker (memory far too small) fails the remaining series instead of looping.
REPLACEMENTS = 3


def _stop(signum, frame):
    # Once: a second signal must not cut short the cleanup of the first.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise KeyboardInterrupt


def _leave_with_parent(parent):
    """Asks Linux for SIGTERM when the main process ends, even by SIGKILL. Elsewhere a worker leaves when its pipe
    closes, between series."""
    try:
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return
    prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() != parent:
        # The main process ended before the request was made.
        os.kill(os.getpid(), signal.SIGTERM)


def _work(connection, thread_count, work_dir, parent):
    """A worker process: corrects each series it receives and sends back its Record until the main process closes
    the pipe; exits with STOPPED when stopped by SIGTERM."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _stop)
    try:
        # Started with the stop signals held (see _Workers.start); one that came meanwhile is handled now.
        signal.pthread_sigmask(signal.SIG_UNBLOCK, HELD_WHILE_STARTING)
        _leave_with_parent(parent)
        # tqdm's own lock is a named semaphore, which a killed worker would leave for the resource tracker to
        # warn about; a worker's bars are never shared with another process.
        tqdm.set_lock(threading.RLock())
        threads.set_cap(thread_count)
        # The correction's parameter lines would scatter over the terminal, under the progress bar.
        hide_descriptor_1()
        while True:
            try:
                series, settings, force = connection.recv()
            except (EOFError, OSError):
                # The main process has closed the pipe, or has ended.
                return
            record = unring_series(series, settings, force, work_dir)
            # A stop waits until the Record is sent whole: the series is done.
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
            try:
                connection.send(record)
            except OSError:
                return
            finally:
                signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
    except KeyboardInterrupt:
        sys.exit(STOPPED)


def _ending(exitcode):
    if exitcode == -signal.SIGKILL:
        # What the out-of-memory killer sends.
        return "ended by SIGKILL (out of memory?)"
    if exitcode < 0:
        return f"ended by {signal.Signals(-exitcode).name}"
    return f"exited with status {exitcode}"


@dataclass
class _Worker:
    process: multiprocessing.process.BaseProcess
    connection: object  # the main process's end of the worker's pipe
    series: object = None  # the Series it is correcting, if any
    memory: int = 0  # the memory its series is estimated to need


class _Workers:
    """The worker processes of a run, and the series each one holds."""

    def __init__(self, context, force, work_dir):
        self.context = multiprocessing.get_context("spawn")
        self.threads = context.threads
        self.force = force
        self.work_dir = work_dir
        self.replacements = max(REPLACEMENTS, context.processes)
        self.running = []
        self.lost = 0  # workers that ended abruptly
        self.stopped = False  # a worker was stopped by SIGTERM
        self.cannot_start = None  # why a worker could not be started, if one could not

    def start(self):
        mine, theirs = self.context.Pipe()
        arguments = (theirs, self.threads, self.work_dir, os.getpid())
        process = self.context.Process(target=_work, args=arguments, daemon=True)
        held = signal.pthread_sigmask(signal.SIG_BLOCK, HELD_WHILE_STARTING)
        try:
            process.start()
        except OSError as error:
            # Out of memory or processes: the workers already there go on.
            self.cannot_start = error.strerror or str(error)
            mine.close()
            return
        else:
            self.running.append(_Worker(process, mine))
        finally:
            theirs.close()
            signal.pthread_sigmask(signal.SIG_SETMASK, held)

    def none_left(self):
        """Why no worker is left, for the series that then cannot be run."""
        reason = f"{self.lost} ended abruptly"
        if self.cannot_start is not None:
            reason += f" and no new one could be started: {self.cannot_start}"
        return f"not run: no worker process left ({reason})"

    def idle(self):
        return [worker for worker in self.running if worker.series is None]

    def busy(self):
        return any(worker.series is not None for worker in self.running)

    def memory_in_use(self):
        return sum(worker.memory for worker in self.running if worker.series is not None)

    def give(self, worker, series, settings, memory=0):
        """Hands the series to the idle worker; False when the worker has just ended (wait() then sees it)."""
        try:
            worker.connection.send((series, settings, self.force))
        except OSError:
            return False
        worker.series, worker.memory = series, memory
        return True

    def wait(self, replace):
        """Waits until a worker sends a Record or ends; returns the Records of the series finished, and of those
        lost with a worker that ended abruptly. With replace, a new worker takes the place of a lost one, within
        the run's bound."""
        ready = set(wait([worker.connection for worker in self.running] + [w.process.sentinel for w in self.running]))
        records = []
        for worker in list(self.running):
            closed = worker.connection in ready and self._receive(worker, records)
            if closed or worker.process.sentinel in ready:
                self._end(worker, records, replace)
        return records

    def _receive(self, worker, records):
        """Takes the worker's Records; True when its pipe has closed (the process has ended or is ending) or can no
        longer be read: a Record cut in two by an interruption of the main process leaves the rest unreadable,
        and the run is then stopping."""
        while worker.connection.poll():
            try:
                records.append(worker.connection.recv())
            except Exception:
                return True
            worker.series = None
        return False

    def _end(self, worker, records, replace):
        self._receive(worker, records)
        worker.process.join()
        worker.connection.close()
        self.running.remove(worker)
        if worker.process.exitcode == STOPPED:
            self.stopped = True
            if worker.series is not None:
                message = "stopped with the run before it finished; nothing of it was written"
                records.append(Record(worker.series.name, "interrupted", 0.0, message))
            return
        self.lost += 1
        if worker.series is not None:
            # A killed worker cannot remove its temporary files itself.
            clear_leftovers(worker.series, self.work_dir)
            message = f"its worker process {_ending(worker.process.exitcode)}"
            records.append(Record(worker.series.name, "failed", 0.0, message))
        if replace and self.lost <= self.replacements:
            self.start()

    def stop(self):
        """Stops every worker with SIGTERM and waits for them; returns the Records of series that finished
        meanwhile."""
        for worker in self.running:
            worker.process.terminate()
        records = []
        while self.running:
            records += self.wait(replace=False)
        return records

    def close(self):
        """Ends the workers still there: idle ones leave as their pipe closes, busy ones are stopped."""
        for worker in self.running:
            worker.connection.close()
            if worker.series is not None:
                worker.process.terminate()
        for worker in self.running:
            worker.process.join()
        self.running.clear()


def run_local(work, context, force, report, work_dir=None):
    """Runs (series, settings) pairs on the run context's worker processes, calling report with each Record as it
    comes.

    A worker that ends abruptly (killed, out of memory) fails the series it held, and a new worker takes its
    place, up to REPLACEMENTS (or one per process) in a run; when no worker is left, the series not yet run fail
    at once.

    Parameters
    ----------
    work : list of (Series, Settings)
    context : RunContext
        The processes, the correction threads of each, and the memory budget: the series at once wait until the
        estimates of those running and the next one's fit in it, in the order of work, and a series whose
        estimate alone exceeds it fails. None: no budget.
    force : bool
        Redo series whose outputs are current.
    report : callable
        Takes each Record.
    work_dir : pathlib.Path, optional
        Where the outputs are staged.

    Raises
    ------
    KeyboardInterrupt
        When interrupted, or when a worker was stopped by SIGTERM, after stopping every worker: the series they
        held are reported interrupted and their staged files removed.
    """
    queue = deque(work)
    memory = context.memory
    workers = _Workers(context, force, work_dir)
    try:
        for _ in range(min(context.processes, len(queue))):
            workers.start()
        while queue or workers.busy():
            idle = workers.idle()
            while idle and queue:
                series, settings = queue[0]
                needed = 0 if memory is None else estimated_bytes(series, settings)
                if memory is not None and needed > memory:
                    queue.popleft()
                    needs = f"correcting a volume needs about {size_text(needed)}"
                    report(Record(series.name, "failed", 0.0, f"{needs}, more than --mem {size_text(memory)}"))
                    continue
                if memory is not None and workers.memory_in_use() + needed > memory:
                    # Waits for a running series to finish.
                    break
                if not workers.give(idle.pop(), series, settings, needed):
                    break
                queue.popleft()
            if not workers.running:
                for series, _ in queue:
                    report(Record(series.name, "failed", 0.0, workers.none_left()))
                break
            if not (queue or workers.busy()):
                break
            for record in workers.wait(replace=bool(queue)):
                report(record)
            if workers.stopped:
                raise KeyboardInterrupt
    except KeyboardInterrupt:
        for record in workers.stop():
            report(record)
        raise
    finally:
        workers.close()
