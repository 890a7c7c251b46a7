"""Builds the package with the project's CMake: the library, the extension and every file
the CMake install puts into the install components "python" and "runtime", laid out as
site-packages (the shared library beside the extension, found through its RUNPATH).

The build needs what ./dev build needs for the library: cmake, a C++17 compiler, and the
development packages of ZeroMQ, cppzmq, pugixml, Boost and pybind11 (Debian's names are in
the dev script). NAVO_CMAKE_ARGS adds arguments to the configure step.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(\s*orvessa\s+VERSION\s+([0-9.]+)", text).group(1)


class cmake_build(build_ext):
    """Configures, builds and installs the CMake project into the wheel's tree."""

    def build_extension(self, ext):
        build_dir = Path(self.build_temp).resolve() / "cmake"
        # The extension's place tells where site-packages is inside the build.
        site = Path(self.get_ext_fullpath(ext.name)).resolve().parent.parent
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir), *generator,
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DNAVO_BUILD_TESTS=OFF", "-DNAVO_BUILD_BENCH=OFF", "-DNAVO_BUILD_FUZZ=OFF",
            "-DORVESSA_BUILD_PROGRAM=OFF", "-DNAVO_BUILD_TOOLS=OFF", "-DNAVO_BUILD_OCTAVE=OFF",
            "-DNAVO_BUILD_PYTHON=ON",
            # site-packages is the prefix: the package at navo/, the library beside it.
            "-DNAVO_PYTHON_INSTALL_DIR=.", "-DCMAKE_INSTALL_LIBDIR=navo",
            *shlex.split(os.environ.get("NAVO_CMAKE_ARGS", "")),
        ]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "--build", str(build_dir), "--parallel", jobs], check=True)
        for component in ("runtime", "python"):
            subprocess.run(["cmake", "--install", str(build_dir), "--prefix", str(site),
                            "--component", component], check=True)


setup(
    version=project_version(),
    # One extension, built by CMake: it makes the wheel one for this platform and Python.
    ext_modules=[Extension("navo._navo", sources=[])],
    cmdclass={"build_ext": cmake_build},
    packages=[],
    zip_safe=False,
)
