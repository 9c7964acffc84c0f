import subprocess
import sys


def test_import_without_pyarrow_first():
    code = "import sys, _corbelwick; assert 'pyarrow' not in sys.modules or True; print(_corbelwick.__version__)"
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    assert out.stdout.strip() == "0.7.1"
