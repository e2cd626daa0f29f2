"""Input files that are not what they seem: special files in place of images and sidecars, compressed data that
are corrupt or shorter than their header claims, scaling beyond the working or stored type, volumes too large
for memory; and the compressed outputs, which every gzip reader opens."""

import gzip
import json
import os
import stat
import subprocess

import nibabel as nib
import numpy as np
import pytest

from quorvel_tools.cli import main
from quorvel_tools.pipeline import memory


def run(capfd, *arguments):
    code = main([str(argument) for argument in arguments])
    out, err = capfd.readouterr()
    return code, out, err


def state(folder):
    """Every entry under folder: a regular file's bytes, a link's target, another file's type; never reads a
    special file."""
    found = {}
    for path in sorted(folder.rglob("*")):
        mode = path.lstat().st_mode
        if stat.S_ISLNK(mode):
            found[path.relative_to(folder).as_posix()] = ("link", os.readlink(path))
        elif stat.S_ISREG(mode):
            found[path.relative_to(folder).as_posix()] = path.read_bytes()
        elif not stat.S_ISDIR(mode):
            found[path.relative_to(folder).as_posix()] = stat.S_IFMT(mode)
    return found


def noisy(shape, seed=0):
    return (np.random.default_rng(seed).random(shape) * 100.0 + 1.0).astype(np.float32)


def save(path, data, slope=None, image_class=nib.Nifti1Image):
    image = image_class(data, np.eye(4))
    if slope is not None:
        image.header.set_slope_inter(slope, 0.0)
    nib.save(image, path)
    return path


def claiming(path, shape, data_shape):
    """A .nii or .nii.gz holding the data of data_shape under a header that claims shape."""
    image = nib.Nifti1Image(noisy(data_shape), np.eye(4))
    image.header.set_data_shape(shape)
    image.header["vox_offset"] = 352
    content = image.header.binaryblock + bytes(4) + noisy(data_shape).tobytes(order="F")
    path.write_bytes(gzip.compress(content) if path.name.endswith(".gz") else content)


def flip(path, position, bit=0):
    content = bytearray(path.read_bytes())
    content[position] ^= 1 << bit
    path.write_bytes(bytes(content))


def patched(field, value, index=0):
    """A maker of a noisy .nii whose header field (its element index) holds value, written over its bytes."""

    def make(path):
        save(path, noisy((6, 5, 2)))
        dtype, offset = nib.nifti1.header_dtype.fields[field][:2]
        offset += index * dtype.base.itemsize
        content = bytearray(path.read_bytes())
        content[offset : offset + dtype.base.itemsize] = np.array(value, dtype.base).tobytes()
        path.write_bytes(bytes(content))

    return make


def huge_integer(path):
    path.write_text('{"PartialFourier": ' + "9" * 400 + "}")


def deeply_nested(path):
    path.write_text('{"EchoTime": 0.08, "Deep": ' + "[" * 100_000 + "]" * 100_000 + "}")


def compressed(path):
    return save(path, noisy((12, 10, 3, 4)))


def trailing(path, data):
    """A valid .nii.gz followed by data."""
    path.write_bytes(compressed(path).read_bytes() + data)


def fifo(path):
    os.mkfifo(path)


def zero_link(path):
    os.symlink("/dev/zero", path)


def sparse(size):
    def make(path):
        with open(path, "wb") as handle:
            handle.truncate(size)

    return make


BASE_MIF = {"dim": "6,5,2", "vox": "1,1,1", "layout": "+0,+1,+2", "datatype": "Float32LE", "file": ". 128"}


def mif(changes=(), end="END\n", volumes=1, header=None):
    """An MRtrix image (.mif or .mif.gz, by its name) of noisy 6×5×2 float32 volumes from byte 128, its header's
    lines changed (None leaves a line out), or whole header text given as it is."""
    lines = BASE_MIF | dict(changes)
    text = header or "mrtrix image\n" + "".join(f"{key}: {value}\n" for key, value in lines.items() if value) + end
    content = text.encode().ljust(128, b"\0") + noisy((6, 5, 2, volumes)).tobytes(order="F") if end else text.encode()

    def make(path):
        path.write_bytes(gzip.compress(content) if path.name.endswith(".gz") else content)

    return make


# (files to make: name -> a function of the path, or a shape for a noisy float32 image; arguments after IN OUT;
# exit status; words of the message)
UNRING_CASES = [
    pytest.param({"in.nii": fifo}, [], 1, "IN in.nii is a FIFO, not a regular file", id="IN a FIFO"),
    pytest.param(
        {"in.nii.gz": zero_link}, [], 1, "IN in.nii.gz is a character device, not a regular file", id="IN /dev/zero"
    ),
    pytest.param(
        {"in.nii": (6, 5, 2), "ph.nii": fifo}, ["--phase", "ph.nii", "--phase-out", "po.nii"], 1,
        "PHASE_IN ph.nii is a FIFO", id="PHASE_IN a FIFO",
    ),
    pytest.param({"in.nii": (6, 5, 2), "in.json": fifo}, [], 1, "sidecar in.json is a FIFO", id="sidecar a FIFO"),
    pytest.param(
        {"in.nii": (6, 5, 2), "in.json": zero_link}, [], 1, "sidecar in.json is a character device",
        id="sidecar /dev/zero",
    ),
    pytest.param(
        {"in.nii": (6, 5, 2), "in.json": sparse(17 << 20)}, [], 1, "sidecar in.json is larger than 16 MiB",
        id="sidecar too large",
    ),
    pytest.param(
        {"in.nii": (6, 5, 2), "in.json": huge_integer}, [], 1,
        "sidecar in.json: field 'PartialFourier' holds a whole number beyond the range", id="sidecar 400-digit number",
    ),
    pytest.param(
        {"in.nii": (6, 5, 2), "in.json": deeply_nested}, [], 1,
        "sidecar in.json: field 'Deep' is nested too deeply to read", id="sidecar nested 100,000 levels",
    ),
    pytest.param(
        {"in.nii": lambda path: claiming(path, (1024, 1024, 512), (4, 4, 1))}, [], 1,
        f"its header claims {352 + 1024 * 1024 * 512 * 4} bytes (1 volume(s) of 1024×1024×512 float32 from byte "
        "352), the file has 416",
        id="416-byte .nii claiming 2 GiB",
    ),
    pytest.param(
        {"in.nii.gz": lambda path: claiming(path, (6, 5, 2, 8), (6, 5, 2, 2))}, [], 1,
        "the data end in volume 3; its header claims 8 volume(s) of 6×5×2 float32", id=".nii.gz ending early",
    ),
    pytest.param(
        {"in.nii.gz": lambda path: claiming(path, (4096, 4096, 4096), (4, 4, 4))}, [], 1,
        "IN in.nii.gz: correcting one volume of 4096×4096×4096 voxels needs about", id="volume beyond memory",
    ),
    pytest.param(
        {"in.nii.gz": lambda path: flip(compressed(path), -8)}, [], 1, "corrupt compressed data (CRC check failed",
        id="stored CRC wrong",
    ),
    pytest.param(
        {"in.nii.gz": lambda path: flip(compressed(path), -3)}, [], 1,
        "corrupt compressed data (Incorrect length of data produced)", id="stored length wrong",
    ),
    pytest.param(
        {"in.nii.gz": lambda path: trailing(path, b"trailing garbage" * 8)}, [], 1,
        "cannot read IN in.nii.gz: data that are no gzip member follow the end of the compressed image, from byte",
        id="trailing garbage",
    ),
    pytest.param(
        {"in.nii.gz": lambda path: trailing(path, bytes(64) + b"x")}, [], 1,
        "data that are no gzip member follow the end of the compressed image", id="trailing zeros then garbage",
    ),
    pytest.param(
        {"in.nii.gz": lambda path: trailing(path, b"\x1f")}, [], 1,
        "data that are no gzip member follow the end of the compressed image", id="trailing byte",
    ),
    pytest.param(
        {"in.nii.gz": lambda path: trailing(path, b"\x1f\x8b\x08")}, [], 1, "the compressed data end early",
        id="second member cut short",
    ),
    pytest.param(
        {"in.nii": lambda path: save(path, (noisy((6, 5, 2)) * 300).astype(np.int16), slope=3e38)}, [], 1,
        "OUT out.nii: corrected values reach", id="scl_slope 3e38 beyond float32",
    ),
    pytest.param(
        {"in.nii": lambda path: save(path, (noisy((6, 5, 2)) * 300).astype(np.int16), 1e305, nib.Nifti2Image)}, [], 1,
        "IN in.nii: its scaling (scl_slope 1e+305, scl_inter 0) takes values beyond the range of float64",
        id="scl_slope 1e305 beyond float64",
    ),
    pytest.param({"in.mif": fifo}, [], 1, "IN in.mif is a FIFO, not a regular file", id=".mif a FIFO"),
    pytest.param(
        {"in.mif": mif({"dim": "1024,1024,512"})}, [], 1,
        f"cannot read IN in.mif: its header claims {128 + 1024 * 1024 * 512 * 4} bytes (1 volume(s) of "
        "1024×1024×512 Float32LE from byte 128), the file has 368",
        id="368-byte .mif claiming 2 GiB",
    ),
    pytest.param(
        {"in.mif.gz": mif({"dim": "6,5,2,8", "vox": "1,1,1,1", "layout": "+0,+1,+2,+3"}, volumes=2)}, [], 1,
        "the data end in volume 3; its header claims 8 volume(s) of 6×5×2 Float32LE", id=".mif.gz ending early",
    ),
    pytest.param(
        {"in.mif.gz": mif({"dim": "6,5,2,8", "vox": "1,1,1,1", "layout": "+1,+2,+3,+0"}, volumes=2)}, [], 1,
        "the data end in volume 3", id="interleaved .mif.gz ending early",
    ),
    pytest.param(
        {"in.mif.gz": mif({"dim": "4096,4096,4096"})}, [], 1,
        "IN in.mif.gz: correcting one volume of 4096×4096×4096 voxels needs about", id=".mif.gz volume beyond memory",
    ),
    pytest.param(
        {"in.mif": mif({"file": "in.dat 0"}), "in.dat": lambda path: path.write_bytes(bytes(240))}, [], 1,
        "cannot read IN in.mif: its data are in another file (file: in.dat 0); quorvel reads only images whose "
        "data follow the header in the same file",
        id=".mif pointing at another file",
    ),
    pytest.param({"in.mif": mif(end="")}, [], 1, "cannot read IN in.mif: its header has no END line", id="no END"),
    pytest.param(
        {"in.mif": mif(end="dw_scheme: 0,0,1,0\n")}, [], 1,
        "cannot read IN in.mif: its header has no END line before its data", id="data after a header without END",
    ),
    pytest.param(
        {"in.mif": mif({"file": ". 999999"})}, [], 1,
        "cannot read IN in.mif: its data offset 999999 is past the end of the file (368 bytes)",
        id="offset past the end",
    ),
    pytest.param(
        {"in.mif": mif({"file": ". 8"})}, [], 1, "cannot read IN in.mif: its data offset 8 is inside its header",
        id="offset inside the header",
    ),
    pytest.param(
        {"in.mif": mif(header="mrtrix image\ncomments: " + "x" * (5 << 20))}, [], 1,
        "cannot read IN in.mif: its header is larger than 4 MiB", id="header beyond the bound",
    ),
    pytest.param(
        {"in.mif": mif({"datatype": "Float16LE"})}, [], 1,
        "cannot read IN in.mif: its datatype 'Float16LE' is not one of Int8, UInt8, Int16LE", id="unknown datatype",
    ),
    pytest.param(
        {"in.mif": mif({"datatype": "Bit"})}, [], 1, "it stores values of type Bit, which cannot be corrected",
        id="Bit datatype",
    ),
    pytest.param(
        {"in.mif": mif({"dim": "6,0,2"})}, [], 1, "its dim '6,0,2' has a size that is not positive", id="dim zero",
    ),
    pytest.param(
        {"in.mif": mif({"dim": "6,-5,2"})}, [], 1, "its dim '6,-5,2' has a size that is not positive",
        id="dim negative",
    ),
    pytest.param(
        {"in.mif": mif({"dim": None})}, [], 1, "cannot read IN in.mif: its header has no dim line", id="no dim",
    ),
    pytest.param(
        {"in.mif": mif(header="mrtrix imag\n")}, [], 1,
        "cannot read IN in.mif: it is not an MRtrix image (its first line is not 'mrtrix image')", id="not .mif",
    ),
    pytest.param(
        {"in.mif": mif({"dim": "6,5,2,1", "vox": "1,1,1,1", "layout": "+0,+1,+2,+3", "dw_scheme": "0,1"})}, [], 1,
        "IN in.mif has a dw_scheme that is not rows of four numbers (gx,gy,gz,b)", id="dw_scheme not four numbers",
    ),
    pytest.param(
        {"in.nii": lambda path: save(path, np.where(noisy((6, 5, 2)) > 50, 1e307, -1e307))}, ["--dtype", "float64"], 1,
        "IN in.nii: the correction overflows float64 on values as large as 1e+307 (volume 1); scale the image down",
        id="values near the float64 limit",
    ),
    pytest.param(
        {"in.nii": patched("sizeof_hdr", 999)}, [], 1, "cannot read IN in.nii: its header's sizeof_hdr is 999, not 348",
        id="sizeof_hdr 999",
    ),
    pytest.param(
        {"in.nii": patched("dim", 9)}, [], 1, "IN in.nii: its header's dim[0] is 9; NIfTI allows 1 to 7 dimensions",
        id="dim[0] 9",
    ),
    pytest.param(
        {"in.nii": patched("dim", -32, 1)}, [], 1, "IN in.nii: its header's dim[1] is -32; a size cannot be negative",
        id="dim[1] -32",
    ),
    pytest.param(
        {"in.nii": patched("datatype", 77)}, [], 1, "IN in.nii: its header's datatype 77 is no NIfTI data type",
        id="unknown datatype, nothing logged",
    ),
    pytest.param(
        {"in.nii": patched("pixdim", np.nan, 1)}, [], 1, "IN in.nii: its header's pixdim holds NaN or infinite",
        id="NaN in pixdim",
    ),
    pytest.param(
        {"in.nii": patched("srow_y", np.inf, 3)}, [], 1, "IN in.nii: its header's srow_y holds NaN or infinite",
        id="infinity in srow",
    ),
]


@pytest.mark.parametrize("files, arguments, code, words", UNRING_CASES)
def test_hostile_inputs_of_quorvel_unring_fail_on_one_line_and_leave_nothing(
    tmp_path, capfd, monkeypatch, files, arguments, code, words
):
    monkeypatch.chdir(tmp_path)
    for name, make in files.items():
        if isinstance(make, tuple):
            save(tmp_path / name, noisy(make))
        else:
            make(tmp_path / name)
    (name, *_) = files
    out = "out.nii.gz" if name.endswith(".gz") else "out.nii"
    before = state(tmp_path)

    result, printed, err = run(capfd, "unring", name, out, "--pf", "1", *arguments)

    assert (result, printed) == (code, "")
    assert err.count("\n") == 1 and words in err, err
    assert state(tmp_path) == before


@pytest.mark.parametrize("position", np.linspace(0.02, 0.98, 12), ids=lambda fraction: f"at {fraction:.0%}")
def test_a_bit_flipped_anywhere_in_the_compressed_data_fails(tmp_path, capfd, monkeypatch, position):
    monkeypatch.chdir(tmp_path)
    source = compressed(tmp_path / "in.nii.gz")
    # Past the gzip header's 10 bytes, whose time stamp and flags no checksum covers.
    flip(source, 10 + int(position * (source.stat().st_size - 11)), bit=3)
    before = state(tmp_path)

    code, out, err = run(capfd, "unring", "in.nii.gz", "out.nii.gz", "--pf", "1")

    assert (code, out) == (1, "")
    assert err.count("\n") == 1 and "cannot read IN in.nii.gz" in err, err
    assert state(tmp_path) == before


# Gzip files that are valid although no gzip writer of ours makes them: read as the same data.
ACCEPTED_CASES = [
    pytest.param(lambda raw: gzip.compress(raw[:1000]) + gzip.compress(raw[1000:]), id="two members"),
    pytest.param(lambda raw: gzip.compress(raw) + bytes(16), id="trailing zeros"),
]


@pytest.mark.parametrize("pack", ACCEPTED_CASES)
def test_valid_gzip_of_other_shapes_reads_as_the_same_image(tmp_path, capfd, pack):
    save(tmp_path / "plain.nii", noisy((12, 10, 3, 4)))
    (tmp_path / "in.nii.gz").write_bytes(pack((tmp_path / "plain.nii").read_bytes()))
    for name in ("plain.nii", "in.nii.gz"):
        code, _, err = run(capfd, "unring", tmp_path / name, tmp_path / f"out-{name}", "--pf", "1")
        assert code == 0, err
    assert gzip.decompress((tmp_path / "out-in.nii.gz").read_bytes()) == (tmp_path / "out-plain.nii").read_bytes()


def test_compressed_output_is_plain_gzip_of_the_uncompressed_bytes(tmp_path, capfd):
    source = save(tmp_path / "in.nii.gz", noisy((12, 10, 3, 5)))
    for name in ("out.nii.gz", "out.nii"):
        code, _, err = run(capfd, "unring", source, tmp_path / name, "--pf", "6/8", "--pe-axis", "1", "--no-metadata")
        assert code == 0, err
    packed, plain = tmp_path / "out.nii.gz", tmp_path / "out.nii"

    assert subprocess.run(["gzip", "-t", str(packed)]).returncode == 0
    assert gzip.decompress(packed.read_bytes()) == plain.read_bytes()
    np.testing.assert_array_equal(np.asarray(nib.load(packed).dataobj), np.asarray(nib.load(plain).dataobj))
    # Neither name nor time in the gzip header: the same image gives the same file.
    code, _, _ = run(capfd, "unring", source, tmp_path / "again.nii.gz", "--pf", "6/8", "--pe-axis", "1")
    assert code == 0 and (tmp_path / "again.nii.gz").read_bytes() == packed.read_bytes()


SUB01 = "sub-01/dwi/sub-01_dwi.nii.gz"
# The series of the fixture's participants 01 and 02.
SERIES = (SUB01, "sub-02/ses-1/dwi/sub-02_ses-1_dwi.nii.gz", "sub-02/ses-2/dwi/sub-02_ses-2_acq-pf_dwi.nii.gz")


def replace_with(make, name):
    def change(root):
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).unlink(missing_ok=True)
        make(root / name)

    return change


# (change to the fixture's dataset; exit status; words of the message; the series that fail while the run goes on
# with the others, or None when the run stops before writing anything)
BIDS_CASES = [
    pytest.param(replace_with(fifo, SUB01), 1, f"failed {SUB01}: IN ", (SUB01,), id="series a FIFO"),
    pytest.param(
        replace_with(zero_link, SUB01), 1, "sub-01_dwi.nii.gz is a character device, not a regular file", (SUB01,),
        id="series /dev/zero",
    ),
    pytest.param(
        replace_with(fifo, "sub-01/dwi/sub-01_dwi.bval"), 1, "copied file", (SUB01,), id="its .bval a FIFO",
    ),
    pytest.param(
        lambda root: flip(root / SUB01, -8), 1, "corrupt compressed data (CRC check failed", (SUB01,),
        id="stored CRC wrong",
    ),
    pytest.param(
        replace_with(fifo, "sub-01/dwi/sub-01_dwi.json"), 1, "/sub-01/dwi/sub-01_dwi.json is a FIFO", (SUB01,),
        id="sidecar a FIFO",
    ),
    pytest.param(
        replace_with(zero_link, "dwi.json"), 1, "/dwi.json is a character device", SERIES,
        id="inherited sidecar /dev/zero",
    ),
    pytest.param(
        replace_with(sparse(17 << 20), "sub-02/sub-02_dwi.json"), 1, "sub-02/sub-02_dwi.json is larger than 16 MiB",
        SERIES[1:], id="sidecar too large",
    ),
    pytest.param(
        replace_with(huge_integer, "sub-01/dwi/sub-01_dwi.json"), 1,
        "sub-01/dwi/sub-01_dwi.json: field 'PartialFourier' holds a whole number beyond the range", (SUB01,),
        id="sidecar 400-digit number",
    ),
    pytest.param(
        replace_with(deeply_nested, "sub-01/dwi/sub-01_dwi.json"), 1,
        "sub-01/dwi/sub-01_dwi.json: field 'Deep' is nested too deeply to read", (SUB01,),
        id="sidecar nested 100,000 levels",
    ),
    pytest.param(
        replace_with(lambda path: path.write_text("[1, 2]"), "dataset_description.json"), 1,
        "dataset_description.json is not a JSON object", None, id="dataset description a list",
    ),
    pytest.param(
        replace_with(fifo, "sub-01/anat/sub-01_T1w.json"), 0, "3 done, 0 skipped, 0 failed", (),
        id="FIFO sidecar of an unselected suffix left alone",
    ),
]


@pytest.mark.parametrize("change, code, words, failed", BIDS_CASES)
def test_hostile_inputs_of_quorvel_bids_fail_their_series_or_the_run(
    tmp_path, capfd, bids_dataset, change, code, words, failed
):
    change(bids_dataset)
    out_dir = tmp_path / "derivatives"

    result, out, err = run(capfd, "bids", bids_dataset, out_dir, "participant", "--participant-label", "01", "02")

    assert (result, out) == (code, "")
    assert words in err, err
    if failed is None:
        assert err.count("\n") == 1 and not out_dir.exists()
        return
    failures = [line.split(": ")[1] for line in err.splitlines() if line.startswith("quorvel bids: failed")]
    expected = [f"failed {name}" for name in failed]
    assert failures == expected, err
    assert f"{3 - len(expected)} done, 0 skipped, {len(expected)} failed" in err.splitlines()[-1]
    written = {path.relative_to(out_dir).as_posix() for path in out_dir.rglob("*") if path.is_file()}
    assert not [path for path in written if "/." in f"/{path}" and path != ".bidsignore"]
    # The failed series' folder stays empty, the others hold their outputs.
    assert {path.rsplit("/", 1)[0] for path in written if "/dwi/" in path} == {
        name.rsplit("/", 1)[0] for name in SERIES if name not in failed
    }


def cgroup_tree(root, meminfo, own, files):
    (root / "meminfo").write_text(meminfo)
    (root / "cgroup").write_text(own)
    for name, content in files.items():
        (root / "fs" / name).parent.mkdir(parents=True, exist_ok=True)
        (root / "fs" / name).write_text(content)


GIB = 1 << 30
MEMINFO = "MemTotal: 25000000 kB\nMemAvailable: 20971520 kB\n"  # 20 GiB available

# (/proc/meminfo, /proc/self/cgroup, files of the control-group file system, bytes available)
MEMORY_CASES = [
    pytest.param(MEMINFO, "0::/\n", {}, 20 * GIB, id="no limits"),
    pytest.param(
        MEMINFO, "4:memory:/jobs/42\n0::/\n",
        {"memory/jobs/42/memory.limit_in_bytes": str(8 * GIB), "memory/jobs/42/memory.usage_in_bytes": str(GIB)},
        7 * GIB, id="v1 limit of the group",
    ),
    pytest.param(
        MEMINFO, "4:memory:/jobs/42\n",
        {
            "memory/jobs/42/memory.limit_in_bytes": "9223372036854771712",
            "memory/jobs/42/memory.usage_in_bytes": str(GIB),
            "memory/jobs/memory.limit_in_bytes": str(4 * GIB),
            "memory/jobs/memory.usage_in_bytes": str(3 * GIB),
        },
        GIB, id="v1 limit of a parent",
    ),
    pytest.param(
        MEMINFO, "0::/job\n", {"job/memory.max": "max\n", "job/memory.current": str(GIB)}, 20 * GIB,
        id="v2 without limit",
    ),
    pytest.param(
        MEMINFO, "0::/job\n", {"job/memory.max": f"{6 * GIB}\n", "job/memory.current": str(2 * GIB)}, 4 * GIB,
        id="v2 limit",
    ),
    pytest.param(
        MEMINFO, "not a cgroup line\n0::/job\n", {"job/memory.max": str(3 * GIB), "job/memory.current": "0"}, 3 * GIB,
        id="a line that is not a group's skipped",
    ),
    pytest.param("", "", {}, None, id="nothing to read"),
]


@pytest.mark.parametrize("meminfo, own, files, expected", MEMORY_CASES)
def test_available_memory_is_the_lowest_of_the_system_and_the_control_groups(tmp_path, meminfo, own, files, expected):
    cgroup_tree(tmp_path, meminfo, own, files)
    assert memory.available_bytes(tmp_path / "meminfo", tmp_path / "fs", tmp_path / "cgroup") == expected
