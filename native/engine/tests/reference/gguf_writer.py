"""A GGUF writer for tests: metadata of every kind, arrays, strings and tensors
in F32/F16/BF16 and the block-quantised types, plus numpy dequantisers that
decode the same bytes back (the reference forward pass runs on those).

    from gguf_writer import GGUFWriter, Kind, TensorType
    w = GGUFWriter(version=3)            # 2 writes the same layout, version 2
    w.add_u32("llama.block_count", 2)     # add_u8/i8/u16/i16/u32/i32/u64/i64
    w.add_f32("llama.rope.freq_base", 1e4)  # add_f32/add_f64/add_bool
    w.add_string("general.architecture", "llama")
    w.add_array("tokenizer.ggml.tokens", Kind.STRING, ["a", "b"])
    w.add_array("tokenizer.ggml.scores", Kind.F32, [0.0, -1.0])
    w.add_tensor("token_embd.weight", array_of_shape_out_in, TensorType.Q8_0)
    w.write("model.gguf")

Arrays are given in numpy order (outermost first: a weight of shape (out, in)
for y = W x); the file stores dims innermost first, as the format wants.
Everything is little-endian. Hostile-file tests use `raw_metadata`,
`raw_tensor` and `tensor_bytes` to write what a correct writer never would.
"""

import enum
import struct

import numpy as np


class Kind(enum.IntEnum):
    U8 = 0
    I8 = 1
    U16 = 2
    I16 = 3
    U32 = 4
    I32 = 5
    F32 = 6
    BOOL = 7
    STRING = 8
    ARRAY = 9
    U64 = 10
    I64 = 11
    F64 = 12


class TensorType(enum.IntEnum):
    F32 = 0
    F16 = 1
    Q4_0 = 2
    Q4_1 = 3
    Q5_0 = 6
    Q5_1 = 7
    Q8_0 = 8
    Q4_K = 12
    Q5_K = 13
    Q6_K = 14
    BF16 = 30


# (elements per block, bytes per block)
BLOCK = {
    TensorType.F32: (1, 4),
    TensorType.F16: (1, 2),
    TensorType.BF16: (1, 2),
    TensorType.Q4_0: (32, 18),
    TensorType.Q4_1: (32, 20),
    TensorType.Q5_0: (32, 22),
    TensorType.Q5_1: (32, 24),
    TensorType.Q8_0: (32, 34),
    TensorType.Q4_K: (256, 144),
    TensorType.Q5_K: (256, 176),
    TensorType.Q6_K: (256, 210),
}

_SCALAR = {
    Kind.U8: "<B", Kind.I8: "<b", Kind.U16: "<H", Kind.I16: "<h",
    Kind.U32: "<I", Kind.I32: "<i", Kind.F32: "<f", Kind.BOOL: "<?",
    Kind.U64: "<Q", Kind.I64: "<q", Kind.F64: "<d",
}


def _string(s):
    b = s.encode("utf-8") if isinstance(s, str) else bytes(s)
    return struct.pack("<Q", len(b)) + b


def encode_value(kind, value):
    """The bytes of one metadata value (without its kind), as the file holds it."""
    kind = Kind(kind)
    if kind == Kind.STRING:
        return _string(value)
    if kind == Kind.ARRAY:
        elem_kind, values = value
        out = struct.pack("<IQ", int(elem_kind), len(values))
        return out + b"".join(encode_value(elem_kind, v) for v in values)
    return struct.pack(_SCALAR[kind], value)


class GGUFWriter:
    def __init__(self, version=3, alignment=None):
        self.version = version
        self.alignment = alignment if alignment is not None else 32
        self.metadata = []  # (key, kind, encoded value bytes)
        self.tensors = []   # (name, dims innermost first, type, data bytes)
        if alignment is not None:
            self.add_u32("general.alignment", alignment)

    # --- metadata -----------------------------------------------------------
    def add(self, key, kind, value):
        self.metadata.append((key, Kind(kind), encode_value(kind, value)))

    def add_u8(self, key, v): self.add(key, Kind.U8, v)
    def add_i8(self, key, v): self.add(key, Kind.I8, v)
    def add_u16(self, key, v): self.add(key, Kind.U16, v)
    def add_i16(self, key, v): self.add(key, Kind.I16, v)
    def add_u32(self, key, v): self.add(key, Kind.U32, v)
    def add_i32(self, key, v): self.add(key, Kind.I32, v)
    def add_u64(self, key, v): self.add(key, Kind.U64, v)
    def add_i64(self, key, v): self.add(key, Kind.I64, v)
    def add_f32(self, key, v): self.add(key, Kind.F32, v)
    def add_f64(self, key, v): self.add(key, Kind.F64, v)
    def add_bool(self, key, v): self.add(key, Kind.BOOL, bool(v))
    def add_string(self, key, v): self.add(key, Kind.STRING, v)

    def add_array(self, key, elem_kind, values):
        self.add(key, Kind.ARRAY, (Kind(elem_kind), list(values)))

    def raw_metadata(self, key, kind_value, payload):
        """A pair whose kind and payload bytes are written as given (hostile files)."""
        self.metadata.append((key, int(kind_value), bytes(payload)))

    # --- tensors ------------------------------------------------------------
    def add_tensor(self, name, array, ttype=TensorType.F32):
        array = np.asarray(array, dtype=np.float32)
        ttype = TensorType(ttype)
        dims = list(reversed(array.shape))
        self.tensors.append([name, dims, int(ttype), quantize(array, ttype)])

    def raw_tensor(self, name, dims, type_value, data):
        """A tensor info and data written as given (hostile files)."""
        self.tensors.append([name, list(dims), int(type_value), bytes(data)])

    # --- output -------------------------------------------------------------
    def to_bytes(self, offsets=None):
        """The file. `offsets` may override tensor data offsets (hostile files)."""
        out = bytearray(b"GGUF")
        out += struct.pack("<IQQ", self.version, len(self.tensors), len(self.metadata))
        for key, kind, payload in self.metadata:
            out += _string(key) + struct.pack("<I", int(kind)) + payload
        data = bytearray()
        placed = []
        for _, _, _, blob in self.tensors:
            data += b"\0" * (-len(data) % self.alignment)
            placed.append(len(data))
            data += blob
        if offsets is not None:
            placed = list(offsets)
        for (name, dims, ttype, _), off in zip(self.tensors, placed):
            out += _string(name) + struct.pack("<I", len(dims))
            out += b"".join(struct.pack("<Q", d) for d in dims)
            out += struct.pack("<IQ", ttype, off)
        out += b"\0" * (-len(out) % self.alignment)
        return bytes(out + data)

    def write(self, path, offsets=None):
        with open(path, "wb") as f:
            f.write(self.to_bytes(offsets))


# --- quantisation ----------------------------------------------------------
def _f16_bytes(a):
    return np.asarray(a, dtype=np.float32).astype("<f2")


def quantize(array, ttype):
    """The data bytes of `array` (numpy order, last axis contiguous) in `ttype`."""
    ttype = TensorType(ttype)
    a = np.ascontiguousarray(array, dtype=np.float32)
    if ttype == TensorType.F32:
        return a.astype("<f4").tobytes()
    if ttype == TensorType.F16:
        return a.astype("<f2").tobytes()
    if ttype == TensorType.BF16:
        bits = a.view(np.uint32).astype(np.uint64)
        # round to nearest even on the dropped 16 bits
        rounded = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16
        return rounded.astype("<u2").tobytes()
    qk, _ = BLOCK[ttype]
    if a.shape[-1] % qk:
        raise ValueError(f"rows of {a.shape[-1]} are not a multiple of {qk} for {ttype.name}")
    blocks = a.reshape(-1, qk)
    step = 1 << 16  # bounds the quantisers' temporaries on real-shape models
    return b"".join(_QUANTIZERS[ttype](blocks[i:i + step]).tobytes() for i in range(0, len(blocks), step))


def _pack_nibbles32(q):
    """q: (n, 32) in 0..15 -> (n, 16) bytes: element j low nibble, j+16 high."""
    q = q.astype(np.uint8)
    return (q[:, :16] | (q[:, 16:] << 4)).astype(np.uint8)


def _high_bits32(q):
    """q: (n, 32) 5-bit values -> (n,) u32 whose bit j is element j's fifth bit."""
    bits = ((q.astype(np.uint32) >> 4) & 1) << np.arange(32, dtype=np.uint32)
    return bits.sum(axis=1, dtype=np.uint64).astype("<u4")


def _q8_0(b):
    amax = np.abs(b).max(axis=1)
    d = amax / 127.0
    inv = np.where(d > 0, 1.0 / np.where(d > 0, d, 1), 0)
    q = np.clip(np.round(b * inv[:, None]), -127, 127).astype(np.int8)
    out = np.zeros(len(b), dtype=[("d", "<f2"), ("q", "i1", 32)])
    out["d"] = d
    out["q"] = q
    return out


def _symmetric(b, levels):
    """d and q for d*(q - levels/2): the value of largest magnitude maps to -levels/2."""
    idx = np.abs(b).argmax(axis=1)
    mx = b[np.arange(len(b)), idx]
    d = mx / -(levels / 2)
    inv = np.where(d != 0, 1.0 / np.where(d != 0, d, 1), 0)
    q = np.clip(np.round(b * inv[:, None] + levels / 2), 0, levels - 1).astype(np.uint8)
    return d, q


def _affine(b, levels):
    """d, m and q for d*q + m."""
    mn = b.min(axis=1)
    mx = b.max(axis=1)
    d = (mx - mn) / (levels - 1)
    inv = np.where(d > 0, 1.0 / np.where(d > 0, d, 1), 0)
    q = np.clip(np.round((b - mn[:, None]) * inv[:, None]), 0, levels - 1).astype(np.uint8)
    return d, mn, q


def _q4_0(b):
    d, q = _symmetric(b, 16)
    out = np.zeros(len(b), dtype=[("d", "<f2"), ("qs", "u1", 16)])
    out["d"] = d
    out["qs"] = _pack_nibbles32(q)
    return out


def _q4_1(b):
    d, m, q = _affine(b, 16)
    out = np.zeros(len(b), dtype=[("d", "<f2"), ("m", "<f2"), ("qs", "u1", 16)])
    out["d"], out["m"], out["qs"] = d, m, _pack_nibbles32(q)
    return out


def _q5_0(b):
    d, q = _symmetric(b, 32)
    out = np.zeros(len(b), dtype=[("d", "<f2"), ("qh", "<u4"), ("qs", "u1", 16)])
    out["d"], out["qh"], out["qs"] = d, _high_bits32(q), _pack_nibbles32(q & 15)
    return out


def _q5_1(b):
    d, m, q = _affine(b, 32)
    out = np.zeros(len(b), dtype=[("d", "<f2"), ("m", "<f2"), ("qh", "<u4"), ("qs", "u1", 16)])
    out["d"], out["m"], out["qh"], out["qs"] = d, m, _high_bits32(q), _pack_nibbles32(q & 15)
    return out


def _pack_scales_k(sc, mn):
    """Eight 6-bit scales and eight 6-bit mins per row -> (n, 12) bytes.
    Bytes 0-3: scales 0-3 (low 6 bits), their top 2 bits carry scales 4-7's high bits;
    bytes 4-7: mins 0-3 likewise for mins 4-7; bytes 8-11: low nibble scale 4+j,
    high nibble min 4+j."""
    sc = sc.astype(np.uint8)
    mn = mn.astype(np.uint8)
    out = np.zeros((len(sc), 12), dtype=np.uint8)
    for j in range(4):
        out[:, j] = (sc[:, j] & 63) | ((sc[:, j + 4] >> 4) << 6)
        out[:, j + 4] = (mn[:, j] & 63) | ((mn[:, j + 4] >> 4) << 6)
        out[:, j + 8] = (sc[:, j + 4] & 15) | ((mn[:, j + 4] & 15) << 4)
    return out


def _kquant_affine(b, levels):
    """Super-blocks of 256 as eight sub-blocks of 32: x ~ d*sc*q - dmin*m."""
    n = len(b)
    sub = b.reshape(n, 8, 32)
    lo = np.minimum(sub.min(axis=2), 0)  # the min term subtracts, so m >= 0
    hi = sub.max(axis=2)
    scale = (hi - lo) / (levels - 1)
    mins = -lo
    d = scale.max(axis=1) / 63.0
    dmin = mins.max(axis=1) / 63.0
    d16 = _f16_bytes(d).astype(np.float32)
    dmin16 = _f16_bytes(dmin).astype(np.float32)
    sc = np.clip(np.round(scale / np.where(d16 > 0, d16, 1)[:, None]), 0, 63)
    m = np.clip(np.round(mins / np.where(dmin16 > 0, dmin16, 1)[:, None]), 0, 63)
    eff_d = d16[:, None] * sc
    eff_m = dmin16[:, None] * m
    inv = np.where(eff_d > 0, 1.0 / np.where(eff_d > 0, eff_d, 1), 0)
    q = np.clip(np.round((sub + eff_m[:, :, None]) * inv[:, :, None]), 0, levels - 1).astype(np.uint8)
    return d, dmin, sc, m, q.reshape(n, 256)


def _nibbles_k(q):
    """(n, 256) 4-bit -> (n, 128): each 32 bytes hold 64 elements, low nibbles first."""
    n = len(q)
    c = q.reshape(n, 4, 2, 32)
    return (c[:, :, 0, :] | (c[:, :, 1, :] << 4)).reshape(n, 128).astype(np.uint8)


def _q4_k(b):
    d, dmin, sc, m, q = _kquant_affine(b, 16)
    out = np.zeros(len(b), dtype=[("d", "<f2"), ("dmin", "<f2"), ("scales", "u1", 12), ("qs", "u1", 128)])
    out["d"], out["dmin"], out["scales"], out["qs"] = d, dmin, _pack_scales_k(sc, m), _nibbles_k(q)
    return out


def _q5_k(b):
    d, dmin, sc, m, q = _kquant_affine(b, 32)
    n = len(b)
    # qh[l] bit 2c is element (64c + l)'s fifth bit, bit 2c+1 that of (64c + 32 + l)
    hb = ((q >> 4) & 1).reshape(n, 8, 32).astype(np.uint8)
    qh = np.zeros((n, 32), dtype=np.uint8)
    for s in range(8):
        qh |= hb[:, s, :] << s
    out = np.zeros(n, dtype=[("d", "<f2"), ("dmin", "<f2"), ("scales", "u1", 12),
                             ("qh", "u1", 32), ("qs", "u1", 128)])
    out["d"], out["dmin"], out["scales"] = d, dmin, _pack_scales_k(sc, m)
    out["qh"], out["qs"] = qh, _nibbles_k(q & 15)
    return out


def _q6_k(b):
    n = len(b)
    sub = b.reshape(n, 16, 16)
    idx = np.abs(sub).argmax(axis=2)
    mx = np.take_along_axis(sub, idx[:, :, None], axis=2)[:, :, 0]
    scale = mx / -32.0
    d = np.abs(scale).max(axis=1) / 127.0
    d16 = _f16_bytes(d).astype(np.float32)
    sc = np.clip(np.round(scale / np.where(d16 > 0, d16, 1)[:, None]), -128, 127).astype(np.int8)
    eff = d16[:, None] * sc
    inv = np.where(eff != 0, 1.0 / np.where(eff != 0, eff, 1), 0)
    q = np.clip(np.round(sub * inv[:, :, None]) + 32, 0, 63).astype(np.uint8).reshape(n, 256)
    ql = np.zeros((n, 128), dtype=np.uint8)
    qh = np.zeros((n, 64), dtype=np.uint8)
    for h in range(2):  # two halves of 128 elements
        e = q[:, 128 * h:128 * (h + 1)]
        for l in range(32):
            q1, q2, q3, q4 = e[:, l], e[:, l + 32], e[:, l + 64], e[:, l + 96]
            ql[:, 64 * h + l] = (q1 & 15) | ((q3 & 15) << 4)
            ql[:, 64 * h + l + 32] = (q2 & 15) | ((q4 & 15) << 4)
            qh[:, 32 * h + l] = (q1 >> 4) | ((q2 >> 4) << 2) | ((q3 >> 4) << 4) | ((q4 >> 4) << 6)
    out = np.zeros(n, dtype=[("ql", "u1", 128), ("qh", "u1", 64), ("scales", "i1", 16), ("d", "<f2")])
    out["ql"], out["qh"], out["scales"], out["d"] = ql, qh, sc, d
    return out


_QUANTIZERS = {
    TensorType.Q8_0: _q8_0, TensorType.Q4_0: _q4_0, TensorType.Q4_1: _q4_1,
    TensorType.Q5_0: _q5_0, TensorType.Q5_1: _q5_1, TensorType.Q4_K: _q4_k,
    TensorType.Q5_K: _q5_k, TensorType.Q6_K: _q6_k,
}


# --- dequantisation (decodes bytes; shares nothing with the quantisers) -----
def _f16(raw, off):
    return raw[:, off:off + 2].copy().view("<f2")[:, 0].astype(np.float32)


def _nibbles32(qs):
    return np.concatenate([qs & 15, qs >> 4], axis=1).astype(np.int32)


def _bits32(raw, off):
    qh = raw[:, off:off + 4].copy().view("<u4")[:, 0]
    return ((qh[:, None] >> np.arange(32, dtype=np.uint32)) & 1).astype(np.int32)


def _scales_k(s):
    """(n, 12) -> scales (n, 8), mins (n, 8)."""
    s = s.astype(np.int32)
    sc = np.zeros((len(s), 8), dtype=np.int32)
    mn = np.zeros((len(s), 8), dtype=np.int32)
    for j in range(4):
        sc[:, j] = s[:, j] & 63
        mn[:, j] = s[:, j + 4] & 63
        sc[:, j + 4] = (s[:, j + 8] & 15) | ((s[:, j] >> 6) << 4)
        mn[:, j + 4] = (s[:, j + 8] >> 4) | ((s[:, j + 4] >> 6) << 4)
    return sc, mn


def _nibbles_k_decode(qs):
    n = len(qs)
    c = qs.reshape(n, 4, 32).astype(np.int32)
    return np.stack([c & 15, c >> 4], axis=2).reshape(n, 256)


def dequantize(data, ttype, shape):
    """Decodes the bytes of one tensor of numpy `shape` into float32."""
    ttype = TensorType(ttype)
    count = int(np.prod(shape))
    if ttype == TensorType.F32:
        return np.frombuffer(data, "<f4", count).reshape(shape).astype(np.float32)
    if ttype == TensorType.F16:
        return np.frombuffer(data, "<f2", count).reshape(shape).astype(np.float32)
    if ttype == TensorType.BF16:
        bits = np.frombuffer(data, "<u2", count).astype(np.uint32) << 16
        return bits.view(np.float32).reshape(shape)
    qk, size = BLOCK[ttype]
    raw = np.frombuffer(data, np.uint8, count // qk * size).reshape(-1, size)
    if ttype == TensorType.Q8_0:
        x = _f16(raw, 0)[:, None] * raw[:, 2:].view(np.int8).astype(np.float32)
    elif ttype == TensorType.Q4_0:
        x = _f16(raw, 0)[:, None] * (_nibbles32(raw[:, 2:]) - 8)
    elif ttype == TensorType.Q4_1:
        x = _f16(raw, 0)[:, None] * _nibbles32(raw[:, 4:]) + _f16(raw, 2)[:, None]
    elif ttype == TensorType.Q5_0:
        q = _nibbles32(raw[:, 6:]) | (_bits32(raw, 2) << 4)
        x = _f16(raw, 0)[:, None] * (q - 16)
    elif ttype == TensorType.Q5_1:
        q = _nibbles32(raw[:, 8:]) | (_bits32(raw, 4) << 4)
        x = _f16(raw, 0)[:, None] * q + _f16(raw, 2)[:, None]
    elif ttype in (TensorType.Q4_K, TensorType.Q5_K):
        d, dmin = _f16(raw, 0), _f16(raw, 2)
        sc, mn = _scales_k(raw[:, 4:16])
        if ttype == TensorType.Q4_K:
            q = _nibbles_k_decode(raw[:, 16:144])
        else:
            q = _nibbles_k_decode(raw[:, 48:176])
            qh = raw[:, 16:48].astype(np.int32)
            high = np.stack([(qh >> s) & 1 for s in range(8)], axis=1)  # (n, 8 sub-blocks, 32)
            q = q | (high.reshape(-1, 256) << 4)
        q = q.reshape(-1, 8, 32)
        x = (d[:, None, None] * sc[:, :, None]) * q - (dmin[:, None, None] * mn[:, :, None])
    elif ttype == TensorType.Q6_K:
        ql = raw[:, :128].astype(np.int32)
        qh = raw[:, 128:192].astype(np.int32)
        sc = raw[:, 192:208].view(np.int8).astype(np.float32)
        d = _f16(raw, 208)
        parts = []
        for h in range(2):
            l_lo = ql[:, 64 * h:64 * h + 32]
            l_hi = ql[:, 64 * h + 32:64 * h + 64]
            hb = qh[:, 32 * h:32 * h + 32]
            parts += [(l_lo & 15) | ((hb & 3) << 4), (l_hi & 15) | (((hb >> 2) & 3) << 4),
                      (l_lo >> 4) | (((hb >> 4) & 3) << 4), (l_hi >> 4) | (((hb >> 6) & 3) << 4)]
        q = np.concatenate(parts, axis=1).reshape(-1, 16, 16) - 32
        x = (d[:, None] * sc)[:, :, None] * q
    else:
        raise ValueError(f"no dequantiser for {ttype}")
    return x.astype(np.float32).reshape(shape)


def roundtrip(array, ttype):
    """What a tensor of `array` in `ttype` holds after writing."""
    a = np.asarray(array, dtype=np.float32)
    return dequantize(quantize(a, ttype), ttype, a.shape)
