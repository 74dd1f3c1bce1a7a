#!/usr/bin/env bash
# mirelo-gguf bench on random-weight models of real shapes (Qwen2.5-0.5B and
# Llama-3.2-1B) in Q8_0, Q4_0 and Q4_K: prompt 128 tokens in one batch, then
# 64 generated one at a time, median of 3, at 1, 2 and 4 threads (as many as
# the machine has), pinned with taskset to the first cores this shell may run
# on, once per kernel set (ISAS, side by side in one run); beside each figure
# the anchor
# measured with the widely used engine on this machine kind (Qwen shape only).
#
# Builds nothing: expects the release build (`cmake --preset release &&
# cmake --build --preset release --target mirelo-gguf`). Models are written
# once into MODEL_DIR (default build/bench-models; about 3 GB in all).
#
# Environment: MODEL_DIR, THREADS ("1 2 4"), SHAPES ("qwen2.5-0.5b llama-3.2-1b"),
# TYPES ("Q8_0 Q4_0 Q4_K"), ISAS ("avx2 avx512": kernel sets, see `mirelo-gguf
# bench --isa`; a set the CPU lacks runs as the best one below it), MIRELO_GGUF (the release binary), PYTHON (an interpreter with numpy; /usr/bin/python3).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh

binary=${MIRELO_GGUF:-build/release/native/engine/mirelo-gguf}
[[ -x $binary ]] || { echo "No release build at $binary" >&2; exit 1; }
models=${MODEL_DIR:-build/bench-models}
threads_list=${THREADS:-"1 2 4"}
shapes=${SHAPES:-"qwen2.5-0.5b llama-3.2-1b"}
types=${TYPES:-"Q8_0 Q4_0 Q4_K"}
isas=${ISAS:-"avx2 avx512"}
python=${PYTHON:-/usr/bin/python3}
mkdir -p "$models"

# The anchor: prefill and decode tokens/s at 1 / 2 / 4 threads, Qwen2.5-0.5B shape.
anchor() {
  case "$1/$2/$3" in
    qwen2.5-0.5b/Q8_0/1) echo "104 24" ;;
    qwen2.5-0.5b/Q8_0/2) echo "167 23" ;;
    qwen2.5-0.5b/Q8_0/4) echo "266 27" ;;
    qwen2.5-0.5b/Q4_0/1) echo "134 38" ;;
    qwen2.5-0.5b/Q4_0/2) echo "235 38" ;;
    qwen2.5-0.5b/Q4_0/4) echo "427 48" ;;
    *) echo "- -" ;;
  esac
}

printf '%-14s %-5s %3s %-6s | %9s %7s | %9s %7s | %8s %9s\n' shape type thr isa prefill anchor decode anchor "read GB/s" "of limit"
for shape in $shapes; do
  arch=qwen2
  [[ $shape == llama-* ]] && arch=llama
  for type in $types; do
    file="$models/${shape}-${type}.gguf"
    if [[ ! -f $file ]]; then
      "$python" native/engine/tests/reference/make_model.py "$file.part" --arch "$arch" --type "$type" --shape "$shape"
      mv "$file.part" "$file"
    fi
    for t in $threads_list; do
      ((t <= cores)) || continue
      read -r ap ad <<<"$(anchor "$shape" "$type" "$t")"
      for isa in $isas; do
        json=$(taskset -c "$(bench_cpus_at 0 $((t - 1)))" "$binary" bench "$file" --threads "$t" --prompt 128 --generate 64 --repeat 3 --isa "$isa")
        "$python" - "$json" "$shape" "$type" "$t" "$ap" "$ad" <<'EOF'
import json, sys
d = json.loads(sys.argv[1])
shape, ttype, t, ap, ad = sys.argv[2:]
print(f"{shape:<14} {ttype:<5} {t:>3} {d['isa']:<6} | {d['prefill_tps']:9.1f} {ap:>7} | {d['decode_tps']:9.1f} {ad:>7} | "
      f"{d['read_bandwidth_gbps']:8.1f} {100 * d['decode_fraction_of_limit']:8.0f}%")
EOF
      done
    done
  done
done
