"""Sphinx configuration of the quorvel documentation site.

Built offline with the installed package (make docs): the API pages import the compiled module, the command-line
reference is read from the parser, and the gallery's examples run at build time on small phantoms.
"""

from quorvel_tools import __version__

project = "quorvel"
author = "the quorvel developers"
copyright = "the quorvel developers; GNU GPL, version 2 or later"
version = release = __version__

extensions = [
    "myst_parser",
    "numpydoc",
    "sphinx.ext.autodoc",
    "sphinxarg.ext",
    "sphinx_gallery.gen_gallery",
    "matplotlib.sphinxext.plot_directive",
]

source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
root_doc = "index"
exclude_patterns = ["_build", "examples/README.txt", "report_screenshot.py"]
myst_enable_extensions = ["colon_fence", "deflist"]
# Every heading gets an anchor, so that pages can link to sections by name (page.md#section).
myst_heading_anchors = 3

# The API pages list what each module hands on, as numpydoc lays out the docstrings.
autodoc_default_options = {"members": True, "undoc-members": False}
autodoc_typehints = "none"
numpydoc_show_class_members = False
numpydoc_xref_param_type = False
numpydoc_validation_checks = set()

sphinx_gallery_conf = {
    "examples_dirs": "examples",
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "download_all_examples": False,
    "remove_config_comments": True,
    "within_subsection_order": "FileNameSortKey",
    # No repr of a block's last value: the examples print what they mean to show.
    "capture_repr": (),
    "show_memory": False,
    "show_signature": False,
    "min_reported_time": 60,
}

plot_include_source = False
plot_html_show_source_link = False
plot_html_show_formats = False
plot_formats = [("png", 100)]

html_theme = "furo"
html_title = f"quorvel {release}"
html_static_path = ["_static"]
html_show_sourcelink = False
html_last_updated_fmt = None
html_theme_options = {"navigation_with_keys": True}

# A link to another site is never followed at build time: the build is offline.
linkcheck_ignore = [r"https?://"]

nitpicky = True
# Types written in docstrings as prose (array_like, "int, optional") are not cross-reference targets.
nitpick_ignore_regex = [(r"py:class", r".*")]
# Notes pages come from several hands; their heading levels are their own.
suppress_warnings = ["myst.header"]


def interface_fields(app, what, name, obj, options, lines):
    """Appends a Nipype interface's inputs and outputs, with their descriptions, to its class docstring: they are
    declared on its input and output classes, not in the docstring, and the reference should list them all."""
    if what != "class" or not hasattr(obj, "input_spec") or not hasattr(obj, "output_spec"):
        return
    for title, declared in (("Inputs", obj.input_spec()), ("Outputs", obj.output_spec())):
        lines += ["", f".. rubric:: {title}", ""]
        for field in declared.copyable_trait_names():
            trait = declared.trait(field)
            required = " (required)" if trait.mandatory else ""
            lines += [f"``{field}``{required}", f"    {trait.desc or ''}", ""]


def setup(app):
    app.connect("autodoc-process-docstring", interface_fields)
