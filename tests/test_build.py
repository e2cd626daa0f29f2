"""Where the build looks for FFTW: a configure-only run of CMake for each way of naming a prefix."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parent.parent
CMAKE = shutil.which("cmake", path=str(Path(sys.executable).parent)) or shutil.which("cmake")


def system_fftw(variable):
    done = subprocess.run(["pkg-config", "--variable", variable, "fftw3"], capture_output=True, text=True)
    return Path(done.stdout.strip()) if done.returncode == 0 and done.stdout.strip() else None


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    """A copy of the system's FFTW in a prefix of its own, as conda or a module system would lay it out."""
    libdir, includedir = system_fftw("libdir"), system_fftw("includedir")
    if CMAKE is None or libdir is None:
        pytest.skip("needs cmake and the system's FFTW with pkg-config")
    root = tmp_path_factory.mktemp("fftw")
    (root / "include").mkdir()
    (root / "lib" / "pkgconfig").mkdir(parents=True)
    shutil.copy(includedir / "fftw3.h", root / "include")
    for library in list(libdir.glob("libfftw3.so*")) + list(libdir.glob("libfftw3_threads.so*")):
        shutil.copy(library, root / "lib", follow_symlinks=False)
    (root / "lib" / "pkgconfig" / "fftw3.pc").write_text(
        f"prefix={root}\nlibdir=${{prefix}}/lib\nincludedir=${{prefix}}/include\n\n"
        "Name: FFTW\nDescription: fast Fourier transform library\nVersion: 3.3.10\n"
        "Libs: -L${libdir} -lfftw3\nCflags: -I${includedir}\n"
    )
    return root


# (how the prefix p is named: CMake arguments and environment; whether configure succeeds; what it prints)
HINTS = [
    pytest.param(lambda p: ([f"-DFFTW3_ROOT={p}"], {}), True, "FFTW 3: {p}/lib/libfftw3.so", id="FFTW3_ROOT"),
    pytest.param(
        lambda p: ([], {"PKG_CONFIG_PATH": f"{p}/lib/pkgconfig"}), True, "FFTW 3: {p}/lib/", id="PKG_CONFIG_PATH"
    ),
    pytest.param(
        lambda p: ([f"-DFFTW3_ROOT={p}/nothing"], {}),
        False,
        "not found in FFTW3_ROOT={p}/nothing",
        id="FFTW3_ROOT without FFTW, never the system's",
    ),
]


@pytest.mark.parametrize(("hint", "succeeds", "printed"), HINTS)
def test_configure_uses_the_named_prefix_before_the_system(prefix, tmp_path, hint, succeeds, printed):
    arguments, environment = hint(prefix)
    done = subprocess.run(
        [CMAKE, "-S", SOURCE, "-B", tmp_path / "build", *arguments],
        capture_output=True,
        text=True,
        env={**os.environ, **environment},
    )
    output = done.stdout + done.stderr
    assert printed.format(p=prefix) in " ".join(output.split()), output
    assert (done.returncode == 0) == succeeds, output
    if not succeeds:
        assert "apt-get install libfftw3-dev" in output and "conda install -c conda-forge fftw" in output
