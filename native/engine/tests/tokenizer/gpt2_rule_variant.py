#!/usr/bin/env python3
"""Writes a published byte-level vocabulary again with GPT-2's own
pre-tokenizer configuration (ByteLevel with its built-in split pattern, no
split pattern of its own, merges always applied), so that the GPT-2 rule is
checked against a reference on a real vocabulary too.

    gpt2_rule_variant.py PACKAGE_DIR OUT_DIR

OUT_DIR gets models/tokenizer.json and models/tokenizer_config.json, laid out
as a package directory.
"""

import json
import os
import shutil
import sys


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    source, out = (os.path.join(argv[0], "models"), os.path.join(argv[1], "models"))
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(source, "tokenizer.json"), encoding="utf-8") as f:
        tok = json.load(f)
    tok["normalizer"] = None
    tok["pre_tokenizer"] = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True}
    tok["model"]["ignore_merges"] = False
    with open(os.path.join(out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tok, f, ensure_ascii=False)
    shutil.copyfile(os.path.join(source, "tokenizer_config.json"), os.path.join(out, "tokenizer_config.json"))


if __name__ == "__main__":
    main(sys.argv[1:])
