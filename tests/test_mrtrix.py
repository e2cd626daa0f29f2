"""MRtrix images: hand-written files in every layout, byte order, scaling and compression read as their dim
indexes them; written files keep their header line for line; gradients between dw_scheme and .bval/.bvec; and
quorvel unring on MRtrix images, whose results equal the NIfTI path's."""

import gzip
import io
import json
from pathlib import Path

import nibabel as nib
import numpy as np
import pytest

from quorvel_tools.cli import main
from quorvel_tools.io import mrtrix
from quorvel_tools.io.mrtrix import MrtrixVolumes, MrtrixVolumeWriter


def ramp(shape, dtype=np.float64):
    return np.arange(np.prod(shape), dtype=dtype).reshape(shape) * 1.5 - 7


# (shape, layout, datatype, further header lines)
LAYOUTS = [
    pytest.param((4, 3, 2, 3), "+0,+1,+2,+3", "Float32LE", (), id="plain"),
    pytest.param((4, 3, 2, 3), "-0,+1,+2,+3", "Float32LE", (), id="axis 0 reversed"),
    pytest.param((4, 3, 2, 3), "+1,+2,+0,+3", "Float32LE", (), id="axis 2 fastest"),
    pytest.param((4, 3, 2, 5), "+1,+2,+3,+0", "Float32LE", (), id="volumes fastest"),
    pytest.param((4, 3, 2, 5), "-2,+0,-3,+1", "Float64BE", (), id="volumes interleaved, two axes reversed"),
    pytest.param((4, 3, 2, 3), "+0,+1,+2,-3", "Float32LE", (), id="volumes stored last first"),
    pytest.param((5, 3, 2), "+2,-1,+0", "Float64BE", (), id="3-D big-endian"),
    pytest.param((5, 3), "+1,+0", "Int16BE", ("scaling: -3.5,0.25",), id="2-D big-endian int16 scaled"),
    pytest.param((4, 3, 2, 2), "+0,+1,+2,+3", "UInt8", ("scaling: 1,2",), id="uint8 scaled"),
    pytest.param((4, 3, 2, 2), "+2,+1,+0,+3", "CFloat32BE", (), id="complex big-endian"),
]


def stored_values(shape, datatype):
    if datatype.startswith("CFloat"):
        return ramp(shape) + 1j * ramp(shape)[::-1]
    if datatype.startswith(("Int", "UInt")):
        return np.arange(np.prod(shape)).reshape(shape) % 200
    return ramp(shape)


@pytest.mark.parametrize("compressed", [False, True], ids=[".mif", ".mif.gz"])
@pytest.mark.parametrize("shape, layout, datatype, lines", LAYOUTS)
def test_hand_written_images_read_as_their_dim_indexes_them(
    tmp_path, mif_bytes, shape, layout, datatype, lines, compressed
):
    stored = stored_values(shape, datatype)
    content = mif_bytes(stored, layout.split(","), datatype, lines)
    path = tmp_path / ("in.mif.gz" if compressed else "in.mif")
    path.write_bytes(gzip.compress(content) if compressed else content)
    multiplier, offset = 1.0, 0.0
    for line in lines:
        offset, multiplier = map(float, line.removeprefix("scaling: ").split(","))
    expected = stored * multiplier + offset

    image = MrtrixVolumes(path, "IN")
    volumes = list(image.iter_volumes())

    assert image.shape == shape and image.is_complex == datatype.startswith("CFloat")
    assert np.array_equal(np.stack(volumes, axis=-1).reshape(shape), expected)


def test_interleaved_volumes_read_in_several_passes_as_in_one(tmp_path, monkeypatch, mif_bytes):
    shape = (4, 3, 2, 7)
    stored = ramp(shape)
    path = tmp_path / "in.mif.gz"
    path.write_bytes(gzip.compress(mif_bytes(stored, "+1,+2,+3,+0".split(","), "Float64LE")))
    # Room for two volumes a pass: four passes over the file.
    monkeypatch.setattr(mrtrix, "BATCH_BYTES", 2 * 4 * 3 * 2 * 8)

    volumes = list(MrtrixVolumes(path, "IN").iter_volumes())

    assert np.array_equal(np.stack(volumes, axis=-1), stored)


HEADER_LINES = [
    "transform: 0.99,0.1411,0,-10.5",
    "transform: -0.1411,0.99,0,20",
    "transform: 0,0,1,30.25",
    "comments: made by hand",
    "dw_scheme: 0,0,0,0",
    "dw_scheme: 0.6,-0.8,0,1000",
    "dw_scheme: 0,0.6,0.8,2000.5",
    "PhaseEncodingDirection: j-",
    "TotalReadoutTime: 0.0512",
    "command_history: mrconvert a.nii a.mif  (version=3.0.4)",
    "SliceEncodingDirection: k",
]


@pytest.mark.parametrize(
    "layout, written",
    [
        pytest.param("-0,+1,+2,+3", "-0,+1,+2,+3", id="kept"),
        pytest.param("+1,+2,+0,+3", "+1,+2,+0,+3", id="axis 2 fastest kept"),
        pytest.param("+2,-1,+3,+0", "+1,-0,+2,+3", id="volume axis moved last"),
    ],
)
@pytest.mark.parametrize("name", ["out.mif", "out.mif.gz"])
def test_written_image_keeps_every_header_line_and_reads_back_the_same(tmp_path, mif_bytes, layout, written, name):
    shape = (4, 3, 2, 3)
    source = tmp_path / "in.mif"
    source.write_bytes(mif_bytes(ramp(shape), layout.split(","), "Float32BE", HEADER_LINES))
    image = MrtrixVolumes(source, "IN")
    out = tmp_path / name

    with MrtrixVolumeWriter(out, image.header.entries, shape, image.header.dtype, command="quorvel unring a b") as w:
        for volume in image.iter_volumes():
            w.write(volume)

    copy = MrtrixVolumes(out, "OUT")
    assert np.array_equal(np.stack(list(copy.iter_volumes()), -1), np.stack(list(image.iter_volumes()), -1))
    assert copy.header.entries == [
        ("dim", "4,3,2,3"), ("vox", "2,2,2,2"), ("layout", written), ("datatype", "Float32BE"),
        *(tuple(line.split(": ", 1)) for line in HEADER_LINES[:-1]),
        ("command_history", f"quorvel unring a b  (version={mrtrix.__version__})"),
        ("SliceEncodingDirection", "k"),
        ("file", f". {copy.header.offset}"),
    ]
    assert copy.header.offset % mrtrix.DATA_ALIGNMENT == 0
    assert np.array_equal(copy.affine, image.affine)


def test_scaling_is_written_as_asked_and_left_out_when_none(tmp_path, mif_bytes):
    source = tmp_path / "in.mif"
    stored = np.arange(12, dtype=np.int16).reshape(3, 4)
    source.write_bytes(mif_bytes(stored, ["+0", "+1"], "Int16LE", ["scaling: 1,3"]))
    image = MrtrixVolumes(source, "IN")
    scaled, plain = tmp_path / "scaled.mif", tmp_path / "plain.mif"
    with MrtrixVolumeWriter(scaled, image.header.entries, (3, 4), np.int16, image.scaling) as writer:
        writer.write(np.arange(12, dtype=np.int16).reshape(3, 4))
    with MrtrixVolumeWriter(plain, image.header.entries, (3, 4), np.float32) as writer:
        writer.write(np.ones((3, 4)))

    assert MrtrixVolumes(scaled, "OUT").header.values("scaling") == ["1,3"]
    assert np.array_equal(next(MrtrixVolumes(scaled, "OUT").iter_volumes()), np.arange(12).reshape(3, 4) * 3 + 1)
    assert MrtrixVolumes(plain, "OUT").header.values("scaling") == []


ROTATED = np.array([[0.0, -2.0, 0.0, 5.0], [2.5, 0.0, 0.0, 1.0], [0.0, 0.0, 3.0, 0.0], [0, 0, 0, 1]])
OBLIQUE = np.array([[1.8, 0.6, 0.0, 0.0], [-0.6, 1.8, 0.0, 0.0], [0.0, 0.0, -2.0, 9.0], [0, 0, 0, 1]])


@pytest.mark.parametrize(
    "affine, bvec, row",
    [
        pytest.param(np.eye(4), (1, 0, 0), (-1, 0, 0), id="identity: x negated"),
        pytest.param(np.diag([-2.0, 2, 2, 1]), (1, 0, 0), (-1, 0, 0), id="radiological: x kept, axis reversed"),
        pytest.param(np.eye(4), (0, 0.6, 0.8), (0, 0.6, 0.8), id="identity: y and z kept"),
        pytest.param(ROTATED, (0, 1, 0), (-1, 0, 0), id="axes swapped"),
    ],
)
def test_bvec_and_dw_scheme_convert_both_ways(affine, bvec, row):
    scheme = mrtrix.gradients_to_dw_scheme([1000.0], np.array(bvec, float).reshape(3, 1), affine)
    bvals, bvecs = mrtrix.dw_scheme_to_gradients(scheme, affine)

    assert np.allclose(scheme, [[*row, 1000.0]], atol=1e-12)
    assert np.allclose(bvecs[:, 0], bvec, atol=1e-12) and bvals.tolist() == [1000.0]


def test_bvecs_survive_a_trip_through_an_oblique_dw_scheme(rng):
    bvecs = rng.normal(size=(3, 9))
    bvecs /= np.linalg.norm(bvecs, axis=0)
    bvals = rng.integers(0, 3000, 9).astype(float)

    scheme = mrtrix.gradients_to_dw_scheme(bvals, bvecs, OBLIQUE)
    back = mrtrix.dw_scheme_to_gradients(mrtrix.parse_dw_scheme([r for _, r in mrtrix.dw_scheme_lines(scheme)], "x"),
                                         OBLIQUE)

    assert np.allclose(back[1], bvecs, atol=1e-12) and np.array_equal(back[0], bvals)


@pytest.mark.parametrize(
    "lines, expected",
    [
        pytest.param(
            ["PhaseEncodingDirection: j-", "TotalReadoutTime: 0.05", "PartialFourier: 0.75"],
            {"PhaseEncodingDirection": "j-", "TotalReadoutTime": 0.05, "PartialFourier": 0.75},
            id="sidecar fields as numbers and text",
        ),
        pytest.param(
            ["pe_scheme: 0,-1,0,0.05", "pe_scheme: 0,-1,0,0.05"],
            {"PhaseEncodingAxis": "j", "PhaseEncodingDirection": "j-", "TotalReadoutTime": 0.05},
            id="pe_scheme of one direction",
        ),
        pytest.param(
            ["pe_scheme: 1,0,0,0.05", "pe_scheme: -1,0,0,0.05"], {"PhaseEncodingAxis": "i"},
            id="pe_scheme of both polarities",
        ),
        pytest.param(["pe_scheme: 1,0,0,0.05", "pe_scheme: 0,1,0,0.05"], {}, id="pe_scheme of two axes"),
        pytest.param(
            ["pe_scheme: 0,0,1,0.05", "PhaseEncodingDirection: i"],
            {"PhaseEncodingAxis": "k", "PhaseEncodingDirection": "i", "TotalReadoutTime": 0.05},
            id="the header's own direction first",
        ),
    ],
)
def test_header_metadata_reads_as_a_sidecar(tmp_path, lines, expected, mif_bytes):
    path = tmp_path / "in.mif"
    path.write_bytes(mif_bytes(ramp((3, 2, 2, 2)), "+0,+1,+2,+3".split(","), "Float32LE", lines))

    fields = MrtrixVolumes(path, "IN").fields

    assert {key: value for key, value in fields.items() if key != "pe_scheme"} == expected


def run(capfd, *arguments):
    code = main([str(argument) for argument in arguments])
    return code, capfd.readouterr().err


# dw_scheme of the bvecs below beside an image of positive determinant: the first axis negated.
BVALS, BVECS = "0 1000 2000\n", "0 1 0\n0 0 0.6\n0 0 0.8\n"
SCHEME = ["dw_scheme: 0,0,0,0", "dw_scheme: -1,0,0,1000", "dw_scheme: 0,0.6,0.8,2000"]
ACQUISITION = {"PartialFourier": 0.75, "PhaseEncodingDirection": "j-"}


@pytest.fixture
def diffusion_series(tmp_path, monkeypatch, capfd, mif_bytes):
    """A NIfTI series with its sidecar, .bval and .bvec, and its corrected data by the NIfTI path.

    make_mif(layout, datatype, name) writes the same series as an MRtrix image of that layout and type, the
    sidecar's fields and the gradients in its header.
    """
    monkeypatch.chdir(tmp_path)
    data = (np.random.default_rng(3).random((14, 12, 3, 3)) * 100).astype(np.float32)
    nib.save(nib.Nifti1Image(data, np.diag([2.0, 2, 2, 1])), "in.nii")
    (tmp_path / "in.json").write_text(json.dumps(ACQUISITION))
    (tmp_path / "in.bval").write_text(BVALS)
    (tmp_path / "in.bvec").write_text(BVECS)
    main(["unring", "in.nii", "reference.nii", "--dtype", "float64"])
    reference = np.asanyarray(nib.load("reference.nii").dataobj)
    capfd.readouterr()

    def make_mif(layout, datatype, name):
        lines = [f"{key}: {value}" for key, value in ACQUISITION.items()] + SCHEME
        content = mif_bytes(data, layout.split(","), datatype, lines)
        (tmp_path / name).write_bytes(gzip.compress(content) if name.endswith(".gz") else content)
        return tmp_path / name

    return reference, make_mif


def read_any(path):
    if path.name.endswith((".mif", ".mif.gz")):
        return np.stack(list(MrtrixVolumes(path, "OUT").iter_volumes()), -1)
    return np.asanyarray(nib.load(path).dataobj)


@pytest.mark.parametrize(
    "layout, datatype, name, out",
    [
        pytest.param("+0,+1,+2,+3", "Float32LE", "in.mif", "out.mif", id="plain to .mif"),
        pytest.param("-0,+1,+2,+3", "Float32BE", "in.mif.gz", "out.mif.gz", id="axis 0 reversed, big-endian, gz"),
        pytest.param("+1,+2,+0,+3", "Float64LE", "in.mif", "out.nii", id="axis 2 fastest to NIfTI"),
        pytest.param("+1,+2,+3,+0", "Float32LE", "in.mif.gz", "out.nii.gz", id="volumes fastest to NIfTI gz"),
    ],
)
def test_mif_correction_equals_the_nifti_path_and_keeps_its_gradients(
    capfd, diffusion_series, layout, datatype, name, out
):
    reference, make_mif = diffusion_series
    source = make_mif(layout, datatype, name)

    code, err = run(capfd, "unring", source, out, "--dtype", "float64")

    said = "partial Fourier 6/8 along axis 1 (from PartialFourier 0.75 and PhaseEncodingDirection 'j-' in the header"
    assert code == 0 and f"{said} of {source})" in err
    assert np.array_equal(read_any(source.with_name(out)), reference)
    if out.endswith((".nii", ".nii.gz")):
        stem = out.split(".")[0]
        assert np.loadtxt(f"{stem}.bval").tolist() == np.loadtxt("in.bval").tolist()
        assert np.allclose(np.loadtxt(f"{stem}.bvec"), np.loadtxt("in.bvec"), atol=1e-12)
    else:
        assert MrtrixVolumes(source.with_name(out), "OUT").header.values("dw_scheme") == [
            line.removeprefix("dw_scheme: ") for line in SCHEME
        ]


@pytest.mark.parametrize("out", ["out.mif", "out.mif.gz"])
def test_nifti_written_as_mif_gets_its_gradients_and_placement(capfd, diffusion_series, out):
    reference, _ = diffusion_series

    code, _ = run(capfd, "unring", "in.nii", out, "--dtype", "float64")

    written = MrtrixVolumes(Path(out), "OUT")
    assert code == 0 and np.array_equal(read_any(Path(out)), reference)
    assert written.header.values("dw_scheme") == [line.removeprefix("dw_scheme: ") for line in SCHEME]
    assert np.array_equal(written.affine, np.diag([2.0, 2, 2, 1]))


@pytest.mark.parametrize(
    "bval, bvec, words",
    [
        pytest.param("0 1000\n", BVECS, "give 2 b-value(s) and vectors of shape (3, 3); IN in.nii has 3 volume(s)",
                     id="too few b-values"),
        pytest.param(BVALS, "0 1 x\n", "in.bvec does not hold rows of numbers", id="bvec not numbers"),
        pytest.param(BVALS, None, "IN in.nii has in.bval but no in.bvec", id="no .bvec"),
    ],
)
def test_gradients_that_do_not_fit_refuse_the_mif_output(capfd, diffusion_series, bval, bvec, words):
    Path("in.bval").write_text(bval)
    Path("in.bvec").unlink()
    if bvec is not None:
        Path("in.bvec").write_text(bvec)

    code, err = run(capfd, "unring", "in.nii", "out.mif")

    assert code == 1 and err.count("\n") == 2 and words in err.splitlines()[-1]
    assert not list(Path().glob("*out*"))


def test_phase_in_mrtrix_images_equals_the_nifti_path(tmp_path, monkeypatch, capfd, mif_bytes):
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(4)
    magnitude, phase = rng.random((12, 10, 3)) * 100, rng.uniform(-3, 3, (12, 10, 3))
    for name, data in (("mag", magnitude), ("ph", phase)):
        nib.save(nib.Nifti1Image(data, np.diag([2.0, 2, 2, 1])), f"{name}.nii")
        Path(f"{name}.mif").write_bytes(mif_bytes(data, ["-0", "+1", "+2"], "Float64BE", ["Units: rad"]))
    run(capfd, "unring", "mag.nii", "ref.nii", "--pf", "1", "--phase", "ph.nii", "--phase-out", "ref_ph.nii",
        "--phase-units", "radians", "--dtype", "float64")

    code, err = run(capfd, "unring", "mag.mif", "out.mif", "--pf", "1", "--phase", "ph.mif", "--phase-out",
                    "out_ph.mif", "--dtype", "float64")

    assert code == 0 and "phase in radians (Units rad in the header of ph.mif)" in err
    assert np.array_equal(read_any(Path("out.mif"))[..., 0], read_any(Path("ref.nii")))
    assert np.array_equal(read_any(Path("out_ph.mif"))[..., 0], read_any(Path("ref_ph.nii")))


def test_nifti_out_of_mif_carries_its_header_unless_no_metadata(capfd, diffusion_series):
    _, make_mif = diffusion_series
    make_mif("+0,+1,+2,+3", "Float32LE", "in.mif")
    # in.bval and in.bvec lie beside in.mif too: the header's dw_scheme takes their place.
    Path("in.bvec").write_text("1 0 0\n0 1 0\n0 0 1\n")

    written, _ = run(capfd, "unring", "in.mif", "out.nii")
    bare, _ = run(capfd, "unring", "in.mif", "bare.nii", "--no-metadata")

    sidecar = json.loads(Path("out.json").read_text())
    assert (written, bare) == (0, 0)
    assert {key: sidecar[key] for key in ACQUISITION} == ACQUISITION and "dw_scheme" not in sidecar
    assert np.allclose(np.loadtxt("out.bvec"), np.loadtxt(io.StringIO(BVECS)), atol=1e-12)
    assert sorted(path.name for path in Path().glob("bare*")) == ["bare.nii"]
