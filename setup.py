# scikit-build runs the root CMake project and packs what its "python"
# install component puts under python/: the package, its compiled core and
# the library.  The version is read from the header, where it lives.
import re

from skbuild import setup

with open("include/linear_viscoelastic_model.h") as f:
    parts = dict(re.findall(r"#define LINEAR_VISCOELASTIC_MODEL_VERSION_(\w+) (\d+)", f.read()))

setup(
    version="{MAJOR}.{MINOR}.{PATCH}".format(**parts),
    packages=["linear_viscoelastic_model", "linear_viscoelastic_model._fit",
              "linear_viscoelastic_model.data"],
    package_dir={"": "python"},
    cmake_args=["-DLVM_BUILD_TESTS=OFF", "-DLVM_BUILD_TOOLS=OFF", "-DLVM_BUILD_EXAMPLES=OFF",
                "-DLVM_BUILD_BENCHMARKS=OFF", "-DLVM_INSTALL=OFF", "-DLVM_REQUIRE_TOOLS=OFF"],
    cmake_install_target="install",
)
