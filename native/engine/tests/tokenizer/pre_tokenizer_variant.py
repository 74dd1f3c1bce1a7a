#!/usr/bin/env python3
"""Writes a published byte-level vocabulary again with another model's
pre-tokenizer configuration, so that rules whose own tokenizers are not among
our references are still checked against a reference on a real vocabulary.

    pre_tokenizer_variant.py PACKAGE_DIR OUT_DIR gpt2|smollm

gpt2: ByteLevel with its built-in split pattern, as GPT-2's tokenizer has it.
smollm: every digit split off first, then the same, as SmolLM's has it.
Both apply merges always (no whole-word shortcut) and no normalizer. OUT_DIR
gets models/tokenizer.json and models/tokenizer_config.json, laid out as a
package directory.
"""

import json
import os
import shutil
import sys

BYTE_LEVEL = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True}
RULES = {
    "gpt2": BYTE_LEVEL,
    "smollm": {"type": "Sequence", "pretokenizers": [{"type": "Digits", "individual_digits": True}, BYTE_LEVEL]},
}


def main(argv):
    if len(argv) != 3 or argv[2] not in RULES:
        sys.exit(__doc__)
    source, out = (os.path.join(argv[0], "models"), os.path.join(argv[1], "models"))
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(source, "tokenizer.json"), encoding="utf-8") as f:
        tok = json.load(f)
    tok["normalizer"] = None
    tok["pre_tokenizer"] = RULES[argv[2]]
    tok["model"]["ignore_merges"] = False
    with open(os.path.join(out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tok, f, ensure_ascii=False)
    shutil.copyfile(os.path.join(source, "tokenizer_config.json"), os.path.join(out, "tokenizer_config.json"))


if __name__ == "__main__":
    main(sys.argv[1:])
