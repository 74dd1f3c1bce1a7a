"""The load loop both soak clients share: worker threads draw request kinds by
weight until the deadline and count outcomes as "kind outcome"; outcomes a
kind does not allow are unexpected (a sample of them is kept)."""
import json
import os
import random
import sys
import threading
import time


def run(kinds, conns, seconds, out, errors, worker_state=None):
    """kinds: {name: (weight, allowed outcomes, action)}; action(state) returns
    (outcome, reply bytes). errors: exceptions that count as a client-side
    outcome. worker_state(seed) makes each worker's state (closed at the end
    when it has close()). SOAK_ONLY (kind names, comma-separated) narrows
    the mix to those kinds, to chase one of them."""
    only = [k for k in os.environ.get("SOAK_ONLY", "").split(",") if k]
    names = [k for k in kinds if not only or k in only]
    weights = [kinds[k][0] for k in names]
    lock = threading.Lock()
    counts, unexpected = {}, []
    deadline = time.monotonic() + seconds

    def worker(seed):
        rng = random.Random(seed)
        state = worker_state(seed) if worker_state else None
        local = {}
        while time.monotonic() < deadline:
            kind = rng.choices(names, weights)[0]
            _, allowed, action = kinds[kind]
            try:
                outcome, reply = action(state)
            except errors as e:
                outcome, reply = "client error " + type(e).__name__, str(e).encode()
            key = f"{kind} {outcome}"
            local[key] = local.get(key, 0) + 1
            if outcome not in allowed:
                with lock:
                    if len(unexpected) < 20:
                        unexpected.append({"kind": kind, "outcome": outcome,
                                           "reply": reply[:300].decode("utf-8", "replace")})
        if hasattr(state, "close"):
            state.close()
        with lock:
            for k, v in local.items():
                counts[k] = counts.get(k, 0) + v

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    bad = sum(v for k, v in counts.items() if k.split(" ", 1)[1] not in kinds[k.split(" ", 1)[0]][1])
    with open(out, "w") as f:
        json.dump({"counts": counts, "unexpected_total": bad, "unexpected": unexpected}, f, indent=1)


def report(path):
    """Prints the counts of a run; exit status 1 when any was unexpected."""
    d = json.load(open(path))
    total = 0
    for k, v in sorted(d["counts"].items()):
        print(f"  {v:>8}  {k}")
        total += v
    print(f"  {total:>8}  requests in all, {d['unexpected_total']} unexpected")
    for u in d["unexpected"]:
        print("  unexpected:", json.dumps(u)[:400])
    return 1 if d["unexpected_total"] else 0


if __name__ == "__main__":
    sys.exit(report(sys.argv[1]))
