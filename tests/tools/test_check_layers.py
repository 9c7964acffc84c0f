"""The include-order check: the real tree passes, and an include of a
folder above (or beside, in the same layer), or past the Python layer's
front door, is caught with its place."""

import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_layers.py"


def run(root):
    return subprocess.run([sys.executable, str(SCRIPT), "--root", str(root)], capture_output=True, text=True)


def plant(tmp_path, files):
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return tmp_path


def test_the_source_tree_keeps_its_layers():
    done = run(ROOT / "src")
    assert done.returncode == 0, done.stdout


def test_planted_includes_are_caught(tmp_path):
    root = plant(tmp_path, {
        "lib/ok.h": '#include "lib/other.h"\n#include <vector>\n',
        "json/up.cpp": '#include "lib/error.h"\n\n#include "execution/engine.h"\n',
        "diff/side.cpp": '#include "review/render.h"\n',
        "api/top.cpp": '#include "diff/diff.h"\n#include "review/render.h"\n#include "json/value.h"\n',
        "api/up.cpp": '#include "python/functions.h"\n',
        "python/top.cpp": '#include "api/check.h"\n#include "lib/error.h"\n#include "python/ref.h"\n',
    })
    done = run(root)
    assert done.returncode == 1
    lines = done.stdout.splitlines()
    assert lines == [
        f"{tmp_path / 'api/up.cpp'}:1: `api` may not include `python/...`",
        f"{tmp_path / 'diff/side.cpp'}:1: `diff` may not include `review/...`",
        f"{tmp_path / 'json/up.cpp'}:3: `json` may not include `execution/...`",
    ]


@pytest.mark.parametrize("folder", ["lib", "evidence", "diff", "analysis", "review"])
def test_the_front_door_is_not_included_from_below(tmp_path, folder):
    done = run(plant(tmp_path, {f"{folder}/x.cpp": '#include "lib/error.h"\n#include "api/check.h"\n'}))
    assert done.returncode == 1
    assert done.stdout.splitlines() == [f"{tmp_path / folder / 'x.cpp'}:2: `{folder}` may not include `api/...`"]


@pytest.mark.parametrize("target", ["json", "contract", "execution", "evidence", "diff", "analysis", "review"])
def test_python_reaches_the_engine_only_through_api(tmp_path, target):
    done = run(plant(tmp_path, {"python/x.cpp": f'#include "api/check.h"\n#include "{target}/x.h"\n'}))
    assert done.returncode == 1
    assert done.stdout.splitlines() == [f"{tmp_path / 'python/x.cpp'}:2: `python` may not include `{target}/...`"]


def test_a_folder_outside_the_order_is_caught(tmp_path):
    done = run(plant(tmp_path, {"misc/x.cpp": "int x;\n"}))
    assert done.returncode == 1
    assert "has no place in the layer order" in done.stdout
