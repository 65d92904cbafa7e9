"""What the installed package gives type checkers and package tools."""
import ast
import os
import re
import sys

try:
    from importlib import metadata
except ImportError:  # CPython 3.7
    import importlib_metadata as metadata

PYPROJECT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "pyproject.toml")


def test_type_stub_describes_the_class_beside_the_module(swapping, T):
    directory = os.path.dirname(swapping.__file__)
    with open(os.path.join(directory, "swapping.pyi")) as f:
        stub = ast.parse(f.read())
    (cls,) = [node for node in stub.body if isinstance(node, ast.ClassDef)]
    stubbed = {node.name for node in cls.body if isinstance(node, ast.FunctionDef)}
    defined = {name for name in vars(T) if not name.startswith("__") or name == "__init__"}
    defined -= {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"}
    assert cls.name == T.__name__
    assert [base.id for base in cls.bases] == [base.__name__ for base in T.__bases__]
    assert stubbed == defined
    package_root = os.path.dirname(os.path.dirname(os.path.dirname(directory)))
    assert os.path.exists(os.path.join(package_root, "vorlane", "py.typed"))


def declared_version():
    """The version in pyproject.toml's [project] table, the one place it is written."""
    with open(PYPROJECT) as f:
        text = f.read()
    project = re.search(r"^\[project\]$(.*?)(?=^\[|\Z)", text, re.M | re.S).group(1)
    return re.search(r'^version\s*=\s*"([^"]+)"', project, re.M).group(1)


def test_installed_distribution_reports_the_declared_version(swapping):
    dist = metadata.distribution("vorlane-swapping")
    assert dist.version == declared_version()
    # The metadata found must be the one installed with the module under test,
    # not a stale copy elsewhere on the path.
    installed = {os.path.realpath(str(dist.locate_file(f))) for f in dist.files}
    assert os.path.realpath(swapping.__file__) in installed


def test_installed_distribution_carries_its_licence_and_classifiers(swapping):
    dist = metadata.distribution("vorlane-swapping")
    assert dist.metadata["License"] == "MIT"
    (licence,) = [f for f in dist.files if f.name == "LICENSE"]
    assert licence.read_text().startswith("MIT License\n")
    classifiers = set(dist.metadata.get_all("Classifier"))
    assert "License :: OSI Approved :: MIT License" in classifiers
    # The interpreter running the suite is one the package says it supports.
    assert "Programming Language :: Python :: %d.%d" % sys.version_info[:2] in classifiers
    assert len([c for c in classifiers if c.startswith("Programming Language :: Python :: Free Threading ::")]) == 1
