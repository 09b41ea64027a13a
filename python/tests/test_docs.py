"""docs/python.md: every example runs, and every function the package offers has one."""
import inspect
import os
import re

import wbpack
from test_wbpack import SOURCE

DOC = os.path.abspath(os.path.join(SOURCE, "docs", "python.md"))


def blocks():
    with open(DOC) as f:
        return re.findall(r"```python\n(.*?)```", f.read(), re.S)


def test_every_example_runs(tmp_path, monkeypatch):
    os.symlink(os.path.join(os.path.abspath(SOURCE), "examples"), tmp_path / "examples")
    monkeypatch.chdir(tmp_path)
    scope = {}
    for code in blocks():
        exec(compile(code, DOC, "exec"), scope)


def test_every_public_function_has_an_example():
    code = "\n".join(blocks())
    names = [n for n in wbpack.__all__ if n not in ("PatchError",)]
    for cls in (wbpack.Patch, wbpack.Stream):
        names += [n for n, _ in inspect.getmembers(cls) if not n.startswith("_")]
    missing = [n for n in names if not re.search(r"\b" + re.escape(n) + r"\b", code)]
    assert not missing
