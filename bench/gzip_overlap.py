"""Whether compressing and decompressing in threads of their own, beside the correction, shortens `quorvel unring`
on a .nii.gz series: the command as it is (all in one thread) against ISA-L's threaded gzip streams.

    python bench/gzip_overlap.py [--volumes 64] [--runs 5] [--quick]

quorvel.unring holds the interpreter lock for its whole call, so a gzip thread runs beside it only while it is
inside ISA-L's code, which releases the lock; and the correction already keeps every core busy, so the most any
overlap can hide is what the main thread spends reading and compressing between corrections. Runs the command in
this process (no start-up), each variant in turn and the module alone (one call per volume, the data in memory)
between them, and prints the median and best wall time of each, over the module's, with the machine's load.
"""

import argparse
import contextlib
import hashlib
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

from isal import igzip, igzip_threaded

import quorvel_tools.io.nifti as nifti
from quorvel_tools.cli import main as quorvel_main
from quorvel_tools.io.files import open_regular

sys.path.insert(0, str(Path(__file__).resolve().parent))
from cli_streaming import make_series, module_seconds  # noqa: E402
from run_bench import busy_jiffies  # noqa: E402


class Positioned:
    """A threaded gzip writer that knows how much it was given, for the header's padding (it cannot seek)."""

    def __init__(self, stream):
        self.stream, self.position = stream, 0

    def write(self, data):
        self.position += len(data)
        return self.stream.write(data)

    def tell(self):
        return self.position

    def seek(self, offset):
        if offset != self.position:
            raise OSError("a threaded gzip writer cannot seek")

    def close(self):
        self.stream.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def threaded_writer(filename=None, mode="rb", compresslevel=1, fileobj=None, mtime=None):
    """IGzipFile's place: writing goes through a compressing thread, reading as before."""
    if "r" in mode:
        return igzip.IGzipFile(filename, mode, compresslevel, fileobj, mtime)
    return Positioned(igzip_threaded.open(fileobj, "wb", compresslevel=compresslevel, threads=1))


@contextlib.contextmanager
def threaded_reading(self):
    """NiftiVolumes' stream: the header read as usual (it seeks), the volumes through a decompressing thread."""
    if not (self.compressed and hasattr(self, "image")):
        with ORIGINAL_OPENED(self) as stream:
            yield stream
        return
    with open_regular(self.path) as raw, igzip_threaded.open(raw, "rb") as stream:
        yield stream


ORIGINAL_OPENED = nifti.NiftiVolumes._opened
ORIGINAL_GZIP = nifti.igzip
THREADED_GZIP = type("ThreadedGzip", (), {"IGzipFile": staticmethod(threaded_writer)})

VARIANTS = {
    "one thread (as shipped)": (ORIGINAL_OPENED, ORIGINAL_GZIP),
    "compressing thread": (ORIGINAL_OPENED, THREADED_GZIP),
    "decompressing thread": (threaded_reading, ORIGINAL_GZIP),
    "compressing and decompressing threads": (threaded_reading, THREADED_GZIP),
}


def run_variant(name, source, output):
    nifti.NiftiVolumes._opened, nifti.igzip = VARIANTS[name]
    try:
        start = time.perf_counter()
        with open(os.devnull, "w") as null, contextlib.redirect_stderr(null):
            code = quorvel_main(["unring", str(source), str(output), "--force"])
        seconds = time.perf_counter() - start
    finally:
        nifti.NiftiVolumes._opened, nifti.igzip = ORIGINAL_OPENED, ORIGINAL_GZIP
    if code != 0:
        sys.exit(f"{name}: quorvel unring failed ({code})")
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--volumes", type=int, default=64)
    parser.add_argument("--runs", type=int, default=5, help="runs of each variant, alternating")
    parser.add_argument("--quick", action="store_true", help="4 volumes, 2 runs: checks the harness only")
    arguments = parser.parse_args()
    volumes, runs = (4, 2) if arguments.quick else (arguments.volumes, arguments.runs)

    times = {name: [] for name in ("module alone", *VARIANTS)}
    sizes, contents = {}, {}
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(scratch)
        paths = make_series(folder, volumes)
        busy_before, total_before = busy_jiffies()
        own_before = time.process_time()
        for run in range(runs):
            times["module alone"].append(module_seconds(paths[".nii"]))
            for name in VARIANTS:
                output = folder / "out.nii.gz"
                times[name].append(run_variant(name, paths[".nii.gz"], output))
                sizes[name] = output.stat().st_size
                if run == 0:
                    contents[name] = hashlib.sha256(igzip.decompress(output.read_bytes())).hexdigest()
            print(f"run {run + 1} of {runs} done", file=sys.stderr, flush=True)
        busy_after, total_after = busy_jiffies()
        own_ticks = (time.process_time() - own_before) * os.sysconf("SC_CLK_TCK")
    others = max(0.0, (busy_after - busy_before - own_ticks) / max(1, total_after - total_before))

    module = statistics.median(times["module alone"])
    print(f"{volumes} volumes of 96x96x60 float32, .nii.gz; {runs} runs each, alternating")
    print("| variant | median s | best s | median × module | output MB |")
    print("|---|---:|---:|---:|---:|")
    for name, samples in times.items():
        size = f"{sizes[name] / 1e6:.1f}" if name in sizes else ""
        print(f"| {name} | {statistics.median(samples):.2f} | {min(samples):.2f} | "
              f"{statistics.median(samples) / module:.2f} | {size} |")
    print(f"other processes used {others:.0%} of the machine's CPU meanwhile")
    if len(set(contents.values())) != 1:
        sys.exit("the variants wrote different images")


if __name__ == "__main__":
    main()
