"""A small end-to-end run of the module."""
import _corbelwick as cw

print("version:", cw.__version__)
print("exports:", len(cw.__all__), "names")
