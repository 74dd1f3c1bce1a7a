"""An independent forward pass for llama, qwen2 and qwen3 GGUF models, in
numpy (float64), written from the architectures' definitions:

- RMSNorm: x / sqrt(mean(x^2) + eps) * w.
- Attention with rotary positions on Q and K: pair i turns by pos * base^(-2i/d)
  (divided by rope_freqs[i] when the file has it). llama pairs (x[2i], x[2i+1]);
  qwen2 and qwen3 pair (x[i], x[i + d/2]). Query head h reads KV head
  h // (heads // kv_heads). qwen2 adds biases to Q, K, V; qwen3 RMS-normalises
  each head of Q and K (attn_q_norm, attn_k_norm) before the rotary.
- SwiGLU feed-forward: down(silu(gate x) * up x). Residuals around both.
- Output: output_norm, then output.weight, or token_embd.weight when absent.

`act8=True` models engines that round each matrix's input to 8 bits in blocks
of 32 with a float scale (amax / 127, rounded to nearest, ties to even) before
quantised products.
"""

import struct

import numpy as np

from gguf_writer import BLOCK, TensorType, dequantize

_FMT = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}


class GGUFFile:
    """Reads a GGUF v2/v3 file: metadata dict and tensors as float arrays (numpy order)."""

    def __init__(self, path):
        self.raw = open(path, "rb").read()
        self.pos = 0
        assert self._take(4) == b"GGUF"
        self.version, n_tensors, n_kv = struct.unpack("<IQQ", self._take(20))
        self.meta = {}
        for _ in range(n_kv):
            key = self._string()
            (kind,) = struct.unpack("<I", self._take(4))
            self.meta[key] = self._value(kind)
        align = self.meta.get("general.alignment", 32)
        infos = []
        for _ in range(n_tensors):
            name = self._string()
            (nd,) = struct.unpack("<I", self._take(4))
            dims = struct.unpack(f"<{nd}Q", self._take(8 * nd))
            ttype, off = struct.unpack("<IQ", self._take(12))
            infos.append((name, dims, ttype, off))
        start = (self.pos + align - 1) // align * align
        self.tensors = {}
        self.types = {}
        for name, dims, ttype, off in infos:
            shape = tuple(reversed(dims))
            qk, size = BLOCK[TensorType(ttype)]
            nbytes = int(np.prod(dims)) // qk * size
            data = self.raw[start + off:start + off + nbytes]
            self.tensors[name] = dequantize(data, ttype, shape).astype(np.float64)
            self.types[name] = TensorType(ttype)

    def _take(self, n):
        b = self.raw[self.pos:self.pos + n]
        self.pos += n
        return b

    def _string(self):
        (n,) = struct.unpack("<Q", self._take(8))
        return self._take(n).decode("utf-8", "replace")

    def _value(self, kind):
        if kind == 8:
            return self._string()
        if kind == 9:
            elem, count = struct.unpack("<IQ", self._take(12))
            return [self._value(elem) for _ in range(count)]
        fmt = _FMT[kind]
        return struct.unpack(fmt, self._take(struct.calcsize(fmt)))[0]


def round_act8(x):
    """x (..., n) rounded as 8-bit blocks of 32: d = amax/127, q = round(x/d)."""
    shape = x.shape
    b = x.reshape(-1, 32).astype(np.float32)
    amax = np.abs(b).max(axis=1, keepdims=True)
    d = amax / np.float32(127)
    inv = np.where(d > 0, np.float32(1) / np.where(d > 0, d, 1), 0).astype(np.float32)
    q = np.rint(b * inv)
    return (q * d).astype(np.float64).reshape(shape)


class Reference:
    def __init__(self, path, act8=False):
        f = GGUFFile(path)
        self.f = f
        m = f.meta
        a = m["general.architecture"]
        self.arch = a
        self.layers = m[f"{a}.block_count"]
        self.hidden = m[f"{a}.embedding_length"]
        self.heads = m[f"{a}.attention.head_count"]
        self.kv_heads = m[f"{a}.attention.head_count_kv"]
        self.head_dim = m.get(f"{a}.attention.key_length", self.hidden // self.heads)
        self.eps = m[f"{a}.attention.layer_norm_rms_epsilon"]
        self.base = m.get(f"{a}.rope.freq_base", 10000.0)
        self.t = f.tensors
        self.act8 = act8

    def _mm(self, name, x):
        """x (T, in) -> (T, out) through the weight of numpy shape (out, in)."""
        if self.act8 and self.f.types[name] not in (TensorType.F32, TensorType.F16, TensorType.BF16):
            x = round_act8(x)
        return x @ self.t[name].T

    def _norm(self, x, w):
        return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + self.eps) * w

    def _rope(self, x, positions):
        """x (T, heads, d) rotated in place of each position."""
        d = self.head_dim
        i = np.arange(d // 2)
        freq = self.base ** (-2.0 * i / d)
        if "rope_freqs.weight" in self.t:
            freq = freq / self.t["rope_freqs.weight"]
        ang = positions[:, None] * freq[None, :]
        c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
        out = x.copy()
        if self.arch == "llama":
            x0, x1 = x[..., 0::2], x[..., 1::2]
            out[..., 0::2] = x0 * c - x1 * s
            out[..., 1::2] = x0 * s + x1 * c
        else:
            x0, x1 = x[..., : d // 2], x[..., d // 2:]
            out[..., : d // 2] = x0 * c - x1 * s
            out[..., d // 2:] = x0 * s + x1 * c
        return out

    def logits(self, tokens):
        """Logits (T, vocab) at every position of one sequence."""
        T = len(tokens)
        d, H, KV = self.head_dim, self.heads, self.kv_heads
        pos = np.arange(T, dtype=np.float64)
        x = self.t["token_embd.weight"][np.asarray(tokens)]
        mask = np.triu(np.full((T, T), -np.inf), 1)
        for l in range(self.layers):
            p = f"blk.{l}."
            h = self._norm(x, self.t[p + "attn_norm.weight"])
            q = self._mm(p + "attn_q.weight", h)
            k = self._mm(p + "attn_k.weight", h)
            v = self._mm(p + "attn_v.weight", h)
            if self.arch == "qwen2":
                q = q + self.t[p + "attn_q.bias"]
                k = k + self.t[p + "attn_k.bias"]
                v = v + self.t[p + "attn_v.bias"]
            q = q.reshape(T, H, d)
            k = k.reshape(T, KV, d)
            v = v.reshape(T, KV, d)
            if self.arch == "qwen3":
                q = self._norm(q, self.t[p + "attn_q_norm.weight"])
                k = self._norm(k, self.t[p + "attn_k_norm.weight"])
            q = self._rope(q, pos)
            k = self._rope(k, pos)
            out = np.zeros((T, H, d))
            for hh in range(H):
                kv = hh // (H // KV)
                s = q[:, hh, :] @ k[:, kv, :].T / np.sqrt(d) + mask
                s = np.exp(s - s.max(axis=1, keepdims=True))
                s /= s.sum(axis=1, keepdims=True)
                out[:, hh, :] = s @ v[:, kv, :]
            x = x + self._mm(p + "attn_output.weight", out.reshape(T, H * d))
            h = self._norm(x, self.t[p + "ffn_norm.weight"])
            g = self._mm(p + "ffn_gate.weight", h)
            u = self._mm(p + "ffn_up.weight", h)
            x = x + self._mm(p + "ffn_down.weight", g / (1 + np.exp(-g)) * u)
        x = self._norm(x, self.t["output_norm.weight"])
        name = "output.weight" if "output.weight" in self.t else "token_embd.weight"
        return self._mm(name, x)

    def greedy(self, tokens, n):
        """n greedy tokens after tokens (argmax, lowest id on ties)."""
        seq = list(tokens)
        for _ in range(n):
            seq.append(int(np.argmax(self.logits(seq)[-1])))
        return seq[len(tokens):]
