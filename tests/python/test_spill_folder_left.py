"""A spill folder the call cannot remove (the system refuses to unlink its
files or the folder itself): the call keeps its result, or its error, and
says which folder it left with a RuntimeWarning, once per folder.

The refusals come from a small preload library, built here, whose unlinkat,
unlink, rmdir and remove fail with EACCES for every path under the folder
CW_TEST_UNREMOVABLE names, in a child process that runs each call without
the refusals first, for the result to compare with."""

import json
import os
import subprocess
import sys

import pytest

from preload import build_library, child_environment

REFUSALS_C = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Whether `name`, relative to `dir_fd`, lies under CW_TEST_UNREMOVABLE. */
static int refused(int dir_fd, const char* name) {
  const char* root = getenv("CW_TEST_UNREMOVABLE");
  char dir[PATH_MAX], path[2 * PATH_MAX + 2];
  if (root == NULL || root[0] == 0) return 0;
  if (name[0] == '/') {
    snprintf(path, sizeof path, "%s", name);
  } else {
    if (dir_fd == AT_FDCWD) {
      if (getcwd(dir, sizeof dir) == NULL) return 0;
    } else {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", dir_fd);
      const ssize_t n = readlink(link, dir, sizeof dir - 1);
      if (n <= 0) return 0;
      dir[n] = 0;
    }
    snprintf(path, sizeof path, "%s/%s", dir, name);
  }
  if (strncmp(path, root, strlen(root)) != 0) return 0;
  errno = EACCES;
  return 1;
}

int unlinkat(int dir_fd, const char* name, int flags) {
  if (refused(dir_fd, name)) return -1;
  return ((int (*)(int, const char*, int))dlsym(RTLD_NEXT, "unlinkat"))(dir_fd, name, flags);
}

int unlink(const char* name) {
  if (refused(AT_FDCWD, name)) return -1;
  return ((int (*)(const char*))dlsym(RTLD_NEXT, "unlink"))(name);
}

int rmdir(const char* name) {
  if (refused(AT_FDCWD, name)) return -1;
  return ((int (*)(const char*))dlsym(RTLD_NEXT, "rmdir"))(name);
}

int remove(const char* name) {
  if (refused(AT_FDCWD, name)) return -1;
  return ((int (*)(const char*))dlsym(RTLD_NEXT, "remove"))(name);
}
"""

CALLS = r'''
import json
import numpy as np, pyarrow as pa, _corbelwick as cw

V = "corbelwick.contract.v2"
IDS = pa.table({"id": pa.array(np.arange(200_000) % 150_000), "s": pa.array(np.arange(200_000).astype(str))})
OTHER = pa.table({"id": pa.array(np.arange(100_000, 300_000)), "s": pa.array(np.arange(200_000).astype(str))})


def validate_unique():
    contract = {"version": V, "columns": {"id": {"unique": True}}}
    r = cw.validate_arrow(IDS, json.dumps(contract), max_memory_bytes=1 << 20)
    return [r["valid"], r["violation_count"], r["metrics"]["spill_bytes"] > 0]


def validate_references():
    contract = {"version": V, "dataset_rules": {"references": [
        {"name": "r", "columns": ["id"], "reference": "other", "reference_columns": ["id"]}]}}
    r = cw.validate_arrow(IDS, json.dumps(contract), references=[("other", OTHER)], max_memory_bytes=1 << 20)
    return [r["valid"], r["violation_count"], r["references"]]


def validate_refused():
    contract = {"version": V, "columns": {"id": {"unique": True}}}
    cw.validate_arrow(IDS, json.dumps(contract), max_memory_bytes=1 << 20, max_temp_bytes=1 << 16)


def diff_spilled():
    r = cw.diff_arrow(IDS, OTHER, ["id", "s"], max_memory_bytes=8 << 20)
    return [r["added_count"], r["removed_count"], r["metrics"]["partitions"]]


def leakage():
    r = cw.detect_leakage_arrow(IDS, OTHER, ["id"], max_memory_bytes=1 << 20)
    return [r["overlap_count"], r["sample_fingerprints"]]


def profile():
    r = cw.profile_arrow(IDS, distinct="exact", max_memory_bytes=1 << 20)
    return r["columns"]


def suggest():
    return cw.suggest_arrow(IDS, infer_uniqueness=True, max_memory_bytes=1 << 20)
'''

CHILD = CALLS + r'''
import os, sys, warnings

call, root = globals()[sys.argv[1]], os.environ["TMPDIR"]

def outcome():
    try:
        return ["ok", call()]
    except cw.CorbelWickError as e:
        return ["error", type(e).__name__, str(e)]

expected = outcome()
assert os.listdir(root) == [], os.listdir(root)
os.environ["CW_TEST_UNREMOVABLE"] = root + "/"
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    got = outcome()
left = {d: len(os.listdir(os.path.join(root, d))) for d in os.listdir(root)}
# The call raises the first warning when the filters make it an error.
with warnings.catch_warnings():
    warnings.simplefilter("error")
    try:
        call()
        strict = "returned"
    except RuntimeWarning as w:
        strict = ["RuntimeWarning", str(w)]
    except cw.CorbelWickError as e:
        strict = type(e).__name__
print(json.dumps({"same": got == expected, "outcome": got[0], "strict": strict,
                  "warnings": [[w.category.__name__, str(w.message), w.filename] for w in caught],
                  "left": left}))
'''


@pytest.fixture(scope="module")
def refusals_library(tmp_path_factory):
    return build_library(tmp_path_factory.mktemp("refusals"), REFUSALS_C)


# call -> what it gives, how many folders it leaves, and whether the files
# of each folder are known (None: how many depends on the spill).
CASES = {
    "validate_unique": ("ok", 1, None),
    # One folder for the reference's keys, one for the checked keys.
    "validate_references": ("ok", 2, None),
    "validate_refused": ("error", 1, None),
    # 64 partition files a side.
    "diff_spilled": ("ok", 1, 128),
    "leakage": ("ok", 1, None),
    "profile": ("ok", 1, None),
    "suggest": ("ok", 1, None),
}


@pytest.mark.parametrize("call", list(CASES))
def test_a_folder_left_behind_is_named_in_a_warning(refusals_library, tmp_path, call):
    root = tmp_path / "spill"
    root.mkdir()
    root = os.path.realpath(root)
    done = subprocess.run([sys.executable, "-c", CHILD, call], env=child_environment(refusals_library, TMPDIR=root),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    outcome, folders, files = CASES[call]
    assert got["outcome"] == outcome and got["same"]
    assert len(got["left"]) == folders
    if files is not None:
        assert list(got["left"].values()) == [files] * folders
    said = "`{}` could not be removed: Permission denied (os error 13); remove it and what it holds"
    assert sorted(got["warnings"]) == sorted(
        ["RuntimeWarning", "Spill folder " + said.format(os.path.join(root, d)), "<string>"] for d in got["left"])
    # Run once more with warnings made errors: the first is raised in place
    # of the result; the call's own error comes first.
    if outcome == "ok":
        category, text = got["strict"]
        assert category == "RuntimeWarning" and text.startswith(f"Spill folder `{root}{os.sep}.tmp")
        assert text.endswith(said[said.index("`", 1) + 1:])
    else:
        assert got["strict"] == "ResourceLimitError"
