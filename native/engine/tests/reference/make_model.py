#!/usr/bin/env python3
"""Writes random-weight GGUF models of the llama, qwen2 and qwen3 architectures.

    make_model.py OUT.gguf --arch qwen2 --type Q8_0 [--shape tiny|qwen2.5-0.5b|llama-3.2-1b]
                  [--untied] [--rope-freqs] [--seed N] [--version 2|3]

Tiny shapes keep every matrix row a multiple of 256 so that every tensor type,
K-types included, can hold every matrix; real shapes fall back from K-types to
Q5_0 (Q6_K to Q8_0) for matrices whose rows are not, as published files do.
Norm weights, biases and rope_freqs stay F32. The vocabulary is a small made-up
one of the architecture's usual tokenizer kind (byte-level BPE for the Qwen
families, SentencePiece-style for llama) unless the shape is a real one, whose
vocabulary is only its size.

`build_model(...)` returns the writer so that tests can add or change metadata.
"""

import argparse
import sys

import numpy as np

from gguf_writer import BLOCK, GGUFWriter, Kind, TensorType

SHAPES = {
    # hidden, layers, heads, kv heads, ffn, vocab, head_dim (None: hidden/heads), context
    "tiny": dict(hidden=256, layers=2, heads=4, kv_heads=2, ffn=512, vocab=None, head_dim=None, context=256),
    # Small enough for a fuzzing seed (Q8_0 or Q4_0 only: rows of 64).
    "micro": dict(hidden=64, layers=1, heads=2, kv_heads=1, ffn=64, vocab=32, head_dim=None, context=64),
    "qwen2.5-0.5b": dict(hidden=896, layers=24, heads=14, kv_heads=2, ffn=4864, vocab=151936, head_dim=None,
                         context=32768),
    "llama-3.2-1b": dict(hidden=2048, layers=16, heads=32, kv_heads=8, ffn=8192, vocab=128256, head_dim=None,
                         context=131072),
}

ROPE_BASE = {"llama": 500000.0, "qwen2": 1000000.0, "qwen3": 1000000.0}

CHATML = ("{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content']"
          " + '<|im_end|>' + '\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}"
          "{% endif %}")
LLAMA3 = ("{% for message in messages %}{{ '<|start_header_id|>' + message['role'] + '<|end_header_id|>\\n\\n'"
          " + message['content'] + '<|eot_id|>' }}{% endfor %}")


def bytes_to_unicode():
    """GPT-2's printable code point for each byte."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


def add_vocabulary(w, kind, tokens, types, merges=None, scores=None, pre=None, bos=None, eos=None, eot=None,
                   unknown=None, add_bos=False, chat_template=None):
    """The tokenizer metadata of a file: `kind` "gpt2" (byte-level BPE with
    merges) or "llama" (SentencePiece with scores). Returns the vocabulary size."""
    w.add_string("tokenizer.ggml.model", kind)
    if pre is not None:
        w.add_string("tokenizer.ggml.pre", pre)
    w.add_array("tokenizer.ggml.tokens", Kind.STRING, tokens)
    if scores is not None:
        w.add_array("tokenizer.ggml.scores", Kind.F32, scores)
    w.add_array("tokenizer.ggml.token_type", Kind.I32, types)
    if merges is not None:
        w.add_array("tokenizer.ggml.merges", Kind.STRING, merges)
    for key, value in (("bos_token_id", bos), ("eos_token_id", eos), ("eot_token_id", eot),
                       ("unknown_token_id", unknown)):
        if value is not None:
            w.add_u32("tokenizer.ggml." + key, value)
    w.add_bool("tokenizer.ggml.add_bos_token", add_bos)
    if chat_template is not None:
        w.add_string("tokenizer.chat_template", chat_template)
    return len(tokens)


def add_hparams(w, arch, context, hidden, layers, ffn, heads, kv_heads, rope_base, eps, head_dim=None):
    """The architecture's hyperparameters; head_dim only when it is not hidden / heads."""
    w.add_u32(f"{arch}.context_length", context)
    w.add_u32(f"{arch}.embedding_length", hidden)
    w.add_u32(f"{arch}.block_count", layers)
    w.add_u32(f"{arch}.feed_forward_length", ffn)
    w.add_u32(f"{arch}.attention.head_count", heads)
    w.add_u32(f"{arch}.attention.head_count_kv", kv_heads)
    w.add_f32(f"{arch}.rope.freq_base", rope_base)
    w.add_f32(f"{arch}.attention.layer_norm_rms_epsilon", eps)
    if head_dim:
        w.add_u32(f"{arch}.attention.key_length", head_dim)
        w.add_u32(f"{arch}.attention.value_length", head_dim)


def add_bpe_vocab(w, pre="qwen2"):
    """Byte-level BPE: 256 byte tokens, a few merges, three control tokens."""
    table = bytes_to_unicode()
    tokens = [table[b] for b in range(256)]
    merges = []
    for a, b in [("h", "e"), ("l", "l"), ("he", "ll"), ("hell", "o"), ("Ġ", "w"), ("o", "r"), ("Ġw", "or")]:
        merges.append(f"{a} {b}")
        tokens.append(a + b)
    types = [1] * len(tokens)
    for special in ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]:
        tokens.append(special)
        types.append(3)
    return add_vocabulary(w, "gpt2", tokens, types, merges=merges, pre=pre, bos=len(tokens) - 3,
                          eos=len(tokens) - 1, chat_template=CHATML)


def add_spm_vocab(w):
    """SentencePiece-style: <unk>, <s>, </s>, 256 byte-fallback tokens, a few pieces."""
    tokens = ["<unk>", "<s>", "</s>"] + [f"<0x{b:02X}>" for b in range(256)]
    types = [2, 3, 3] + [6] * 256
    scores = [0.0] * len(tokens)
    for i, piece in enumerate(["▁", "e", "t", "▁t", "he", "▁the", "▁a", "in", "er", "▁hello"]):
        tokens.append(piece)
        types.append(1)
        scores.append(-float(i))
    return add_vocabulary(w, "llama", tokens, types, scores=scores, bos=1, eos=2, add_bos=True,
                          chat_template=LLAMA3)


def matrix_type(ttype, cols):
    """The type a matrix with rows of `cols` elements gets in a file of `ttype`."""
    qk, _ = BLOCK[ttype]
    if cols % qk == 0:
        return ttype
    if ttype == TensorType.Q6_K:
        return TensorType.Q8_0
    return TensorType.Q5_0


def build_model(arch, ttype, shape="tiny", tied=True, rope_freqs=False, seed=0, version=3, vocab_kind=None,
                vocabulary=None, types=None):
    """`vocabulary`, when given, adds a file's tokenizer metadata in place of
    the made-up one and returns its size (which then sets the embedding's rows).
    `types`, when given, maps a layer matrix's name (such as "attn_v") to a type
    of its own, as in files that mix types within a layer."""
    s = SHAPES[shape]
    rng = np.random.default_rng(seed)
    ttype = TensorType[ttype] if isinstance(ttype, str) else TensorType(ttype)
    w = GGUFWriter(version=version)
    w.add_string("general.architecture", arch)
    w.add_string("general.name", f"random {arch} {shape}")
    hidden, heads, kv_heads = s["hidden"], s["heads"], s["kv_heads"]
    head_dim = s["head_dim"] or hidden // heads

    if vocabulary is not None:
        vocab = vocabulary(w)
    elif s["vocab"] is None:
        kind = vocab_kind or ("llama" if arch == "llama" else "gpt2")
        vocab = add_spm_vocab(w) if kind == "llama" else add_bpe_vocab(w, "llama-bpe" if arch == "llama" else "qwen2")
    else:
        vocab = s["vocab"]

    add_hparams(w, arch, s["context"], hidden, s["layers"], s["ffn"], heads, kv_heads, ROPE_BASE[arch],
                1e-6 if arch != "llama" else 1e-5, s["head_dim"])

    def mat(name, out_dim, in_dim, gain=1.0):
        # Rows scaled by 1/sqrt(in) keep activations of unit size through the layers.
        a = rng.standard_normal((out_dim, in_dim), dtype=np.float32) * np.float32(gain / np.sqrt(in_dim))
        own = (types or {}).get(name.split(".")[-2])
        w.add_tensor(name, a, TensorType[own] if own else matrix_type(ttype, in_dim))

    def vec(name, n, center=1.0, spread=0.1):
        w.add_tensor(name, center + spread * rng.standard_normal(n, dtype=np.float32), TensorType.F32)

    embd = rng.standard_normal((vocab, hidden), dtype=np.float32)
    w.add_tensor("token_embd.weight", embd, matrix_type(ttype, hidden))
    del embd
    if rope_freqs:
        w.add_tensor("rope_freqs.weight", 1.0 + 4.0 * rng.random(head_dim // 2, dtype=np.float32))
    for i in range(s["layers"]):
        p = f"blk.{i}."
        vec(p + "attn_norm.weight", hidden)
        mat(p + "attn_q.weight", heads * head_dim, hidden)
        mat(p + "attn_k.weight", kv_heads * head_dim, hidden, gain=2.0)
        mat(p + "attn_v.weight", kv_heads * head_dim, hidden)
        if arch == "qwen2":
            vec(p + "attn_q.bias", heads * head_dim, 0.0, 0.5)
            vec(p + "attn_k.bias", kv_heads * head_dim, 0.0, 0.5)
            vec(p + "attn_v.bias", kv_heads * head_dim, 0.0, 0.5)
        if arch == "qwen3":
            vec(p + "attn_q_norm.weight", head_dim)
            vec(p + "attn_k_norm.weight", head_dim)
        mat(p + "attn_output.weight", hidden, heads * head_dim)
        vec(p + "ffn_norm.weight", hidden)
        mat(p + "ffn_gate.weight", s["ffn"], hidden)
        mat(p + "ffn_up.weight", s["ffn"], hidden)
        mat(p + "ffn_down.weight", hidden, s["ffn"])
    vec("output_norm.weight", hidden)
    if not tied:
        mat("output.weight", vocab, hidden, gain=3.0)
    return w


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--arch", choices=["llama", "qwen2", "qwen3"], required=True)
    ap.add_argument("--type", default="F32", choices=[t.name for t in TensorType])
    ap.add_argument("--shape", default="tiny", choices=sorted(SHAPES))
    ap.add_argument("--untied", action="store_true")
    ap.add_argument("--rope-freqs", action="store_true")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--version", type=int, default=3, choices=[2, 3])
    args = ap.parse_args(argv)
    w = build_model(args.arch, args.type, args.shape, not args.untied, args.rope_freqs, args.seed, args.version)
    w.write(args.out)


if __name__ == "__main__":
    main(sys.argv[1:])
