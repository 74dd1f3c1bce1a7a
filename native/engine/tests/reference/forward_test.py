#!/usr/bin/env python3
"""The engine's forward pass against the numpy reference, through the real
mirelo-gguf binary: tiny random models of each architecture in each tensor
type, the logits at every prompt position (--all-logits) and greedy tokens.

    forward_test.py --binary path/to/mirelo-gguf

Tolerances, as fractions of the logits' standard deviation s:

- F32/F16/BF16: the weights decode exactly, so engine and reference differ only
  by f32 against f64 arithmetic: relative errors near 1e-6 per operation,
  grown by a few hundred terms per sum. 1e-3 s is far above that and far below
  any layout fault (a wrong rotary pairing or head mapping moves logits by
  about s). Greedy tokens must be equal.
- Quantised types: the engine rounds each matrix input to 8 bits (blocks of 32,
  scale amax/127; the reference's act8 mode does the same). Against the exact
  reference that rounding is an error of half-width d/2 per element, d/sqrt(12)
  standard deviation; for Gaussian blocks amax is about 2.1 sigma, so each
  rounded product is off by about 2.1 / 127 / 3.46 = 0.5% of its size. A logit
  of these 2-layer models passes through about nine rounded products in
  series (q/k/v, output, gate/up, down per layer, then the output matrix):
  sqrt(9) * 0.5% = 1.5% of s for a typical logit, and the largest of the few
  thousand logits compared lies near 4 standard deviations of that: 6% of s.
  We allow an RMS of 2.5% s and a maximum of 10% s. Against the act8 reference
  the only differences are f32 arithmetic and, rarely, an element that lands
  on the other side of a rounding boundary and moves by one step (observed up
  to 3% s, on few logits): RMS 1% s. Greedy choices may differ only where the
  reference's top two logits are closer than the maximum tolerance.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_model import build_model  # noqa: E402
from reference import Reference  # noqa: E402

FLOAT_TYPES = ["F32", "F16", "BF16"]
QUANT_TYPES = ["Q8_0", "Q4_0", "Q4_1", "Q5_0", "Q5_1", "Q4_K", "Q5_K", "Q6_K"]

# (architecture, tied output, rope_freqs): llama with Llama 3.1-style
# frequency factors, qwen2 untied (its biases), qwen3 tied (its head norms).
MODELS = [("llama", True, True), ("qwen2", False, False), ("qwen3", True, False)]

# Files that mix types among the products of one input (q/k/v, gate/up),
# whose inputs the engine then rounds per layout: (file type, per-matrix types).
MIXED = [("Q8_0", {"attn_v": "Q4_K", "ffn_up": "F16"})]

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL", what)


def run(binary, path, tokens, *extra):
    cmd = [binary, "eval", path, "--tokens", ",".join(map(str, tokens)), *extra]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: exit {out.returncode}: {out.stderr.strip()}")
    return json.loads(out.stdout)


def greedy_ok(engine, ref, tol):
    """Positions where the argmax differs must be near-ties in the reference."""
    bad = 0
    for e, r in zip(engine, ref):
        a, b = int(np.argmax(e)), int(np.argmax(r))
        if a != b and r[b] - r[a] > tol:
            bad += 1
    return bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    args = ap.parse_args()
    rng = np.random.default_rng(11)
    with tempfile.TemporaryDirectory() as tmp:
        for arch, tied, freqs in MODELS:
            for ttype, types in [(t, None) for t in FLOAT_TYPES + QUANT_TYPES] + MIXED:
                mix = "+" + ",".join(f"{k}={v}" for k, v in types.items()) if types else ""
                name = f"{arch}/{ttype}{mix}"
                path = os.path.join(tmp, f"{arch}_{ttype}{'_mixed' if types else ''}.gguf")
                # One file per architecture in GGUF v2, which differs only in its version.
                version = 2 if ttype == "Q8_0" and not types else 3
                build_model(arch, ttype, tied=tied, rope_freqs=freqs, seed=5, version=version, types=types).write(path)
                prompt = [int(t) for t in rng.integers(0, 259, 16)]
                out = run(args.binary, path, prompt, "--all-logits", "--generate", "6")
                engine = np.array(out["all_logits"])
                exact = Reference(path).logits(prompt)
                s = exact.std()
                diff = engine - exact
                rms, mx = np.sqrt((diff ** 2).mean()), np.abs(diff).max()
                if ttype in FLOAT_TYPES:
                    check(mx <= 1e-3 * s, f"{name}: max |logit diff| {mx:.2e} > {1e-3 * s:.2e}")
                    want = Reference(path).greedy(prompt, 6)
                    check(out["generated"] == want, f"{name}: generated {out['generated']} != reference {want}")
                else:
                    act8 = Reference(path, act8=True).logits(prompt)
                    rms8 = np.sqrt(((engine - act8) ** 2).mean())
                    check(rms <= 0.025 * s, f"{name}: RMS logit diff {rms:.3f} > {0.025 * s:.3f}")
                    check(mx <= 0.1 * s, f"{name}: max logit diff {mx:.3f} > {0.1 * s:.3f}")
                    check(rms8 <= 0.01 * s, f"{name}: RMS diff to the 8-bit reference {rms8:.4f} > {0.01 * s:.4f}")
                    bad = greedy_ok(engine, exact, 0.1 * s)
                    check(bad == 0, f"{name}: greedy choice differs beyond a near-tie at {bad} positions")
                print(f"ok {name}: s={s:.2f} rms={rms:.4f} max={mx:.4f}")

                # Every kernel set and a multi-threaded run give the same logits (a set the
                # CPU lacks falls back to the next, so asking for it is always valid).
                if arch == "qwen2" or ttype in ("Q4_K", "Q6_K"):
                    for isa in ("scalar", "avx2"):
                        other = np.array(run(args.binary, path, prompt, "--all-logits", "--isa", isa)["all_logits"])
                        # Summation order differs, so an activation may round the other way:
                        # the 8-bit reference's bound applies (exact products: kernels_test).
                        d = np.sqrt(((other - engine) ** 2).mean())
                        check(d <= 0.01 * s, f"{name}: {isa} and default kernels differ by RMS {d:.2e}")
                if ttype in ("F32", "Q4_0") or types:
                    threaded = np.array(run(args.binary, path, prompt, "--all-logits", "--threads", "3")["all_logits"])
                    check(np.array_equal(threaded, engine), f"{name}: 3 threads give other logits than 1")
    if failures:
        print(f"{len(failures)} failures")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
