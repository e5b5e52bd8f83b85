#!/usr/bin/env bash
# Times `tw-cli download` against curl and wget over loopback.
#
# Serves 1 MiB, 64 MiB and 1 GiB files with nginx on 127.0.0.1 and fetches
# each with
#   curl -sS -o FILE URL
#   wget -q -O FILE URL
#   tw-cli download --mode direct --progress none -O FILE URL
#   tw-cli download --mode race ...   (a local plan whose route serves the same file)
#   tw-cli download --mode auto ...   (the same plan; the fast origin is kept)
# Sources and outputs live in /dev/shm, so the engine is measured and not the
# disk. For every tool it prints the median wall time of RUNS runs and its
# ratio to curl's, the median user and system CPU and the ratio of their sum
# to curl's, the peak resident memory and the SHA-256 of the output (checked
# against the source); then race and auto against direct. The download
# command runs through a small driver that calls RunCLIWithCommandName, as
# tw-cli does. Run it on a quiet machine: neighbours' load shows in the wall
# times first.
#
# Usage: bench/run-download-bench.sh [BUILD_DIR]   (RUNS=5 by default;
#        SIZES="1MiB 64MiB" for a subset of "1MiB 64MiB 1GiB")
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-5}
sizes=${SIZES:-"1MiB 64MiB 1GiB"}

need=()
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || need+=(nginx)
command -v curl >/dev/null 2>&1 || need+=(curl)
command -v wget >/dev/null 2>&1 || need+=(wget)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target download-bench-driver >/dev/null
driver=$(realpath "$build/download-bench-driver")

work=$(mktemp -d /dev/shm/tw-cli-bench-XXXXXX)
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/out" "$work/logs"
chmod 755 "$work" "$work/www"  # nginx's workers run as an unprivileged user
for size in $sizes; do
  case $size in
    1MiB) bytes=1048576 ;;
    64MiB) bytes=67108864 ;;
    1GiB) bytes=1073741824 ;;
    *) echo "unknown size $size" >&2; exit 2 ;;
  esac
  head -c "$bytes" /dev/urandom >"$work/www/$size.bin"
done
chmod 644 "$work"/www/*.bin

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/logs/body;
  proxy_temp_path $work/logs/proxy;
  fastcgi_temp_path $work/logs/fastcgi;
  uwsgi_temp_path $work/logs/uwsgi;
  scgi_temp_path $work/logs/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    # The service's plan for each file, under /plan-SIZE: ready, with a
    # route that serves the same file.
    location ~ ^/plan-(?<size>[0-9A-Za-z]+)/api/skeinroute/plan$ {
      default_type application/json;
      return 200 '{"supported":true,"ready":true,"strategy":"race","candidates":[{"type":"origin","url":""},{"type":"admin_proxy","url":"/route/\$size.bin"}]}';
    }
    location /route/ {
      alias $work/www/;
    }
  }
}
EOF
"$nginx_bin" -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 50); do
  curl -fsS -o /dev/null "http://127.0.0.1:$port/${sizes%% *}.bin" 2>/dev/null && break
  sleep 0.1
done

base="http://127.0.0.1:$port"
python3 - "$runs" "$driver" "$base" "$work" "$sizes" <<'PY'
import hashlib, os, statistics, subprocess, sys, time

runs, driver, base, work, sizes = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5].split()
tools = ["curl", "wget", "tw-direct", "tw-race", "tw-auto"]

def command(tool, size, url, out):
    plan = f"{base}/plan-{size}"
    return {
        "curl": ["curl", "-sS", "-o", out, url],
        "wget": ["wget", "-q", "-O", out, url],
        "tw-direct": [driver, "--mode", "direct", "--progress", "none", "-O", out, url],
        "tw-race": [driver, "--mode", "race", "--admin-url", plan, "--progress", "none", "-O", out, url],
        "tw-auto": [driver, "--mode", "auto", "--admin-url", plan, "--progress", "none", "-O", out, url],
    }[tool]

def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()

def measure(tool, size):
    url, out = f"{base}/{size}.bin", f"{work}/out/{tool}-{size}.bin"
    walls, users, systems, peak, digest = [], [], [], 0, ""
    for _ in range(runs):
        if os.path.exists(out):
            os.remove(out)
        # GNU time reports the peak resident size of the command alone (a
        # child forked from this interpreter would count its pages too); the
        # CPU times come from wait4, time's own share being a few hundred
        # microseconds.
        measured = ["/usr/bin/time", "-f", "%M", "-o", f"{work}/peak.txt"] + command(tool, size, url, out)
        start = time.perf_counter()
        child = subprocess.Popen(measured, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        walls.append(time.perf_counter() - start)
        child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode != 0:
            sys.exit(f"{tool} {size} failed with status {child.returncode}")
        users.append(usage.ru_utime)
        systems.append(usage.ru_stime)
        with open(f"{work}/peak.txt") as f:
            peak = max(peak, int(f.read().split()[-1]))  # KiB
        digest = sha256(out)
        os.remove(out)
    return statistics.median(walls), statistics.median(users), statistics.median(systems), peak, digest

print(f"runs={runs} load={os.getloadavg()[0]:.1f} cpus={os.cpu_count()}")
print(f"{'size':<6} {'tool':<10} {'wall_s':>8} {'vs_curl':>8} {'user_ms':>8} {'sys_ms':>8} {'cpu_vs_curl':>11} {'peak_MiB':>9}  sha256")
mismatch = False
for size in sizes:
    want = sha256(f"{work}/www/{size}.bin")
    rows = {tool: measure(tool, size) for tool in tools}
    curl_wall, curl_user, curl_sys = rows["curl"][:3]
    for tool in tools:
        wall, user, system, peak, digest = rows[tool]
        cpu_ratio = (user + system) / max(curl_user + curl_sys, 1e-6)
        print(f"{size:<6} {tool:<10} {wall:8.4f} {wall / curl_wall:8.3f} {user * 1000:8.1f} {system * 1000:8.1f} "
              f"{cpu_ratio:11.3f} {peak / 1024:9.1f}  {digest}")
        mismatch |= digest != want
    direct = rows["tw-direct"][0]
    print(f"{size:<6} {'race/direct':<10} {rows['tw-race'][0] / direct:8.3f}   "
          f"auto/direct {rows['tw-auto'][0] / direct:.3f}   direct-curl {(direct - curl_wall) * 1000:+.1f} ms")
if mismatch:
    sys.exit("an output's SHA-256 differs from its source")
PY
