#!/usr/bin/env bash
# Times a routed tool command against tw-cli running a tool natively, and
# against the tool alone.
#
# Starts the fake local service (tests/fixtures/fake_tarnwick.py, admin API
# and TLS gateway on loopback), points a private service.json at it, puts a
# fake `npm` that exits at once first on PATH, and runs RUNS times each of
#   tw-cli npm install left-pad     (routed: health, capability, gateway)
#   tw-cli npm --version            (native: a local command, no service call;
#                                    the same start-up and child as routed)
#   npm install left-pad            (the fake tool alone)
# in a controlled environment (env -i: no certificate or proxy variables of
# the machine). It prints the median wall time, user and system CPU of both,
# and what routing adds. Run it on a quiet machine.
#
# Usage: bench/run-routed-bench.sh [BUILD_DIR]   (RUNS=30 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-30}

[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tw-cli >/dev/null
cli=$(realpath "$build/tw-cli")

work=$(mktemp -d /tmp/tw-cli-routed-XXXXXX)
svc_pid=""
cleanup() {
  if [ -n "$svc_pid" ]; then kill "$svc_pid" 2>/dev/null || true; wait "$svc_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/Tarnwick" "$work/bin" "$work/home" "$work/tmp"
cat >"$work/server.ext" <<'EOF'
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1,DNS:*.tarnwick.internal
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
EOF
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/ca.key" \
  -out "$work/ca.pem" -days 1 -subj "/CN=tw-cli bench CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/server.key" \
  -out "$work/server.csr" -subj /CN=localhost 2>/dev/null
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -set_serial 2 -days 1 \
  -out "$work/server.pem" -extfile "$work/server.ext" 2>/dev/null

echo '{}' >"$work/script.json"
python3 tests/fixtures/fake_tarnwick.py --script "$work/script.json" --log "$work/service.log" \
  --cert "$work/server.pem" --key "$work/server.key" --ready-file "$work/ready.json" >/dev/null 2>"$work/service.err" &
svc_pid=$!
for _ in $(seq 100); do
  [ -s "$work/ready.json" ] && break
  sleep 0.05
done
[ -s "$work/ready.json" ] || { cat "$work/service.err" >&2; exit 1; }
read -r admin gateway < <(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["admin_port"], d["gateway_port"])' "$work/ready.json")
printf '{\n  "schema_version": 1,\n  "listen": ":%d",\n  "admin": ":%d"\n}\n' "$gateway" "$admin" >"$work/Tarnwick/service.json"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/npm"
chmod 755 "$work/bin/npm"

python3 - "$runs" "$cli" "$work" <<'PY'
import os, statistics, subprocess, sys, time

runs, cli, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]
env = {"PATH": f"{work}/bin:/usr/bin:/bin", "HOME": f"{work}/home", "PROGRAMDATA": work, "TMPDIR": f"{work}/tmp"}
commands = {
    "routed": ([cli, "npm", "install", "left-pad"], env),
    "native": ([cli, "npm", "--version"], env),
    "tool": ([f"{work}/bin/npm", "install", "left-pad"], env),
}

def once(argv, env):
    start = time.perf_counter()
    child = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    err = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv} failed: {err}")
    return wall, usage.ru_utime, usage.ru_stime

once(*commands["routed"])  # the first run warms the page cache
# The three commands take turns, so a change in the machine's load falls on all of them.
samples = {name: [] for name in commands}
for _ in range(runs):
    for name, (argv, child_env) in commands.items():
        samples[name].append(once(argv, child_env))
rows = {name: [statistics.median(s[i] for s in runs_of) for i in range(3)] for name, runs_of in samples.items()}

print(f"runs={runs} load={os.getloadavg()[0]:.1f} cpus={os.cpu_count()}")
print(f"{'command':<9} {'wall_ms':>8} {'user_ms':>8} {'sys_ms':>8}")
for name, (wall, user, system) in rows.items():
    print(f"{name:<9} {wall * 1000:8.2f} {user * 1000:8.2f} {system * 1000:8.2f}")
r = rows["routed"]
for base in ("native", "tool"):
    u = rows[base]
    print(f"routed vs {base}: {(r[0] - u[0]) * 1000:+.2f} ms wall, {(r[1] + r[2] - u[1] - u[2]) * 1000:+.2f} ms CPU")
PY
