#!/usr/bin/env python3
"""Broken and hostile GGUF files through the real mirelo-gguf binary: each must
end with exit status 2 and one line on stderr naming the file and the problem,
never a crash or a sanitizer report. A few sound files then check what
`tokenize` and `info` print.

    hostile_files_test.py --binary path/to/mirelo-gguf
"""

import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gguf_writer import Kind  # noqa: E402
from make_model import build_model  # noqa: E402


def base():
    return build_model("qwen2", "Q8_0", seed=1)


def with_meta(key, kind, value):
    w = base()
    w.metadata = [m for m in w.metadata if m[0] != key]
    if kind is not None:
        w.add(key, kind, value)
    return w


def with_tensor(name, fn):
    w = base()
    for t in w.tensors:
        if t[0] == name:
            fn(t)
    return w


def drop_tensor(name):
    w = base()
    w.tensors = [t for t in w.tensors if t[0] != name]
    return w


def header_end(w):
    """Offset where the tensor infos end (before padding)."""
    data = w.to_bytes()
    total = sum(len(t[3]) + (-len(t[3]) % w.alignment) for t in w.tensors)
    return data, len(data) - total


def cut(fraction_of_header=None, data_bytes=None):
    def make():
        w = base()
        data, end = header_end(w)
        if fraction_of_header is not None:
            return data[: int(end * fraction_of_header)]
        return data[: len(data) - data_bytes]
    return make


def offsets(shift):
    def make():
        w = base()
        placed, pos = [], 0
        for t in w.tensors:
            pos += -pos % w.alignment
            placed.append(pos)
            pos += len(t[3])
        return w.to_bytes(offsets=shift(placed))
    return make


def raw(kind_value, payload, key="general.bad"):
    w = base()
    w.raw_metadata(key, kind_value, payload)
    return w


def set_type(ttype):
    def fn(t):
        t[2] = ttype
    return fn


def set_dims(dims):
    def fn(t):
        t[1] = dims
    return fn


def version(v):
    w = base()
    w.version = v
    return w


def header_bytes(b):
    return lambda: b


CASES = [
    # (name, file bytes or writer, words the message must contain)
    ("bad magic", lambda: b"GGML" + base().to_bytes()[4:], "magic"),
    ("empty file", header_bytes(b""), "magic"),
    ("version 1", lambda: version(1), "version 1"),
    ("version 4", lambda: version(4), "version 4"),
    ("truncated header", header_bytes(b"GGUF\x03\x00\x00\x00\x01"), "truncated"),
    ("truncated in metadata", cut(fraction_of_header=0.3), "truncated"),
    ("truncated in tensor infos", cut(fraction_of_header=0.97), "truncated"),
    ("truncated tensor data", cut(data_bytes=100), "outside the file"),
    ("metadata count beyond the file", header_bytes(b"GGUF" + struct.pack("<IQQ", 3, 0, 1 << 62)), "metadata count"),
    ("tensor count beyond the file", header_bytes(b"GGUF" + struct.pack("<IQQ", 3, 1 << 40, 0)), "tensor count"),
    ("string length beyond the file", lambda: raw(Kind.STRING, struct.pack("<Q", 1 << 62)), "truncated"),
    ("array count beyond the file", lambda: raw(Kind.ARRAY, struct.pack("<IQ", Kind.U32, 1 << 61)), "truncated"),
    ("array of arrays", lambda: raw(Kind.ARRAY, struct.pack("<IQ", Kind.ARRAY, 1)), "array of arrays"),
    ("unknown value kind", lambda: raw(13, b"\0" * 8), "unknown value kind"),
    ("offset outside the file", offsets(lambda p: p[:-1] + [1 << 40]), "outside the file"),
    ("misaligned offset", offsets(lambda p: [p[0] + 4] + p[1:]), "alignment"),
    ("alignment not a power of two", lambda: with_meta("general.alignment", Kind.U32, 24), "power of two"),
    ("alignment of the wrong kind", lambda: with_meta("general.alignment", Kind.F32, 32.0), "general.alignment"),
    ("dimensions whose size overflows", lambda: with_tensor("blk.0.attn_q.weight", set_dims([1 << 32, 1 << 32, 1 << 32])),
     "impossible dimension"),
    ("five dimensions", lambda: with_tensor("blk.0.attn_q.weight", set_dims([32, 1, 1, 1, 1])), "dimensions"),
    ("unsupported tensor type", lambda: with_tensor("blk.0.ffn_up.weight", set_type(10)), "Q2_K"),
    ("unknown tensor type", lambda: with_tensor("blk.0.ffn_up.weight", set_type(99)), "unsupported type 99"),
    ("row not a multiple of the block", lambda: with_tensor("blk.0.ffn_up.weight", set_dims([48, 512])), "multiple"),
    ("unsupported architecture", lambda: with_meta("general.architecture", Kind.STRING, "gpt9"), "gpt9"),
    ("missing architecture", lambda: with_meta("general.architecture", None, None), "general.architecture"),
    ("missing context length", lambda: with_meta("qwen2.context_length", None, None), "qwen2.context_length"),
    ("missing epsilon", lambda: with_meta("qwen2.attention.layer_norm_rms_epsilon", None, None), "epsilon"),
    ("block count as a float", lambda: with_meta("qwen2.block_count", Kind.F32, 2.0), "qwen2.block_count"),
    ("heads not a multiple of KV heads", lambda: with_meta("qwen2.attention.head_count_kv", Kind.U32, 3), "KV heads"),
    ("more layers than tensors", lambda: with_meta("qwen2.block_count", Kind.U32, 3), "blk.2"),
    ("missing tensor", lambda: drop_tensor("blk.1.ffn_down.weight"), "blk.1.ffn_down.weight"),
    ("missing qwen2 bias", lambda: drop_tensor("blk.0.attn_k.bias"), "attn_k.bias"),
    ("inconsistent matrix shape", lambda: with_tensor("blk.0.attn_q.weight", lambda t: (t[1].__setitem__(1, 128),
                                                                                            t.__setitem__(3, t[3][:len(t[3]) // 2]))),
     "blk.0.attn_q.weight"),
    ("matrix with one dimension", lambda: with_tensor("token_embd.weight", lambda t: t.__setitem__(1, [t[1][0] * t[1][1]])),
     "token_embd.weight"),
    ("vocabulary and embedding disagree", lambda: with_meta("tokenizer.ggml.tokens", Kind.ARRAY, (Kind.STRING, ["a"] * 10)),
     "vocabulary"),
    ("duplicate tensor", lambda: (lambda w: (w.tensors.append(list(w.tensors[0])), w)[1])(base()), "duplicate"),
]


# The same binary on sound files: (name, file writer, arguments after FILE
# with the command first, the JSON that stdout must hold). base()'s byte-level
# vocabulary merges "hello" to 259 and " wor" to 262; 264 is <|im_start|>.
WORKING = [
    ("tokenize with merges", base, ["tokenize", "hello world"], [259, 262, ord("l"), ord("d")]),
    ("tokenize a chat marker as text", base, ["tokenize", "<|im_start|>"], [ord(c) for c in "<|im_start|>"]),
    ("tokenize a chat marker as special", base, ["tokenize", "<|im_start|>", "--special"], [264]),
    ("info names the chat format", base, ["info"], {"chat_format": "chatml"}),
    ("info reports an unknown template", lambda: with_meta("tokenizer.chat_template", Kind.STRING, "{{ odd }}"),
     ["info"], {"chat_format": None, "chat_format_problem": "template"}),
    ("info without a template", lambda: with_meta("tokenizer.chat_template", None, None), ["info"],
     {"chat_format": None}),
]


def check_working(binary, tmp):
    failures = 0
    for i, (name, make, words, want) in enumerate(WORKING):
        path = os.path.join(tmp, f"working{i}.gguf")
        make().write(path)
        out = subprocess.run([binary, words[0], path] + words[1:], capture_output=True, text=True, timeout=60)
        problems = []
        if out.returncode != 0 or out.stderr:
            problems.append(f"exit {out.returncode}, stderr {out.stderr!r}")
        else:
            got = json.loads(out.stdout)
            if isinstance(want, list):
                if got != want:
                    problems.append(f"ids {got} instead of {want}")
            else:
                for key, value in want.items():
                    if key not in got:
                        problems.append(f"no {key}")
                    elif isinstance(value, str) and key.endswith("_problem"):
                        if value not in got[key]:
                            problems.append(f"{key} {got[key]!r} lacks '{value}'")
                    elif got[key] != value:
                        problems.append(f"{key} {got[key]!r} instead of {value!r}")
                if "chat_format_problem" not in want and "chat_format_problem" in got:
                    problems.append(f"unexpected problem {got['chat_format_problem']!r}")
        if problems:
            failures += 1
            print(f"FAIL {name}: {'; '.join(problems)}")
        else:
            print(f"ok {name}")
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    args = ap.parse_args()
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        def expect_failure(name, argv, path, words):
            nonlocal failures
            out = subprocess.run(argv, capture_output=True, text=True, timeout=60)
            lines = out.stderr.strip().splitlines()
            problems = []
            if out.returncode != 2:
                problems.append(f"exit {out.returncode}")
            if len(lines) != 1:
                problems.append(f"{len(lines)} lines on stderr")
            elif path not in lines[0] or words.lower() not in lines[0].lower():
                problems.append(f"message {lines[0]!r} lacks the file or '{words}'")
            if out.stdout:
                problems.append("output on stdout")
            if problems:
                failures += 1
                print(f"FAIL {name}: {'; '.join(problems)}\n{out.stderr}")
            else:
                print(f"ok {name}: {lines[0]}")

        for i, (name, make, words) in enumerate(CASES):
            made = make()
            data = made if isinstance(made, (bytes, bytearray)) else made.to_bytes()
            path = os.path.join(tmp, f"case{i}.gguf")
            with open(path, "wb") as f:
                f.write(data)
            for command in ("info", "eval"):
                argv = [args.binary, command, path] + (["--tokens", "1,2"] if command == "eval" else [])
                expect_failure(f"{name} ({command})", argv, path, words)

        good = os.path.join(tmp, "good.gguf")
        base().write(good)
        expect_failure("token outside the vocabulary", [args.binary, "eval", good, "--tokens", "1,99999"], good,
                       "outside the vocabulary")
        expect_failure("negative token", [args.binary, "eval", good, "--tokens", "-1"], good, "outside the vocabulary")
        expect_failure("generation beyond the context", [args.binary, "eval", good, "--tokens", "1", "--generate",
                                                         "100000"], good, "context")
        failures += check_working(args.binary, tmp)
        missing = os.path.join(tmp, "absent.gguf")
        expect_failure("no such file", [args.binary, "info", missing], missing, "cannot open")
        expect_failure("a directory", [args.binary, "info", tmp], tmp, "not a regular file")
    print(f"{failures} failures" if failures else "all hostile files rejected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
