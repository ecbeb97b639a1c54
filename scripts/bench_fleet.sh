#!/usr/bin/env bash
# Fleet benchmark: one nginx mirror on 127.0.0.1 serves daily.cvd, main.cvd
# and the two export archives; RUNS hosts (output directories, each after a
# full first run of its own) run vedevo -if-changed against it, PARALLEL
# at a time: once when nothing changed, once after only daily.cvd did (a new
# version, a new ETag and Last-Modified). Per run it reports the bodies nginx
# sent for each source ($body_bytes_sent), the requests, the files written
# (new, or with another mtime or inode; .vedevo-state and .vedevo.lock aside)
# and the wall time, next to the targets.
#   scripts/bench_fleet.sh BIN_DIR DATA_DIR [RUNS [PARALLEL]]
# BIN_DIR holds vedevo; DATA_DIR is `vedevo_bench generate` data with
# daily-2.cvd from `vedevo_bench daily DATA_DIR 2` (scripts/bench.sh fleet
# makes both). The hosts' directories are made under FLEET_WORK (default
# DATA_DIR), which must be an ordinary disk; FLEET_KEEP=1 keeps them.
# A vedevo without -if-changed is run without it: every run then fetches
# everything, which shows only that the harness works.
set -euo pipefail
bin=$(cd "$1" && pwd)
data=$(cd "$2" && pwd)
runs=${3:-200}
parallel=${4:-20}
vedevo="$bin/vedevo"
for f in main.cvd daily.cvd daily-2.cvd md5.zip sha256.zip; do
  [[ -f "$data/$f" ]] || { echo "no $data/$f (run scripts/bench.sh fleet)" >&2; exit 2; }
done
# shellcheck source=scripts/bench_mirror.sh
source "$(dirname "$0")/bench_mirror.sh"
fleet_setup "${FLEET_WORK:-$data}" fleet "$vedevo"

# The mirror: the files under the names vedevo asks for, last modified an
# hour ago, so that the daily that comes later has another Last-Modified.
serve="$work/mirror"
mkdir -p "$serve"
cp "$data/main.cvd" "$data/daily.cvd" "$serve/"
cp "$data/md5.zip" "$serve/md5_full.txt.zip"
cp "$data/sha256.zip" "$serve/sha256_full.txt.zip"
touch -d '1 hour ago' "$serve"/*
chmod -R a+rX "$work"

start_mirror "$work" "$serve"
log=$mirror_log
base=$mirror_base

# One host's run: its exit status and wall time in ms.
cat >"$work/run-one.sh" <<EOF
#!/usr/bin/env bash
i=\$1
start=\$(date +%s%N)
"$vedevo" ${flags[*]} -out "$work/hosts/\$i" -clamav-mirror "$base/r\$i" -mb-mirror "$base/r\$i" \
  >"$work/out/\$i" 2>"$work/err/\$i"
rc=\$?
echo "\$rc \$(( (\$(date +%s%N) - start) / 1000000 ))" >"$work/res/\$i"
EOF
chmod +x "$work/run-one.sh"
mkdir -p "$work/hosts" "$work/out" "$work/err" "$work/res" "$work/snap"

# The full run every host starts from.
"$vedevo" "${flags[@]}" -out "$work/ref" -clamav-mirror "$base/r0" -mb-mirror "$base/r0" \
  >"$work/ref.out" 2>"$work/ref.err" || {
  echo "the full run failed:" >&2
  cat "$work/ref.out" "$work/ref.err" >&2
  exit 1
}
ref_bytes=$(du -sb "$work/ref" | cut -f1)
printf 'mirror: main.cvd %s B, daily.cvd %s B (later %s B), md5_full.txt.zip %s B, sha256_full.txt.zip %s B\n' \
  "$(stat -c %s "$serve/main.cvd")" "$(stat -c %s "$serve/daily.cvd")" "$(stat -c %s "$data/daily-2.cvd")" \
  "$(stat -c %s "$serve/md5_full.txt.zip")" "$(stat -c %s "$serve/sha256_full.txt.zip")"
printf 'hosts: %d, %d at a time, each after a full first run of its own (%d files, %.1f MB)%s\n' \
  "$runs" "$parallel" "$(find "$work/ref" -type f | wc -l)" "$(awk -v b="$ref_bytes" 'BEGIN { print b / 1e6 }')" \
  "$( ((${#flags[@]})) && echo ", vedevo ${flags[*]}" || echo ", vedevo WITHOUT -if-changed")"
# Each host's own first run, from its own address, as on the day it was set
# up: its state then names what it asks for.
seq "$runs" | xargs -P "$parallel" -n 1 "$work/run-one.sh"
for i in $(seq "$runs"); do
  read -r rc _ <"$work/res/$i"
  if [[ "$rc" != 0 ]]; then
    echo "host $i's first run failed:" >&2
    cat "$work/out/$i" "$work/err/$i" >&2
    exit 1
  fi
done
# daily.*, and the container's .info where vedevo keeps it (.daily.info).
daily_files=$(find "$work/ref" -type f \( -name 'daily.*' -o -name '.daily.info' \) | wc -l)

# The files of host I as name, mtime and inode; the state file apart.
snapshot() {
  find "$work/hosts/$1" -type f ! -name .vedevo-state ! -name .vedevo.lock -printf '%P %T@ %i\n' | sort
}
state_stamp() {
  stat -c '%Y.%y %i' "$work/hosts/$1/.vedevo-state" 2>/dev/null || echo none
}

# phase NAME: runs every host once and prints the figures and targets.
phase() {
  local name=$1 i
  for i in $(seq "$runs"); do
    snapshot "$i" >"$work/snap/$i.before"
    state_stamp "$i" >"$work/snap/$i.state"
  done
  local first_line=$(($(wc -l <"$log") + 1))
  local t0 t1
  t0=$(date +%s%N)
  seq "$runs" | xargs -P "$parallel" -n 1 "$work/run-one.sh"
  t1=$(date +%s%N)
  # Per host: exit status, wall ms, files written, state rewritten.
  : >"$work/hosts.txt"
  for i in $(seq "$runs"); do
    written=$(snapshot "$i" | comm -13 "$work/snap/$i.before" - | wc -l)
    state=0
    [[ "$(state_stamp "$i")" != "$(cat "$work/snap/$i.state")" ]] && state=1
    echo "$i $(cat "$work/res/$i") $written $state" >>"$work/hosts.txt"
  done
  tail -n +"$first_line" "$log" >"$work/phase.log"
  echo
  echo "== $name: $runs runs, $parallel at a time, $(awk -v t="$((t1 - t0))" 'BEGIN { printf "%.1f", t / 1e9 }') s in all"
  awk -v runs="$runs" -v name="$name" -v daily_size="$(stat -c %s "$serve/daily.cvd")" \
    -v daily_files="$daily_files" '
    function source(uri,   f) {
      sub(/^\/r[0-9]+\//, "", uri); sub(/\?.*/, "", uri)
      if (uri == "daily.cvd" || uri == "main.cvd" || uri == "md5_full.txt.zip" || uri == "sha256_full.txt.zip") return uri
      return "other"
    }
    function sortn(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    }
    # median, max of v[1..runs]
    function stats(v,   a, i) { for (i = 1; i <= runs; i++) a[i] = v[i] + 0; sortn(a, runs)
      med = runs % 2 ? a[(runs + 1) / 2] : (a[runs / 2] + a[runs / 2 + 1]) / 2; mx = a[runs]; mn = a[1] }
    FILENAME ~ /phase.log$/ {
      split($0, f, "|"); host = f[1]; sub(/^\/r/, "", host); sub(/\/.*/, "", host); host += 0
      if (host < 1 || host > runs) next
      s = source(f[1]); bytes[s, host] += f[3]; reqs[host]++; count[s, host]++
      if (f[2] == 200) full[s, host]++
      if (f[2] == 304) notmod[s, host]++
      if (f[4] != "" && f[4] != "-" || f[5] != "" && f[5] != "-") cond[s, host]++
      next
    }
    { rc[$1] = $2; wall[$1] = $3; written[$1] = $4; state[$1] = $5 }
    END {
      split("daily.cvd main.cvd md5_full.txt.zip sha256_full.txt.zip other", names, " ")
      failed = 0; for (i = 1; i <= runs; i++) if (rc[i] != 0) failed++
      printf "%-27s %10s %10s %12s %6s %6s %6s  %s\n", "per run", "median", "max", "all runs", "200s", "304s", "cond.", "target"
      unchanged = name ~ /nothing/
      for (k = 1; k <= 5; k++) {
        s = names[k]; total = 0; n200 = 0; n304 = 0; ncond = 0; any = 0
        for (i = 1; i <= runs; i++) { v[i] = bytes[s, i] + 0; total += v[i]; n200 += full[s, i]; n304 += notmod[s, i]; ncond += cond[s, i]; any += count[s, i] }
        if (s == "other" && any == 0) continue
        stats(v)
        target = ""
        if (s != "other") {
          if (unchanged) { target = "<= 4096 B: " (mx <= 4096 ? "met" : "NOT met") }
          else if (s == "daily.cvd") {
            # A vedevo that asks for the header first (a 206 of 512 bytes)
            # finds no patch to the new daily here and then takes it whole.
            ok = 1; for (i = 1; i <= runs; i++) if (bytes[s, i] < daily_size || bytes[s, i] > daily_size + 512 || full[s, i] != 1) ok = 0
            target = "once whole (" daily_size " B, one 200, + a 512 B header): " (ok ? "met" : "NOT met")
          } else { target = "0 B: " (mx == 0 ? "met" : "NOT met") }
        }
        printf "%-27s %10d %10d %12d %6d %6d %6d  %s\n", "body B " s, med, mx, total, n200, n304, ncond, target
      }
      total_reqs = 0; for (i = 1; i <= runs; i++) { v[i] = reqs[i] + 0; total_reqs += v[i] }; stats(v)
      printf "%-27s %10d %10d %12d\n", "requests", med, mx, total_reqs
      for (i = 1; i <= runs; i++) v[i] = written[i]; stats(v)
      if (unchanged) target = "0: " (mx == 0 ? "met" : "NOT met")
      else target = daily_files " (daily.*, .daily.info): " (mn == daily_files && mx == daily_files ? "met" : "NOT met")
      printf "%-27s %10d %10d %12s %6s %6s %6s  %s\n", "files written", med, mx, "", "", "", "", target
      ns = 0; for (i = 1; i <= runs; i++) ns += state[i]
      printf "%-27s %10s %10s %12d\n", "state rewritten (runs)", "", "", ns
      for (i = 1; i <= runs; i++) v[i] = wall[i]; stats(v)
      printf "%-27s %10d %10d   (min %d; %d at a time on %s cores)\n", "wall ms", med, mx, mn, ENVIRON["FLEET_PARALLEL"], ENVIRON["FLEET_CORES"]
      printf "exit status not 0: %d of %d runs\n", failed, runs
    }' "$work/phase.log" "$work/hosts.txt"
  local bad
  bad=$(awk '$2 != 0 { print $1; exit }' "$work/hosts.txt")
  if [[ -n "$bad" ]]; then
    echo "host $bad's lines:"
    cat "$work/out/$bad" "$work/err/$bad" | tail -n 20
  fi
}

FLEET_PARALLEL=$parallel FLEET_CORES=$(nproc)
export FLEET_PARALLEL FLEET_CORES
phase "nothing changed"

# Only daily.cvd changes: a later version, replaced whole as a mirror does.
cp "$data/daily-2.cvd" "$serve/.daily.cvd.part"
chmod a+r "$serve/.daily.cvd.part"
mv "$serve/.daily.cvd.part" "$serve/daily.cvd"
phase "after only daily.cvd changed (version 2)"
