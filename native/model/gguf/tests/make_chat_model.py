#!/usr/bin/env python3
"""Writes tiny ChatML models for the end-to-end tests of the GGUF backend.

    make_chat_model.py OUT.gguf random|text|loop|tool|tool-llama3|two-calls [--context N]

random: random weights. The others have crafted weights whose greedy choice
depends only on the last token (and, for `tool`, on whether a "~" occurred
anywhere before), so that the reply is known:
  text  "Hello from the engine." then the end of the turn
  loop  "tick tock tick tock ..." without end
  tool  a call of get_weather for Paris; once the conversation holds a "~"
        (the test's tool result has one) the answer "Sunny in Paris."
  tool-llama3  the same in the Llama 3 chat format, whose calls are the
        reply's JSON object
  two-calls  calls of get_weather for Paris and of get_time in one turn

How: one layer; the residual stream is the token's embedding (unit-RMS
random directions, "\\n" and "~" one-hot on reserved dimensions); the output
row of token s adds the embeddings of the tokens s follows. Attention with
zero queries and keys averages over all positions, carrying "~" into
dimension 1; one FFN unit fires only when that average and a current "\\n"
meet (SwiGLU's product), writing dimension 3, which the answer's first token
reads.
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "engine", "tests", "reference"))
from gguf_writer import GGUFWriter, TensorType  # noqa: E402
from make_model import CHATML, LLAMA3, add_hparams, add_vocabulary, bytes_to_unicode  # noqa: E402
HIDDEN, HEADS, KV_HEADS, FFN = 256, 4, 2, 256
RESERVED = 8  # dimensions no random embedding uses
ALPHA, BETA = 10.0, 10.0

SCRIPTS = {
    "text": [("\n", "Hello"), ("Hello", " from the"), (" from the", " engine."), (" engine.", "<|im_end|>")],
    "loop": [("\n", "tick"), ("tick", " tock"), (" tock", "tick")],
    "tool": [("\n", "<tool_call>"), ("<tool_call>", '\n{"name": "get_weather", "arguments": {"city":"'),
             ('\n{"name": "get_weather", "arguments": {"city":"', "Paris"), ("Paris", '"}}\n</tool_call>'),
             ('"}}\n</tool_call>', "<|im_end|>"), ("Sunny", " in Paris."), (" in Paris.", "<|im_end|>")],
    "tool-llama3": [("\n", '{"name": "get_weather", "arguments": {"city":"'),
                    ('{"name": "get_weather", "arguments": {"city":"', "Paris"), ("Paris", '"}}'),
                    ('"}}', "<|eot_id|>"), ("Sunny", " in Paris."), (" in Paris.", "<|eot_id|>")],
    "two-calls": [("\n", "<tool_call>"), ("<tool_call>", '\n{"name": "get_weather", "arguments": {"city":"'),
                  ('\n{"name": "get_weather", "arguments": {"city":"', "Paris"), ("Paris", '"}}\n</tool_call>'),
                  ('"}}\n</tool_call>', "\n<tool_call>"),
                  ("\n<tool_call>", '\n{"name": "get_time", "arguments": {}}\n</tool_call>'),
                  ('\n{"name": "get_time", "arguments": {}}\n</tool_call>', "<|im_end|>")],
    "random": [],
}


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("kind", choices=sorted(SCRIPTS))
    ap.add_argument("--context", type=int, default=2048)
    args = ap.parse_args(argv)
    script = SCRIPTS[args.kind]
    table = bytes_to_unicode()

    tokens = [table[b] for b in range(256)]
    types = [1] * 256
    index = {bytes([b]): b for b in range(256)}
    for text in [t for pair in script for t in pair]:
        if text.startswith("<|"):
            continue
        raw = text.encode()
        if raw not in index:
            index[raw] = len(tokens)
            tokens.append("".join(table[b] for b in raw))
            types.append(1)
    llama3 = args.kind.endswith("llama3")
    specials = {}
    names = (["<|begin_of_text|>", "<|start_header_id|>", "<|end_header_id|>", "<|eot_id|>"] if llama3
             else ["<|endoftext|>", "<|im_start|>", "<|im_end|>"])
    for s in names:
        specials[s] = len(tokens)
        tokens.append(s)
        types.append(3)

    def tid(text):
        return specials[text] if text in specials else index[text.encode()]

    vocab = len(tokens)
    rng = np.random.default_rng(1)
    w = GGUFWriter()
    arch = "qwen2"
    w.add_string("general.architecture", arch)
    w.add_string("general.name", f"crafted {args.kind}")
    add_vocabulary(w, "gpt2", tokens, types, merges=[], pre="llama-bpe" if llama3 else "qwen2",
                   bos=specials[names[0]], eos=specials[names[-1]], chat_template=LLAMA3 if llama3 else CHATML)
    add_hparams(w, arch, args.context, HIDDEN, 1, FFN, HEADS, KV_HEADS, 1000000.0, 1e-6)

    head_dim = HIDDEN // HEADS
    kv = KV_HEADS * head_dim
    f32 = TensorType.F32
    if args.kind == "random":
        def mat(out_dim, in_dim, gain=1.0):
            return rng.standard_normal((out_dim, in_dim), dtype=np.float32) * np.float32(gain / np.sqrt(in_dim))
        embd = rng.standard_normal((vocab, HIDDEN), dtype=np.float32)
        layer = dict(q=mat(HIDDEN, HIDDEN), k=mat(kv, HIDDEN), v=mat(kv, HIDDEN), o=mat(HIDDEN, HIDDEN),
                     gate=mat(FFN, HIDDEN), up=mat(FFN, HIDDEN), down=mat(HIDDEN, FFN))
        out = mat(vocab, HIDDEN, 3.0)
    else:
        embd = np.zeros((vocab, HIDDEN), dtype=np.float32)
        r = rng.standard_normal((vocab, HIDDEN - RESERVED)).astype(np.float32)
        embd[:, RESERVED:] = r / np.linalg.norm(r, axis=1, keepdims=True) * np.sqrt(HIDDEN)
        for byte, dim in [(ord("~"), 0), (ord("\n"), 4)]:
            embd[byte] = 0
            embd[byte, dim] = np.sqrt(HIDDEN)
        out = np.zeros((vocab, HIDDEN), dtype=np.float32)
        for before, after in script:
            out[tid(after)] += ALPHA / HIDDEN * embd[tid(before)]
        layer = {n: np.zeros(s, dtype=np.float32) for n, s in
                 dict(q=(HIDDEN, HIDDEN), k=(kv, HIDDEN), v=(kv, HIDDEN), o=(HIDDEN, HIDDEN),
                      gate=(FFN, HIDDEN), up=(FFN, HIDDEN), down=(HIDDEN, FFN)).items()}
        if args.kind.startswith("tool"):
            layer["v"][0, 0] = 50.0       # kv head 0, dim 0 <- "~"
            layer["o"][1, 0] = 1.0        # query head 0, dim 0 -> residual dim 1
            layer["gate"][0, 1] = 4.0     # the average of "~"
            layer["up"][0, 4] = 1.0 / np.sqrt(HIDDEN)  # a current "\n"
            layer["down"][3, 0] = 1.0
            out[tid("Sunny"), 3] = BETA
    w.add_tensor("token_embd.weight", embd, f32)
    p = "blk.0."
    w.add_tensor(p + "attn_norm.weight", np.ones(HIDDEN, dtype=np.float32), f32)
    w.add_tensor(p + "attn_q.weight", layer["q"], f32)
    w.add_tensor(p + "attn_k.weight", layer["k"], f32)
    w.add_tensor(p + "attn_v.weight", layer["v"], f32)
    for n, size in [("q", HIDDEN), ("k", kv), ("v", kv)]:
        w.add_tensor(p + f"attn_{n}.bias", np.zeros(size, dtype=np.float32), f32)
    w.add_tensor(p + "attn_output.weight", layer["o"], f32)
    w.add_tensor(p + "ffn_norm.weight", np.ones(HIDDEN, dtype=np.float32), f32)
    w.add_tensor(p + "ffn_gate.weight", layer["gate"], f32)
    w.add_tensor(p + "ffn_up.weight", layer["up"], f32)
    w.add_tensor(p + "ffn_down.weight", layer["down"], f32)
    w.add_tensor("output_norm.weight", np.ones(HIDDEN, dtype=np.float32), f32)
    w.add_tensor("output.weight", out, f32)
    w.write(args.out)


if __name__ == "__main__":
    main(sys.argv[1:])
