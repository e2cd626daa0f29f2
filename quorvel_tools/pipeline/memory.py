"""The memory the process can have, and whether the correction of one volume fits in it, checked before any data
are read: the header alone says how large a volume is, and a small compressed file can hold a huge one."""

import os
import resource
from pathlib import Path

from quorvel_tools.errors import Failure

# Peak memory of the correction of one volume, in float64 copies of the volume, above the interpreter's own:
# measured on a (256, 256, 128) volume with quorvel unring (2d, 3d; float32, int16 and float64 outputs; with a
# report), rounded up: 4.2 to 5.6 for magnitudes in 2d, 5.4 in 3d, 7.3 and 8.9 with a phase image, 11 for a
# complex image. The volume read, its copy in the correction's layout, the results and the stored values make
# most of it.
WORKING_COPIES = {
    ("2d", "magnitude"): 6,
    ("3d", "magnitude"): 7,
    ("2d", "phase"): 10,
    ("3d", "phase"): 11,
    ("2d", "complex"): 13,
    ("3d", "complex"): 13,
}

MEMINFO = Path("/proc/meminfo")
CGROUP_ROOT = Path("/sys/fs/cgroup")
OWN_CGROUPS = Path("/proc/self/cgroup")
# A version-1 group without a limit reports a number near 2^63.
NO_LIMIT = 1 << 62


def working_bytes(reader, settings):
    """The memory the correction of one volume of the series needs, in bytes.

    Parameters
    ----------
    reader : SeriesReader
    settings : Settings

    Returns
    -------
    int
    """
    if reader.image.is_complex or reader.imaginary is not None:
        kind = "complex"
    else:
        kind = "phase" if reader.phase is not None else "magnitude"
    return WORKING_COPIES[(settings.mode, kind)] * 8 * reader.image.volume_voxels


def available_bytes(meminfo=MEMINFO, cgroup_root=CGROUP_ROOT, own_cgroups=OWN_CGROUPS):
    """The memory this process can still have: the system's MemAvailable (its free memory where there is no
    /proc), lowered to what the memory limits of its control group and of that group's ancestors leave (version
    1 or 2). None when nothing can be read.

    Parameters
    ----------
    meminfo, cgroup_root, own_cgroups : pathlib.Path
        /proc/meminfo, the control-group file system and /proc/self/cgroup, for tests to replace.

    Returns
    -------
    int or None
    """
    figures = []
    try:
        for line in meminfo.read_text().splitlines():
            if line.startswith("MemAvailable:"):
                figures.append(int(line.split()[1]) * 1024)
    except OSError:
        # No /proc: the free memory, as the system counts it.
        try:
            figures.append(os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE"))
        except (ValueError, OSError):
            pass
    except (ValueError, IndexError):
        pass
    address_space = _address_space_left()
    if address_space is not None:
        figures.append(address_space)
    for folder, limit_name, usage_name in _cgroup_folders(cgroup_root, own_cgroups):
        try:
            limit_text = (folder / limit_name).read_text().strip()
            if limit_text == "max":
                continue
            limit, usage = int(limit_text), int((folder / usage_name).read_text())
        except (OSError, ValueError):
            continue
        if limit < NO_LIMIT:
            figures.append(max(0, limit - usage))
    return min(figures) if figures else None


def _address_space_left():
    """What the process's address-space limit (ulimit -v) leaves of its size now, or None without a limit."""
    limit, _ = resource.getrlimit(resource.RLIMIT_AS)
    if limit == resource.RLIM_INFINITY:
        return None
    try:
        with open("/proc/self/statm", encoding="ascii") as statm:
            size = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError):
        return None
    return max(0, limit - size)


def _cgroup_folders(cgroup_root, own_cgroups):
    """(folder, limit file, usage file) of the process's memory groups and their ancestors, in both versions."""
    try:
        lines = own_cgroups.read_text().splitlines()
    except OSError:
        return []
    found = []
    for line in lines:
        fields = line.split(":", 2)
        if len(fields) != 3:
            continue
        _, controllers, group = fields
        if "memory" in controllers.split(","):
            mount, files = cgroup_root / "memory", ("memory.limit_in_bytes", "memory.usage_in_bytes")
        elif controllers == "":
            mount, files = cgroup_root, ("memory.max", "memory.current")
        else:
            continue
        # The group's own folder and those above it up to the mount; inside a container the mount may be the
        # group itself.
        relative = Path(group.lstrip("/"))
        for folder in [mount / relative, *(mount / parent for parent in relative.parents)]:
            if folder.is_dir():
                found.append((folder, *files))
    return found


def shortfall(needed):
    """The bytes the process can still have when needed exceeds them, else None (also when nothing says how much
    it can have): work refused on it is refused before any memory is taken, since running out is a kill rather than
    an error."""
    available = available_bytes()
    return available if available is not None and needed > available else None


def check_fits(reader, settings):
    """Refuses a series when correcting one of its volumes needs more memory than the process can have.

    Raises
    ------
    Failure
        Naming the image, the volume's shape and both figures.
    """
    needed = working_bytes(reader, settings)
    available = shortfall(needed)
    if available is not None:
        image = reader.image
        shape = "×".join(map(str, image.volume_shape))
        raise Failure(
            f"IN {image.path}: correcting one volume of {shape} voxels needs about {_gigabytes(needed, available)} GB "
            f"of memory, and {_gigabytes(available, needed)} GB is available"
        )


def _gigabytes(count, other):
    """count in GB with as many decimals as tell it from other (at least one)."""
    for digits in range(1, 10):
        if f"{count / 1e9:.{digits}f}" != f"{other / 1e9:.{digits}f}":
            break
    return f"{count / 1e9:.{digits}f}"
