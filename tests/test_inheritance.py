"""BIDS inheritance as every entry point resolves it: which sidecars and gradient files apply to an image."""

import json
import os
from pathlib import Path

import pytest

from quorvel_tools.errors import Failure
from quorvel_tools.io.inheritance import Inheritance, applicable_sidecars, metadata_for

IMAGE = "sub-01/ses-1/dwi/sub-01_ses-1_acq-b_dwi.nii.gz"


def make_files(root, files):
    """files: path -> fields (a dict), text (a str), or None for a FIFO."""
    for name, content in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if content is None:
            os.mkfifo(path)
        else:
            path.write_text(content if isinstance(content, str) else json.dumps(content))
    image = root / IMAGE
    image.parent.mkdir(parents=True, exist_ok=True)
    image.write_bytes(b"")
    return image


DATASET = {"dataset_description.json": {"Name": "d", "BIDSVersion": "1.9.0"}}

# (files besides the image; its fields; the sidecars they came from, farthest first)
METADATA_CASES = [
    pytest.param(
        {"dwi.json": {"PartialFourier": 0.75, "EchoTime": 0.08}},
        {"PartialFourier": 0.75, "EchoTime": 0.08},
        ["dwi.json"],
        id="top-level",
    ),
    pytest.param(
        {
            "dwi.json": {"PartialFourier": 0.75, "EchoTime": 0.08},
            "sub-01/sub-01_dwi.json": {"PartialFourier": 1},
            "sub-01/ses-1/dwi/sub-01_ses-1_acq-b_dwi.json": {"EchoTime": 0.07},
        },
        {"PartialFourier": 1, "EchoTime": 0.07},
        ["dwi.json", "sub-01/sub-01_dwi.json", "sub-01/ses-1/dwi/sub-01_ses-1_acq-b_dwi.json"],
        id="nearest-wins-at-every-level",
    ),
    pytest.param(
        {
            "sub-01/ses-1/dwi/sub-01_ses-1_dwi.json": {"PartialFourier": 0.75},
            "sub-01/ses-1/dwi/sub-01_ses-1_acq-b_dwi.json": {"PartialFourier": 0.875},
        },
        {"PartialFourier": 0.875},
        ["sub-01/ses-1/dwi/sub-01_ses-1_dwi.json", "sub-01/ses-1/dwi/sub-01_ses-1_acq-b_dwi.json"],
        id="more-entities-win-within-a-level",
    ),
    pytest.param(
        {
            "sub-02_dwi.json": {"PartialFourier": 0.75},
            "acq-c_dwi.json": {"PartialFourier": 0.75},
            "T1w.json": {"PartialFourier": 0.75},
            ".dwi.json": {"PartialFourier": 0.75},
            "sub-01/ses-2/dwi.json": {"PartialFourier": 0.75},
            "sub-01/ses-1/dwi/sub-01_ses-1_acq-b_dwi.bval": "0 1000\n",
        },
        None,
        [],
        id="other-subject-acquisition-suffix-folder-and-dotfiles-do-not-apply",
    ),
]


@pytest.mark.parametrize("files, fields, sources", METADATA_CASES)
def test_metadata_applies_from_the_root_down(tmp_path, files, fields, sources):
    image = make_files(tmp_path, {**DATASET, **files})

    assert metadata_for(image) == (fields, [tmp_path / source for source in sources])
    assert applicable_sidecars(image) == [tmp_path / source for source in sources]


def test_outside_a_dataset_only_the_sidecar_beside_the_image_applies(tmp_path):
    image = make_files(tmp_path, {"dwi.json": {"PartialFourier": 0.75}})
    beside = image.with_name("sub-01_ses-1_acq-b_dwi.json")
    assert (metadata_for(image), applicable_sidecars(image)) == ((None, []), [beside])
    beside.write_text(json.dumps({"EchoTime": 0.07}))
    assert metadata_for(image) == ({"EchoTime": 0.07}, [beside])


# (a sidecar on the way that cannot be used; words of the failure)
BROKEN_CASES = [
    pytest.param({"dwi.json": "{not json"}, "dwi.json is not valid JSON", id="top-level-not-json"),
    pytest.param({"sub-01/sub-01_dwi.json": "[1, 2]"}, "sub-01/sub-01_dwi.json is not a JSON object", id="a-list"),
    pytest.param({"sub-01/sub-01_dwi.json": None}, "sub-01/sub-01_dwi.json is a FIFO", id="a-fifo"),
]


@pytest.mark.parametrize("files, words", BROKEN_CASES)
def test_a_sidecar_on_the_way_that_cannot_be_used_fails_naming_it(tmp_path, files, words):
    image = make_files(tmp_path, {**DATASET, "dwi.json": {"PartialFourier": 0.75}, **files})
    with pytest.raises(Failure, match=words):
        metadata_for(image)


@pytest.mark.parametrize(
    "target, words",
    [
        pytest.param("annexed-content-not-here", "dwi.json is a broken link", id="broken"),
        pytest.param("dwi.json", "dwi.json: Too many levels of symbolic links", id="a-loop"),
    ],
)
def test_a_link_on_the_way_that_leads_nowhere_fails_naming_it(tmp_path, target, words):
    image = make_files(tmp_path, DATASET)
    (tmp_path / "dwi.json").symlink_to(tmp_path / target)
    with pytest.raises(Failure, match=words):
        metadata_for(image)


# (gradient files besides the image; the one that applies)
NEAREST_CASES = [
    pytest.param(["dwi.bval", "sub-01/sub-01_dwi.bval"], "sub-01/sub-01_dwi.bval", id="subject-over-top-level"),
    pytest.param(["dwi.bval", "sub-01_ses-2_dwi.bval", "acq-b_dwi.bval"], "acq-b_dwi.bval", id="most-specific-applicable"),
    pytest.param(["sub-02/sub-02_dwi.bval", "T1w.bval"], None, id="none-applies"),
]


@pytest.mark.parametrize("files, nearest", NEAREST_CASES)
def test_the_nearest_applicable_gradient_file_is_taken(tmp_path, files, nearest):
    image = make_files(tmp_path, {**DATASET, **dict.fromkeys(files, "0 1000\n")})
    found = Inheritance(tmp_path).nearest(Path(image), ".bval")
    assert found == (None if nearest is None else tmp_path / nearest)
