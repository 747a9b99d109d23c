# Shared pieces of the benchmark scripts (sourced, not run).
#
# A run works in one temporary directory: an sshd on a free loopback port
# with its own configuration, host key and a client key (one fixed cipher),
# nginx on loopback serving files from a cache directory, and the tunnels
# under comparison:
#   ours  ivrelssh-drive http-proxy (or socks-proxy), an HTTP or SOCKS5 proxy
#   L     ssh -N -L port:127.0.0.1:nginx
#   D     ssh -N -D port
# Every process the run starts is stopped by its PID when the run ends.
#
# Needs: sshd, ssh, ssh-keygen, nginx, curl, python3 (free ports only).
# With a usable perf, every tunnel runs under `perf stat -I`, which counts its
# system calls, context switches and CPU migrations (all threads, those
# started later too); these counts do not depend on the machine's load.

set -euo pipefail

BENCH_USER=$(id -un)
BENCH_DIR=$(mktemp -d /tmp/ivrel-bench-XXXXXX)
BENCH_CACHE=${BENCH_CACHE:-/tmp/ivrel-bench-cache}
# Uploads land in memory, so that the disk does not bound them.
BENCH_SHM=$(mktemp -d /dev/shm/ivrel-bench-XXXXXX)
BENCH_PIDS=()

bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${BENCH_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$BENCH_DIR" "$BENCH_SHM"
}
trap bench_cleanup EXIT

die() {
  echo "bench: $*" >&2
  exit 1
}

need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps installs it)"
  done
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_port() {  # port [seconds]
  local port=$1 tries=$((${2:-10} * 20))
  while ((tries-- > 0)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

# The repository's build directory with ivrelssh-drive in bin/; sets DRIVE
# and LOOPBACK_HOST (the pseudo host of the server's loopback).
find_build() {
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  BENCH_BUILD=${BENCH_BUILD:-$root/build}
  DRIVE=$BENCH_BUILD/bin/ivrelssh-drive
  [ -x "$DRIVE" ] || die "no $DRIVE; build first or set BENCH_BUILD"
  LOOPBACK_HOST=$("$DRIVE" loopback-host)
}

# Files served by nginx, made once and kept in the cache directory.
make_files() {
  mkdir -p "$BENCH_CACHE"
  local name size entry
  for entry in big.bin:1073741824 mid.bin:10485760 small.bin:1024; do
    name=${entry%%:*}
    size=${entry##*:}
    if [ "$(stat -c %s "$BENCH_CACHE/$name" 2>/dev/null || echo 0)" != "$size" ]; then
      head -c "$size" /dev/urandom >"$BENCH_CACHE/$name.part"
      mv "$BENCH_CACHE/$name.part" "$BENCH_CACHE/$name"
    fi
  done
}

start_nginx() {
  NGINX_PORT=$(free_port)
  local d=$BENCH_DIR/nginx
  NGINX_SOCKET=$d/nginx.sock
  mkdir -p "$d/tmp" "$BENCH_SHM/upload" "$BENCH_SHM/tmp"
  {
    echo "daemon off; master_process on; worker_processes 2;"
    echo "pid $d/nginx.pid; error_log $d/error.log warn;"
    [ "$(id -u)" = 0 ] && echo "user root;"
    echo "events { worker_connections 4096; }"
    echo "http {"
    # tcp_nopush sends a small answer's head and body in one segment; without
    # it the body waits for the ACK of the head (Nagle), which the tunnel's
    # side often delays by 40 ms, and that, not the tunnel, decides the
    # latency figures.
    echo "  default_type application/octet-stream; access_log off; sendfile on; tcp_nopush on;"
    echo "  keepalive_requests 1000000; client_body_temp_path $d/tmp/body;"
    echo "  server {"
    echo "    listen 127.0.0.1:$NGINX_PORT; listen unix:$NGINX_SOCKET; root $BENCH_CACHE;"
    # PUT stores the whole body before it answers (an early answer would
    # end the upload).
    echo "    location /upload/ { root $BENCH_SHM; client_body_temp_path $BENCH_SHM/tmp;"
    echo "      client_max_body_size 0; dav_methods PUT; }"
    echo "  }"
    echo "}"
  } >"$d/nginx.conf"
  nginx -p "$d/" -c "$d/nginx.conf" -e "$d/error.log" >"$d/stdout.log" 2>&1 &
  BENCH_PIDS+=($!)
  wait_port "$NGINX_PORT" || die "nginx did not start: $(cat "$d/error.log")"
}

# start_sshd NAME CIPHER [STREAMLOCAL]: an sshd that offers only CIPHER and
# allows direct-streamlocal channels unless STREAMLOCAL is "no"; sets
# SSHD_PORT_<NAME>.
start_sshd() {
  local name=$1 cipher=$2 d=$BENCH_DIR/sshd-$1 port
  mkdir -p "$d"
  [ -f "$BENCH_DIR/client_key" ] || ssh-keygen -q -t ed25519 -N '' -f "$BENCH_DIR/client_key"
  ssh-keygen -q -t ed25519 -N '' -f "$d/host_key"
  cp "$BENCH_DIR/client_key.pub" "$d/authorized_keys"
  port=$(free_port)
  cat >"$d/sshd_config" <<EOF
HostKey $d/host_key
PidFile none
StrictModes no
AuthorizedKeysFile $d/authorized_keys
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
LogLevel ERROR
UseDNS no
PrintMotd no
X11Forwarding no
AllowTcpForwarding yes
AllowStreamLocalForwarding ${3:-yes}
MaxStartups 200
MaxSessions 1000
Ciphers $cipher
EOF
  [ "$(id -u)" = 0 ] && mkdir -p /run/sshd
  "$(command -v sshd)" -D -e -f "$d/sshd_config" -o "ListenAddress=127.0.0.1:$port" 2>"$d/sshd.log" &
  BENCH_PIDS+=($!)
  wait_port "$port" || die "sshd did not start: $(cat "$d/sshd.log")"
  printf -v "SSHD_PORT_$name" '%s' "$port"
}

# Whether perf can count the tunnels' system calls (it needs
# perf_event_paranoid <= 1 or root for tracepoints).
PERF_EVENTS=raw_syscalls:sys_enter,context-switches,cpu-migrations
if command -v perf >/dev/null && perf stat -x, -e "$PERF_EVENTS" -- true >/dev/null 2>&1; then
  BENCH_PERF=1
else
  BENCH_PERF=0
fi

# run_tunnel NAME COMMAND...: runs COMMAND in the background, under perf
# stat when it counts, with the caller's standard input (a background job
# would get /dev/null); sets TUNNEL_PID to the command's own process and
# PERF_FILE[pid] to where its counts go (one line per 100 ms and event).
declare -A PERF_FILE
run_tunnel() {
  local name=$1 pidfile=$BENCH_DIR/$1.pid
  shift
  rm -f "$pidfile"
  if [ "$BENCH_PERF" = 1 ]; then
    perf stat -I 100 -x, -o "$BENCH_DIR/$name.perf" -e "$PERF_EVENTS" -- \
      bash -c 'echo $$ >"$0"; exec "$@"' "$pidfile" "$@" <&0 &
    BENCH_PIDS+=($!)
    local tries=200
    while [ ! -s "$pidfile" ] && ((tries-- > 0)); do sleep 0.01; done
    TUNNEL_PID=$(cat "$pidfile")
    PERF_FILE[$TUNNEL_PID]=$BENCH_DIR/$name.perf
  else
    "$@" <&0 &
    TUNNEL_PID=$!
  fi
  # Stopped before perf, which then writes its last lines and ends.
  BENCH_PIDS=("$TUNNEL_PID" "${BENCH_PIDS[@]}")
}

# perf_mark PID: a mark in the tunnel's counts (none without perf);
# perf_since PID MARK: "syscalls context-switches migrations" counted after
# the mark ("n/a n/a n/a" without perf).
perf_mark() {
  local f=${PERF_FILE[$1]:-}
  if [ -n "$f" ]; then wc -l <"$f"; else echo 0; fi
}
perf_since() {
  local f=${PERF_FILE[$1]:-}
  if [ -z "$f" ]; then
    echo "n/a n/a n/a"
    return
  fi
  sleep 0.25  # the interval that holds the transfer's end
  tail -n +"$(($2 + 1))" "$f" | awk -F, '
    $4 == "raw_syscalls:sys_enter" { s += $2 }
    $4 == "context-switches" { c += $2 }
    $4 == "cpu-migrations" { m += $2 }
    END { printf "%d %d %d\n", s, c, m }'
}

ssh_base() {  # port
  echo ssh -F /dev/null -i "$BENCH_DIR/client_key" -o IdentitiesOnly=yes -o BatchMode=yes \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
    -o ExitOnForwardFailure=yes -o Compression=no -p "$1" "$BENCH_USER@127.0.0.1"
}

# start_ssh SSHD_PORT -L TARGET_PORT | start_ssh SSHD_PORT -D: ssh -N with a
# local forwarding to 127.0.0.1:TARGET_PORT or a dynamic one, listening on a
# free port; sets TUNNEL_PORT and TUNNEL_PID.
start_ssh() {
  TUNNEL_PORT=$(free_port)
  local listen=127.0.0.1:$TUNNEL_PORT
  [ "$2" = -L ] && listen+=:127.0.0.1:$3
  # shellcheck disable=SC2046
  run_tunnel "ssh$2-$TUNNEL_PORT" $(ssh_base "$1") -N "$2" "$listen"
  wait_port "$TUNNEL_PORT" || die "ssh $2 did not start"
}

# start_drive SSHD_PORT COMMAND: ivrelssh-drive serving a proxy (http-proxy
# or socks-proxy) with the credentials bench/bench and the options in
# DRIVE_OPTIONS; sets TUNNEL_PORT and TUNNEL_PID, or returns 1 when the
# driver does not have the command.
DRIVE_COUNT=0
DRIVE_OPTIONS=()
start_drive() {
  DRIVE_COUNT=$((DRIVE_COUNT + 1))
  local fifo=$BENCH_DIR/drive-$DRIVE_COUNT.in drive_stdin out=$BENCH_DIR/drive-$DRIVE_COUNT.out tries=200
  mkfifo "$fifo"
  # Held open (read-write, so that opening it waits for nobody): the driver
  # runs until it closes.
  exec {drive_stdin}<>"$fifo"
  run_tunnel "drive-$DRIVE_COUNT" "$DRIVE" --host 127.0.0.1 --port "$1" --user "$BENCH_USER" \
    --key "$BENCH_DIR/client_key" --no-agent "${DRIVE_OPTIONS[@]}" "$2" --proxy-user bench \
    --proxy-password bench <"$fifo" >"$out" 2>"$out.err"
  while ((tries-- > 0)); do
    if grep -q '^listening 127.0.0.1:' "$out"; then
      TUNNEL_PORT=$(sed -n 's/^listening 127.0.0.1:\([0-9]*\)$/\1/p' "$out")
      return 0
    fi
    kill -0 "$TUNNEL_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "bench: ivrelssh-drive $2 is not available: $(tail -n 3 "$out.err")" >&2
  return 1
}

# ------------------------------------------------------------ measuring

now() { date +%s.%N; }

# Kilobytes of a process's resident set (VmRSS) or its peak (VmHWM).
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
# Sets a process's RSS high-water mark back to its current RSS.
reset_peak() { echo 5 >"/proc/$1/clear_refs"; }

# CPU seconds (user + system) a process has used so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"
}

# median of the numbers on stdin
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# percentile P of the numbers on stdin (nearest rank)
percentile() {
  sort -g | awk -v p="$1" '{ v[NR] = $1 } END { if (NR == 0) { print "nan"; exit } i = int(p / 100 * NR + 0.999999); if (i < 1) i = 1; print v[i] }'
}

# ratio A B: A / B with two decimals, "n/a" when either is missing
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || a == "n/a" || b == "n/a" || b + 0 == 0) print "n/a"; else printf "%.2f\n", a / b }'
}

mib() { awk -v b="$1" 'BEGIN { printf "%.0f\n", b / 1048576 }'; }

# ------------------------------------------------------------ the modes
#
# add_mode NAME LABEL PID CURL_ARGS URL_BASE: one way to reach nginx. The
# URL base is what curl asks for (through the tunnel's own addressing).
declare -A MODE_LABEL MODE_PID MODE_CURL MODE_BASE
MODES=()
add_mode() {
  MODES+=("$1")
  MODE_LABEL[$1]=$2
  MODE_PID[$1]=$3
  MODE_CURL[$1]=$4
  MODE_BASE[$1]=$5
}
has_mode() { [ -n "${MODE_PID[$1]:-}" ]; }

# curl_mode MODE ARGS...: curl through the mode; "@/path" stands for the
# URL of /path on nginx as the mode addresses it.
curl_mode() {
  local m=$1
  shift
  local args=() a
  for a in "$@"; do
    case $a in
      @/*) args+=("${MODE_BASE[$m]}${a#@}") ;;
      *) args+=("$a") ;;
    esac
  done
  # shellcheck disable=SC2086
  curl -sS --no-progress-meter ${MODE_CURL[$m]} "${args[@]}"
}

# claim_servers MODE: the sshd session processes that appeared since the
# last claim serve MODE (call it right after the mode's first request).
# Their CPU shows whether sshd itself bounds a transfer.
declare -A MODE_SERVERS SERVER_CLAIMED
claim_servers() {
  local p
  MODE_SERVERS[$1]=
  for p in $(pgrep -x sshd); do
    [ -n "${SERVER_CLAIMED[$p]:-}" ] && continue
    SERVER_CLAIMED[$p]=$1
    # the listeners serve nobody
    grep -q -- '-D' "/proc/$p/cmdline" 2>/dev/null && continue
    MODE_SERVERS[$1]+="$p "
  done
}

# CPU seconds the sshd processes serving MODE have used so far.
server_seconds() {
  local p total=0
  for p in ${MODE_SERVERS[$1]:-}; do
    [ -r "/proc/$p/stat" ] && total=$(awk -v t="$total" -v s="$(cpu_seconds "$p")" 'BEGIN { print t + s }')
  done
  echo "$total"
}

# transfer MODE down|up PATH: prints "MiB/s cpu-seconds syscalls
# context-switches migrations sshd-cpu-seconds sshd-busy-percent" (the CPU
# seconds, syscalls, switches and migrations per GiB; the middle three n/a
# without perf; sshd's busy share of the transfer's time); dies when the
# byte count is wrong.
transfer() {
  local m=$1 dir=$2 path=$3 pid=${MODE_PID[$1]} cpu0 cpu1 out size expect mark counts srv0 srv1
  mark=$(perf_mark "$pid")
  cpu0=$(cpu_seconds "$pid")
  srv0=$(server_seconds "$m")
  if [ "$dir" = down ]; then
    expect=$(stat -c %s "$BENCH_CACHE$path")
    out=$(curl_mode "$m" -o /dev/null -w '%{size_download} %{time_total} %{http_code}' "@$path")
  else
    expect=$(stat -c %s "$BENCH_CACHE$path")
    out=$(curl_mode "$m" -o /dev/null -H 'Expect:' -T "$BENCH_CACHE$path" -w '%{size_upload} %{time_total} %{http_code}' \
      @/upload/blob)
    rm -f "$BENCH_SHM/upload/blob"
  fi
  cpu1=$(cpu_seconds "$pid")
  srv1=$(server_seconds "$m")
  counts=$(perf_since "$pid" "$mark")
  read -r size secs code <<<"$out"
  [ "$size" = "$expect" ] && [[ $code == 2* ]] || die "$m $dir $path: $size of $expect bytes, status $code"
  awk -v b="$size" -v s="$secs" -v c0="$cpu0" -v c1="$cpu1" -v counts="$counts" -v s0="$srv0" -v s1="$srv1" 'BEGIN {
    split(counts, k, " ")
    printf "%.1f %.2f", b / 1048576 / s, (c1 - c0) * 1073741824 / b
    for (i = 1; i <= 3; i++) {
      if (k[i] == "n/a") printf " n/a"; else printf " %.0f", k[i] * 1073741824 / b
    }
    printf " %.2f %.0f\n", (s1 - s0) * 1073741824 / b, (s1 - s0) * 100 / s
  }'
}

# The order of the modes in round R (rotated so no mode always goes first).
rotation() {
  local r=$1 n=${#MODES[@]} i
  for ((i = 0; i < n; i++)); do echo "${MODES[$(((i + r) % n))]}"; done
}

# start_modes SSHD_PORT COMMAND SCHEME: the modes of one sshd, each checked
# with a first request: ours (ivrelssh-drive COMMAND, used as a proxy of
# SCHEME, http or socks5h; left out when the driver lacks the command),
# ssh -L to nginx and ssh -D.
start_modes() {
  MODES=()
  MODE_PID=()
  if start_drive "$1" "$2"; then
    add_mode ours "ours" "$TUNNEL_PID" "-x $3://bench:bench@127.0.0.1:$TUNNEL_PORT" \
      "http://$LOOPBACK_HOST:$NGINX_PORT"
    check_mode ours
  fi
  start_ssh "$1" -L "$NGINX_PORT"
  add_mode L "ssh -L" "$TUNNEL_PID" "" "http://127.0.0.1:$TUNNEL_PORT"
  check_mode L
  start_ssh "$1" -D
  add_mode D "ssh -D" "$TUNNEL_PID" "--socks5-hostname 127.0.0.1:$TUNNEL_PORT" "http://127.0.0.1:$NGINX_PORT"
  check_mode D
}

# check_mode MODE: a first request through a new mode, which then claims
# the sshd processes that serve it.
check_mode() {
  curl_mode "$1" -o /dev/null --fail @/small.bin || die "${MODE_LABEL[$1]}: the first request failed"
  claim_servers "$1"
}

# gib_rounds: ROUNDS rounds of 1 GiB down and up through every mode, the
# order rotated every round. Each sample is printed and appended to
# SAMPLES[DIR,MODE] (MiB/s), SAMPLES[cpuDIR,MODE] (tunnel CPU seconds per
# GiB), SAMPLES[sysDIR,MODE], SAMPLES[csDIR,MODE] and SAMPLES[migDIR,MODE]
# (system calls, context switches and CPU migrations per GiB),
# SAMPLES[srvDIR,MODE] and SAMPLES[busyDIR,MODE] (the serving sshd's CPU
# seconds per GiB and its busy share of the time in %); samples_median
# KEY gives the median of one list.
declare -A SAMPLES
gib_rounds() {
  local r m dir result speed cpu calls switches migrations server busy
  for ((r = 0; r < ROUNDS; r++)); do
    for m in $(rotation "$r"); do
      for dir in down up; do
        result=$(transfer "$m" "$dir" /big.bin) || exit 1
        read -r speed cpu calls switches migrations server busy <<<"$result"
        SAMPLES[srv$dir,$m]+="$server "
        SAMPLES[busy$dir,$m]+="$busy "
        SAMPLES[$dir,$m]+="$speed "
        SAMPLES[cpu$dir,$m]+="$cpu "
        [ "$calls" = n/a ] || SAMPLES[sys$dir,$m]+="$calls "
        [ "$switches" = n/a ] || SAMPLES[cs$dir,$m]+="$switches "
        [ "$migrations" = n/a ] || SAMPLES[mig$dir,$m]+="$migrations "
        echo "round $((r + 1))  ${MODE_LABEL[$m]}  1 GiB $dir  $speed MiB/s  (tunnel CPU ${cpu} s," \
          "$calls syscalls, $switches context switches, $migrations migrations; sshd CPU $server s, busy $busy%)"
      done
    done
  done
}
samples_median() {
  if [ -z "${SAMPLES[$1]:-}" ]; then
    echo n/a
    return
  fi
  tr ' ' '\n' <<<"${SAMPLES[$1]}" | grep . | median
}
