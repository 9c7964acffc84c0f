"""A small library loaded before every other (LD_PRELOAD) into a child
process, standing in for a few C library calls: to inject failures of the
operating system, or to note what the module asks of it. Each test writes
the calls it replaces; built here, once per module that asks for it."""

import os
import shutil
import subprocess
import sys

import pytest


def build_library(folder, source):
    """The library compiled from C `source` in `folder`; skips the test when
    there is no C compiler."""
    compiler = shutil.which("gcc") or shutil.which("cc")
    if compiler is None:
        pytest.skip("no C compiler to build the preload library with")
    (folder / "faults.c").write_text(source)
    library = folder / "faults.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", str(library), str(folder / "faults.c"), "-ldl"],
                   check=True, capture_output=True)
    return library


def child_environment(library, **variables):
    """The environment of a child that loads `library` and this process's
    import path, with `variables` set."""
    # After any sanitizer runtimes already preloaded, which must come first.
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD", ""), str(library)]))
    return dict(os.environ, LD_PRELOAD=preload, PYTHONPATH=os.pathsep.join(sys.path), **variables)
