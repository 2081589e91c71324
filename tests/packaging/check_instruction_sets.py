"""Checks a built library's machine code: wider instructions appear only in
the kernels of the vector paths that use them, and nothing is contracted
into a fused multiply-add anywhere.

A portable function that used a VEX or EVEX encoding would crash with an
illegal instruction on a CPU without AVX; an FMA would change the bits of a
product and a sum. Usage: check_instruction_sets.py OBJDUMP LIBRARY
"""
import re
import subprocess
import sys

# Namespaces whose functions may use each encoding, by instruction prefix.
WIDE_NAMESPACES = ("velmara::avx2::", "velmara::avx512::")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")
INSTRUCTION = re.compile(r"^\s+[0-9a-f]+:\s+(\S+)")


def main(objdump: str, library: str) -> int:
    listing = subprocess.run([objdump, "-d", "-C", "--no-show-raw-insn", library],
                             check=True, capture_output=True, text=True).stdout
    function, problems, wide_seen = "", [], 0
    for line in listing.splitlines():
        if m := FUNCTION.match(line):
            function = m.group(1)
            continue
        m = INSTRUCTION.match(line)
        if not m:
            continue
        mnemonic = m.group(1)
        if re.match(r"v?f(n)?m(add|sub)", mnemonic):
            problems.append(f"{function}: fused multiply-add {mnemonic}")
        # VEX and EVEX mnemonics start with v; vzeroupper only in wide code.
        if mnemonic.startswith("v"):
            # The name before its parameters; templates begin with a return type.
            name = function.split("(")[0].split(" ")[-1]
            if name.startswith(WIDE_NAMESPACES):
                wide_seen += 1
            else:
                problems.append(f"{function}: {mnemonic} outside the wide kernels")
    for p in sorted(set(problems))[:20]:
        print(p)
    if not wide_seen:
        print("no wide kernel found: is this the engine library?")
        return 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
