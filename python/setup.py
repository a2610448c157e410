"""Builds the extension with the repository's CMake build, for the
interpreter running this script, and packs the folder it assembles.

    python3 -m pip install --no-build-isolation ./python

(from the repository's top folder; the build needs the repository around
this folder, and pybind11, numpy and scikit-learn installed for that
interpreter, e.g. a venv made with --system-site-packages over Debian's
python3-pybind11, python3-numpy and python3-sklearn).
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if not (ROOT / "CMakeLists.txt").exists() or not (ROOT / "src").is_dir():
            sys.exit("thornbeck: build from the repository (pip install ./python), "
                     "not from a copy of the python folder alone")
        build = ROOT / "build-python"
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DTHORNBECK_BUILD_TESTS=OFF", f"-DTHORNBECK_PYTHON={sys.executable}"], check=True)
        jobs = os.environ.get("JOBS", "4")
        subprocess.run(["cmake", "--build", str(build), "-j", jobs, "--target", "thornbeck_python_sources"],
                       check=True)
        built = build / "python" / "thornbeck"
        target = Path(self.get_ext_fullpath(ext.name)).parent
        target.mkdir(parents=True, exist_ok=True)
        for item in built.iterdir():
            if item.suffix in (".so", ".py"):
                shutil.copy2(item, target / item.name)


setup(
    packages=["thornbeck"],
    ext_modules=[Extension("thornbeck._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
