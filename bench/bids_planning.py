"""What quorvel bids costs before and around the corrections: indexing, inheritance and planning at cohort scale.

    python bench/bids_planning.py [--quick] [--subjects 100 1000 10000] [--dir DIR] [--python PYTHON]

For each number of subjects, writes two synthetic datasets of one tiny diffusion series per subject (8x8x2x2
float32 .nii.gz, every image the same bytes): one whose metadata and gradients are all inherited from a top-level
dwi.json, dwi.bval and dwi.bvec, and one whose every series has its own. On each it times, as separate processes
of the command:
  - the group level before any output exists (indexing, inheritance and planning of every series),
  - the participant level of one participant (indexing its folder, planning and correcting its series),
  - after a participant-level run over all (not timed), a rerun with everything current, and the group level then.
Each line gives the wall time and the peak resident memory of the largest process of the run (its workers
included). --quick runs 100 and 1,000 subjects, to check the harness on a shared machine; the targets are for
10,000 on an idle 2-core machine.

Targets: group level over 10,000 series <= 60 s; one participant of 10,000 <= 5 s; a rerun with everything current
<= 2x the group level; peak memory <= 1 GB.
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

QUICK_SUBJECTS = (100, 1000)
FULL_SUBJECTS = (100, 1000, 10_000)
GROUP_TARGET = 60.0
PARTICIPANT_TARGET = 5.0
RERUN_TARGET = 2.0
MEMORY_TARGET = 1 << 30

METADATA = {"PartialFourier": 0.75, "PhaseEncodingDirection": "j", "EchoTime": 0.08}
BVAL = "0 1000\n"
BVEC = "0 1\n0 0\n0 0\n"


def image_bytes(folder):
    """The .nii.gz every series of the datasets holds."""
    path = folder / "template.nii.gz"
    data = np.random.default_rng(0).random((8, 8, 2, 2)).astype(np.float32) * 100 + 1
    nib.save(nib.Nifti1Image(data, np.eye(4)), path)
    content = path.read_bytes()
    path.unlink()
    return content


def write_dataset(root, subjects, inherited, image):
    """One dwi series per subject, its metadata and gradients inherited from the top level or its own."""
    root.mkdir(parents=True)
    (root / "dataset_description.json").write_text(json.dumps({"Name": "planning", "BIDSVersion": "1.9.0"}))
    if inherited:
        (root / "dwi.json").write_text(json.dumps(METADATA))
        (root / "dwi.bval").write_text(BVAL)
        (root / "dwi.bvec").write_text(BVEC)
    for subject in range(1, subjects + 1):
        folder = root / f"sub-{subject:05d}" / "dwi"
        folder.mkdir(parents=True)
        stem = folder / f"sub-{subject:05d}_dwi"
        Path(f"{stem}.nii.gz").write_bytes(image)
        if not inherited:
            Path(f"{stem}.json").write_text(json.dumps(METADATA))
            Path(f"{stem}.bval").write_text(BVAL)
            Path(f"{stem}.bvec").write_text(BVEC)


def measured(python, work, *arguments):
    """Wall time, exit status and peak resident memory (bytes, of the largest process) of one run of quorvel."""
    start = time.perf_counter()
    # Run from the work folder, so that a source tree in the current folder cannot stand in for the installed package.
    with tempfile.TemporaryFile(dir=work) as errors:
        process = subprocess.Popen(
            [python, "-m", "quorvel_tools", *map(str, arguments)], cwd=work, stdout=subprocess.DEVNULL, stderr=errors
        )
        _, status, usage = os.wait4(process.pid, 0)
        seconds = time.perf_counter() - start
        errors.seek(0)
        printed = errors.read().decode(errors="replace").splitlines()
    return seconds, os.waitstatus_to_exitcode(status), usage.ru_maxrss * 1024, printed


def line(label, seconds, code, memory, printed, target=None, expected=0):
    verdict = ""
    if target is not None:
        verdict = f"  {'✓' if seconds <= target else '✗'} (target <= {target:.1f} s)"
    print(f"  {label:<34} {seconds:8.2f} s  exit {code}  peak {memory / 2**20:7.1f} MiB{verdict}", flush=True)
    if code != expected:
        # What went wrong, as the run said it (the failed series and the log).
        for text in [text for text in printed if "failed" in text][:5] + printed[-1:]:
            print(f"    {text}", flush=True)


def bench(python, work, subjects, inherited, image):
    kind = "inherited from the top level" if inherited else "own sidecars and gradients"
    print(f"{subjects} subjects, {kind}:", flush=True)
    root = work / f"bids-{subjects}-{'top' if inherited else 'own'}"
    out_dir = work / f"out-{subjects}-{'top' if inherited else 'own'}"
    write_dataset(root, subjects, inherited, image)
    full_scale = subjects >= 10_000
    peaks = []

    group = measured(python, work, "bids", root, out_dir, "group")
    line("group level, nothing done", *group, GROUP_TARGET if full_scale else None, expected=1)
    one = measured(python, work, "bids", root, out_dir, "participant", "--participant-label", f"{subjects // 2:05d}")
    line("one participant", *one, PARTICIPANT_TARGET if full_scale else None)
    everything = measured(python, work, "bids", root, out_dir, "participant")
    line("participant level, all (untimed)", *everything)
    rerun = measured(python, work, "bids", root, out_dir, "participant")
    line("rerun, everything current", *rerun)
    current = measured(python, work, "bids", root, out_dir, "group")
    line("group level, everything current", *current)
    ratio = rerun[0] / current[0]
    print(f"  rerun / group level: {ratio:.2f} {'✓' if ratio <= RERUN_TARGET else '✗'} (target <= {RERUN_TARGET})")
    peaks += [group[2], one[2], everything[2], rerun[2], current[2]]
    peak = max(peaks)
    print(f"  peak memory: {peak / 2**20:.1f} MiB {'✓' if peak <= MEMORY_TARGET else '✗'} (target <= 1 GiB)")
    shutil.rmtree(root)
    shutil.rmtree(out_dir)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="100 and 1,000 subjects only")
    parser.add_argument("--subjects", type=int, nargs="+", help="numbers of subjects (default 100 1000 10000)")
    parser.add_argument("--dir", type=Path, help="work folder (default: a temporary one, removed afterwards)")
    parser.add_argument("--python", default=sys.executable, help="the Python whose quorvel is measured")
    arguments = parser.parse_args()
    sizes = arguments.subjects or (QUICK_SUBJECTS if arguments.quick else FULL_SUBJECTS)
    work = arguments.dir or Path(tempfile.mkdtemp(prefix="quorvel-planning-bench-"))
    try:
        image = image_bytes(work)
        for subjects in sizes:
            for inherited in (True, False):
                bench(arguments.python, work, subjects, inherited, image)
    finally:
        if arguments.dir is None:
            shutil.rmtree(work)


if __name__ == "__main__":
    main()
