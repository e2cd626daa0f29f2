"""The container image as a BIDS App: a non-root image without a compiler whose quorvel bids, run by buildah on a
dataset mounted read-only, writes the derivatives the installed package writes here."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import nibabel as nib
import numpy as np
import pytest

pytestmark = pytest.mark.container

IMAGE = os.environ.get("QUORVEL_IMAGE", "localhost/quorvel:latest")
BIN = Path(sys.executable).parent
# The user the image runs as.
IMAGE_UID = 1000


def run(*command):
    done = subprocess.run([str(part) for part in command], capture_output=True, text=True)
    assert done.returncode == 0, f"{' '.join(map(str, command))}\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    return done.stdout


@pytest.fixture(scope="module")
def container():
    """A working container of the image, for buildah run (podman run cannot set its limits here)."""
    found = shutil.which("buildah") and subprocess.run(["podman", "image", "exists", IMAGE]).returncode == 0
    if not found:
        # CI builds the image first (make test-container); elsewhere the test stands aside.
        (pytest.fail if os.environ.get("CI") else pytest.skip)(f"no image {IMAGE}: make container builds it")
    name = run("buildah", "from", "--pull-never", IMAGE).strip()
    yield name
    run("buildah", "rm", name)


def inside(container, *command, mounts=()):
    volumes = [option for mount in mounts for option in ("--volume", mount)]
    return run("buildah", "run", "--isolation", "chroot", *volumes, container, "--", *command)


def test_image_runs_quorvel_as_a_user_and_has_no_compiler(container):
    (inspected,) = json.loads(run("podman", "image", "inspect", IMAGE))
    assert inspected["Config"]["Entrypoint"] == ["quorvel"]
    assert inspected["Config"]["User"] == "quorvel"
    assert inside(container, "id", "-u").strip() == str(IMAGE_UID)
    compilers = inside(container, "sh", "-c", "command -v cc c++ gcc g++ clang zig || true")
    assert compilers == ""


def test_bids_in_the_image_writes_the_derivatives_of_the_installed_package(container, bids_dataset, tmp_path):
    in_image, here = tmp_path / "in-image", tmp_path / "here"
    in_image.mkdir()
    os.chown(in_image, IMAGE_UID, IMAGE_UID)
    # sub-03's image is corrupt: the two others make the run.
    labels = ("--participant-label", "01", "02")
    inside(container, "quorvel", "bids", "/data", "/out", "participant", *labels,
           mounts=(f"{bids_dataset}:/data:ro", f"{in_image}:/out"))
    run(BIN / "quorvel", "bids", bids_dataset, here, "participant", *labels)

    def derivatives(root):
        """The files written, less the run's logs, which are named after the moment it started."""
        files = sorted(path.relative_to(root) for path in root.rglob("*") if path.is_file())
        assert any(name.parts[0] == "logs" for name in files), files
        return [name for name in files if name.parts[0] != "logs"]

    written = derivatives(in_image)
    assert written == derivatives(here)
    images = [name for name in written if name.name.endswith(".nii.gz")]
    assert len(images) == 3
    for name in images:
        assert np.array_equal(*(np.asarray(nib.load(root / name).dataobj) for root in (in_image, here))), name
    for name in written:
        if name.suffix == ".json":
            # The dataset description links the raw dataset by where each run saw it.
            expected = (here / name).read_text().replace(str(bids_dataset), "/data")
            assert json.loads((in_image / name).read_text()) == json.loads(expected), name
