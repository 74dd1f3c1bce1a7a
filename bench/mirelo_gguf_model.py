#!/usr/bin/env python3
"""Writes a random-weight model of a real shape around a real vocabulary, for
bench/mirelo_gguf.sh: Qwen2.5-0.5B's shape (qwen2, 24 layers, hidden 896,
vocabulary 151936) with the Qwen3 tokenizer's 151,669 tokens, merges and chat
template (the npm package the tokenizer tests install).

    mirelo_gguf_model.py OUT.gguf TOKENIZER_MODELS_DIR [--type Q8_0]
"""

import argparse
import os
import sys

root = os.path.join(os.path.dirname(__file__), "..", "native", "engine", "tests")
sys.path.insert(0, os.path.join(root, "reference"))
sys.path.insert(0, os.path.join(root, "tokenizer"))
from make_model import add_vocabulary, build_model  # noqa: E402
from tokenizer_json_to_gguf import convert  # noqa: E402


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("tokenizer")
    ap.add_argument("--type", default="Q8_0")
    args = ap.parse_args(argv)
    meta = convert(args.tokenizer)
    # Published files pad the vocabulary to the output matrix's rows.
    rows = 151936
    for i in range(len(meta["tokens"]), rows):
        meta["tokens"].append(f"[PAD{i}]")
        meta["types"].append(5)
    meta["add_bos"] = False
    meta.setdefault("pre", "qwen2")
    w = build_model("qwen2", args.type, "qwen2.5-0.5b", vocabulary=lambda w: add_vocabulary(w, **meta))
    w.write(args.out)


if __name__ == "__main__":
    main(sys.argv[1:])
