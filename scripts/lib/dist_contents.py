"""Checks what the release files hold (run by scripts/build-dist).

    python dist_contents.py sdist SDIST [GIT_ROOT]
    python dist_contents.py wheel WHEEL SDIST

An sdist holds exactly the top-level entries a build and the test suite need,
every file git tracks under them (when GIT_ROOT is given), and nothing a local
build or run leaves behind. A wheel holds the sdist's vorlane/ package, each of
the compiled modules once, made for the wheel's own ABI, and its .dist-info with
the LICENSE: no test probe, no grafted libraries, no build tree, no sources. Prints the problems found and
exits non-zero when there are any.
"""
import fnmatch
import os
import posixpath
import subprocess
import sys
import tarfile
import zipfile

SDIST_ENTRIES = ("CMakeLists.txt", "LICENSE", "PKG-INFO", "README.md", "pyproject.toml", "src", "tests", "vorlane")
SDIST_REQUIRED = (
    "LICENSE",
    "tests/conftest.py",
    "tests/probe/swapping_probe.cpp",
    "vorlane/py.typed",
    "vorlane/privacy/masking/swapping.pyi",
)
# What local builds and runs leave behind; none of it belongs in a release file.
LEFTOVERS = ("__pycache__", "*.pyc", "*.so", "*.o", "*.egg-info", ".pytest_cache", "CMakeCache.txt", "CMakeFiles")

MODULE_DIR = "vorlane/privacy/masking/"
COMPILED_MODULES = ("swapping", "_random_draws")
WHEEL_REQUIRED = ("vorlane/py.typed", MODULE_DIR + "swapping.pyi")


def leftovers(names):
    def left_over(name):
        return any(fnmatch.fnmatch(part, pattern) for part in name.split("/") for pattern in LEFTOVERS)

    return sorted(filter(left_over, names))


def sdist_files(path):
    """The sdist's regular files, relative to its top directory."""
    with tarfile.open(path) as archive:
        members = [m for m in archive.getmembers() if not m.isdir()]
    top = {m.name.split("/", 1)[0] for m in members}
    if len(top) != 1:
        raise SystemExit("%s: expected one top directory, found %s" % (path, sorted(top)))
    return {m.name.split("/", 1)[1] for m in members if "/" in m.name}


def tracked_files(root):
    command = ["git", "-C", root, "ls-files", "-z", "--", *SDIST_ENTRIES]
    out = subprocess.run(command, capture_output=True, check=True)
    return {name for name in out.stdout.decode().split("\0") if name and os.path.isfile(os.path.join(root, name))}


def check_sdist(path, git_root=None):
    files = sdist_files(path)
    top = {f.split("/")[0] for f in files}
    problems = ["unexpected top-level entry: " + name for name in sorted(top - set(SDIST_ENTRIES))]
    problems += ["missing: " + name for name in SDIST_REQUIRED if name not in files]
    if not fnmatch.filter(files, "src/*/*.cpp"):
        problems.append("missing: src/*/*.cpp")
    problems += ["left over from a local build or run: " + name for name in leftovers(files)]
    if git_root:
        problems += ["tracked by git but missing: " + name for name in sorted(tracked_files(git_root) - files)]
    return problems


def wheel_abi(path):
    """The ABI tag of a wheel's file name (cp37m, cp313, ...)."""
    name = os.path.basename(path)[: -len(".whl")]
    return name.split("-")[-2]


def check_wheel(path, sdist):
    package = {f for f in sdist_files(sdist) if f.startswith("vorlane/")}
    with zipfile.ZipFile(path) as archive:
        names = [n for n in archive.namelist() if not n.endswith("/")]
    dist_info = {n for n in names if n.split("/")[0].endswith(".dist-info")}
    problems = ["missing: " + name for name in sorted(package.union(WHEEL_REQUIRED) - set(names))]
    modules = []
    for compiled in COMPILED_MODULES:
        module = fnmatch.filter(names, MODULE_DIR + "%s.cpython-%s-*.so" % (compiled, wheel_abi(path)[2:]))
        if len(module) != 1:
            problems.append("expected one %s module for %s, found %s" % (compiled, wheel_abi(path), module))
        modules += module
    grafted = sorted(n for n in names if ".libs/" in n)
    if grafted:
        libraries = ", ".join(map(posixpath.basename, grafted))
        problems.append("libraries grafted in (outside the manylinux policy): " + libraries)
    if len({n.split("/")[0] for n in dist_info}) != 1 or not fnmatch.filter(dist_info, "*.dist-info/METADATA"):
        problems.append("expected one .dist-info with METADATA, found %s" % sorted(dist_info))
    if not fnmatch.filter(dist_info, "*.dist-info/*LICENSE"):
        problems.append("missing: the LICENSE in the .dist-info")
    extra = set(names) - package - dist_info - set(modules) - set(grafted)
    problems += ["not part of the package: " + name for name in sorted(extra)]
    return problems


def main(argv):
    checks = {"sdist": check_sdist, "wheel": check_wheel}
    if len(argv) < 2 or argv[0] not in checks:
        raise SystemExit(__doc__)
    kind, path, *rest = argv
    problems = checks[kind](path, *rest)
    for problem in problems:
        print("%s: %s" % (os.path.basename(path), problem), file=sys.stderr)
    if not problems:
        print("%s: contents as expected" % os.path.basename(path))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
