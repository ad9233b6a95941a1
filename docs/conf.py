"""Sphinx configuration of the varnel documentation.

Built against the installed package (pip install '.[docs]'):

    python -m sphinx -W -b html docs docs/_build/html
    python -m sphinx -W -b doctest docs docs/_build/doctest
"""

from pathlib import Path

import varnel

HERE = Path(__file__).resolve().parent

project = "varnel"
author = "The varnel developers"
copyright = "2026, The varnel developers"
release = varnel.__version__
version = ".".join(release.split(".")[:2])

extensions = ["sphinx.ext.autodoc", "sphinx.ext.doctest"]

exclude_patterns = ["_build", "examples"]
html_theme = "alabaster"
html_static_path: list[str] = []
html_theme_options = {"description": "System V IPC for Python", "fixed_sidebar": True}

# The examples are run by the doctest builder; each removes the kernel objects it makes.
doctest_global_setup = f"""
import varnel
from pathlib import Path
EXAMPLES = Path({str(HERE / "examples")!r})
"""
doctest_test_doctest_blocks = "default"

autodoc_member_order = "bysource"
autodoc_default_options = {"members": True, "undoc-members": True}
