#!/usr/bin/env python3
"""Checks who may include whom, from the sources.

    check_boundaries.py ROOT       exit 1 and name every include across a boundary
    check_boundaries.py --self-test

A module (modules/NAME) includes only the contract headers (include/), the
core (wb_core/), its own framework (the SDK its CMakeLists.txt names) and
its own folder; the host library (host/) nothing of the modules, the
frameworks or the tools; the command line (tools/wbhost/) no module.
Inside the host library the use goes one way: the patch uses the instance,
the instance the library, never back.

Includes are bare names found through include paths, so one is resolved as
the compiler would for the including folder: its own folder first, then
the folders it may use.  A name found nowhere there but somewhere else in
the tree crosses a boundary; a name found nowhere is the system's.
"""
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)
SOURCE = (".h", ".hpp", ".c", ".cc", ".cpp")
SKIP = {".git", "build", "node_modules"}
# Crossings still to be undone, each with its reason; any other fails.
KNOWN = set()
# The host library's layers, lowest first: a file includes the host's
# headers of its own layer and those below it.
HOST_LAYERS = {"library": 0, "metadata": 1, "instance": 1, "patch": 2, "script": 2}
FRAMEWORKS = {"wb_sdk2": "wb_sdk2", "main_sdk_r1": "main_sdk", "main_sdk_r2": "main_sdk"}


def project_files(root):
    out = []
    for d, dirs, files in os.walk(root):
        dirs[:] = [x for x in dirs if x not in SKIP and not x.startswith("build")]
        out += [os.path.relpath(os.path.join(d, f), root) for f in files if f.endswith(SOURCE)]
    return out


def module_framework(root, module):
    try:
        with open(os.path.join(root, "modules", module, "CMakeLists.txt")) as f:
            m = re.search(r"\bSDK\s+(\w+)", f.read())
    except OSError:
        return None
    return FRAMEWORKS.get(m.group(1)) if m else None


def rules(root, path):
    """The folders `path` may include from, and those it must not (None: any)."""
    parts = path.split(os.sep)
    if parts[0] == "modules" and len(parts) > 2:
        allowed = ["include", "wb_core", os.path.join("modules", parts[1])]
        framework = module_framework(root, parts[1])
        if framework:
            allowed.append(framework)
        return allowed, None
    if parts[0] == "host":
        return None, ["modules", "wb_sdk2", "main_sdk", "tools"]
    if parts[:2] == ["tools", "wbhost"]:
        return None, ["modules"]
    return None, None


def under(path, folders):
    return any(path == f or path.startswith(f + os.sep) for f in folders)


def host_layer(path):
    parts = path.split(os.sep)
    if len(parts) != 2 or parts[0] != "host":
        return None
    return HOST_LAYERS.get(os.path.splitext(parts[1])[0])


def check(root):
    files = project_files(root)
    by_suffix = {}
    for f in files:
        parts = f.split(os.sep)
        for i in range(len(parts)):
            by_suffix.setdefault(os.path.join(*parts[i:]), []).append(f)
    faults = []
    for f in files:
        allowed, forbidden = rules(root, f)
        if allowed is None and forbidden is None:
            continue
        with open(os.path.join(root, f), errors="replace") as src:
            text = src.read()
        own = os.path.dirname(f)
        for name in INCLUDE.findall(text):
            local = os.path.normpath(os.path.join(own, name))
            layer = host_layer(f)
            if layer is not None and local in files and (host_layer(local) or 0) > layer:
                faults.append(f"{f}: includes {name} ({local}), a layer above it")
            if local in by_suffix.get(os.path.basename(name), []) and not under(local, forbidden or []):
                if allowed is None or under(local, allowed):
                    continue
            found = by_suffix.get(os.path.normpath(name), [])
            if not found:
                continue  # the system's
            if allowed is not None:
                if not any(under(x, allowed) for x in found):
                    faults.append(f"{f}: includes {name} ({found[0]})")
            elif all(under(x, forbidden) for x in found):
                faults.append(f"{f}: includes {name} ({found[0]})")
    return faults


def self_test():
    tree = {
        "include/wb/pins.h": "",
        "wb_core/core.h": "",
        "wb_sdk2/WBPin.h": "",
        "main_sdk/WBPinV1.h": "",
        "modules/a/CMakeLists.txt": "wb_add_plugin(a SDK wb_sdk2 SOURCES a.cpp)",
        "modules/a/pins.h": "",
        "modules/a/a.cpp": '#include "pins.h"\n#include "core.h"\n#include "WBPin.h"\n#include <vector>\n',
        "modules/b/CMakeLists.txt": "wb_add_plugin(b SDK wb_sdk2 SOURCES b.cpp)",
        "modules/b/b.cpp": '#include "host.h"\n#include "WBPinV1.h"\n#include "pins.h"\n',
        "host/host.h": '#include "core.h"\n#include "wb/pins.h"\n',
        "host/host.cpp": '#include "WBPin.h"\n#include "show.h"\n',
        "host/library.h": '#include "core.h"\n',
        "host/library.cpp": '#include "library.h"\n#include "instance.h"\n',
        "host/instance.h": '#include "library.h"\n',
        "host/instance.cpp": '#include "instance.h"\n#include "patch.h"\n',
        "host/patch.h": '#include "instance.h"\n#include "library.h"\n',
        "host/patch.cpp": '#include "patch.h"\n',
        "tools/wbhost/show.h": '#include "host.h"\n',
        "tools/wbhost/show.cpp": '#include "a/pins.h"\n',
    }
    expected = {
        "modules/b/b.cpp: includes host.h (host/host.h)",
        "modules/b/b.cpp: includes WBPinV1.h (main_sdk/WBPinV1.h)",
        "host/host.cpp: includes WBPin.h (wb_sdk2/WBPin.h)",
        "host/host.cpp: includes show.h (tools/wbhost/show.h)",
        "tools/wbhost/show.cpp: includes a/pins.h (modules/a/pins.h)",
        "host/library.cpp: includes instance.h (host/instance.h), a layer above it",
        "host/instance.cpp: includes patch.h (host/patch.h), a layer above it",
    }
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        got = set(check(root))
    if got != expected:
        print("self-test: expected", sorted(expected), "got", sorted(got))
        return 1
    return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    faults = [f for f in check(sys.argv[1]) if f not in KNOWN]
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
