#!/usr/bin/env bash
# Times a routed tool command against tw-cli running a tool natively, and
# against the tool alone.
#
# Two local services answer the routed command's requests (health, capability,
# gateway probe), each with its own private service.json:
#   nginx  a fast stand-in: the admin API's documents as static files over
#          HTTP, and the gateway's "/v2/" over TLS with the bench certificate,
#          so the figures measure tw-cli and not the service
#   fake   the test suite's fake service (tests/fixtures/fake_tarnwick.py,
#          Python, ~1 ms per answer and a slow TLS handshake)
# A fake `npm` that exits at once is first on PATH, and RUNS times each of
#   tw-cli npm install left-pad     (routed, once against each service)
#   tw-cli npm --version            (native: a local command, no service call;
#                                    the same start-up and child as routed)
#   npm install left-pad            (the fake tool alone)
# runs in a controlled environment (env -i: no certificate or proxy variables
# of the machine), the commands taking turns. It prints the median wall time,
# user and system CPU of each, and what routing adds. Run it on a quiet
# machine.
#
# With BEFORE=PATH (another tw-cli, say a build of an earlier commit) its
# routed and native commands take turns with the others too, as rows marked
# "-before", so a change is measured before and after in one run.
#
# Usage: bench/run-routed-bench.sh [BUILD_DIR]
#   RUNS=30 by default; SERVICES="nginx fake" by default (either alone works).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-30}
services=${SERVICES:-nginx fake}

for service in $services; do
  case $service in
    nginx | fake) ;;
    *) echo "unknown service $service (nginx or fake)" >&2; exit 2 ;;
  esac
done
if [[ " $services " == *" nginx "* ]] && ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tw-cli >/dev/null
cli=$(realpath "$build/tw-cli")

work=$(mktemp -d /tmp/tw-cli-routed-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/bin" "$work/home" "$work/tmp"
chmod 755 "$work"  # nginx's workers run as an unprivileged user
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

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A service.json under $work/$1/Tarnwick for the admin port $2 and gateway port $3.
write_config() {
  mkdir -p "$work/$1/Tarnwick"
  printf '{\n  "schema_version": 1,\n  "listen": ":%d",\n  "admin": ":%d"\n}\n' "$3" "$2" >"$work/$1/Tarnwick/service.json"
}

start_fake() {
  echo '{}' >"$work/script.json"
  python3 tests/fixtures/fake_tarnwick.py --script "$work/script.json" --log "$work/service.log" \
    --cert "$work/server.pem" --key "$work/server.key" --ready-file "$work/ready.json" >/dev/null 2>"$work/service.err" &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$work/ready.json" ] && break
    sleep 0.05
  done
  [ -s "$work/ready.json" ] || { cat "$work/service.err" >&2; exit 1; }
  local admin gateway
  read -r admin gateway < <(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["admin_port"], d["gateway_port"])' "$work/ready.json")
  write_config fake "$admin" "$gateway"
}

start_nginx() {
  local admin gateway
  admin=$(free_port)
  gateway=$(free_port)
  mkdir -p "$work/nginx/logs" "$work/nginx/admin"
  # The fake service's own documents for an empty script, byte for byte.
  python3 - "$work/nginx/admin" <<'PY'
import json, os, sys
sys.path.insert(0, "tests/fixtures")
import fake_tarnwick
root = sys.argv[1]
for path, answer in fake_tarnwick.DEFAULT_ROUTES["admin"].items():
    target = os.path.join(root, path.lstrip("/"))
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "wb") as f:
        f.write(json.dumps(answer["json"]).encode("utf-8"))
registry = fake_tarnwick.DEFAULT_ROUTES["gateway"]["/v2/"]
with open(os.path.join(root, "registry.json"), "w") as f:
    json.dump({"body": json.dumps(registry["json"]), "headers": registry["headers"]}, f)
PY
  chmod -R a+rX "$work/nginx/admin"
  local registry_body registry_header
  registry_body=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["body"])' "$work/nginx/admin/registry.json")
  registry_header=$(python3 -c 'import json,sys; print(" ".join(next(iter(json.load(open(sys.argv[1]))["headers"].items()))))' "$work/nginx/admin/registry.json")
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/logs/body;
  proxy_temp_path $work/nginx/logs/proxy;
  fastcgi_temp_path $work/nginx/logs/fastcgi;
  uwsgi_temp_path $work/nginx/logs/uwsgi;
  scgi_temp_path $work/nginx/logs/scgi;
  default_type application/json;
  server {
    listen 127.0.0.1:$admin;
    root $work/nginx/admin;
    location = /registry.json { return 404; }
  }
  server {
    listen 127.0.0.1:$gateway ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    location = /v2/ {
      add_header $registry_header;
      return 200 '$registry_body';
    }
    location / { return 404; }
  }
}
EOF
  "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  for _ in $(seq 100); do
    python3 -c 'import socket,sys; [socket.create_connection(("127.0.0.1", int(p)), 0.2).close() for p in sys.argv[1:]]' \
      "$admin" "$gateway" 2>/dev/null && break
    sleep 0.05
  done
  write_config nginx "$admin" "$gateway"
}

for service in $services; do "start_$service"; done
printf '#!/bin/sh\nexit 0\n' >"$work/bin/npm"
chmod 755 "$work/bin/npm"

before=""
[ -z "${BEFORE:-}" ] || before=$(realpath "$BEFORE")
python3 - "$runs" "$cli" "$work" "$before" $services <<'PY'
import os, statistics, subprocess, sys, time

runs, cli, work, before, services = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]

def env(service):
    return {"PATH": f"{work}/bin:/usr/bin:/bin", "HOME": f"{work}/home", "PROGRAMDATA": f"{work}/{service}",
            "TMPDIR": f"{work}/tmp"}

commands = {}
versions = [("", cli)] + ([("-before", before)] if before else [])
for suffix, binary in versions:
    for service in services:
        commands[f"routed-{service}{suffix}"] = ([binary, "npm", "install", "left-pad"], env(service))
    commands[f"native{suffix}"] = ([binary, "npm", "--version"], env(services[0]))
commands["tool"] = ([f"{work}/bin/npm", "install", "left-pad"], env(services[0]))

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

for argv, child_env in commands.values():  # the first runs warm the page cache and the services
    once(argv, child_env)
# The commands take turns, so a change in the machine's load falls on all of them.
samples = {name: [] for name in commands}
for _ in range(runs):
    for name, (argv, child_env) in commands.items():
        samples[name].append(once(argv, child_env))
rows = {name: [statistics.median(s[i] for s in runs_of) for i in range(3)] for name, runs_of in samples.items()}

print(f"runs={runs} load={os.getloadavg()[0]:.1f} cpus={os.cpu_count()}")
width = max(len(name) for name in rows)
print(f"{'command':<{width}} {'wall_ms':>8} {'user_ms':>8} {'sys_ms':>8}")
for name, (wall, user, system) in rows.items():
    print(f"{name:<{width}} {wall * 1000:8.2f} {user * 1000:8.2f} {system * 1000:8.2f}")
for suffix, _ in versions:
    for service in services:
        r = rows[f"routed-{service}{suffix}"]
        for base in (f"native{suffix}", "tool"):
            u = rows[base]
            print(f"routed-{service}{suffix} vs {base}: {(r[0] - u[0]) * 1000:+.2f} ms wall, "
                  f"{(r[1] + r[2] - u[1] - u[2]) * 1000:+.2f} ms CPU")
PY
