# Shared by the benchmark scripts (sourced from the repository's root).

# Installs from Debian what is missing. Each argument is COMMAND=PACKAGE; a
# COMMAND starting with / is a path that must be executable.
bench_require() {
  local need=() pair cmd
  for pair in "$@"; do
    cmd=${pair%%=*}
    if [[ $cmd == /* ]]; then
      [[ -x $cmd ]] || need+=("${pair#*=}")
    else
      command -v "$cmd" >/dev/null || need+=("${pair#*=}")
    fi
  done
  if ((${#need[@]})); then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${need[@]}"
  fi
}

# Sets $work to a fresh directory and $pids to an empty list; at exit every
# process in $pids is killed and $work removed.
bench_workdir() {
  work=$(mktemp -d)
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

# A TCP port on 127.0.0.1 that is free now.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
