# shellcheck shell=bash
# Sourced by the fleet benchmarks: one nginx mirror on a free loopback port.
#   start_mirror WORK SERVE   serves the directory SERVE; host N asks under
#                             /rN/, which nginx maps to the same files, so
#                             that each request in the log names its host.
#                             Sets mirror_base (http://127.0.0.1:PORT),
#                             mirror_log (WORK/nginx/access.log: per request
#                             URI|status|body bytes|If-None-Match|
#                             If-Modified-Since|Range) and nginx_pid.
#   stop_mirror               stops it (by its PID).
#   fleet_setup PARENT NAME VEDEVO
#                             makes `work`, a new directory PARENT/NAME.XXXXXX
#                             on an ordinary disk (not tmpfs), removed at exit
#                             with the mirror stopped (FLEET_KEEP=1 keeps it),
#                             and sets `flags` to -if-changed when VEDEVO has it.
# shellcheck disable=SC2034 # set for the script that sources this
nginx_pid="" mirror_base="" mirror_log=""
start_mirror() {
  local work=$1 serve=$2 nginx try port="" kind
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  [[ -x "$nginx" ]] || { echo "nginx is not installed (scripts/packages-test.txt lists it)" >&2; return 2; }
  mkdir -p "$work/nginx"
  mirror_log="$work/nginx/access.log"
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    try=$((20000 + RANDOM % 40000))
    cat >"$work/nginx/nginx.conf" <<CONF
master_process off;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  log_format fleet '\$request_uri|\$status|\$body_bytes_sent|\$http_if_none_match|\$http_if_modified_since|\$http_range';
  access_log $mirror_log fleet;
  default_type application/octet-stream;
  sendfile on;
CONF
    for kind in client_body proxy fastcgi uwsgi scgi; do
      echo "  ${kind}_temp_path $work/nginx/$kind;" >>"$work/nginx/nginx.conf"
    done
    cat >>"$work/nginx/nginx.conf" <<CONF
  server {
    listen 127.0.0.1:$try;
    root $serve;
    location ~ ^/r[0-9]+/ { rewrite ^/r[0-9]+/(.*)\$ /\$1 break; }
  }
}
CONF
    : >"$work/nginx/error.log"
    "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
    nginx_pid=$!
    for _ in $(seq 50); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$try") 2>/dev/null; then
        port=$try
        break
      fi
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    [[ -n "$port" ]] && break
    stop_mirror
  done
  if [[ -z "$port" ]]; then
    echo "nginx did not start:" >&2
    cat "$work/nginx/error.log" >&2
    return 1
  fi
  mirror_base="http://127.0.0.1:$port"
}
stop_mirror() {
  if [[ -n "$nginx_pid" ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
}

work="" flags=()
fleet_setup() {
  local parent=$1 name=$2 vedevo=$3
  mkdir -p "$parent"
  if [[ $(stat -f -c %T "$parent") == tmpfs ]]; then
    echo "$parent is on tmpfs: give FLEET_WORK on an ordinary disk" >&2
    exit 2
  fi
  work=$(mktemp -d "$parent/$name.XXXXXX")
  trap fleet_cleanup EXIT
  flags=()
  if "$vedevo" -h 2>&1 | grep -q -- '^  -if-changed'; then
    flags=(-if-changed)
  else
    echo "NOTE: $vedevo has no -if-changed: the runs go without it and fetch everything;" \
      "the figures only show that the harness works" >&2
  fi
}
fleet_cleanup() {
  stop_mirror
  if [[ "${FLEET_KEEP:-}" == 1 ]]; then
    echo "kept $work" >&2
  else
    rm -rf "$work"
  fi
}
