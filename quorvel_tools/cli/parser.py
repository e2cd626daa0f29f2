"""The quorvel command's arguments: unring for NIfTI images, bids for whole BIDS datasets, demo on a phantom."""

import argparse
from pathlib import Path

from quorvel_tools import __version__
from quorvel_tools.cli.options import (
    parse_acquired_matrix,
    parse_axes,
    parse_axes_or_auto,
    parse_fraction,
    parse_memory_size,
    parse_pe_axis,
    parse_positive_count,
    search_parameter,
)
from quorvel_tools.parameters import (
    DEFAULT_MAX_W,
    DEFAULT_MIN_W,
    DEFAULT_NSH,
    FRACTION_NAMES,
    MODES,
    OUTPUT_DTYPES,
    PHASE_UNITS,
)

EXIT_STATUS = (
    "Exit status: 0 done; 2 usage error (a bad or conflicting option, IN missing, OUT existing); "
    "1 failure (an unreadable or unsupported input or sidecar, or the correction or writing failed)."
)


class Parser(argparse.ArgumentParser):
    """Reports a usage error on one line."""

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def add_acquired_matrix_option(parser, metadata):
    parser.add_argument(
        "--acquired-matrix",
        type=parse_acquired_matrix,
        default="auto",
        metavar="{auto,none,NX,NY[,NZ]}",
        help="the grid the image was acquired on, for images the scanner interpolated onto a finer one: auto "
        f"(default) reads AcquisitionMatrixPE, ReconMatrixPE and BaseResolution from {metadata} and checks them "
        "against the data, or finds the grid in the data; none takes the stored grid; NX,NY[,NZ] gives the "
        "acquired sizes of voxel axes 0, 1 (and 2) in the order they are stored, axes not given as stored",
    )


def add_version_option(parser):
    parser.add_argument("--version", action="version", version=f"quorvel {__version__}")


def add_mode_option(parser, two_d, three_d_where):
    parser.add_argument(
        "--mode",
        choices=MODES,
        default="auto",
        help=f"2d: {two_d}; 3d: along all three axes, for 3-D acquisitions (full Fourier only); auto (default): "
        f"3d where {three_d_where}, else 2d",
    )


def add_phase_units_option(parser, which):
    parser.add_argument(
        "--phase-units",
        choices=PHASE_UNITS,
        default="auto",
        help=f"units of {which}: radians; scanner, -4096..4095 standing for -pi..pi; scanner-unsigned, 0..4095 "
        "standing for -pi..pi; auto (default): radians where the phase's sidecar says Units rad, else from the "
        "stored values (within 3.1416: radians; whole numbers 0..4095: scanner-unsigned; -4096..4095: scanner)",
    )


def add_search_options(parser):
    """The windows and shifts of the subvoxel-shift search."""
    searches = (
        ("--minW", "min_w", 0, DEFAULT_MIN_W, "smallest window"),
        ("--maxW", "max_w", 0, DEFAULT_MAX_W, "largest window"),
        ("--nsh", "nsh", 1, DEFAULT_NSH, "subvoxel shifts each way"),
    )
    for option, dest, lowest, default, what in searches:
        parser.add_argument(
            option,
            dest=dest,
            type=search_parameter(lowest),
            default=default,
            metavar="N",
            help=f"{what} (default {default})",
        )


def build_parser():
    parser = Parser(prog="quorvel", description="Gibbs-ringing removal for MRI images.")
    add_version_option(parser)
    commands = parser.add_subparsers(dest="command", required=True, parser_class=Parser, metavar="COMMAND")

    unring = commands.add_parser(
        "unring",
        help="correct a NIfTI or MRtrix image",
        description=(
            "Removes Gibbs ringing from a NIfTI-1 or NIfTI-2 image (.nii or .nii.gz) or an MRtrix image (.mif or "
            ".mif.gz; 2-D, 3-D or 4-D, the 4th axis holding volumes), slice by slice in the plane of two voxel axes, "
            "or for 3-D acquisitions along all three axes. OUT, in the format its name gives, keeps the "
            "header and placement of IN; IN is never modified. OUT appears only when everything succeeded."
        ),
        epilog=EXIT_STATUS,
    )
    unring.add_argument("input", metavar="IN", type=Path, help="image to correct")
    unring.add_argument("output", metavar="OUT", type=Path, help="corrected image (.nii, .nii.gz, .mif or .mif.gz)")
    unring.add_argument(
        "--axes",
        type=parse_axes,
        metavar="A,B",
        help="the in-plane voxel axes, A as x and B as y, as stored (default 0,1); 1,2 for sagittal slices",
    )
    add_mode_option(unring, "slice by slice in the plane of --axes", "the sidecar's MRAcquisitionType is 3D")
    unring.add_argument(
        "--pf",
        type=parse_fraction,
        default=None,
        metavar="{auto," + ",".join(FRACTION_NAMES) + "}",
        help="sampled partial-Fourier fraction, 1 for full Fourier; auto (default) reads PartialFourier, or the "
        "phase-encoding steps, from the BIDS sidecar beside IN (same name, .json) or an MRtrix IN's header, full "
        "Fourier if there is none",
    )
    unring.add_argument(
        "--pe-axis",
        type=parse_pe_axis,
        default=None,
        metavar="{auto,A,B}",
        help="the partially sampled voxel axis, one of the in-plane axes (a number, or i, j, k); auto "
        "(default) reads PhaseEncodingDirection or PhaseEncodingAxis from the sidecar",
    )
    add_acquired_matrix_option(unring, "the sidecar")
    unring.add_argument("--phase", type=Path, metavar="PHASE_IN", help="phase image of complex data")
    unring.add_argument(
        "--phase-out", type=Path, metavar="PHASE_OUT", help="corrected phase, in the units of PHASE_IN"
    )
    add_phase_units_option(unring, "PHASE_IN and PHASE_OUT")
    unring.add_argument(
        "--dtype",
        choices=OUTPUT_DTYPES,
        help="stored type of the outputs (default float32, or IN's own type for complex IN, whose magnitude "
        "a real type stores); input: each output in its input's type and scale factors; for an integer type "
        "values are rounded and those beyond its range clipped, with a printed count of the clipped values",
    )
    add_search_options(unring)
    unring.add_argument(
        "--nthreads",
        type=parse_positive_count,
        metavar="N",
        help="use at most N correction threads (default: the CPU quota; sets QUORVEL_NUM_THREADS)",
    )
    unring.add_argument("--preview", type=Path, metavar="PNG", help="picture of a middle slice before and after")
    unring.add_argument(
        "--report",
        dest="html_report",
        type=Path,
        metavar="HTML",
        help="a page showing the series before and after correction, and their difference",
    )
    unring.add_argument(
        "--no-metadata",
        action="store_true",
        help="write neither OUT's sidecar (IN's metadata and what was done: settings, where they came from, sources, "
        "version) nor copies of IN's .bval and .bvec beside OUT",
    )
    unring.add_argument("--force", action="store_true", help="replace existing outputs")
    unring.add_argument("--verbose", action="store_true", help="show the correction's own messages")
    add_version_option(unring)

    demo = commands.add_parser(
        "demo",
        help="correct simulated acquisitions of a phantom and compare them with its truth",
        description=(
            "Simulates full-Fourier and 7/8, 6/8, 5/8 partial-Fourier acquisitions of a phantom, corrects "
            "them with quorvel unring, writes images, sidecars and pictures, and prints their errors."
        ),
    )
    demo.add_argument(
        "--out", type=Path, default=Path("demo-output"), metavar="DIR", help="folder (default demo-output)"
    )
    add_version_option(demo)
    add_bids_command(commands)
    return parser


def add_bids_command(commands):
    bids = commands.add_parser(
        "bids",
        help="correct the series of a BIDS dataset into BIDS derivatives",
        description=(
            "Corrects every NIfTI image with a selected suffix under sub-*/[ses-*/]<datatype>/ of BIDS_DIR, with "
            "the settings its metadata gives (BIDS inheritance applied), into OUT_DIR as BIDS derivatives "
            "(<entities>_desc-unring_<suffix>.nii.gz and .json, .bval and .bvec copied), skipping those whose "
            "outputs record the same input and settings. A series that fails is reported and the others go on. "
            "At group level, says which series have current outputs."
        ),
        epilog="Exit status: 0 done; 2 usage error (a bad option, a missing dataset or label, an unsuitable "
        "OUT_DIR); 1 a series failed, the run was interrupted or, at group level, a series lacks current outputs.",
    )
    bids.add_argument("bids_dir", metavar="BIDS_DIR", type=Path, help="the BIDS dataset")
    bids.add_argument("out_dir", metavar="OUT_DIR", type=Path, help="folder of the derivatives")
    bids.add_argument("analysis_level", choices=("participant", "group"), help="participant corrects; group reports")
    bids.add_argument(
        "--participant-label",
        "--participant_label",
        nargs="+",
        action="extend",
        metavar="LABEL",
        help="only these participants (labels without sub-); default all",
    )
    bids.add_argument(
        "--session-label",
        "--session_label",
        nargs="+",
        action="extend",
        metavar="LABEL",
        help="only these sessions (labels without ses-); default all",
    )
    bids.add_argument(
        "--suffix", nargs="+", action="extend", metavar="SUFFIX", help="the suffixes of the series (default dwi)"
    )
    bids.add_argument(
        "--axes",
        type=parse_axes_or_auto,
        default=None,
        metavar="{auto,A,B}",
        help="the in-plane voxel axes of every series; auto (default): the two other than SliceEncodingDirection, "
        "else 0,1",
    )
    bids.add_argument(
        "--pf",
        type=parse_fraction,
        default=None,
        metavar="{auto," + ",".join(name for name in FRACTION_NAMES if "." not in name) + "}",
        help="sampled fraction of every series; auto (default) reads PartialFourier, or the phase-encoding steps, "
        "from its metadata",
    )
    bids.add_argument(
        "--pe-axis",
        type=parse_pe_axis,
        default=None,
        metavar="{auto,A}",
        help="partially sampled axis of every series; auto (default) reads PhaseEncodingDirection or "
        "PhaseEncodingAxis from its metadata",
    )
    add_mode_option(bids, "slice by slice", "a series' MRAcquisitionType is 3D")
    add_acquired_matrix_option(bids, "each series' metadata")
    bids.add_argument(
        "--dtype",
        choices=OUTPUT_DTYPES,
        help="stored type (default float32, or the input's own type for complex series and for each image of a "
        "part-mag/part-phase or part-real/part-imag pair); input: each output in its input's type",
    )
    add_phase_units_option(bids, "the part-phase images")
    add_search_options(bids)
    bids.add_argument(
        "--nthreads",
        type=parse_positive_count,
        metavar="N",
        help="correction threads of each series (default: 1 each, as many series at once as the CPU quota "
        "allows; QUORVEL_NUM_THREADS if set)",
    )
    bids.add_argument(
        "--nprocs",
        "--n-cpus",
        "--n_cpus",
        type=parse_positive_count,
        metavar="N",
        help="at most N series at once on this machine (default: as many as the CPU quota allows)",
    )
    bids.add_argument(
        "--mem",
        "--mem-mb",
        "--mem_mb",
        type=parse_memory_size,
        metavar="SIZE",
        help="memory for the series at once on this machine (8GB, 1500MB; a bare number is MB): a series starts "
        "only while the memory its correction is estimated to need fits (default: no limit of quorvel's own)",
    )
    bids.add_argument(
        "-w",
        "--work-dir",
        type=Path,
        metavar="DIR",
        help="where outputs are written before each is moved into place whole (default: beside it in OUT_DIR); "
        "on another file system, each is copied beside its place and then renamed",
    )
    bids.add_argument(
        "--bids-filter-file",
        type=Path,
        metavar="FILE",
        help="a JSON file of queries as other BIDS Apps take it, {\"dwi\": {\"acquisition\": \"multiband\"}}: the "
        "series of a suffix must have the entities its query gives (a list: any of them; null: without it)",
    )
    bids.add_argument(
        "--skip-bids-validation",
        "--skip_bids_validation",
        action="store_true",
        help="do not check BIDS_DIR with the BIDS validator (by default bids-validator-deno, when it is on PATH, "
        "checks it first and its errors stop the run)",
    )
    bids.add_argument(
        "--dask-scheduler",
        metavar="ADDRESS",
        help="run the series on the Dask cluster of this scheduler (tcp://host:8786) instead of this machine",
    )
    bids.add_argument("--force", action="store_true", help="redo series whose outputs are current")
    chatter = bids.add_mutually_exclusive_group()
    chatter.add_argument("-v", "--verbose", action="store_true", help="a line per series")
    chatter.add_argument("-q", "--quiet", action="store_true", help="no progress bar, and only failures and errors")
    add_version_option(bids)
