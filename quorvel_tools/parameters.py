"""The correction's parameters as every entry point names them: the sampled fractions it supports, the search's
defaults and the limits the compiled code puts on them, the modes, phase units and output types. The command
line, `Request`, `unring3d` and the Nipype interface all read them here."""

# The sampled fractions quorvel.unring supports, with their usual names: full Fourier first, then by decreasing
# fraction; the fraction is unring's pfv.
FRACTIONS = {1.0: "full Fourier", 0.875: "7/8", 0.75: "6/8", 0.625: "5/8"}

# --pf takes 1 for full Fourier, or a partial-Fourier fraction by name (6/8) or value (0.75).
_PARTIAL = [fraction for fraction in FRACTIONS if fraction < 1.0]
FRACTION_NAMES = {"1": 1.0} | {FRACTIONS[f]: f for f in _PARTIAL} | {str(f): f for f in _PARTIAL}

# The subvoxel-shift search's defaults, as quorvel.unring has them: the first and last window offset, and the
# shifts each way.
DEFAULT_MIN_W = 1
DEFAULT_MAX_W = 3
DEFAULT_NSH = 20
# minW, maxW and nsh are unsigned 32-bit numbers in the extension.
PARAMETER_LIMIT = 2**32 - 1
# The compiled code counts samples in 32 bits, and FFTW takes line lengths as int.
MAX_SAMPLES = 2**32 - 1
MAX_SIDE = 2**31 - 1

MODES = ("auto", "2d", "3d")
# A phase image's stored units: radians, or the scanner's whole numbers standing for -pi..pi, signed as converters
# write them after the scanner's rescaling (-4096..4095) or unsigned as the scanner stores them (0..4095); auto
# takes radians where the phase's metadata says Units rad, else decides from the stored values.
PHASE_UNITS = ("auto", "radians", "scanner", "scanner-unsigned")
SCANNER_RANGES = {"scanner": (-4096, 4095), "scanner-unsigned": (0, 4095)}
# The correction's own limit on phases: pi, rounded up as the correction rounds it.
PHASE_LIMIT = 3.1416
# "input" stores each output in its input's own type (and, for integers, its scale factors).
OUTPUT_DTYPES = ("float32", "float64", "uint8", "int8", "uint16", "int16", "uint32", "int32", "input")
