#!/usr/bin/env python3
"""The module pages' generated parts.

  make_docs.py --wbhost PATH pins [--check]   the pin tables, from `wbhost info --json`
                                              (the declarations and the module's metadata)
  make_docs.py --wbhost PATH pictures         the pictures, rendered through wbhost
  make_docs.py --wbhost PATH sounds           the pages' sounds: listen/<module>.json to .flac

A page docs/modules/<module>.md holds its pin table between the lines
<!-- pins --> and <!-- /pins -->, and what its short patch plays
(docs/modules/listen/<module>.json, rendered to <module>.flac) between
<!-- listen --> and <!-- /listen -->; everything else on it is written by
hand.
With --check nothing is written: the exit code is 1 when a committed table
differs from what the plug-in declares now.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAGES = os.path.join(ROOT, "docs", "modules")
MODULES = ["envelope_hahdsr", "file_player", "panner", "pulse_counter", "host_position", "unit_delay",
           "seeded_random", "clock"]


def info(wbhost, module):
    out = subprocess.run([wbhost, "info", "--json", module], check=True, capture_output=True, text=True).stdout
    return json.loads(out)[0]


READ = {"sample": "every sample", "call": "once per call", "event": "at events"}


def number(v):
    return "%g" % v


def unit(pin, meta):
    """The pin's unit from its metadata; a sample pin's says how volts map to it."""
    u = meta["unit"]
    if pin["type"] == "text":
        return "file (%s)" % pin["list"] if pin["list"] else "file"
    if pin["type"] == "sample" and u == "none":
        return "number (1 V = 1)"
    if pin["type"] == "sample" and u == "ratio":
        return "ratio (1 V = 1)"
    if pin["type"] == "sample" and u != "V":
        return "%s (1 V = 1 %s)" % (u, u)
    return u


def range_text(pin, meta):
    if pin["type"] == "enum" and pin["direction"] == "in":
        items = pin.get("items", [])
        # Items that are their own numbers, one after another, read as a range.
        if len(items) > 2 and all(i["text"] == str(i["value"]) for i in items) and \
                all(b["value"] == a["value"] + 1 for a, b in zip(items, items[1:])):
            return "%d to %d" % (items[0]["value"], items[-1]["value"])
        return ", ".join("%d %s" % (i["value"], i["text"]) for i in items)
    if meta.get("range"):
        return "%s to %s" % (number(meta["range"][0]), number(meta["range"][1]))
    return "-"


def table(module):
    metas = module["metadata"]["pins"]
    rows = ["| # | pin | dir | type | default | range or items | unit | read |",
            "|---|---|---|---|---|---|---|---|"]
    for p, m in zip(module["pins"], metas):
        default = p["default"] if p["default"] is not None else "-"
        rows.append("| %d | %s | %s | %s | %s | %s | %s | %s |" % (
            p["index"], p["name"].replace("|", "\\|"), p["direction"], p["type"], default,
            range_text(p, m).replace("|", "\\|"), unit(p, m), READ.get(m.get("read"), "-")))
    return "\n".join(rows)


LISTEN = os.path.join(PAGES, "listen")


def listen(name):
    patch = json.load(open(os.path.join(LISTEN, name + ".json")))
    return ("%s\n\n[listen/%s.flac](listen/%s.flac) (%g s), rendered from [listen/%s.json](listen/%s.json) "
            "by `scripts/docs.sh`; `wbhost render docs/modules/listen/%s.json -o %s.wav` plays it again."
            % (patch["description"], name, name, patch["seconds"], name, name, name, name))


def pins(args):
    stale = []
    for name in MODULES:
        path = os.path.join(PAGES, name + ".md")
        text = open(path).read()
        new = text
        for tag, body in (("pins", lambda: table(info(args.wbhost, name))), ("listen", lambda: listen(name))):
            section = re.compile(r"<!-- %s -->\n.*?<!-- /%s -->" % (tag, tag), re.S)
            if not section.search(new):
                sys.exit("%s: no <!-- %s --> ... <!-- /%s --> section" % (path, tag, tag))
            generated = "<!-- %s -->\n%s\n<!-- /%s -->" % (tag, body(), tag)
            new = section.sub(lambda m: generated, new, count=1)
        # Every page shows its module in a picture and lets it be heard.
        if "](img/" not in new or not os.path.exists(os.path.join(LISTEN, name + ".flac")):
            sys.exit("%s: a page needs a picture (img/...) and its sound (listen/%s.flac)" % (path, name))
        if new != text:
            stale.append(path)
            if not args.check:
                open(path, "w").write(new)
    if args.check and stale:
        print("pin tables or listen sections differ from the plug-ins' declarations, metadata and "
              "listen patches (run scripts/docs.sh):\n  " + "\n  ".join(stale))
        return 1
    if not args.check:
        print("pin tables: %d pages, %d rewritten" % (len(MODULES), len(stale)))
    return 0


# ---------------------------------------------------------------- pictures

def render(wbhost, patch, workdir, name):
    """Renders a patch dict; answers the outputs as a (frames, channels) array."""
    import numpy as np
    patch_path = os.path.join(workdir, name + ".json")
    wav = os.path.join(workdir, name + ".wav")
    with open(patch_path, "w") as f:
        json.dump(patch, f)
    subprocess.run([wbhost, "render", "-q", patch_path, "-o", wav], check=True, capture_output=True)
    data = open(wav, "rb").read()
    at, channels = 12, 1
    while at < len(data):
        cid, size = data[at:at + 4], int.from_bytes(data[at + 4:at + 8], "little")
        if cid == b"fmt ":
            channels = int.from_bytes(data[at + 10:at + 12], "little")
        if cid == b"data":
            return np.frombuffer(data[at + 8:at + 8 + size], dtype="<f4").reshape(-1, channels) * 10.0
        at += 8 + size + (size & 1)
    raise RuntimeError(wav + ": no data")


def pictures(args):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np

    img = os.path.join(PAGES, "img")
    os.makedirs(img, exist_ok=True)
    work = tempfile.mkdtemp()
    shutil.copy(os.path.join(ROOT, "examples", "loop.wav"), work)
    rate = 1000
    plt.rcParams.update({"figure.dpi": 80, "font.size": 9, "axes.grid": True, "grid.alpha": 0.3})

    def save(fig, name):
        fig.tight_layout()
        fig.savefig(os.path.join(img, name))
        plt.close(fig)

    # Envelope: the thirteen contours over one note.
    contours = ["Linear", "Exp", "Inv.Exp", "Exp2", "Root", "Inv.Root", "Exp.Root", "S_Crv", "Inv.S_Crv",
                "S_Crv2", "Lin+Exp", "Exp2+Exp", "I.Exp+Exp"]
    inst = {"e%d" % i: {"plugin": "envelope_hahdsr", "pins": {
        "Attack (s)": 0.3, "Hold2 (s)": 0.1, "Decay (s)": 0.3, "Sustain (0/10+)": 5, "Release (s)": 0.4,
        "Output Contour": c}} for i, c in enumerate(contours)}
    x = render(args.wbhost, {"rate": rate, "block": 64, "seconds": 1.6, "instances": inst,
                             "sources": [{"type": "gate", "times": [[0.05, 1.0]],
                                          "to": "e%d.Gate/Trigger" % i} for i in range(13)],
                             "outputs": ["e%d.Out" % i for i in range(13)]}, work, "contours")
    fig, axes = plt.subplots(3, 5, figsize=(12, 6.4), sharex=True, sharey=True)
    t = np.arange(len(x)) / rate
    for i, c in enumerate(contours):
        ax = axes.flat[i]
        ax.plot(t, x[:, i], color="C0")
        ax.axvspan(0.05, 1.0, color="0.9")
        ax.set_title(c)
    for ax in axes[-1]:
        ax.set_xlabel("s")
    for ax in axes[:, 0]:
        ax.set_ylabel("Out (V)")
    for ax in axes.flat[8:10]:
        ax.xaxis.set_tick_params(labelbottom=True)
        ax.set_xlabel("s")
    for ax in axes.flat[13:]:
        ax.axis("off")
    fig.suptitle("One note (gate 0.05 s to 1.0 s, grey): Attack 0.3 s, Hold2 0.1 s, Decay 0.3 s, Sustain 5 V, "
                 "Release 0.4 s; output in volts")
    save(fig, "envelope_contours.png")

    # Panner: the five pan laws over the pan range, and the two volume laws.
    laws = ["Balanced", "Analogue", "Peak1", "Peak2", "Peak3"]
    inst = {"p%d" % i: {"plugin": "panner", "pins": {"Audio_In": 10, "Pan_Mode": law}} for i, law in enumerate(laws)}
    inst["v0"] = {"plugin": "panner", "pins": {"Audio_In": 10, "Volume Mode": "Linear"}}
    inst["v1"] = {"plugin": "panner", "pins": {"Audio_In": 10, "Volume Mode": "Analogue"}}
    sources = [{"to": "p%d.Pan +/-5" % i, "type": "ramp", "points": [[0, -5], [1, 5]]} for i in range(5)]
    sources += [{"to": "v%d.Volume" % i, "type": "ramp", "points": [[0, -10], [1, 10]]} for i in range(2)]
    outs = sum([["p%d.Left" % i, "p%d.Right" % i] for i in range(5)], []) + ["v0.Left", "v1.Left"]
    x = render(args.wbhost, {"rate": rate, "block": 64, "seconds": 1.0, "instances": inst, "sources": sources,
                             "outputs": outs}, work, "panner") / 10.0
    pan = np.linspace(-5, 5, len(x))
    fig, axes = plt.subplots(1, 5, figsize=(13, 3.0), sharey=True)
    for i, law in enumerate(laws):
        left, right = x[:, 2 * i], x[:, 2 * i + 1]
        axes[i].plot(pan, left, label="Left gain")
        axes[i].plot(pan, right, label="Right gain")
        axes[i].plot(pan, left ** 2 + right ** 2, "--", label="power L²+R²")
        axes[i].set_title(law)
        axes[i].set_xlabel("Pan +/-5 (V)")
    axes[0].set_ylabel("gain (output / input)")
    axes[0].legend(loc="upper center", fontsize=7)
    save(fig, "panner_laws.png")
    fig, ax = plt.subplots(figsize=(5, 3.0))
    vol = np.linspace(-10, 10, len(x))
    ax.plot(vol, x[:, 10], label="Linear")
    ax.plot(vol, x[:, 11], label="Analogue")
    ax.set_xlabel("Volume (V)")
    ax.set_ylabel("Left gain (centre pan)")
    ax.legend()
    save(fig, "panner_volume.png")

    # Clock: the square wave, its impulse every Cycles cycles.
    x = render(args.wbhost, {"rate": rate, "block": 64, "seconds": 2.0,
                             "instances": {"c": {"plugin": "clock", "pins": {"Freq": 4, "Cycles": 3, "Mode": "Hz"}}},
                             "outputs": ["c.Clock", "c.Impulse"]}, work, "clock")
    fig, ax = plt.subplots(figsize=(9, 2.8))
    t = np.arange(len(x)) / rate
    ax.plot(t, x[:, 0], label="Clock")
    ax.plot(t, x[:, 1], label="Impulse (one sample)")
    ax.set_xlabel("s")
    ax.set_ylabel("V")
    ax.set_title("Freq 4 V in Hz mode, Cycles 3 (sampled at 1 kHz)")
    ax.legend(loc="upper right")
    save(fig, "clock.png")

    # Seeded random: held values, the sequence again after each Plant.
    x = render(args.wbhost, {"rate": rate, "block": 64, "seconds": 3.0,
                             "instances": {"r": {"plugin": "seeded_random", "pins": {"Seed": 1234}},
                                           "c": {"plugin": "clock", "pins": {"Freq": 8}}},
                             "sources": [{"to": "r.Plant", "type": "gate", "times": [[0.0, 0.01], [1.5, 1.51]]}],
                             "wires": [["c.Clock", "r.Gate"]], "outputs": ["r.Output"]}, work, "random")
    fig, ax = plt.subplots(figsize=(9, 2.8))
    t = np.arange(len(x)) / rate
    ax.step(t, x[:, 0], where="post")
    for p in (0.0, 1.5):
        ax.axvline(p, color="C3", ls="--")
    ax.set_xlabel("s")
    ax.set_ylabel("V")
    ax.set_title("A gate at 8 Hz draws values; a Plant (red, at 0 s and 1.5 s) restarts the sequence from Seed 1234")
    save(fig, "seeded_random.png")

    # Pulse counter: the five counting orders over 1 to 4.
    modes = ["Forward", "Back", "Fwd+Back", "Back+Fwd", "Random"]
    inst = {"n%d" % i: {"plugin": "pulse_counter", "pins": {"Active": "ON", "Start": 1, "End": 4, "Mode": m}}
            for i, m in enumerate(modes)}
    inst["c"] = {"plugin": "clock", "pins": {"Freq": 8}}
    x = render(args.wbhost, {"rate": rate, "block": 64, "seconds": 2.0, "instances": inst,
                             "wires": [["c.Clock", "n%d.Pulse/Osc In" % i] for i in range(5)],
                             "outputs": ["n%d.Index:Count" % i for i in range(5)]}, work, "counter")
    fig, axes = plt.subplots(5, 1, figsize=(9, 6), sharex=True)
    t = np.arange(len(x)) / rate
    for i, m in enumerate(modes):
        axes[i].step(t, x[:, i], where="post")
        axes[i].set_ylabel(m)
        axes[i].set_yticks([0, 1, 2, 3])
    axes[-1].set_xlabel("s (Start 1, End 4, a pulse every 0.125 s; the index, position - 1, in volts)")
    save(fig, "pulse_counter.png")

    # Host position: two bars in 4/4 and in 6/8 at 120 BPM.
    fig, axes = plt.subplots(2, 1, figsize=(9, 5.2), sharex=True)
    for k, (num, den) in enumerate([(4, 4), (6, 8)]):
        seconds = 2 * num * (4.0 / den) * 0.5
        x = render(args.wbhost, {"rate": rate, "block": 16, "seconds": seconds + 0.25,
                                 "transport": {"tempo": 120, "numerator": num, "denominator": den},
                                 "instances": {"h": {"plugin": "host_position", "pins": {"Beat Output Mode": "Bar"}}},
                                 "outputs": ["h.BAR", "h.BEAT", "h.Beat: Fraction", "h.Time(s)"]},
                   work, "position%d" % k)
        t = np.arange(len(x)) / rate
        for c, label in enumerate(["BAR", "BEAT (in the bar)", "Beat: Fraction", "Time(s)"]):
            axes[k].plot(t, x[:, c], label=label)
        axes[k].set_title("%d/%d at 120 BPM" % (num, den))
        axes[k].set_ylabel("V")
        axes[k].legend(loc="upper left", fontsize=7)
    axes[-1].set_xlabel("s")
    save(fig, "host_position.png")

    # Unit delay: the output is the input one sample later.  Two in a row
    # show both, the first's output being the second's input.
    steps = [[0, 0], [0.0049, 0], [0.005, 3], [0.0099, 3], [0.01, -2], [0.0149, -2], [0.015, 4], [0.0199, 4],
             [0.02, 1]]
    x = render(args.wbhost, {"rate": rate, "block": 16, "seconds": 0.03,
                             "instances": {"a": {"plugin": "unit_delay", "pins": {"Active": "ON"}},
                                           "b": {"plugin": "unit_delay", "pins": {"Active": "ON"}}},
                             "sources": [{"to": "a.Signal In", "type": "ramp", "points": steps}],
                             "wires": [["a.Out", "b.Signal In"]],
                             "outputs": ["a.Out", "b.Out"]}, work, "delay")
    fig, ax = plt.subplots(figsize=(9, 2.8))
    n = np.arange(len(x))
    ax.plot(n, x[:, 0], "o-", drawstyle="steps-post", label="Signal In")
    ax.plot(n, x[:, 1], "s--", drawstyle="steps-post", label="Out: the same samples, one later")
    ax.set_xlabel("sample")
    ax.set_ylabel("V")
    ax.set_title("Steps every 5 samples through a unit delay (Active ON; OFF gives 0 V)")
    ax.legend(loc="lower right", fontsize=7)
    save(fig, "unit_delay.png")

    # File player: forward, reverse and looped play of examples/loop.wav.
    runs = [("Forward, once", {"Repeat": "Off"}),
            ("Reverse, once (a Rewind at the start moves to the end point)", {"Repeat": "Off", "Direction": "Rev"}),
            ("Forward, repeating", {"Repeat": "On"})]
    fig, axes = plt.subplots(3, 1, figsize=(9, 6.4), sharex=True)
    for k, (title, extra) in enumerate(runs):
        pins = {"Wave File in": "loop.wav", "Gate": 10}
        pins.update(extra)
        x = render(args.wbhost, {"rate": 44100, "block": 256, "seconds": 0.6,
                                 "instances": {"t": {"plugin": "file_player", "pins": pins}},
                                 "sources": [{"to": "t.Rewind", "type": "gate", "times": [[0.001, 0.002]]}],
                                 "outputs": ["t.Output L", "t.File Pos"]}, work, "player%d" % k)
        t = np.arange(len(x)) / 44100
        axes[k].plot(t, x[:, 0], lw=0.6, label="Output L")
        axes[k].plot(t, x[:, 1], lw=1.5, label="File Pos (output)")
        axes[k].set_title(title)
        axes[k].set_ylabel("V")
        axes[k].legend(loc="upper right", fontsize=7)
    axes[-1].set_xlabel("s")
    save(fig, "file_player.png")
    shutil.rmtree(work)
    print("pictures: written to " + img)
    return 0


def sounds(args):
    """Each page's short patch, rendered to a small FLAC file beside it."""
    for name in MODULES:
        patch = os.path.join(LISTEN, name + ".json")
        subprocess.run([args.wbhost, "render", patch, "-o", os.path.join(LISTEN, name + ".flac"),
                        "--format", "flac", "--bits", "16"], check=True, capture_output=True)
    print("sounds: written to " + LISTEN)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--wbhost", required=True)
    sub = parser.add_subparsers(dest="what", required=True)
    p = sub.add_parser("pins")
    p.add_argument("--check", action="store_true")
    sub.add_parser("pictures")
    sub.add_parser("sounds")
    args = parser.parse_args()
    return {"pins": pins, "pictures": pictures, "sounds": sounds}[args.what](args)


if __name__ == "__main__":
    sys.exit(main())
