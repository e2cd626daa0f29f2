import contextlib
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import nibabel as nib
import numpy as np
import pytest

# The tests run against the installed package: `python -m pytest` puts this source folder first on sys.path,
# and its quorvel_tools lacks the compiled modules that installing builds into the package.
SOURCE = Path(__file__).resolve().parent.parent
sys.path[:] = [entry for entry in sys.path if Path(entry or ".").resolve() != SOURCE]

from quorvel_tools.parameters import FRACTIONS  # noqa: E402


@pytest.fixture(scope="session", autouse=True)
def stoppable_child_processes():
    """A test run started with SIGINT or SIGHUP ignored (under nohup, or as a background job of a shell without job
    control) would pass that on to every process it starts, and the tests that stop them with those signals would
    fail. Caught here instead, the signals reach the children at their default, while this process still shrugs
    off a hang-up as it was started to."""
    ignored = [number for number in (signal.SIGINT, signal.SIGHUP) if signal.getsignal(number) == signal.SIG_IGN]
    for number in ignored:
        signal.signal(number, signal.default_int_handler if number == signal.SIGINT else lambda *_: None)
    yield
    for number in ignored:
        signal.signal(number, signal.SIG_IGN)


VALIDATOR = Path(sys.executable).parent / "bids-validator-deno"


@pytest.fixture(autouse=True)
def bids_validator_off(monkeypatch):
    """quorvel bids checks its input with bids-validator-deno when that is on PATH; most tests' datasets are not
    valid BIDS on purpose (a corrupt image, a name out of place), so PATH leaves it out unless a test asks for it."""
    folders = os.environ.get("PATH", "").split(os.pathsep)
    kept = [folder for folder in folders if not (Path(folder or ".") / VALIDATOR.name).exists()]
    monkeypatch.setenv("PATH", os.pathsep.join(kept))


@pytest.fixture
def bids_validator(monkeypatch):
    """The BIDS validator on PATH, as an install with the test extra has it; its path."""
    monkeypatch.setenv("PATH", os.pathsep.join([str(VALIDATOR.parent), os.environ.get("PATH", "")]))
    return VALIDATOR


@pytest.fixture(autouse=True)
def offline_pipelines(monkeypatch):
    # Nipype and Pydra ask a web service for their newest version, unless told not to.
    monkeypatch.setenv("NIPYPE_NO_ET", "1")
    monkeypatch.setenv("NO_ET", "1")


@pytest.fixture
def rng():
    return np.random.default_rng(20261214)


# Tests that take these arguments run once for each value, unless they parametrize the name themselves.
@pytest.fixture(params=list(FRACTIONS), ids=list(FRACTIONS.values()))
def pfv(request):
    """Each sampled fraction the correction supports."""
    return request.param


@pytest.fixture(params=[True, False], ids=["pf along y", "pf along x"])
def pfdimf(request):
    return request.param


@pytest.fixture(params=[False, True], ids=["magnitude", "with phase"])
def phase_flag(request):
    return request.param


def _checkerboard(shape):
    return np.where(np.indices(shape).sum(axis=0) % 2 == 0, 1.0, -1.0)


@pytest.fixture
def report_series(rng):
    """Makes the volumes of a small synthetic series for the HTML report, each with a known change.

    make(volumes, shape, phase, spike, phase_spike) returns (volumes as (before, after, phase_before,
    phase_after) tuples, RMS change per volume, RMS phase change per volume). Every voxel changes by the same
    amount, up or down, so a volume's RMS change is that amount; the spike volumes change most. Phases start
    anywhere in (-3, 3), so some of their changes cross +-pi and count only once wrapped.
    """

    def make(volumes, shape=(12, 10, 6), phase=False, spike=None, phase_spike=None):
        pattern = _checkerboard(shape)
        rms = [8.0 if index == spike else 0.5 + 0.1 * index for index in range(volumes)]
        phase_rms = [0.9 if index == phase_spike else 0.05 * (index + 1) for index in range(volumes)]
        made = []
        for change, phase_change in zip(rms, phase_rms):
            before = 50.0 + 10.0 * rng.random(shape)
            after = before + change * pattern
            if phase:
                phase_before = rng.uniform(-3.0, 3.0, shape)
                phase_after = np.angle(np.exp(1j * (phase_before + phase_change * pattern)))
                made.append((before, after, phase_before, phase_after))
            else:
                made.append((before, after, None, None))
        return made, rms, phase_rms if phase else None

    return make


def write_json(path, fields):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(fields))


def write_series(path, shape, seed):
    path.parent.mkdir(parents=True, exist_ok=True)
    data = np.random.default_rng(seed).random(shape) * 100.0 + 1.0
    nib.save(nib.Nifti1Image(data.astype(np.float32), np.diag([2.0, 2.0, 2.5, 1.0])), path)


@pytest.fixture
def bids_dataset(tmp_path):
    """A small BIDS dataset: three subjects, the second with two sessions. Metadata is inherited from a top-level
    dwi.json, with a subject-level file and per-series overrides; sub-01 has its own .bval/.bvec beside its
    image, the others inherit top-level ones. sub-02's second session is 6/8 partial Fourier along i, sub-01's
    slices are along i, and sub-03's image is corrupt."""
    root = tmp_path / "bids"
    write_json(root / "dataset_description.json", {"Name": "fixture", "BIDSVersion": "1.9.0"})
    write_json(root / "dwi.json", {"PartialFourier": 1, "PhaseEncodingDirection": "j", "EchoTime": 0.08})
    (root / "dwi.bval").write_text("0 1000 1000\n")
    (root / "dwi.bvec").write_text("0 1 0\n0 0 1\n0 0 0\n")

    write_series(root / "sub-01/dwi/sub-01_dwi.nii.gz", (12, 10, 6, 3), seed=1)
    write_json(root / "sub-01/dwi/sub-01_dwi.json", {"EchoTime": 0.07, "SliceEncodingDirection": "i"})
    (root / "sub-01/dwi/sub-01_dwi.bval").write_text("0 700 700\n")
    (root / "sub-01/dwi/sub-01_dwi.bvec").write_text("0 0 1\n0 1 0\n0 0 0\n")

    write_json(root / "sub-02/sub-02_dwi.json", {"TotalReadoutTime": 0.05})
    write_series(root / "sub-02/ses-1/dwi/sub-02_ses-1_dwi.nii.gz", (10, 12, 4, 2), seed=2)
    write_series(root / "sub-02/ses-2/dwi/sub-02_ses-2_acq-pf_dwi.nii.gz", (16, 12, 4, 2), seed=3)
    write_json(
        root / "sub-02/ses-2/dwi/sub-02_ses-2_acq-pf_dwi.json", {"PartialFourier": 0.75, "PhaseEncodingDirection": "i"}
    )

    (root / "sub-03/dwi").mkdir(parents=True)
    (root / "sub-03/dwi/sub-03_dwi.nii.gz").write_bytes(b"not an image" * 40)
    write_series(root / "sub-03/anat/sub-03_T1w.nii.gz", (8, 8, 4), seed=4)
    return root


class Processes:
    """Watches and holds processes through /proc, for tests that stop a run at a moment of their choosing."""

    @staticmethod
    def status(pid):
        """The fields of /proc/<pid>/status, or {} once the process is gone."""
        try:
            text = Path(f"/proc/{pid}/status").read_text()
        except OSError:
            return {}
        return dict(line.split(":\t", 1) for line in text.splitlines() if ":\t" in line)

    def gone(self, pid):
        return self.status(pid).get("State", "Z").startswith("Z")

    def catches(self, pid, numbers):
        """Whether the process has handlers of its own for every signal of numbers."""
        caught = int(self.status(pid).get("SigCgt", "0"), 16)
        return all(caught >> (number - 1) & 1 for number in numbers)

    def signal_pending(self, pid, number):
        status = self.status(pid)
        return any(int(status.get(field, "0"), 16) >> (number - 1) & 1 for field in ("SigPnd", "ShdPnd"))

    @staticmethod
    def wait_until(condition, what, timeout=120):
        # The bound only turns a hang into a failure: nothing here depends on how fast a run goes.
        deadline = time.monotonic() + timeout
        while not condition():
            assert time.monotonic() < deadline, f"gave up waiting until {what}"
            time.sleep(0.02)

    @contextlib.contextmanager
    def caught(self, pids, moment, what):
        """Stops (SIGSTOP) the processes pids() lists, again and again, until moment(pids) gives something while
        they are stopped; yields (pids, what moment gave) and lets them go on (SIGCONT) after the block."""
        deadline = time.monotonic() + 120
        while True:
            held = pids()
            for pid in held:
                os.kill(pid, signal.SIGSTOP)
            self.wait_until(lambda: all(self.status(pid).get("State", "T")[0] in "TZ" for pid in held), "stopped")
            found = moment(held)
            if found is not None:
                break
            for pid in held:
                os.kill(pid, signal.SIGCONT)
            assert time.monotonic() < deadline, f"never caught {what}"
            time.sleep(0.01)
        try:
            yield held, found
        finally:
            for pid in held:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGCONT)


@pytest.fixture
def processes():
    return Processes()


@pytest.fixture
def busy_machine():
    """A busy-looping process per CPU for the length of the test, on top of whatever else the machine runs."""
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count() or 2)]
    yield
    for spinner in spinners:
        spinner.kill()
        spinner.wait()


@pytest.fixture
def read_only_folder(tmp_path):
    """An empty folder on a read-only file system (a tmpfs mounted for the test); skipped where mounting is not
    allowed."""
    folder = tmp_path / "read-only"
    folder.mkdir()
    command = ["mount", "-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", folder]
    mounted = subprocess.run(command, capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a file system here: {mounted.stderr.strip()}")
    yield folder
    subprocess.run(["umount", folder], check=True)


@pytest.fixture
def small_disk(tmp_path):
    """A folder on a 64 KiB file system (a tmpfs mounted for the test) to fill up; skipped where mounting is not
    allowed."""
    folder = tmp_path / "small-disk"
    folder.mkdir()
    command = ["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", folder]
    mounted = subprocess.run(command, capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a small file system here: {mounted.stderr.strip()}")
    yield folder
    subprocess.run(["umount", folder], check=True)


def write_image(path, data, affine=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    image = nib.Nifti1Image(data, np.diag([2.0, 2.0, 2.5, 1.0]) if affine is None else affine)
    image.header.set_xyzt_units("mm", "sec")
    nib.save(image, path)


@pytest.fixture
def complex_series(tmp_path):
    """Writes BIDS datasets of complex diffusion series stored as two images each.

    make(name, parts) writes tmp_path/<name>: a valid dataset of one subject whose dwi folder holds, for each
    acq label in parts, the images {part: (data, sidecar fields or None)} as sub-01_acq-<label>_part-<part>_dwi,
    with .bval and .bvec for 2 volumes beside each; it returns the dataset's folder.
    """

    def make(name, parts):
        root = tmp_path / name
        write_json(root / "dataset_description.json", {"Name": name, "BIDSVersion": "1.10.0", "Authors": ["Q"]})
        (root / "participants.tsv").write_text("participant_id\nsub-01\n")
        (root / "README").write_text("Complex diffusion series for quorvel's tests, written by the tests.\n")
        folder = root / "sub-01/dwi"
        for label, images in parts.items():
            for part, (data, sidecar) in images.items():
                stem = folder / f"sub-01_acq-{label}_part-{part}_dwi"
                write_image(Path(f"{stem}.nii.gz"), data)
                fields = {"PartialFourier": 1, "PhaseEncodingDirection": "j", "TotalReadoutTime": 0.05}
                write_json(Path(f"{stem}.json"), {**fields, **(sidecar or {})})
                Path(f"{stem}.bval").write_text("0 1000\n")
                Path(f"{stem}.bvec").write_text("0 1\n0 0\n0 0\n")
        return root

    return make


@pytest.fixture(scope="session")
def dask_scheduler():
    """A real Dask cluster of two worker processes on this machine; its HTTP server on a free port, since the
    default one may be taken by another run on the machine (and the warning saying so fails the test)."""
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        yield cluster.scheduler_address


CHROMIUM = Path("/usr/bin/chromium")
CHROMEDRIVER = Path("/usr/bin/chromedriver")


@pytest.fixture(scope="session")
def browser():
    """Debian's headless Chromium driven by selenium, keeping every console message for the tests to read."""
    missing = [str(path) for path in (CHROMIUM, CHROMEDRIVER) if not path.exists()]
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        missing.append("selenium (pip install 'quorvel[test]')")
    if missing:
        message = f"no headless browser ({', '.join(missing)} missing); make test installs chromium and chromium-driver"
        # CI runs make test, which installs them: there a missing browser is a fault, not a reason to skip.
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)

    options = webdriver.ChromeOptions()
    options.binary_location = str(CHROMIUM)
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The driver named explicitly: selenium looks for no other and downloads nothing.
    driver = webdriver.Chrome(service=Service(executable_path=str(CHROMEDRIVER)), options=options)
    driver.set_window_size(1280, 1024)
    yield driver
    driver.quit()


@pytest.fixture(scope="session")
def docs_site(tmp_path_factory):
    """The documentation site built as make docs builds it (warnings as errors, the gallery run), from the installed
    package; its HTML folder. A build that fails fails every test that uses it, with Sphinx's output."""
    out = tmp_path_factory.mktemp("docs")
    html = out / "html"
    command = [sys.executable, "-P", "-m", "sphinx", "-b", "html", "-n", "-W", "--keep-going", "-q",
               "-d", str(out / "doctrees"), str(SOURCE / "docs"), str(html)]  # fmt: skip
    built = subprocess.run(command, capture_output=True, text=True, cwd=SOURCE)
    if built.returncode != 0:
        pytest.fail(f"the documentation did not build:\n{built.stderr[-6000:]}", pytrace=False)
    return html
@pytest.fixture(scope="session")
def mif_bytes():
    """Makes MRtrix images by hand: mif_bytes(data, layout, datatype, lines=(), offset=None) gives a file's bytes
    (see _mif_bytes)."""
    return _mif_bytes


def _mif_bytes(data, layout, datatype, lines=(), offset=None):
    """An MRtrix image of data (indexed as its dim gives it) written by hand: each voxel placed at the position
    its layout gives it, counted from the strides of the ranks, independently of quorvel's reader and writer.

    layout is a list of signed ranks ("+0", "-1", ...); datatype the header's name, whose numpy type the data are
    stored as; lines any further "key: value" lines; offset where the data start (the header's end, rounded up,
    by default).
    """
    dtype = np.dtype(
        {"Float32": "f4", "Float64": "f8", "Int16": "i2", "UInt16": "u2", "Int8": "i1", "UInt8": "u1",
         "CFloat32": "c8", "CFloat64": "c16", "Int32": "i4"}[datatype.removesuffix("LE").removesuffix("BE")]
    ).newbyteorder(">" if datatype.endswith("BE") else "<")
    ranks = [int(text.lstrip("+-")) for text in layout]
    strides = [int(np.prod([data.shape[other] for other in range(data.ndim) if ranks[other] < ranks[axis]]))
               for axis in range(data.ndim)]
    stored = np.empty(data.size, dtype)
    for index in np.ndindex(data.shape):
        position = sum(
            (data.shape[axis] - 1 - i if layout[axis].startswith("-") else i) * strides[axis]
            for axis, i in enumerate(index)
        )
        stored[position] = data[index]
    text = "mrtrix image\n" + "".join(
        f"{line}\n" for line in (
            f"dim: {','.join(map(str, data.shape))}", f"vox: {','.join(['2'] * data.ndim)}",
            f"layout: {','.join(layout)}", f"datatype: {datatype}", *lines,
        )
    )
    if offset is None:
        offset = -(-(len(text) + 20) // 8) * 8
    header = (text + f"file: . {offset}\nEND\n").encode()
    return header + bytes(max(offset - len(header), 0)) + stored.tobytes()


@pytest.fixture
def unring_series(tmp_path):
    """Two series for the pipeline interfaces: one of two volumes, 6/8 partial Fourier along j as its sidecar says,
    with its .bval and .bvec; one 3-D image without a sidecar. Both are in a folder whose name holds a space and
    shell characters."""
    folder = tmp_path / "my scans; touch injected $(touch injected)"
    partial = folder / "sub-01_dwi.nii.gz"
    write_series(partial, (16, 12, 4, 2), seed=5)
    write_json(folder / "sub-01_dwi.json", {"PartialFourier": 0.75, "PhaseEncodingDirection": "j"})
    (folder / "sub-01_dwi.bval").write_text("0 1000\n")
    (folder / "sub-01_dwi.bvec").write_text("0 1\n0 0\n0 0\n")
    plain = folder / "sub-02_dwi.nii.gz"
    write_series(plain, (14, 12, 10), seed=6)
    return partial, plain


@pytest.fixture
def command_result(tmp_path):
    """Runs quorvel unring itself: run(in_file, *options) returns the path of its output, under tmp_path/expected
    named as the input; an option that is a path (a phase image's) is passed on as it is."""
    quorvel = Path(sys.executable).with_name("quorvel")

    def run(in_file, *options):
        output = tmp_path / "expected" / Path(in_file).name
        output.parent.mkdir(exist_ok=True)
        done = subprocess.run([quorvel, "unring", in_file, output, *map(str, options)], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        return output

    return run

