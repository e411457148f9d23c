"""The type stub shipped beside the module: it names exactly what the module
has (attributes, class members, each function's parameters and defaults), and
mypy accepts the example host against it."""
import ast
import os
import pathlib
import subprocess
import sys

import pytest

import _vorlit

MODULE_DIR = pathlib.Path(_vorlit.__file__).parent
STUB = MODULE_DIR / "_vorlit.pyi"
EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "pipeline.py"
# What pybind11 puts into every class, and nothing of the module's own.
BINDING_INTERNALS = {"__module__", "__doc__", "__dict__", "__weakref__", "_pybind11_conduit_v1_"}


def stub_tree():
    return ast.parse(STUB.read_text(), filename=str(STUB))


def stub_module_names(tree):
    names = []
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.append(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.append(node.target.id)
        elif isinstance(node, ast.Assign):
            names.extend(t.id for t in node.targets if isinstance(t, ast.Name))
    return [n for n in names if not n.startswith("_")]


def stub_classes(tree):
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def stub_functions(body):
    """Name to (FunctionDef, is_property, has_setter)."""
    found = {}
    for node in body:
        if not isinstance(node, ast.FunctionDef):
            continue
        decorators = [ast.unparse(d) for d in node.decorator_list]
        if any(d.endswith(".setter") for d in decorators):
            fn, _, _ = found[node.name]
            found[node.name] = (fn, True, True)
        else:
            found[node.name] = (node, "property" in decorators, False)
    return found


def runtime_members(cls):
    members = {}
    for name, value in vars(cls).items():
        if name in BINDING_INTERNALS:
            continue
        # The constructor pybind11 gives a class without one only raises.
        if name == "__init__" and (value.__doc__ or "").startswith("Initialize self"):
            continue
        members[name] = value
    return members


def split_parameters(text):
    """The parameters of a pybind11 signature line, split at top-level commas."""
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in "[({":
            depth += 1
        elif ch in "])}":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def runtime_parameters(function):
    """[(name, default text or None)] from pybind11's signature line, self left out."""
    line = function.__doc__.splitlines()[0]
    inner = line[line.index("(") + 1:line.rindex(") ->")]
    params = []
    for part in split_parameters(inner):
        name, _, rest = part.partition(":")
        default = rest.partition("=")[2].strip() or None
        params.append((name.strip(), default))
    if params and params[0][0] == "self":
        params = params[1:]
    return params


def stub_parameters(fn):
    """[(name, default node or None, positional_only)], self left out; *args as ('*args', None, False)."""
    args = fn.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    params = [(a.arg, d, i < len(args.posonlyargs)) for i, (a, d) in enumerate(zip(positional, defaults))]
    if args.vararg is not None:
        params.append(("*" + args.vararg.arg, None, False))
    if params and params[0][0] == "self":
        params = params[1:]
    return params


def check_signature(where, function, stub_fn):
    runtime = runtime_parameters(function)
    stub = stub_parameters(stub_fn)
    assert len(runtime) == len(stub), f"{where}: {runtime} vs {[p[0] for p in stub]}"
    for (name, default), (stub_name, stub_default, positional_only) in zip(runtime, stub):
        if name.startswith("*"):
            assert stub_name.startswith("*"), where
            continue
        # pybind11 names arguments without a keyword name arg0, arg1, ...
        if name.startswith("arg") and name[3:].isdigit():
            assert positional_only, f"{where}: {stub_name} must be positional-only"
        else:
            assert (stub_name, positional_only) == (name, False), f"{where}: {stub_name} vs {name}"
        assert (default is None) == (stub_default is None), f"{where}: default of {name}"
        if stub_default is not None and not (isinstance(stub_default, ast.Constant) and stub_default.value is ...):
            assert ast.literal_eval(stub_default) == ast.literal_eval(default), f"{where}: default of {name}"


def test_the_stub_names_exactly_the_module_attributes_in_order():
    public = [name for name in vars(_vorlit) if not name.startswith("_")]
    assert stub_module_names(stub_tree()) == public


def test_each_stub_function_takes_the_module_functions_parameters():
    tree = stub_tree()
    functions = stub_functions(tree.body)
    for name, value in vars(_vorlit).items():
        if callable(value) and not isinstance(value, type) and not name.startswith("_"):
            check_signature(name, value, functions[name][0])


@pytest.mark.parametrize("name", [n for n, v in vars(_vorlit).items() if isinstance(v, type) and n != "KernelError"])
def test_each_stub_class_has_exactly_the_class_members_and_their_parameters(name):
    cls = getattr(_vorlit, name)
    stub = stub_functions(stub_classes(stub_tree())[name].body)
    members = runtime_members(cls)
    assert set(stub) == set(members), f"{name}: only in stub {set(stub) - set(members)}, " \
                                      f"only in module {set(members) - set(stub)}"
    for member, value in members.items():
        fn, is_property, has_setter = stub[member]
        where = f"{name}.{member}"
        assert is_property == isinstance(value, property), where
        if is_property:
            assert has_setter == (value.fset is not None), where
            continue
        check_signature(where, getattr(cls, member), fn)
        assert ("staticmethod" in [ast.unparse(d) for d in fn.decorator_list]) == isinstance(value, staticmethod), where


def test_kernel_error_is_stubbed_as_a_runtime_error():
    stub = stub_classes(stub_tree())["KernelError"]
    assert [ast.unparse(b) for b in stub.bases] == ["RuntimeError"]


def test_the_typed_marker_sits_beside_the_module():
    assert (MODULE_DIR / "py.typed").is_file()


def test_mypy_accepts_the_example_host_and_finds_misuse_against_the_stub(tmp_path):
    pytest.importorskip("mypy", reason="mypy is installed into the virtualenv by scripts/bootstrap.sh")
    # A wrong call must be an error too, or the stub was not read at all.
    misuse = tmp_path / "misuse.py"
    misuse.write_text("import types\n"
                      "import numpy as np\n"
                      "import _vorlit\n"
                      "g = _vorlit.Graph()\n"
                      "g.wait_done(timeout='soon')\n"
                      "p = g.add_poller('out').next()\n"
                      "p.as_int()\n"
                      "# Fine: a shape tuple and a read-only mapping, as the runtime takes them.\n"
                      "g.new_buffer(np.zeros((2, 3), np.float32).shape, np.float32)\n"
                      "_vorlit.KernelRunner('PassThroughKernel', side_packets=types.MappingProxyType({'k': 1}))\n")
    env = dict(os.environ, MYPYPATH=str(MODULE_DIR))
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--check-untyped-defs", "--no-error-summary",
         "--cache-dir", str(MODULE_DIR / ".mypy_cache"), str(EXAMPLE), str(misuse)],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)
    errors = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert [line for line in errors if not line.partition(":")[0].endswith("misuse.py")] == [], \
        done.stdout + done.stderr
    assert len(errors) == 2, done.stdout + done.stderr
    assert 'Argument "timeout" to "wait_done" of "Graph" has incompatible type "str"' in errors[0]
    assert 'Item "None" of "Packet | None" has no attribute "as_int"' in errors[1]


@pytest.mark.parametrize("name", [n for n, v in vars(_vorlit).items() if isinstance(v, type) and n != "KernelError"])
def test_help_describes_each_class_and_member_and_names_their_arguments_and_results(name):
    cls = getattr(_vorlit, name)
    assert (cls.__doc__ or "").strip(), f"{name} has no class docstring"
    for member, value in runtime_members(cls).items():
        where = f"{name}.{member}"
        if isinstance(value, property):
            assert (value.__doc__ or "").strip(), f"{where} has no description"
            continue
        signature, *rest = (getattr(cls, member).__doc__ or "").splitlines()
        assert any(line.strip() for line in rest), f"{where} has no description"
        assert "arg0" not in signature, f"{where}: {signature}"
        assert not signature.endswith("-> object"), f"{where}: {signature}"


def test_help_describes_each_module_function():
    for name, value in vars(_vorlit).items():
        if callable(value) and not isinstance(value, type) and not name.startswith("_"):
            assert any(line.strip() for line in value.__doc__.splitlines()[1:]), name
