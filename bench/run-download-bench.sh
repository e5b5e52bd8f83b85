#!/usr/bin/env bash
# Times `tw-cli download` against curl and wget over loopback.
#
# The origin is bench/bench_server.cpp, which answers as nginx does for
# static files (sendfile, a Content-Length) and can send the same files in
# chunks of a chosen size. Two tables:
#
#   files     1 MiB, 64 MiB and 1 GiB with a Content-Length, fetched with
#               curl -sS -o FILE URL
#               wget -q -O FILE URL
#               tw-cli download --mode direct --progress none -O FILE URL
#               tw-cli download --mode race ...  (a local plan whose route serves the same file)
#               tw-cli download --mode auto ...  (the same plan; the fast origin is kept)
#   chunked   files as chunked answers with chunks of 1 byte to 64 KiB (4 MiB
#             in chunks of 1 and 16 bytes, 64 MiB in larger ones, so that
#             the start of a run does not hide the cost of the chunks),
#             fetched with curl, tw-cli direct and tw-cli auto (auto judges
#             the origin by its speed, so an origin that sends small chunks
#             must not look slow; the plan's route sends the same chunks)
#
# Sources and outputs live in /dev/shm, so the engine is measured and not the
# disk. The tools of one row run in turn, RUNS times, so the machine's load
# falls on all of them alike. For every tool the table gives the median and
# the largest wall time and their ratios to curl's, the median user and
# system CPU and the ratio of their sum to curl's (the figure a loaded
# machine disturbs least), the peak resident memory, where the slowest run's
# time went (slow_off: its wall time not spent on a CPU; s_vcs: the times it
# slept, waiting for data: a slow run with few of them waited for a CPU, not
# for the network) and the SHA-256 of the output (checked against the
# source); then race and auto against direct.
# The download command runs through a small driver that calls
# RunCLIWithCommandName, as tw-cli does.
#
# Usage: bench/run-download-bench.sh [BUILD_DIR]
#   RUNS=7                       runs of each tool per row
#   SIZES="1MiB 64MiB 1GiB"      files of the first table ("" for none)
#   CHUNKS="1@4MiB 16@4MiB 256@64MiB 4096@64MiB 65536@64MiB"
#                                rows of the second: chunk size @ file ("" for none)
#   PIN=0,1                      run the measured commands under taskset -c 0,1
#   BEFORE=PATH                  a driver of another build, measured as "tw-before"
#                                (direct mode) beside the others
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-7}
sizes=${SIZES-"1MiB 64MiB 1GiB"}
chunks=${CHUNKS-"1@4MiB 16@4MiB 256@64MiB 4096@64MiB 65536@64MiB"}
pin=${PIN:-}
before=${BEFORE:-}

for tool in curl wget python3 /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || { echo "run-download-bench: $tool is needed" >&2; exit 2; }
done
if [ -n "$pin" ]; then command -v taskset >/dev/null 2>&1 || { echo "run-download-bench: taskset is needed for PIN" >&2; exit 2; }; fi

[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target download-bench-driver bench-server >/dev/null
driver=$(realpath "$build/download-bench-driver")
server=$(realpath "$build/bench-server")
[ -z "$before" ] || before=$(realpath "$before")

work=$(mktemp -d /dev/shm/tw-cli-bench-XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

bytes_of() {
  case $1 in
    1MiB) echo 1048576 ;;
    4MiB) echo 4194304 ;;
    64MiB) echo 67108864 ;;
    1GiB) echo 1073741824 ;;
    *) echo "unknown size $1" >&2; exit 2 ;;
  esac
}
mkdir -p "$work/www" "$work/out"
for size in $sizes $(for c in $chunks; do echo "${c#*@}"; done); do
  [ -f "$work/www/$size.bin" ] || head -c "$(bytes_of "$size")" /dev/urandom >"$work/www/$size.bin"
done

"$server" "$work/www" "$work/port" &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
base="http://127.0.0.1:$(cat "$work/port")"

python3 - "$runs" "$driver" "$base" "$work" "$sizes" "$chunks" "$pin" "$before" <<'PY'
import hashlib, os, statistics, subprocess, sys, time

runs, driver, base, work = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
sizes, chunks = sys.argv[5].split(), [c.split("@") for c in sys.argv[6].split()]
pin, before = sys.argv[7], sys.argv[8]

def command(tool, path, plan, out):
    url = base + path
    tw = lambda exe, mode: [exe, "--mode", mode, "--admin-url", plan, "--progress", "none", "-O", out, url]
    return {
        "curl": ["curl", "-sS", "-o", out, url],
        "wget": ["wget", "-q", "-O", out, url],
        "tw-direct": tw(driver, "direct"),
        "tw-race": tw(driver, "race"),
        "tw-auto": tw(driver, "auto"),
        "tw-before": tw(before, "direct"),
    }[tool]

def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()

def once(tool, path, plan):
    out = f"{work}/out/{tool}.bin"
    if os.path.exists(out):
        os.remove(out)
    # GNU time reports the peak resident size of the command alone (a child
    # forked from this interpreter would count its pages too); the CPU times
    # come from wait4, time's own share being a few hundred microseconds.
    measured = ["/usr/bin/time", "-f", "%M", "-o", f"{work}/peak.txt"]
    if pin:
        measured += ["taskset", "-c", pin]
    measured += command(tool, path, plan, out)
    start = time.perf_counter()
    child = subprocess.Popen(measured, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{tool} {path} failed with status {os.waitstatus_to_exitcode(status)}")
    with open(f"{work}/peak.txt") as f:
        peak = int(f.read().split()[-1])  # KiB
    digest = sha256(out)
    os.remove(out)
    return wall, usage.ru_utime, usage.ru_stime, peak, digest, usage.ru_nvcsw

def row(label, tools, path, plan, want):
    samples = {tool: [] for tool in tools}
    for _ in range(runs):
        for tool in tools:
            samples[tool].append(once(tool, path, plan))
    med = lambda tool, i: statistics.median(s[i] for s in samples[tool])
    top = lambda tool: max(s[0] for s in samples[tool])
    slowest = lambda tool: max(samples[tool], key=lambda s: s[0])
    curl_wall, curl_max, curl_cpu = med("curl", 0), top("curl"), med("curl", 1) + med("curl", 2)
    bad = False
    for tool in tools:
        wall, user, system = med(tool, 0), med(tool, 1), med(tool, 2)
        peak = max(s[3] for s in samples[tool])
        digests = {s[4] for s in samples[tool]}
        slow = slowest(tool)
        bad |= digests != {want}
        print(f"{label:<10} {tool:<10} {wall:8.4f} {wall / curl_wall:7.3f} {top(tool):8.4f} {top(tool) / curl_max:7.3f} "
              f"{user * 1000:8.1f} {system * 1000:8.1f} {(user + system) / max(curl_cpu, 1e-6):7.3f} {peak / 1024:8.1f} "
              f"{slow[0] - slow[1] - slow[2]:8.3f} {slow[5]:6d}  {'ok' if digests == {want} else 'MISMATCH'}")
    if "tw-direct" in samples:
        direct = med("tw-direct", 0)
        extra = "".join(f"   {t.split('-')[1]}/direct {med(t, 0) / direct:.3f}" for t in ("tw-race", "tw-auto") if t in samples)
        print(f"{label:<10} {'':<10} direct-curl {(direct - curl_wall) * 1000:+.1f} ms{extra}")
    return bad

print(f"runs={runs} load={os.getloadavg()[0]:.1f} cpus={os.cpu_count()} pin={pin or 'none'}")
print(f"{'answer':<10} {'tool':<10} {'wall_s':>8} {'/curl':>7} {'max_s':>8} {'/curl':>7} {'user_ms':>8} {'sys_ms':>8} "
      f"{'cpu/curl':>7} {'peak_MiB':>8} {'slow_off':>8} {'s_vcs':>6}  sha256")
mismatch = False
extra = ["tw-before"] if before else []
for size in sizes:
    want = sha256(f"{work}/www/{size}.bin")
    mismatch |= row(size, ["curl", "wget", "tw-direct", "tw-race", "tw-auto"] + extra, f"/{size}.bin",
                    f"{base}/plan/{size}.bin", want)
for chunk, size in chunks:
    # The plan's route sends the same chunks.
    path = f"/chunked/{chunk}/{size}.bin"
    mismatch |= row(f"{size}/{chunk}", ["curl", "tw-direct", "tw-auto"] + extra, path, f"{base}/plan{path}",
                    sha256(f"{work}/www/{size}.bin"))
if mismatch:
    sys.exit("an output's SHA-256 differs from its source")
PY
