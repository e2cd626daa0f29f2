"""The report of a correction: HTML pages showing each series before and after, fed one volume at a time by the
correction's own pass, and the pictures they and the --preview PNG are made of. For example::

    from quorvel_tools.report import SeriesReport, write_series_report

    report = SeriesReport("sub-01_dwi", {"fraction": "6/8"}, "in.nii.gz", "out.nii.gz", volumes=64)
    for index in range(64):
        report.add_volume(index, before, after)  # one volume before and after correction, (i, j, k) as stored
    write_series_report("sub-01_dwi.html", report)
"""

from quorvel_tools.report.pages import (
    SeriesReport,
    page_key,
    read_section,
    recorded_key,
    section_anchor,
    series_page,
    subject_page,
    write_page,
    write_series_report,
    write_subject_report,
)

__all__ = [
    "SeriesReport",
    "page_key",
    "read_section",
    "recorded_key",
    "section_anchor",
    "series_page",
    "subject_page",
    "write_page",
    "write_series_report",
    "write_subject_report",
]
