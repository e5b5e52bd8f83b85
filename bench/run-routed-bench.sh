#!/usr/bin/env bash
# What tw-cli's start and its routing cost: a routed tool command against tw-cli
# running the tool natively and against the tool alone, and a 1-byte download
# against curl's, in wall time, CPU time and instructions.
#
# Local services answer the routed command's requests (health, capability,
# gateway probe), each with its own private service.json:
#   nginx  a fast stand-in: the admin API's documents as static files over
#          HTTP, and the gateway's "/v2/" over TLS with the bench certificate,
#          so the figures measure tw-cli and not the service
#   fast   the same from bench/fast_service.cpp (a small Beast server), for
#          machines without nginx
#   fake   the test suite's fake service (tests/fixtures/fake_tarnwick.py,
#          Python, ~1 ms per answer and a slow TLS handshake)
# A fake `npm` that exits at once is first on PATH, and RUNS times each of
#   tw-cli npm install left-pad     (routed, once against each service)
#   tw-cli npm --version            (native: a local command, no service call;
#                                    the same start-up and child as routed)
#   npm install left-pad            (the fake tool alone)
#   tw-cli download --mode direct --progress none -O FILE URL   (1 byte from
#                                    the first fast service's admin listener)
#   curl -sS -o FILE URL            (the same byte)
# runs in a controlled environment (env -i: no certificate or proxy variables
# of the machine), the commands taking turns. It prints the median wall time,
# user and system CPU of each, what routing adds, and the download's ratio to
# curl's. Wall times need a quiet machine.
#
# Then, unless CALLGRIND=0, each command once under valgrind's callgrind
# (instructions do not depend on the machine's load): the instructions of the
# whole process (the tool's own child not counted), and where they go, by the
# object they run in: the dynamic loader (mapping, relocating and looking up
# symbols, at the start and in dlopen), the program itself, the C library,
# OpenSSL, libcurl and the rest of its tree.
#
# With BEFORE=PATH (another tw-cli, say a build of an earlier commit) its
# routed, native and download commands take turns with the others too, as rows
# marked "-before", so a change is measured before and after in one run.
#
# Usage: bench/run-routed-bench.sh [BUILD_DIR]
#   RUNS=30 by default; SERVICES="nginx fake" where nginx is installed, else
#   "fast fake" (any of them alone works; asking for nginx installs it).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-30}
if [ -n "${SERVICES:-}" ]; then
  services=$SERVICES
elif command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ]; then
  services="nginx fake"
else
  services="fast fake"
fi
callgrind=${CALLGRIND:-1}
command -v valgrind >/dev/null 2>&1 || callgrind=0

for service in $services; do
  case $service in
    nginx | fast | fake) ;;
    *) echo "unknown service $service (nginx, fast or fake)" >&2; exit 2 ;;
  esac
done
if [[ " $services " == *" nginx "* ]] && ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=(tw-cli)
[[ " $services " != *" fast "* ]] || targets+=(fast-service)
cmake --build "$build" --target "${targets[@]}" >/dev/null
cli=$(realpath "$build/tw-cli")

work=$(mktemp -d /tmp/tw-cli-routed-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/bin" "$work/home" "$work/tmp" "$work/out"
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

# The fake service's own documents for an empty script, byte for byte, as
# files under $1 (and the 1-byte file "one" the download rows fetch); the
# registry answer's body and its one header in $1.registry.
admin_documents() {
  mkdir -p "$1"
  python3 - "$1" <<'PY'
import json, os, sys
sys.path.insert(0, "tests/fixtures")
import fake_tarnwick
root = sys.argv[1]
for path, answer in fake_tarnwick.DEFAULT_ROUTES["admin"].items():
    target = os.path.join(root, path.lstrip("/"))
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "wb") as f:
        f.write(json.dumps(answer["json"]).encode("utf-8"))
with open(os.path.join(root, "one"), "wb") as f:
    f.write(b"x")
registry = fake_tarnwick.DEFAULT_ROUTES["gateway"]["/v2/"]
name, value = next(iter(registry["headers"].items()))
with open(root + ".registry", "w") as f:
    f.write(json.dumps(registry["json"]) + "\n" + name + "\n" + value + "\n")
PY
  chmod -R a+rX "$1"
  { read -r registry_body; read -r registry_header; read -r registry_value; } <"$1.registry"
}

# The first service that serves the download rows' byte.
origin=""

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

start_fast() {
  admin_documents "$work/fast/admin"
  "$build/fast-service" "$work/fast/admin" "$work/server.pem" "$work/server.key" \
    "$registry_body" "$registry_header" "$registry_value" >"$work/fast/ports" &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$work/fast/ports" ] && break
    sleep 0.05
  done
  local admin gateway
  read -r admin gateway <"$work/fast/ports"
  write_config fast "$admin" "$gateway"
  [ -n "$origin" ] || origin="http://127.0.0.1:$admin/one"
}

start_nginx() {
  local admin gateway
  admin=$(free_port)
  gateway=$(free_port)
  mkdir -p "$work/nginx/logs"
  admin_documents "$work/nginx/admin"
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
  }
  server {
    listen 127.0.0.1:$gateway ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    location = /v2/ {
      add_header $registry_header $registry_value;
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
  [ -n "$origin" ] || origin="http://127.0.0.1:$admin/one"
}

for service in $services; do "start_$service"; done
printf '#!/bin/sh\nexit 0\n' >"$work/bin/npm"
chmod 755 "$work/bin/npm"
curl_bin=$(command -v curl || true)

before=""
[ -z "${BEFORE:-}" ] || before=$(realpath "$BEFORE")
python3 - "$runs" "$cli" "$work" "$before" "$origin" "$curl_bin" "$callgrind" $services <<'PY'
import collections, os, re, statistics, subprocess, sys, time

runs, cli, work, before, origin, curl, callgrind = sys.argv[1:8]
runs, callgrind = int(runs), callgrind == "1"
services = sys.argv[8:]

def env(service):
    return {"PATH": f"{work}/bin:/usr/bin:/bin", "HOME": f"{work}/home", "PROGRAMDATA": f"{work}/{service}",
            "TMPDIR": f"{work}/tmp"}

commands = {}
versions = [("", cli)] + ([("-before", before)] if before else [])
for suffix, binary in versions:
    for service in services:
        commands[f"routed-{service}{suffix}"] = ([binary, "npm", "install", "left-pad"], env(service))
    commands[f"native{suffix}"] = ([binary, "npm", "--version"], env(services[0]))
    if origin:
        commands[f"download{suffix}"] = ([binary, "download", "--mode", "direct", "--progress", "none", "-O",
                                          f"{work}/out/one{suffix}", origin], env(services[0]))
commands["tool"] = ([f"{work}/bin/npm", "install", "left-pad"], env(services[0]))
if origin and curl:
    commands["curl"] = ([curl, "-sS", "-o", f"{work}/out/one-curl", origin], env(services[0]))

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

def compare(name, base):
    r, u = rows[name], rows[base]
    print(f"{name} vs {base}: {(r[0] - u[0]) * 1000:+.2f} ms wall, {(r[1] + r[2] - u[1] - u[2]) * 1000:+.2f} ms CPU, "
          f"{r[0] / u[0]:.2f}x wall")

for suffix, _ in versions:
    for service in services:
        for base in (f"native{suffix}", "tool"):
            compare(f"routed-{service}{suffix}", base)
    compare(f"native{suffix}", "tool")
    if "curl" in rows and f"download{suffix}" in rows:
        compare(f"download{suffix}", "curl")

if not callgrind:
    sys.exit(0)

# Instructions, by the object they ran in: the self cost of each function,
# summed per object, read from callgrind's own file (a cost line after
# "calls=" is a call's inclusive cost and is skipped).
def groupOf(obj):
    base = os.path.basename(obj)
    if base.startswith("ld-linux"): return "loader"
    if obj in (cli, before) or base in ("curl", "npm", "sh", "dash"): return "program"
    if base.startswith(("libc.so", "libm.so")): return "libc"
    if base.startswith(("libssl", "libcrypto")): return "openssl"
    if base.startswith("libcurl"): return "libcurl"
    return "other"

groups = ["loader", "program", "libc", "openssl", "libcurl", "other"]
objectName = re.compile(r"^(c?ob)=\((\d+)\)(?: (.*))?$")

def costByGroup(path):
    names, by, current, callCost = {}, collections.Counter(), "", False
    with open(path, errors="replace") as f:
        for text in f:
            if text[:1].isdigit() or text[:1] in "+-*":
                if callCost:
                    callCost = False
                else:
                    fields = text.split()
                    if len(fields) >= 2:
                        by[groupOf(current)] += int(fields[1])
                continue
            m = objectName.match(text.rstrip("\n"))
            if m:
                if m.group(3):
                    names[m.group(2)] = m.group(3)
                if m.group(1) == "ob":
                    current = names.get(m.group(2), "")
            elif text.startswith("calls="):
                callCost = True
    return by

counted = {}
for name, (argv, child_env) in commands.items():
    if name.startswith("routed-fake"):
        continue  # the Python service's answers make no difference to the client's count
    out = f"{work}/callgrind.{name}"
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *argv], env=child_env,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    by = costByGroup(out)
    counted[name] = (sum(by.values()), by)

print()
print(f"instructions (millions; the tool's own child not counted)")
print(f"{'command':<{width}} {'total':>8} " + " ".join(f"{g:>8}" for g in groups))
for name, (total, by) in counted.items():
    print(f"{name:<{width}} {total / 1e6:8.2f} " + " ".join(f"{by[g] / 1e6:8.2f}" for g in groups))
def ratio(name, base):
    if name in counted and base in counted:
        print(f"{name} vs {base}: {counted[name][0] / counted[base][0]:.2f}x instructions, "
              f"{(counted[name][0] - counted[base][0]) / 1e6:+.2f} M")
for suffix, _ in versions:
    ratio(f"native{suffix}", "tool")
    for service in services:
        ratio(f"routed-{service}{suffix}", f"native{suffix}")
    ratio(f"download{suffix}", "curl")
PY
