"""Throughput of quorvel bids against a shell loop of quorvel unring, locally and on a Dask cluster, and what
indexing a dataset costs.

    python bench/bids_throughput.py [--quick] [--dir DIR] [--subjects 1000]

Writes a dataset of 16 series of 96x96x60x32 float32 .nii.gz (6/8 partial Fourier along j, from an inherited
dwi.json), then times, each once on a fresh output folder:
  - a shell loop running quorvel unring on each file with the same settings,
  - quorvel bids with the local engine as it chooses its processes and threads, with zlib in place of ISA-L for
    reading and writing as before (a sitecustomize on the processes' path swaps the gzip class), and with one
    process of --nthreads N threads for comparison,
  - quorvel bids on a Dask LocalCluster of as many single-threaded worker processes as the local engine uses.
Then the time to index the benchmark dataset, and a synthetic dataset of --subjects
subjects of two sessions each, whole and for one participant. --quick checks the harness on 4 small series.

Targets: the local engine at least 1.3x faster than the shell loop (on 2 cores) and at least 1.25x faster with
ISA-L than with zlib; the Dask run's per-series time at most 10% above the local engine's.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import nibabel as nib
import numpy as np

from quorvel_tools.bids.local import cpu_budget, pool_shape

FULL = {"series": 16, "shape": (96, 96, 60, 32)}
QUICK = {"series": 4, "shape": (96, 96, 20, 4)}
COHORT = 10_000
CLUSTER_CORES = (2, 64, 512)
SPEED_UP_TARGET = 1.3
GZIP_SPEED_UP_TARGET = 1.25
DASK_OVERHEAD_TARGET = 0.10

# Puts the standard library's gzip (zlib, level 1 as nibabel writes) where quorvel uses ISA-L's.
ZLIB_SITECUSTOMIZE = """
import gzip, types
import quorvel_tools.io.nifti as nifti
nifti.igzip = types.SimpleNamespace(IGzipFile=gzip.GzipFile, BadGzipFile=gzip.BadGzipFile)
"""

QUORVEL = Path(sys.executable).parent / "quorvel"


def series_data(shape, seed):
    """An ellipsoid with sharp edges, a little noise, and a decay over volumes, as diffusion series have."""
    x, y, z = np.meshgrid(*(np.linspace(-1, 1, n) for n in shape[:3]), indexing="ij")
    inside = ((x / 0.7) ** 2 + (y / 0.8) ** 2 + (z / 0.9) ** 2 <= 1.0).astype(np.float32)
    rng = np.random.default_rng(seed)
    decay = np.exp(-np.linspace(0, 1.5, shape[3], dtype=np.float32))
    data = 1000.0 * inside[..., None] * decay + rng.normal(0, 20.0, shape).astype(np.float32)
    return data.astype(np.float32)


def write_dataset(root, count, shape):
    root.mkdir(parents=True)
    (root / "dataset_description.json").write_text(json.dumps({"Name": "throughput", "BIDSVersion": "1.9.0"}))
    (root / "dwi.json").write_text(json.dumps({"PartialFourier": 0.75, "PhaseEncodingDirection": "j"}))
    files = []
    for subject in range(1, count + 1):
        path = root / f"sub-{subject:02d}/dwi/sub-{subject:02d}_dwi.nii.gz"
        path.parent.mkdir(parents=True)
        nib.save(nib.Nifti1Image(series_data(shape, subject), np.diag([2.0, 2.0, 2.0, 1.0])), path)
        stem = path.name.removesuffix(".nii.gz")
        (path.parent / f"{stem}.bval").write_text(" ".join(["0"] + ["1000"] * (shape[3] - 1)) + "\n")
        (path.parent / f"{stem}.bvec").write_text("\n".join(" ".join(["0"] * shape[3]) for _ in range(3)) + "\n")
        files.append(path)
    return files


def timed(command, env=None):
    start = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True, env=env)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{command[:3]} failed ({done.returncode}):\n{done.stderr}")
    return seconds


def shell_loop(files, out_dir):
    """The loop users write today: one quorvel unring process per file, each with every CPU."""
    out_dir.mkdir()
    script = 'out=$1; shift; for f in "$@"; do quorvel unring "$f" "$out/$(basename "$f")" --pf 6/8 --pe-axis 1; done'
    env = {**os.environ, "PATH": f"{QUORVEL.parent}:{os.environ['PATH']}"}
    return timed(["bash", "-c", script, "loop", str(out_dir), *map(str, files)], env=env)


def bids_run(dataset, out_dir, *options, env=None):
    return timed([str(QUORVEL), "bids", str(dataset), str(out_dir), "participant", *options], env=env)


def zlib_environment(folder):
    """The environment of processes that read and write gzip with zlib, as quorvel did before ISA-L."""
    folder.mkdir()
    (folder / "sitecustomize.py").write_text(ZLIB_SITECUSTOMIZE)
    path = os.pathsep.join(filter(None, [str(folder), os.environ.get("PYTHONPATH")]))
    return {**os.environ, "PYTHONPATH": path}


def dask_run(dataset, out_dir, workers):
    from distributed import LocalCluster

    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        return bids_run(dataset, out_dir, "--dask-scheduler", cluster.scheduler_address)


def write_index_dataset(root, subjects):
    """Tiny stand-in files: indexing reads names and JSON sidecars, not images."""
    root.mkdir(parents=True)
    (root / "dataset_description.json").write_text(json.dumps({"Name": "index", "BIDSVersion": "1.9.0"}))
    (root / "dwi.json").write_text(json.dumps({"PartialFourier": 1, "PhaseEncodingDirection": "j"}))
    for subject in range(1, subjects + 1):
        for session in (1, 2):
            stem = f"sub-{subject:05d}_ses-{session}"
            folder = root / f"sub-{subject:05d}/ses-{session}"
            for datatype, suffix, extensions in (
                ("dwi", "dwi", (".nii.gz", ".bval", ".bvec", ".json")),
                ("anat", "T1w", (".nii.gz", ".json")),
            ):
                (folder / datatype).mkdir(parents=True, exist_ok=True)
                for extension in extensions:
                    content = '{"EchoTime": 0.08}' if extension == ".json" else "x"
                    (folder / datatype / f"{stem}_{suffix}{extension}").write_text(content)


def index_seconds(dataset, participants=()):
    from quorvel_tools.bids.dataset import Dataset

    start = time.perf_counter()
    found = Dataset(dataset, dataset.parent / "unused-out", list(participants), [], ["dwi"]).series()
    return time.perf_counter() - start, len(found)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="4 small series: checks the harness only")
    parser.add_argument("--dir", type=Path, help="work folder (default: a temporary one, removed afterwards)")
    parser.add_argument("--subjects", type=int, default=1000, help="subjects of the indexing dataset (default 1000)")
    arguments = parser.parse_args()
    size = QUICK if arguments.quick else FULL
    work = arguments.dir or Path(tempfile.mkdtemp(prefix="quorvel-bids-bench-"))
    try:
        run(work, size, 50 if arguments.quick else arguments.subjects)
    finally:
        if arguments.dir is None:
            shutil.rmtree(work)


def run(work, size, subjects):
    count, shape = size["series"], size["shape"]
    budget = cpu_budget()
    local = pool_shape(budget, count)
    print(
        f"{count} series of {shape} float32, 6/8 partial Fourier; {budget} CPUs; local engine: "
        f"{local.processes} process(es) x {local.threads} thread(s)"
    )
    dataset = work / "dataset"
    start = time.perf_counter()
    files = write_dataset(dataset, count, shape)
    print(
        f"dataset written in {time.perf_counter() - start:.1f} s "
        f"({sum(path.stat().st_size for path in files) / 1e6:.0f} MB compressed)"
    )

    rows = []

    def measure(label, run_it, out_name):
        out_dir = work / out_name
        seconds = run_it(out_dir)
        shutil.rmtree(out_dir)
        rows.append((label, seconds))
        print(f"{label:<52} {seconds:8.1f} s  {seconds / count:6.2f} s/series", flush=True)
        return seconds

    loop = measure("shell loop of quorvel unring", lambda out: shell_loop(files, out), "loop")
    engine = measure(
        f"quorvel bids, local ({local.processes} x {local.threads} threads)",
        lambda out: bids_run(dataset, out),
        "local",
    )
    zlib_env = zlib_environment(work / "zlib-shim")
    engine_zlib = measure(
        f"quorvel bids, local ({local.processes} x {local.threads}), zlib as before",
        lambda out: bids_run(dataset, out, env=zlib_env),
        "local-zlib",
    )
    measure(
        f"quorvel bids, local (1 x {budget} threads: --nthreads {budget})",
        lambda out: bids_run(dataset, out, "--nthreads", str(budget)),
        "local-threads",
    )
    dask = measure(
        f"quorvel bids, Dask LocalCluster ({local.processes} workers x 1 thread)",
        lambda out: dask_run(dataset, out, local.processes),
        "dask",
    )

    speed_up = loop / engine
    gzip_speed_up = engine_zlib / engine
    overhead = (dask - engine) / engine
    per_core = count / (engine / 60) / budget
    print()
    print(
        f"local engine vs shell loop: {speed_up:.2f}x faster {'✓' if speed_up >= SPEED_UP_TARGET else '✗'} "
        f"(target >= {SPEED_UP_TARGET}x)"
    )
    print(
        f"local engine with ISA-L vs zlib: {gzip_speed_up:.2f}x the throughput "
        f"{'✓' if gzip_speed_up >= GZIP_SPEED_UP_TARGET else '✗'} (target >= {GZIP_SPEED_UP_TARGET}x)"
    )
    print(
        f"Dask per-series time vs local engine: {overhead:+.1%} "
        f"{'✓' if overhead <= DASK_OVERHEAD_TARGET else '✗'} (target <= +{DASK_OVERHEAD_TARGET:.0%})"
    )
    print(f"throughput: {per_core:.2f} series per minute per core")
    for cores in CLUSTER_CORES:
        hours = COHORT / (per_core * cores) / 60
        print(f"  {COHORT} series on {cores} cores: {hours:.1f} h")

    print()
    seconds, found = index_seconds(dataset)
    print(f"index the benchmark dataset ({found} series): {seconds:.2f} s")
    synthetic = work / "index"
    write_index_dataset(synthetic, subjects)
    seconds, found = index_seconds(synthetic)
    print(f"index {subjects} subjects x 2 sessions ({found} series): {seconds:.1f} s")
    seconds, found = index_seconds(synthetic, ["00001"])
    print(f"index one participant of them ({found} series): {seconds:.2f} s")


if __name__ == "__main__":
    main()
