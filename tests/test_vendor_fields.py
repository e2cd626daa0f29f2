"""The sampled fraction and the acquired matrix read from sidecars shaped as dcm2niix writes them for Siemens, GE
and Philips scanners, and the one-line failures for what the fields cannot decide."""

import pytest

from quorvel_tools.errors import Failure
from quorvel_tools.vendor_fields import MatrixReading, acquired_matrix, parse_fraction, sampled_fraction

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
            "sub-01_dwi.json gives PartialFourier 0.68, a sampled fraction of 0.68, which quorvel does not support "
            "(5/8, 6/8, 7/8 or 1 for full Fourier); give --pf 5/8 or --pf 6/8 to correct it as the nearer supported "
            "one",
            id="Philips half-scan factor",
        ),
        pytest.param(
            {"PartialFourier": 0.5},
            "sub-01_dwi.json gives PartialFourier 0.5, a sampled fraction of 0.5, which quorvel does not support "
            "(5/8, 6/8, 7/8 or 1 for full Fourier); give --pf 5/8 to correct it as the nearer supported one",
            id="half Fourier",
        ),
        pytest.param(
            {"PartialFourier": "most"},
            "sub-01_dwi.json gives PartialFourier 'most', which is not a fraction; give --pf (5/8, 6/8, 7/8 or 1)",
            id="text",
        ),
        pytest.param(
            {"PhaseEncodingSteps": 90, "PhaseEncodingStepsNoPartialFourier": 128},
            "sub-01_dwi.json gives PhaseEncodingSteps 90 of PhaseEncodingStepsNoPartialFourier 128, a sampled "
            "fraction of 0.703, which quorvel does not support (5/8, 6/8, 7/8 or 1 for full Fourier); give --pf 5/8 "
            "or --pf 6/8 to correct it as the nearer supported one",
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
            "ParallelReductionFactorInPlane 2, a sampled fraction of 0.281, which quorvel does not support (5/8, 6/8, "
            "7/8 or 1 for full Fourier); give --pf 5/8 to correct it as the nearer supported one",
            id="neither reading",
        ),
        pytest.param(
            {"PhaseEncodingSteps": 96.5, "AcquisitionMatrixPE": 128},
            "sub-01_dwi.json gives PhaseEncodingSteps 96.5; expected a positive whole number",
            id="fractional count",
        ),
        pytest.param(
            {"PhaseEncodingSteps": 96, "AcquisitionMatrixPE": 128, "ParallelReductionFactorInPlane": "two"},
            "sub-01_dwi.json gives ParallelReductionFactorInPlane 'two'; expected a number of at least 1",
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
        pytest.param(None, {}, id="no sidecar"),
    ],
)
def test_acquired_matrix(fields, readings):
    assert acquired_matrix(fields, SOURCE) == readings


@pytest.mark.parametrize(
    ("fields", "message"),
    [
        pytest.param(
            {"AcquisitionMatrixPE": 256, "ReconMatrixPE": 128},
            "sub-01_dwi.json gives AcquisitionMatrixPE 256 above ReconMatrixPE 128; give --acquired-matrix",
            id="acquired above reconstructed",
        ),
        pytest.param(
            {"BaseResolution": 0}, "sub-01_dwi.json gives BaseResolution 0; expected a positive whole number", id="zero"
        ),
        pytest.param(
            {"AcquisitionMatrixPE": True, "ReconMatrixPE": 128},
            "sub-01_dwi.json gives AcquisitionMatrixPE True; expected a positive whole number",
            id="boolean",
        ),
    ],
)
def test_acquired_matrix_failures(fields, message):
    with pytest.raises(Failure) as raised:
        acquired_matrix(fields, SOURCE)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    ("value", "number"),
    [(0.75, 0.75), (1, 1.0), ("7/8", 0.875), (" 0.625 ", 0.625), ("75%", 0.75), (True, None), ("1/0", None),
     (float("nan"), None), ("nan", None), ([0.75], None)],
    ids=str,
)
def test_parse_fraction(value, number):
    assert parse_fraction(value) == number
