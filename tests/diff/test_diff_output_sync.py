"""An output that replaces an earlier file when a step of putting it in
place fails. Up to the rename the target stays as it was; once the rename
has happened, a failed sync of the folder leaves the complete new output
at the target, and the call says so.

The failures come from a small preload library, built here, whose fsync
fails with EIO for directories (or whose fdatasync or renameat fail, or
whose close fails for the files of the output's folder, after closing
them, as a failed write-back does), in a child process of each case."""

import json
import os
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pytest

import _corbelwick as cw
from diff_oracle import MODES, read_events
from preload import build_library, child_environment

FAULTS_C = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int failing(const char* what) {
  const char* v = getenv("CW_TEST_FAIL");
  return v != NULL && strcmp(v, what) == 0;
}

int fsync(int fd) {
  struct stat st;
  if (failing("directory sync") && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return ((int (*)(int))dlsym(RTLD_NEXT, "fsync"))(fd);
}

int fdatasync(int fd) {
  if (failing("data sync")) {
    errno = EIO;
    return -1;
  }
  return ((int (*)(int))dlsym(RTLD_NEXT, "fdatasync"))(fd);
}

int renameat(int olddir, const char* old, int newdir, const char* new) {
  if (failing("rename")) {
    errno = EIO;
    return -1;
  }
  return ((int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat"))(olddir, old, newdir, new);
}

/* A regular file under CW_TEST_OUTPUT_DIR. */
static int in_output_folder(int fd) {
  const char* dir = getenv("CW_TEST_OUTPUT_DIR");
  char link[64], path[PATH_MAX];
  struct stat st;
  if (dir == NULL || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = 0;
  return strncmp(path, dir, strlen(dir)) == 0;
}

int close(int fd) {
  const int fail = failing("close") && in_output_folder(fd);
  const int done = ((int (*)(int))dlsym(RTLD_NEXT, "close"))(fd);
  if (fail) {
    errno = EIO;
    return -1;
  }
  return done;
}
"""

EARLIER = b"the earlier file at the output path\n"


def sides():
    """Added, removed and changed keys: every kind of event."""
    before = np.arange(0, 1_000)
    after = np.arange(100, 1_100)
    return (pa.table({"k": before, "v": np.zeros(len(before), "int64")}),
            pa.table({"k": after, "v": (after % 3 == 0).astype("int64")}))


def run_diff(out, fmt, mode):
    return cw.diff_arrow(*sides(), ["k"], output_path=str(out), output_format=fmt, **MODES[mode])


CHILD = """
import importlib.util, json, sys
spec = importlib.util.spec_from_file_location("sync_cases", sys.argv[1])
cases = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cases)
try:
    cases.run_diff(sys.argv[2], sys.argv[3], sys.argv[4])
    print(json.dumps(["ok", ""]))
except cases.cw.CorbelWickIoError as e:
    print(json.dumps(["CorbelWickIoError", str(e)]))
"""


@pytest.fixture(scope="module")
def faults_library(tmp_path_factory):
    return build_library(tmp_path_factory.mktemp("faults"), FAULTS_C)


def diff_in_child(library, fault, out, fmt, mode, spill_root):
    env = child_environment(library, CW_TEST_FAIL=fault, TMPDIR=str(spill_root),
                            CW_TEST_OUTPUT_DIR=os.path.realpath(out.parent) + os.sep)
    child = subprocess.run([sys.executable, "-c", CHILD, __file__, str(out), fmt, mode], env=env,
                           capture_output=True, timeout=120)
    assert child.returncode == 0, child.stderr.decode()
    return json.loads(child.stdout)


NOT_SYNCED = "Diff output is in place but its directory could not be synced: Input/output error (os error 5)"

# fault -> what the call raises and what is left at the output path
# ("new": the complete output a call without the fault writes).
CASES = {
    "none": (["ok", ""], "new"),
    "data sync": (["CorbelWickIoError", "Input/output error (os error 5)"], "earlier"),
    "rename": (["CorbelWickIoError", "Input/output error (os error 5)"], "earlier"),
    # Of the output's own handle, before the rename (an Arrow file's too).
    "close": (["CorbelWickIoError", "Input/output error (os error 5)"], "earlier"),
    "directory sync": (["CorbelWickIoError", NOT_SYNCED], "new"),
}


@pytest.mark.parametrize("mode", sorted(MODES))
@pytest.mark.parametrize("fmt", ["jsonl", "arrow"])
@pytest.mark.parametrize("fault", list(CASES))
def test_a_failure_after_the_rename_keeps_the_new_output(faults_library, tmp_path, fault, fmt, mode):
    expected = tmp_path / "expected" / "diff.out"
    expected.parent.mkdir()
    run_diff(expected, fmt, mode)
    spill_root = tmp_path / "spill"
    spill_root.mkdir()
    out = tmp_path / "out" / "diff.out"
    out.parent.mkdir()
    out.write_bytes(EARLIER)

    raised, left = CASES[fault]
    outcome = diff_in_child(faults_library, fault, out, fmt, mode, spill_root)
    # Nothing else in the folder: no temporary file, no second copy.
    assert os.listdir(out.parent) == [out.name]
    assert os.listdir(spill_root) == []
    if left == "earlier":
        assert out.read_bytes() == EARLIER
    else:
        assert out.read_bytes() == expected.read_bytes()
        assert read_events(out, fmt) == read_events(expected, fmt)
    assert outcome == raised
