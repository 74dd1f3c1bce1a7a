#!/usr/bin/env python3
"""Converts a tokenizer.json (and its tokenizer_config.json) into the
tokenizer metadata of a GGUF file, around a tiny random model, so that the
engine reads a real vocabulary the way it reads any model file.

    tokenizer_json_to_gguf.py MODEL_DIR OUT.gguf

MODEL_DIR holds tokenizer.json and tokenizer_config.json. BPE models with byte
fallback (SentencePiece-style, Llama 2) become `llama` vocabularies with
scores; byte-level BPE models become `gpt2` vocabularies with merges and the
pre-tokenizer name of their split pattern.
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reference"))
from make_model import add_vocabulary, build_model  # noqa: E402

NORMAL, UNKNOWN, CONTROL, USER_DEFINED, UNUSED, BYTE = 1, 2, 3, 4, 5, 6

# The digit rule of a byte-level split pattern names its pre-tokenizer.
PRE_BY_DIGITS = {r"\p{N}{1,3}": "llama-bpe", r"\p{N}|": "qwen2"}


def pre_tokenizer_name(tok):
    patterns = []
    digits_apart = []

    def walk(node):
        if isinstance(node, dict):
            if node.get("type") == "Split":
                patterns.append(node["pattern"].get("Regex", ""))
            if node.get("type") == "Digits" and node.get("individual_digits"):
                digits_apart.append(True)
            for v in node.values():
                walk(v)
        elif isinstance(node, list):
            for v in node:
                walk(v)

    walk(tok.get("pre_tokenizer"))
    if digits_apart and not patterns:
        return "smollm"  # digits one at a time, then GPT-2's pattern
    for pattern in patterns:
        for marker, name in PRE_BY_DIGITS.items():
            if marker in pattern:
                return name
    return "default"


def merge_text(m):
    return m if isinstance(m, str) else " ".join(m)


def token_text(config, key):
    v = config.get(key)
    if isinstance(v, dict):
        v = v.get("content")
    return v


def convert(model_dir):
    """The vocabulary of MODEL_DIR as keyword arguments of add_vocabulary."""
    with open(os.path.join(model_dir, "tokenizer.json"), encoding="utf-8") as f:
        tok = json.load(f)
    with open(os.path.join(model_dir, "tokenizer_config.json"), encoding="utf-8") as f:
        config = json.load(f)
    model = tok["model"]
    assert model["type"] == "BPE", model["type"]
    vocab = dict(model["vocab"])
    added = tok.get("added_tokens", [])
    size = max(list(vocab.values()) + [a["id"] for a in added]) + 1
    tokens = [None] * size
    types = [NORMAL] * size
    for text, i in vocab.items():
        tokens[i] = text
    for a in added:
        tokens[a["id"]] = a["content"]
        types[a["id"]] = CONTROL if a["special"] else USER_DEFINED
    for i in range(size):
        if tokens[i] is None:  # ids no text claims, as padded vocabularies have
            tokens[i] = f"[PAD{i}]"
            types[i] = UNUSED
    merges = [merge_text(m) for m in model["merges"]]

    sentencepiece = bool(model.get("byte_fallback"))
    meta = {"tokens": tokens, "types": types}
    if sentencepiece:
        # Scores stand for merge order: a piece scores by its first merge, so
        # that "highest score first" merges in the order the file lists.
        scores = [0.0] * size
        seen = set()
        for rank, m in enumerate(merges):
            piece = m.replace(" ", "")
            i = vocab.get(piece)
            if i is not None and i not in seen:
                seen.add(i)
                scores[i] = -float(rank)
        for i, text in enumerate(tokens):
            if len(text) == 6 and text.startswith("<0x") and text.endswith(">"):
                types[i] = BYTE
        unk = model.get("unk_token")
        if unk is not None and unk in vocab:
            types[vocab[unk]] = UNKNOWN
            meta["unknown"] = vocab[unk]
        meta.update(kind="llama", scores=scores)
    else:
        meta.update(kind="gpt2", merges=merges, pre=pre_tokenizer_name(tok))

    ids = {t: i for i, t in enumerate(tokens)}
    for key, name in (("bos_token", "bos"), ("eos_token", "eos")):
        text = token_text(config, key)
        if text is not None and text in ids:
            meta[name] = ids[text]
    if "<|eot_id|>" in ids:
        meta["eot"] = ids["<|eot_id|>"]
    meta["add_bos"] = bool(config.get("add_bos_token", sentencepiece))
    template = config.get("chat_template")
    if isinstance(template, str):
        meta["chat_template"] = template
    return meta


def write(meta, out):
    """The smallest model of the vocabulary's usual architecture around it."""
    arch = "llama" if meta["kind"] == "llama" or meta.get("pre") == "llama-bpe" else "qwen3"
    build_model(arch, "Q8_0", "micro", vocabulary=lambda w: add_vocabulary(w, **meta)).write(out)


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    write(convert(argv[0]), argv[1])


if __name__ == "__main__":
    main(sys.argv[1:])
