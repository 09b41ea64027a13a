"""docs/python.md: every example runs, and every function the package offers has one."""
import inspect
import os
import re

import wbpack
from test_wbpack import SMALL, SOURCE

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
    # Run, not named: comments do not count, and each name is used as code
    # uses it (wbpack.name, or .name on an object).
    code = re.sub(r"#[^\n]*", "", "\n".join(blocks()))
    used = set(re.findall(r"\.(\w+)", code))
    rendered = wbpack.Patch(SMALL)
    rendered.render()
    members = [n for cls in (wbpack.Patch, wbpack.Stream) for n, _ in inspect.getmembers(cls) if not n.startswith("_")]
    members += [n for n in vars(rendered) if not n.startswith("_")]  # attributes a call sets
    missing = [f"wbpack.{n}" for n in wbpack.__all__ if not re.search(r"\bwbpack\." + n + r"\b", code)]
    missing += [f".{n}" for n in members if n not in used]
    assert not missing
