"""The sampled fraction and the acquired matrix read from sidecars shaped as dcm2niix writes them for Siemens, GE
and Philips scanners, what the settings take from them, and the one-line failures for what the fields cannot
decide."""

import pytest

from quorvel_tools.errors import Failure, UsageError
from quorvel_tools.metadata import Metadata, MatrixReading, fraction_value, read_acquired_matrix, sampled_fraction
from quorvel_tools.settings import Request, resolve

SOURCE = "sub-01_dwi.json"

SIEMENS_EPI = {
    "Manufacturer": "Siemens",
    "MRAcquisitionType": "2D",
    "PartialFourier": 0.75,
    "BaseResolution": 128,
    "PhaseResolution": 1,
    "PercentPhaseFOV": 100,
    "PercentSampling": 100,
    "PhaseEncodingSteps": 96,
    "AcquisitionMatrixPE": 128,
    "ReconMatrixPE": 128,
    "ParallelReductionFactorInPlane": 2,
    "PhaseEncodingDirection": "j-",
}
# Enhanced DICOM from XA software: no fraction, the direction and both step counts.
SIEMENS_XA = {
    "Manufacturer": "Siemens",
    "PartialFourierDirection": "PHASE",
    "PhaseEncodingSteps": 84,
    "PhaseEncodingStepsNoPartialFourier": 96,
    "AcquisitionMatrixPE": 96,
    "ReconMatrixPE": 192,
    "BaseResolution": 96,
    "ParallelReductionFactorInPlane": 3,
}
GE_ZIP = {
    "Manufacturer": "GE",
    "AcquisitionMatrixPE": 128,
    "ReconMatrixPE": 256,
    "PhaseEncodingSteps": 80,
    "ParallelReductionFactorInPlane": 1,
    "PhaseEncodingDirection": "j",
}
PHILIPS = {
    "Manufacturer": "Philips",
    "AcquisitionMatrixPE": 112,
    "ReconMatrixPE": 224,
    "PhaseEncodingSteps": 56,
    "ParallelReductionFactorInPlane": 2,
}


@pytest.mark.parametrize(
    ("fields", "fraction", "direction", "fields_used"),
    [
        pytest.param(SIEMENS_EPI, 0.75, "phase", "PartialFourier 0.75", id="Siemens PartialFourier"),
        pytest.param({"PartialFourier": 1}, 1.0, "phase", "PartialFourier 1", id="full Fourier"),
        pytest.param({"PartialFourier": 0.876}, 0.875, "phase", "PartialFourier 0.876", id="rounded 7/8"),
        pytest.param({"PartialFourier": "6/8"}, 0.75, "phase", "PartialFourier '6/8'", id="text 6/8"),
        pytest.param({"PartialFourier": "62.5%"}, 0.625, "phase", "PartialFourier '62.5%'", id="text percent"),
        pytest.param(
            SIEMENS_XA, 0.875, "phase", "PhaseEncodingSteps 84 of PhaseEncodingStepsNoPartialFourier 96",
            id="Siemens XA, parallel imaging cancels out",
        ),
        pytest.param(
            {**SIEMENS_XA, "PartialFourierDirection": "FREQUENCY"}, 0.875, "readout",
            "PhaseEncodingSteps 84 of PhaseEncodingStepsNoPartialFourier 96", id="along the readout",
        ),
        pytest.param(GE_ZIP, 0.625, "phase", "PhaseEncodingSteps 80 of AcquisitionMatrixPE 128", id="GE steps"),
        pytest.param(
            PHILIPS, 1.0, "phase",
            "PhaseEncodingSteps 56 of AcquisitionMatrixPE 112 with ParallelReductionFactorInPlane 2",
            id="Philips SENSE 2, steps count the acquired lines",
        ),
        pytest.param(
            {**PHILIPS, "PhaseEncodingSteps": 84, "ParallelReductionFactorInPlane": 2}, 0.75, "phase",
            "PhaseEncodingSteps 84 of AcquisitionMatrixPE 112 with ParallelReductionFactorInPlane 2",
            id="SENSE 2, steps count the skipped lines too",
        ),
    ],
)
def test_fraction_from_fields(fields, fraction, direction, fields_used):
    reading = sampled_fraction(fields, SOURCE)
    assert (reading.fraction, reading.direction, reading.fields) == (fraction, direction, fields_used)


@pytest.mark.parametrize(
    "fields",
    [
        pytest.param(None, id="no sidecar"),
        pytest.param({"Manufacturer": "GE", "AcquisitionMatrixPE": 128}, id="no steps"),
        pytest.param({"PhaseEncodingSteps": 96}, id="steps without a matrix"),
        pytest.param({"PhaseEncodingSteps": 154, "AcquisitionMatrixPE": 128}, id="phase oversampling"),
        pytest.param(
            {"PhaseEncodingSteps": 154, "AcquisitionMatrixPE": 128, "ParallelReductionFactorInPlane": 2},
            id="phase oversampling with parallel imaging",
        ),
    ],
)
def test_fields_that_do_not_decide(fields):
    assert sampled_fraction(fields, SOURCE) is None


@pytest.mark.parametrize(
    ("fields", "message"),
    [
        pytest.param(
            {"PartialFourier": 0.68},
            "sub-01_dwi.json gives PartialFourier 0.68, which is not supported (5/8, 6/8, 7/8 or 1 for full "
            "Fourier); give --pf 5/8 or --pf 6/8, the supported fractions either side",
            id="Philips half-scan factor",
        ),
        pytest.param(
            {"PartialFourier": 0.5},
            "sub-01_dwi.json gives PartialFourier 0.5, which is not supported (5/8, 6/8, 7/8 or 1 for full "
            "Fourier); give --pf 5/8, the nearest supported fraction",
            id="half Fourier",
        ),
        pytest.param(
            {"PartialFourier": 0.95},
            "sub-01_dwi.json gives PartialFourier 0.95, which is not supported (5/8, 6/8, 7/8 or 1 for full "
            "Fourier); give --pf 7/8 or --pf 1, the supported fractions either side",
            id="between 7/8 and full Fourier",
        ),
        pytest.param(
            {"PartialFourier": "most"},
            "sub-01_dwi.json gives PartialFourier 'most', which is not a fraction; give --pf (5/8, 6/8, 7/8 or 1)",
            id="text",
        ),
        pytest.param(
            {"PhaseEncodingSteps": 90, "PhaseEncodingStepsNoPartialFourier": 128},
            "sub-01_dwi.json gives PhaseEncodingSteps 90 of PhaseEncodingStepsNoPartialFourier 128, a sampled "
            "fraction of 0.703, which is not supported (5/8, 6/8, 7/8 or 1 for full Fourier); give --pf 5/8 or "
            "--pf 6/8, the supported fractions either side",
            id="steps between fractions",
        ),
        pytest.param(
            {"PhaseEncodingSteps": 96, "AcquisitionMatrixPE": 128, "ParallelReductionFactorInPlane": 7 / 6},
            "sub-01_dwi.json: PhaseEncodingSteps 96 of AcquisitionMatrixPE 128 with ParallelReductionFactorInPlane "
            "1.16667 may mean 6/8 or 7/8, depending on whether the steps count the lines parallel imaging skips; "
            "give --pf",
            id="SENSE 1.17: two readings",
        ),
        pytest.param(
            {"PhaseEncodingSteps": 36, "AcquisitionMatrixPE": 128, "ParallelReductionFactorInPlane": 2},
            "sub-01_dwi.json gives PhaseEncodingSteps 36 of AcquisitionMatrixPE 128 with "
            "ParallelReductionFactorInPlane 2, a sampled fraction of 0.281, which is not supported (5/8, 6/8, 7/8 or "
            "1 for full Fourier); give --pf 5/8, the nearest supported fraction",
            id="neither reading",
        ),
        pytest.param(
            {"PhaseEncodingSteps": 96.5, "AcquisitionMatrixPE": 128},
            "sub-01_dwi.json gives PhaseEncodingSteps 96.5; expected a positive whole number (or give --pf)",
            id="fractional count",
        ),
        pytest.param(
            {"PhaseEncodingSteps": 96, "AcquisitionMatrixPE": 128, "ParallelReductionFactorInPlane": "two"},
            "sub-01_dwi.json gives ParallelReductionFactorInPlane 'two'; expected a number of at least 1 (or give "
            "--pf)",
            id="reduction factor text",
        ),
        pytest.param(
            {"PartialFourier": 0.75, "PartialFourierDirection": "COMBINATION"},
            "sub-01_dwi.json gives PartialFourierDirection 'COMBINATION', which quorvel cannot correct (partial "
            "Fourier along one direction only: PHASE, FREQUENCY or SLICE_SELECT); give --pf",
            id="more than one direction",
        ),
    ],
)
def test_fraction_failures(fields, message):
    with pytest.raises(Failure) as raised:
        sampled_fraction(fields, SOURCE)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    ("fields", "readings"),
    [
        pytest.param(
            SIEMENS_EPI,
            {
                "phase": MatrixReading(128, 128, "AcquisitionMatrixPE 128, ReconMatrixPE 128"),
                "readout": MatrixReading(128, None, "BaseResolution 128"),
            },
            id="Siemens native",
        ),
        pytest.param(
            SIEMENS_XA,
            {
                "phase": MatrixReading(96, 192, "AcquisitionMatrixPE 96, ReconMatrixPE 192"),
                "readout": MatrixReading(96, None, "BaseResolution 96"),
            },
            id="Siemens interpolated",
        ),
        pytest.param(
            GE_ZIP, {"phase": MatrixReading(128, 256, "AcquisitionMatrixPE 128, ReconMatrixPE 256")}, id="GE ZIP"
        ),
        pytest.param(
            {"AcquisitionMatrixPE": 96}, {"phase": MatrixReading(96, None, "AcquisitionMatrixPE 96")},
            id="no reconstruction matrix",
        ),
        pytest.param({"ReconMatrixPE": 256}, {}, id="no acquisition matrix"),
        pytest.param(
            {"AcquisitionMatrixPE": 256, "ReconMatrixPE": 128},
            {"phase": MatrixReading(256, 128, "AcquisitionMatrixPE 256, ReconMatrixPE 128")},
            id="acquired above reconstructed, for the correction to set aside",
        ),
        pytest.param(None, {}, id="no sidecar"),
    ],
)
def test_read_acquired_matrix(fields, readings):
    assert read_acquired_matrix(fields, SOURCE) == readings


@pytest.mark.parametrize(
    ("fields", "message"),
    [
        pytest.param(
            {"BaseResolution": 0},
            "sub-01_dwi.json gives BaseResolution 0; expected a positive whole number (or give --acquired-matrix)",
            id="zero",
        ),
        pytest.param(
            {"AcquisitionMatrixPE": True, "ReconMatrixPE": 128},
            "sub-01_dwi.json gives AcquisitionMatrixPE True; expected a positive whole number (or give "
            "--acquired-matrix)",
            id="boolean",
        ),
    ],
)
def test_acquired_matrix_failures(fields, message):
    with pytest.raises(Failure) as raised:
        read_acquired_matrix(fields, SOURCE)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    ("value", "number"),
    [(0.75, 0.75), (1, 1.0), ("7/8", 0.875), (" 0.625 ", 0.625), ("75%", 0.75), (True, None), ("1/0", None),
     (float("nan"), None), ("nan", None), ([0.75], None)],
    ids=str,
)
def test_fraction_value(value, number):
    assert fraction_value(value) == number


SIEMENS_3D = {
    "Manufacturer": "Siemens",
    "MRAcquisitionType": "3D",
    "PartialFourier": 1,
    "BaseResolution": 256,
    "AcquisitionMatrixPE": 192,
    "ReconMatrixPE": 256,
    "PhaseEncodingDirection": "j",
    "SliceEncodingDirection": "k",
}
XA_MATRIX = (
    (0, MatrixReading(96, None, "BaseResolution 96")),
    (1, MatrixReading(96, 192, "AcquisitionMatrixPE 96, ReconMatrixPE 192")),
)

# (sidecar fields, request, sampled fraction, partially sampled axis, metadata readings by voxel axis, notice)
RESOLVED = [
    pytest.param(
        {**SIEMENS_XA, "PhaseEncodingDirection": "j"}, Request(), 0.875, 1, XA_MATRIX,
        "partial Fourier 7/8 along axis 1 (from PhaseEncodingSteps 84 of PhaseEncodingStepsNoPartialFourier 96 and "
        "PhaseEncodingDirection 'j' in sub-01_dwi.json)",
        id="Siemens XA: steps, and the readout across the phase encoding",
    ),
    pytest.param(
        {**SIEMENS_XA, "PartialFourierDirection": "FREQUENCY", "PhaseEncodingDirection": "j"}, Request(), 0.875, 0,
        XA_MATRIX,
        "partial Fourier 7/8 along axis 0 (from PhaseEncodingSteps 84 of PhaseEncodingStepsNoPartialFourier 96 and "
        "PartialFourierDirection 'FREQUENCY' across PhaseEncodingDirection 'j' in sub-01_dwi.json)",
        id="partial Fourier along the readout",
    ),
    pytest.param(
        GE_ZIP, Request(), 0.625, 1, ((1, MatrixReading(128, 256, "AcquisitionMatrixPE 128, ReconMatrixPE 256")),),
        "partial Fourier 5/8 along axis 1 (from PhaseEncodingSteps 80 of AcquisitionMatrixPE 128 and "
        "PhaseEncodingDirection 'j' in sub-01_dwi.json)",
        id="GE ZIP: steps of the matrix",
    ),
    pytest.param(
        {**GE_ZIP, "PartialFourier": 0.75}, Request(pe_axis=0), 0.75, 0,
        ((1, MatrixReading(128, 256, "AcquisitionMatrixPE 128, ReconMatrixPE 256")),),
        "partial Fourier 6/8 (from PartialFourier 0.75 in sub-01_dwi.json) along axis 0 (from --pe-axis)",
        id="--pe-axis, the matrix still along the phase encoding",
    ),
    pytest.param(
        {"PartialFourier": "6/8", "PartialFourierDirection": "SLICE_SELECT", "SliceEncodingDirection": "k"},
        Request(axes_from_metadata=True), 1.0, None, (),
        "partial Fourier 6/8 across the slices (from PartialFourier '6/8' in sub-01_dwi.json): each slice is fully "
        "sampled, so it is corrected as full Fourier",
        id="partial Fourier across the slices",
    ),
    pytest.param(
        SIEMENS_3D, Request(), 1.0, None,
        ((0, MatrixReading(256, None, "BaseResolution 256")),
         (1, MatrixReading(192, 256, "AcquisitionMatrixPE 192, ReconMatrixPE 256"))),
        "mode 3d (MRAcquisitionType 3D in sub-01_dwi.json); full Fourier (from PartialFourier 1 in sub-01_dwi.json)",
        id="3-D: readout beside the slice encoding",
    ),
    pytest.param(
        {**SIEMENS_3D, "SliceEncodingDirection": None}, Request(), 1.0, None,
        ((1, MatrixReading(192, 256, "AcquisitionMatrixPE 192, ReconMatrixPE 256")),),
        "mode 3d (MRAcquisitionType 3D in sub-01_dwi.json); full Fourier (from PartialFourier 1 in sub-01_dwi.json)",
        id="3-D without the slice encoding: no readout",
    ),
    pytest.param(
        {"AcquisitionMatrixPE": 64, "ReconMatrixPE": 128, "BaseResolution": 64}, Request(pf=1.0), 1.0, None, (),
        None,
        id="no phase-encoding axis: no readings",
    ),
    pytest.param(
        GE_ZIP, Request(pf=0.625, pe_axis=1, acquired_matrix="none"), 0.625, 1, (), None,
        id="--acquired-matrix none, everything given",
    ),
]


@pytest.mark.parametrize(("fields", "request_", "fraction", "pe_axis", "readings", "notice"), RESOLVED)
def test_settings_from_vendor_fields(fields, request_, fraction, pe_axis, readings, notice):
    fields = {key: value for key, value in fields.items() if value is not None}
    settings, said = resolve(request_, Metadata(SOURCE, fields=fields))
    assert (settings.fraction, settings.pe_axis, settings.matrix_readings) == (fraction, pe_axis, readings)
    assert said == notice


def test_readout_partial_fourier_needs_the_readout_in_plane():
    fields = {"PartialFourier": 0.75, "PartialFourierDirection": "READ", "PhaseEncodingDirection": "k"}
    with pytest.raises(UsageError) as raised:
        resolve(Request(), Metadata(SOURCE, fields=fields))
    assert str(raised.value) == (
        "partial Fourier 6/8 along the readout (from PartialFourierDirection 'READ' across PhaseEncodingDirection 'k' "
        "in sub-01_dwi.json) needs the readout among the in-plane axes 0,1: give --pe-axis"
    )
