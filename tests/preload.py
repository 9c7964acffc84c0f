"""Small preload libraries that the tests build to watch or break calls the
module makes to the C library (fdatasync, renameat, ...), and the
environment of a child process that runs with one."""

import os
import shutil
import subprocess
import sys

import pytest


def build_preload(source, folder, name="preload"):
    """Compiles `source` (C) into folder/name.so; skips the test where there
    is no C compiler."""
    compiler = shutil.which("gcc") or shutil.which("cc")
    if compiler is None:
        pytest.skip("no C compiler to build the preload library with")
    folder.mkdir(parents=True, exist_ok=True)
    (folder / f"{name}.c").write_text(source)
    library = folder / f"{name}.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", str(library), str(folder / f"{name}.c"), "-ldl"],
                   check=True, capture_output=True)
    return library


def preload_env(library, **extra):
    """This process's environment with `library` preloaded after any
    sanitizer runtimes already preloaded (which must come first), this
    process's import path, and `extra`."""
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD", ""), str(library)]))
    return dict(os.environ, LD_PRELOAD=preload, PYTHONPATH=os.pathsep.join(sys.path), **extra)
