"""Frame traffic of the JIT plane kernels of the eager packs: for each
kernel of g g -> g g g (leading colour) and e+ e- -> mu+ mu-, compiled from
its Symbolica listing as the test-side generator compiles it, the machine
code of the scalar and the four-lane AVX forms is disassembled and its
instructions counted by kind: vector loads and stores of the frame (rbx,
the program's stack words and the private slots; r13, the copied memory
block), of the columns (the entry's copies, and the input words the body
reads in place through a general register) and of the constant table,
arithmetic and logic (with a memory operand or without), register moves,
and the general-purpose instructions.

    CORVESTA_BUILD_DIR=build/check python3 bench/jit/kernel_stack_traffic.py [--keep DIR] [--level N]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
from collections import Counter
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("CORVESTA_BUILD_DIR", ROOT / "build" / "check"))
sys.path.insert(0, os.environ.get("CORVESTA_PYTHON_PATH", str(BUILD / "python")))
sys.path.insert(0, str(ROOT))

import pyvorantel._corvesta as module  # noqa: E402
from tests.support.artifact_builder import qcd_kernel_couplings, qcd_kernel_listing, qed_vertex_listing  # noqa: E402
from tests.support.artifact_builder import QCD_KERNEL_SHAPES  # noqa: E402
from tests.support.eager_input import E_CHARGE, gluons_lc  # noqa: E402

ARITH = {"add", "sub", "mul", "div", "sqrt", "and", "andn", "or", "xor", "cmp", "round", "blendv",
         "fmadd", "fmsub", "fnmadd", "fnmsub", "min", "max"}


def kernels():
    """(name, listing, inputs, outputs) of every kernel of both packs."""
    out = []
    for kid, coupling in sorted(qcd_kernel_couplings(gluons_lc(3)).items()):
        _, roles, outputs, body = QCD_KERNEL_SHAPES[kid]
        out.append((f"ggggg k{kid} {body}", qcd_kernel_listing(kid, coupling), sum(w for _, w in roles), outputs))
    for kid, n in ((0, 16), (1, 8)):
        out.append((f"ee k{kid}", qed_vertex_listing(n, E_CHARGE), n, 4))
    return out


def instructions(path):
    """The mnemonic and operands (AT&T) of each instruction of the code,
    up to the teardown's ret and the fault block after it; the constant
    table and mask pool behind the code are left out."""
    dis = subprocess.run(["objdump", "-D", "-b", "binary", "-mi386:x86-64", str(path)], check=True,
                         capture_output=True, text=True).stdout
    out = []
    ended = False
    for line in dis.splitlines():
        parts = line.split("\t")
        if len(parts) < 3 or not parts[2].strip():
            continue
        text = parts[2].strip()
        mnemonic, _, operands = text.partition(" ")
        if ended and not (mnemonic == "movabs" or mnemonic.startswith("jmp")):
            break
        out.append((mnemonic, operands.strip()))
        if mnemonic == "ret":
            ended = True
    return out


def classify(mnemonic, operands):
    """frame/column/rip load or store (vector moves by where their memory
    operand points: rbx and r13 are the frame, an indexed column address
    the columns in place), move, arith (+mem: with a memory operand), gp."""
    if not mnemonic.startswith("v"):
        return "gp"
    memory = re.search(r"[-0-9a-fx]*\(([^)]*)\)", operands)
    if re.match(r"vmov(u|a)p[sd]|vmovsd|vbroadcastsd|vmovq", mnemonic):
        if not memory:
            return "move"
        base = memory.group(1)
        where = "frame" if ("rbx" in base or "r13" in base or "rsp" in base) else "rip" if "rip" in base else "column"
        # AT&T order: a store names its memory operand last.
        return f"{where} {'store' if operands.endswith(')') else 'load'}"
    if any(a in mnemonic for a in ARITH):
        return "arith +mem" if memory else "arith"
    return "gp"


def count(path):
    return Counter(classify(m, o) for m, o in instructions(path))


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--keep", type=Path, help="write the images, code and IR here")
    parser.add_argument("--level", type=int, default=2)
    args = parser.parse_args()
    tool = BUILD / "bench" / "jit" / "kernel_code_dump"
    with tempfile.TemporaryDirectory() as work:
        out = args.keep or Path(work)
        out.mkdir(parents=True, exist_ok=True)
        totals = {}
        keys = ["frame load", "frame store", "column load", "column store", "rip load", "move", "arith",
                "arith +mem", "gp"]
        print(f"{'kernel':34s} {'form':6s} " + " ".join(f"{k:>12s}" for k in keys))
        for name, listing, n, m in kernels():
            image = module._compile_tarnex_plane_application_v2(listing, n, m, args.level, False)
            stem = out / name.replace(" ", "_")
            stem.with_suffix(".tnx").write_bytes(image)
            subprocess.run([str(tool), str(stem.with_suffix(".tnx")), str(stem)], check=True, capture_output=True)
            for form in ("scalar", "avx"):
                code = Path(f"{stem}.{form}.bin")
                if not code.exists():
                    continue
                c = count(code)
                totals.setdefault(form, Counter()).update(c)
                print(f"{name:34s} {form:6s} " + " ".join(f"{c[k]:12d}" for k in keys))
        for form, c in totals.items():
            print(f"{'total':34s} {form:6s} " + " ".join(f"{c[k]:12d}" for k in keys))
    return 0


if __name__ == "__main__":
    sys.exit(main())
