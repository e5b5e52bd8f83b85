#!/usr/bin/env bash
# Measures what the local servers of a routed tool run (the loopback relay of
# `tw-cli mvn`, the mise observer of `tw-cli mise`) hold and spend while other
# local processes load them, and what a transfer through them costs.
#
# The test suite's fake service (tests/fixtures/fake_tarnwick.py) answers the
# run's health and capability requests; a fake mvn and mise report tw-cli's
# process id and the servers' addresses, then wait. For each server, with
# CONNS connections each holding BYTES bytes of an unfinished request head,
# it prints tw-cli's resident memory, descriptors and threads beside the idle
# run, and the CPU time the load cost; then transfers of MIB MiB through
# the server with their rate and CPU time: for the relay, a download and an
# upload of a local upstream as plain HTTP and through the relay's CONNECT
# tunnel, with the plain path's CPU per byte as a ratio to the tunnel's; for
# the observer, a gateway file.
#
# With BEFORE=PATH (another tw-cli, say a build of an earlier commit) the same
# rows are measured for it too, so a change is seen before and after. Run it
# on a quiet machine; it is never part of the test suite.
#
# Usage: bench/run-local-server-bench.sh [BUILD_DIR]
#   CONNS="100 400" BYTES="0 4096 65536 1048576" MIB=256 by default.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tw-cli >/dev/null
cli=$(realpath "$build/tw-cli")
before=""
[ -z "${BEFORE:-}" ] || before=$(realpath "$BEFORE")

work=$(mktemp -d /tmp/tw-cli-local-server-XXXXXX)
service_pid=""
cleanup() {
  [ -z "$service_pid" ] || { kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bin" "$work/home" "$work/tmp" "$work/Tarnwick"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/server.key" \
  -out "$work/server.pem" -days 1 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:*.tarnwick.internal" 2>/dev/null
mib=${MIB:-256}
printf '{"gateway": {"/dist/big.tar.gz": {"body_size": %d}}}\n' $((mib << 20)) >"$work/script.json"
python3 tests/fixtures/fake_tarnwick.py --script "$work/script.json" --log /dev/null \
  --cert "$work/server.pem" --key "$work/server.key" --ready-file "$work/ready.json" >/dev/null 2>"$work/service.err" &
service_pid=$!
for _ in $(seq 100); do
  [ -s "$work/ready.json" ] && break
  sleep 0.05
done
[ -s "$work/ready.json" ] || { cat "$work/service.err" >&2; exit 1; }
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
d = json.load(open(work + "/ready.json"))
with open(work + "/Tarnwick/service.json", "w") as f:
    f.write('{\n  "schema_version": 1,\n  "listen": ":%d",\n  "admin": ":%d"\n}\n' % (d["gateway_port"], d["admin_port"]))
PY

cat >"$work/bin/mvn" <<'PY'
#!/usr/bin/env python3
import json, os, sys, time
if sys.argv[1:] == ["--version"]:
    print("mise 2026.5.0 linux-x64 (2026-05-01)")
    sys.exit(0)
env = os.environ
with open(env["BENCH_STATE"] + ".part", "w") as f:
    json.dump({"pid": os.getppid(), "proxy": env.get("HTTPS_PROXY", ""),
               "replacements": env.get("MISE_URL_REPLACEMENTS", "")}, f)
os.rename(env["BENCH_STATE"] + ".part", env["BENCH_STATE"])
while not os.path.exists(env["BENCH_DONE"]):
    time.sleep(0.05)
PY
chmod 755 "$work/bin/mvn"
cp "$work/bin/mvn" "$work/bin/mise"

python3 - "$work" "$cli" "$before" "${CONNS:-100 400}" "${BYTES:-0 4096 65536 1048576}" "$mib" <<'PY'
import json, os, select, socket, subprocess, sys, threading, time

work, cli, before, conns, sizes, mib = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6])
conns = [int(c) for c in conns.split()]
sizes = [int(b) for b in sizes.split()]
tick = os.sysconf("SC_CLK_TCK")

def usage(pid):
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / tick
    return rss, len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task")), cpu

def send_some(s, data, limit=0.2):
    end = time.time() + limit
    view = memoryview(data)
    while view and time.time() < end:
        if not select.select([], [s], [], 0.05)[1]:
            continue
        try:
            view = view[s.send(view):]
        except OSError:
            return

def origin(direction, total):
    # A plain-HTTP origin for the relay, for one exchange: a download answers
    # `total` bytes, an upload reads a body of `total` bytes.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    def serve():
        c, _ = listener.accept()
        data = b""
        while b"\r\n\r\n" not in data:
            data += c.recv(65536)
        if direction == "download":
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % total)
            block = b"\0" * (1 << 20)
            for _ in range(total >> 20):
                c.sendall(block)
        else:
            got = len(data) - data.index(b"\r\n\r\n") - 4
            while got < total:
                chunk = c.recv(1 << 20)
                if not chunk:
                    break
                got += len(chunk)
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        c.close()
        listener.close()
    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1]

def read_head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(1)
        if not chunk:
            break
        data += chunk
    return data

def relay_transfer(pid, host, port, way, direction, total):
    # One exchange through the relay, as plain HTTP or through a CONNECT
    # tunnel; its rate and tw-cli's CPU time.
    target = origin(direction, total)
    start_cpu, start = usage(pid)[3], time.perf_counter()
    s = socket.create_connection((host, int(port)))
    path = b"http://127.0.0.1:%d/big" % target if way == "plain" else b"/big"
    if way == "tunnel":
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (target, target))
        read_head(s)
    if direction == "download":
        s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        received = 0
        while received < total:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            received += len(chunk)
    else:
        s.sendall(b"POST " + path + b" HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % total)
        block = b"\0" * (1 << 20)
        for _ in range(total >> 20):
            s.sendall(block)
        read_head(s)
    s.close()
    took = time.perf_counter() - start
    return total / took / (1 << 20), usage(pid)[3] - start_cpu

def bench(label, binary, tool):
    for name in ("state", "done"):
        try:
            os.remove(f"{work}/{name}")
        except FileNotFoundError:
            pass
    env = {"PATH": f"{work}/bin:/usr/bin:/bin", "HOME": f"{work}/home", "TMPDIR": f"{work}/tmp",
           "PROGRAMDATA": work, "SSL_CERT_FILE": f"{work}/server.pem",
           "BENCH_STATE": f"{work}/state", "BENCH_DONE": f"{work}/done"}
    args = [binary, "mvn", "-B", "package"] if tool == "mvn" else [binary, "mise", "install", "node@20"]
    run = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    while not os.path.exists(f"{work}/state"):
        time.sleep(0.05)
    state = json.load(open(f"{work}/state"))
    pid = state["pid"]
    if state["proxy"]:
        address = state["proxy"][len("http://"):]
        route = ""
    else:
        for key, value in json.loads(state["replacements"]).items():
            if "nodejs\\.org/dist" in key:
                rest = value[len("http://"):]
                address, route = rest.split("/", 1)
                route = "/" + route.split("$1")[0]
    host, port = address.rsplit(":", 1)
    base = usage(pid)
    print(f"{label} ({tool}): idle {base[0] / 1024:.1f} MiB, {base[1]} descriptors, {base[2]} threads")
    print(f"  {'conns':>6} {'bytes':>8} {'rss_MiB':>8} {'+fds':>6} {'+threads':>8} {'cpu_ms':>7}")
    for n in conns:
        for size in sizes:
            head = (b"GET " + route.encode() + b"held HTTP/1.1\r\nHost: x\r\nX-Fill: ").ljust(size, b"v")[:size]
            held = []
            for _ in range(n):
                s = socket.create_connection((host, int(port)))
                if size:
                    send_some(s, head)
                held.append(s)
            time.sleep(1)
            now = usage(pid)
            print(f"  {n:>6} {size:>8} {now[0] / 1024:8.1f} {now[1] - base[1]:>6} {now[2] - base[2]:>8} "
                  f"{(now[3] - base[3]) * 1000:7.0f}")
            for s in held:
                s.close()
            time.sleep(1)
            base = (base[0], base[1], base[2], usage(pid)[3])
    if tool == "mvn":
        # The plain-HTTP path beside the relay's own CONNECT tunnel, which
        # only copies bytes: CPU per byte as a ratio.
        for direction in ("download", "upload"):
            rows = {way: relay_transfer(pid, host, port, way, direction, mib << 20) for way in ("plain", "tunnel")}
            for way, (rate, cpu) in rows.items():
                print(f"  {direction} of {mib} MiB, {way:>6}: {rate:6.0f} MiB/s, {cpu * 1000:6.0f} ms CPU, "
                      f"{cpu * 1e9 / (mib << 20):5.2f} ns CPU/byte")
            tunnel_cpu = max(rows["tunnel"][1], 1 / tick)
            print(f"  {direction}: plain/tunnel CPU per byte {rows['plain'][1] / tunnel_cpu:.2f}")
    else:
        request = b"GET " + route.encode() + b"big.tar.gz HTTP/1.1\r\nHost: x\r\n\r\n"
        start_cpu, start = usage(pid)[3], time.perf_counter()
        s = socket.create_connection((host, int(port)))
        s.sendall(request)
        received = 0
        while received < (mib << 20):
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            received += len(chunk)
        s.close()
        took = time.perf_counter() - start
        print(f"  transfer of {received >> 20} MiB: {received / took / (1 << 20):.0f} MiB/s, "
              f"{(usage(pid)[3] - start_cpu) * 1000:.0f} ms CPU")
    open(f"{work}/done", "w").close()
    run.wait()

print(f"load={os.getloadavg()[0]:.1f} cpus={os.cpu_count()}")
for tool in ("mvn", "mise"):
    bench("tw-cli", cli, tool)
    if before:
        bench("before", before, tool)
PY
