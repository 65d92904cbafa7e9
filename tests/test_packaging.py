"""What the installed package gives type checkers."""
import ast
import os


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
