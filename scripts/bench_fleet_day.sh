#!/usr/bin/env bash
# A fleet's day: one nginx mirror on 127.0.0.1 and HOSTS hosts (output
# directories), each running vedevo -if-changed against it once an hour for
# a simulated day of 24 rounds, from a first whole run of its own (round 0).
# During the day the mirror changes as the real services do:
# - daily.cvd goes up one version twice (at rounds 8 and 16), each time with
#   its patch, daily-VERSION.cdiff, beside it (no .cdiff.sign: the hosts run
#   without -verify, as the patches' legacy signatures would take ClamAV's
#   key); main.cvd never changes;
# - both full exports (md5_full.txt.zip, sha256_full.txt.zip) are rebuilt
#   every round with 40 new hashes, and the recent lists (md5_recent.txt,
#   sha256_recent.txt) hold the hashes of the last 48 hours; no hash is
#   withdrawn.
# Time is simulated: before each round the harness ages every host's
# .vedevo-state by one hour (each time it records, the last full download
# of an export among them, is moved one hour back), so that the exports'
# daily full refresh falls due at round 24 as it would a day after the first
# run; the mirror's files are dated one hour apart. After each round every
# host's directory is compared with the truth: the kept files of the
# round's containers byte for byte, and the hashes of the round's full
# exports as a sorted list (so a hash missing, extra or twice is a
# difference).
# It reports per round and per host per day the bodies nginx sent
# ($body_bytes_sent) by kind of file, set against what the same day costs
# when each change is downloaded whole (the sizes of daily.cvd at its two
# changes and of both full exports at each round), at the data's scale and
# projected to today's real sizes.
#   scripts/bench_fleet_day.sh BIN_DIR DATA_DIR [HOSTS]
# BIN_DIR holds vedevo and vedevo_bench; DATA_DIR is `vedevo_bench generate`
# data with daily-2/-3.cvd and .cdiff from `vedevo_bench cdiff DATA_DIR 1`
# and `... 2` (scripts/bench.sh fleet-day makes them). FLEET_PARALLEL hosts
# run at a time (default 4); FLEET_HOURS rounds (default 24); the hosts'
# directories are made under FLEET_WORK (default DATA_DIR), which must be an
# ordinary disk; FLEET_KEEP=1 keeps them.
# A vedevo without -if-changed is run without it: every run then fetches
# everything, which shows only that the harness works.
set -euo pipefail
bin=$(cd "$1" && pwd)
data=$(cd "$2" && pwd)
hosts=${3:-20}
hours=${FLEET_HOURS:-24}
parallel=${FLEET_PARALLEL:-4}
vedevo="$bin/vedevo"
bench="$bin/vedevo_bench"
for f in main.cvd daily.cvd daily-2.cvd daily-2.cdiff daily-3.cvd daily-3.cdiff scale; do
  [[ -f "$data/$f" ]] || { echo "no $data/$f (run scripts/bench.sh fleet-day)" >&2; exit 2; }
done
# Today's real sizes, zipped or packed: the exports (the service's in the
# benchmark's data), daily.cvd, and main.cvd as the data models it.
real_md5=$((19 * 1048576))
real_sha256=$((37 * 1048576))
real_daily=$((22 * 1048576))
scale=$(cat "$data/scale")
real_main=$(awk -v s="$(stat -c %s "$data/main.cvd")" -v k="$scale" 'BEGIN { printf "%.0f", s / k }')
# The rounds at which daily.cvd goes up a version (at a third and two
# thirds of the day).
bump1=$((hours / 3))
bump2=$((2 * hours / 3))

# shellcheck source=scripts/bench_mirror.sh
source "$(dirname "$0")/bench_mirror.sh"
fleet_setup "${FLEET_WORK:-$data}" fleet-day "$vedevo"

serve="$work/mirror"
truth="$work/truth"
mkdir -p "$serve" "$truth/main" "$truth/daily" "$truth/exports" "$work/hosts" "$work/out" "$work/err" \
  "$work/res" "$work/check"
# The simulated clock: round R is hour R of the day, which began HOURS + 2
# hours ago, so that every date the mirror gives is in the past.
t0=$(($(date +%s) - (hours + 2) * 3600))

# The kept files of container $1 into directory $2.
kept_files() {
  rm -rf "$2"
  mkdir -p "$2"
  tail -c +513 "$1" | tar -xzf - -C "$2"
  find "$2" -type f ! -iregex '.*\.\(hdb\|hsb\|ndb\|hdu\|hsu\|mdb\)' -delete
}

# What the mirror holds in round $1, with its changes (name and size) in
# $work/changes; the truth to match.
publish() {
  local round=$1 when version=""
  when=$((t0 + round * 3600))
  if ((round == 0)); then
    cp "$data/main.cvd" "$data/daily.cvd" "$serve/"
    touch -d "@$when" "$serve/main.cvd" "$serve/daily.cvd"
    kept_files "$data/main.cvd" "$truth/main"
    kept_files "$data/daily.cvd" "$truth/daily"
  elif ((round == bump1)); then
    version=2
  elif ((round == bump2)); then
    version=3
  fi
  if [[ -n "$version" ]]; then
    cp "$data/daily-$version.cdiff" "$serve/daily-$version.cdiff"
    cp "$data/daily-$version.cvd" "$serve/.daily.cvd.part"
    touch -d "@$when" "$serve/daily-$version.cdiff" "$serve/.daily.cvd.part"
    mv "$serve/.daily.cvd.part" "$serve/daily.cvd"
    kept_files "$data/daily-$version.cvd" "$truth/daily"
    echo "$round daily.cvd $(stat -c %s "$serve/daily.cvd")" >>"$work/changes"
  fi
  "$bench" exports "$data" "$round" "$serve" "$truth/exports" >/dev/null
  touch -d "@$when" "$serve"/md5_* "$serve"/sha256_*
  for f in md5_full.txt.zip sha256_full.txt.zip; do
    echo "$round $f $(stat -c %s "$serve/$f")" >>"$work/changes"
  done
  chmod -R a+rX "$serve"
}

# Moves every time a host's state records one hour back: the source's
# CHANGED, an export's FULL-TIME and UNAVAILABLE-UNTIL, a cool-down's UNTIL
# (the state's lines "source LABEL URL ETAG LAST-MODIFIED VERSION
# BUILD-TIME CHANGED", "recent LABEL FULL-TIME ETAG LAST-MODIFIED
# UNAVAILABLE-UNTIL", "cooldown ORIGIN UNTIL STATUS"; 0 is never).
age_state() {
  local state="$work/hosts/$1/.vedevo-state"
  [[ -f "$state" ]] || return 0
  awk 'function back(i) { if ($i ~ /^[0-9]+$/ && $i > 0) $i = sprintf("%.0f", $i - 3600) }
       $1 == "source" && NF == 8 { back(8) }
       $1 == "recent" && NF == 6 { back(3); back(6) }
       $1 == "cooldown" && NF == 4 { back(3) }
       { print }' "$state" >"$state.aged"
  mv "$state.aged" "$state"
}

# One host's directory against the truth: "ok", or what differs.
cat >"$work/check-one.sh" <<'EOF'
#!/usr/bin/env bash
export LC_ALL=C
i=$1 work=$2
dir="$work/hosts/$i" truth="$work/truth"
why=""
kept=$(cd "$dir" && find . -maxdepth 1 -type f -iregex '\./\(main\|daily\)\.\(hdb\|hsb\|ndb\|hdu\|hsu\|mdb\)' -printf '%P\n' | sort)
want=$( (ls "$truth/main"; ls "$truth/daily") | sort)
[[ "$kept" == "$want" ]] || why+=" kept files: [$(echo $kept)] not [$(echo $want)];"
for f in "$truth"/main/* "$truth"/daily/*; do
  name=${f##*/}
  [[ -f "$dir/$name" ]] && ! cmp -s "$f" "$dir/$name" && why+=" $name differs;"
done
for pair in md5:malwarebazaar.md5 sha256:malwarebazaar.hsb; do
  # A hash line holds no white space: what there is around it goes.
  if ! grep -v '^#' "$dir/${pair#*:}" 2>/dev/null | tr -d '\r\t ' | grep . | tr 'A-F' 'a-f' | sort |
    cmp -s - "$truth/exports/${pair%%:*}.txt"; then
    why+=" ${pair#*:}: not the hashes of the full export;"
  fi
done
echo "${why:- ok}" >"$work/check/$i"
EOF
chmod +x "$work/check-one.sh"

publish 0
start_mirror "$work" "$serve"

# One host's run: its exit status and wall time in ms.
cat >"$work/run-one.sh" <<EOF
#!/usr/bin/env bash
i=\$1
start=\$(date +%s%N)
"$vedevo" ${flags[*]} -out "$work/hosts/\$i" -clamav-mirror "$mirror_base/r\$i" \
  -mb-mirror "$mirror_base/r\$i" >"$work/out/\$i" 2>"$work/err/\$i"
rc=\$?
echo "\$rc \$(( (\$(date +%s%N) - start) / 1000000 ))" >"$work/res/\$i"
EOF

chmod +x "$work/run-one.sh"

printf 'data: %s (scale %s): main.cvd %s B, daily.cvd %s B, daily-2.cdiff %s B, daily-3.cdiff %s B;\n' \
  "$data" "$scale" "$(stat -c %s "$data/main.cvd")" "$(stat -c %s "$data/daily.cvd")" \
  "$(stat -c %s "$data/daily-2.cdiff")" "$(stat -c %s "$data/daily-3.cdiff")"
printf '      hour 0: md5_full.txt.zip %s B, sha256_full.txt.zip %s B (%.4f and %.4f of 19 and 37 MiB), md5_recent.txt %s B, sha256_recent.txt %s B\n' \
  "$(stat -c %s "$serve/md5_full.txt.zip")" "$(stat -c %s "$serve/sha256_full.txt.zip")" \
  "$(awk -v a="$(stat -c %s "$serve/md5_full.txt.zip")" -v r=$real_md5 'BEGIN { print a / r }')" \
  "$(awk -v a="$(stat -c %s "$serve/sha256_full.txt.zip")" -v r=$real_sha256 'BEGIN { print a / r }')" \
  "$(stat -c %s "$serve/md5_recent.txt")" "$(stat -c %s "$serve/sha256_recent.txt")"
printf 'hosts: %d, %d at a time, %d hourly rounds after their first runs, daily.cvd up a version at rounds %d and %d%s\n\n' \
  "$hosts" "$parallel" "$hours" "$bump1" "$bump2" \
  "$( ((${#flags[@]})) && echo ", vedevo ${flags[*]}" || echo ", vedevo WITHOUT -if-changed")"

: >"$work/day.log"
: >"$work/rounds.txt"
printf '%-6s %-29s %12s %12s %8s %8s %8s\n' round "what changed" "B/host med." "B/host max" "= truth" failed "wall s"
for round in $(seq 0 "$hours"); do
  what="exports rebuilt"
  ((round == 0)) && what="first runs (whole)"
  ((round == bump1)) && what="daily.cvd 1 -> 2, exports"
  ((round == bump2)) && what="daily.cvd 2 -> 3, exports"
  ((round > 0 && round % 24 == 0)) && what+=" (24 h: full)"
  if ((round > 0)); then
    publish "$round"
    for i in $(seq "$hosts"); do age_state "$i"; done
  fi
  first_line=$(($(wc -l <"$mirror_log") + 1))
  start=$(date +%s%N)
  seq "$hosts" | xargs -P "$parallel" -n 1 "$work/run-one.sh"
  end=$(date +%s%N)
  tail -n +"$first_line" "$mirror_log" | sed "s/^/$round|/" >>"$work/day.log"
  seq "$hosts" | xargs -P "$parallel" -I{} "$work/check-one.sh" {} "$work"
  failed=0 equal=0 bad=""
  for i in $(seq "$hosts"); do
    read -r rc _ <"$work/res/$i"
    if [[ "$rc" != 0 ]]; then
      failed=$((failed + 1))
      [[ -n "$bad" ]] || bad="host $i's run failed (exit $rc):"$'\n'"$(tail -n 20 "$work/out/$i" "$work/err/$i")"
    fi
    if [[ "$(cat "$work/check/$i")" == " ok" ]]; then
      equal=$((equal + 1))
    elif [[ -z "$bad" ]]; then
      bad="host $i differs from the truth:$(cat "$work/check/$i")"
    fi
  done
  echo "$round $equal $failed" >>"$work/rounds.txt"
  read -r med max < <(awk -F'|' -v r="$round" -v n="$hosts" '
    $1 == r { h = $2; sub(/^\/r/, "", h); sub(/\/.*/, "", h); b[h + 0] += $4 }
    END { for (i = 1; i <= n; i++) a[i] = b[i] + 0
          for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
          print (n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2), a[n] }' "$work/day.log")
  printf '%-6s %-29s %12d %12d %5d/%-3d %8d %8.1f\n' "$round" "$what" "$med" "$max" "$equal" "$hosts" "$failed" \
    "$(awk -v t="$((end - start))" 'BEGIN { print t / 1e9 }')"
  if ((round == 0)) && ((failed > 0)); then
    echo "$bad" >&2
    exit 1
  fi
  if [[ -n "$bad" ]]; then
    echo "    ${bad//$'\n'/$'\n'    }"
  fi
  if [[ "${FLEET_SHOW:-1}" == 1 ]] && ((round == 1 || round == bump1 || round == hours)); then
    sed 's/^/    host 1: /' "$work/out/1" "$work/err/1"
  fi
done

# The day, rounds 1 to HOURS (the first runs aside).
echo
awk -F'|' -v n="$hosts" -v hours="$hours" -v real_md5="$real_md5" -v real_sha256="$real_sha256" \
  -v real_daily="$real_daily" -v real_main="$real_main" \
  -v main_size="$(stat -c %s "$data/main.cvd")" '
  function kind(uri) {
    sub(/^\/r[0-9]+\//, "", uri); sub(/\?.*/, "", uri)
    if (uri == "daily.cvd" || uri == "main.cvd" || uri == "md5_full.txt.zip" || uri == "sha256_full.txt.zip" ||
        uri == "md5_recent.txt" || uri == "sha256_recent.txt") return uri
    if (uri ~ /\.cdiff$/) return "daily-N.cdiff"
    if (uri ~ /\.cdiff\.sign$/) return "daily-N.cdiff.sign"
    return "other"
  }
  function sortn(a, m,   i, j, t) {
    for (i = 2; i <= m; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
  }
  function median(v,   a, i) { for (i = 1; i <= n; i++) a[i] = v[i] + 0; sortn(a, n)
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
  function maximum(v,   i, m) { m = 0; for (i = 1; i <= n; i++) if (v[i] + 0 > m) m = v[i] + 0; return m }
  FILENAME ~ /changes$/ {
    split($0, c, " ")
    if (c[1] == 0) { size[c[2]] = c[3]; next }
    whole += c[3]; whole_real += c[2] == "daily.cvd" ? real_daily : c[2] ~ /^md5/ ? real_md5 : real_sha256
    last[c[2]] = c[3]
    next
  }
  {
    round = $1; if (round == 0) next
    h = $2; sub(/^\/r/, "", h); sub(/\/.*/, "", h); h += 0
    if (h < 1 || h > n) next
    k = kind($2); bytes = $4
    total[h] += bytes; by[k, h] += bytes; reqs[k, h]++; if ($3 == 200) whole_answers[k, h]++
    # What the bytes would weigh at real sizes: whole files scale, the rest
    # (header ranges, patches, recent lists) does not.
    real = bytes
    if ($3 == 200 && k == "md5_full.txt.zip") real = real_md5
    if ($3 == 200 && k == "sha256_full.txt.zip") real = real_sha256
    if ($3 == 200 && k == "daily.cvd") real = real_daily
    if ($3 == 200 && k == "main.cvd") real = real_main
    total_real[h] += real
    if (round % 24 == 0 && $3 == 200 && k ~ /_full\.txt\.zip$/) { refresh[h] += bytes; refresh_real[h] += real }
    seen[k] = 1
  }
  END {
    printf "per host per day (rounds 1-%d, first runs aside): body bytes nginx sent\n", hours
    printf "  %-22s %12s %12s %10s %10s\n", "file", "median", "max", "requests", "200s"
    split("daily.cvd daily-N.cdiff daily-N.cdiff.sign main.cvd md5_recent.txt sha256_recent.txt md5_full.txt.zip sha256_full.txt.zip other", kinds, " ")
    for (x = 1; x <= 9; x++) {
      k = kinds[x]; if (!(k in seen)) continue
      for (i = 1; i <= n; i++) { v[i] = by[k, i]; r[i] = reqs[k, i]; w[i] = whole_answers[k, i] }
      printf "  %-22s %12d %12d %10d %10d\n", k, median(v), maximum(v), median(r), median(w)
    }
    for (i = 1; i <= n; i++) { between[i] = total[i] - refresh[i]; between_real[i] = total_real[i] - refresh_real[i] }
    printf "  %-22s %12d %12d\n", "all", median(total), maximum(total)
    printf "\nthe same day downloaded whole (each change once, from the files'"'"' sizes): %d B at this scale, %d B at real sizes\n", whole, whole_real
    printf "  (daily.cvd twice; both full exports every round; at real sizes 19 and 37 MiB, daily.cvd 22 MiB)\n"
    mb = maximum(between); mt = maximum(total); mbr = maximum(between_real); mtr = maximum(total_real)
    printf "\nbetween the daily full refreshes (all but the full exports of round 24): max %d B per host\n", mb
    printf "  = %.3f %% of the whole day at this scale; at real sizes %d B = %.3f %% (target <= 1 %%: %s)\n",
      100 * mb / whole, mbr, 100 * mbr / whole_real, (100 * mbr / whole_real <= 1 ? "met" : "NOT met")
    printf "with the daily full refresh: max %d B per host = %.2f %% of the whole day at this scale;\n", mt, 100 * mt / whole
    printf "  at real sizes %d B = %.2f %% (about 5 %% expected: one full download of each export a day)\n", mtr, 100 * mtr / whole_real
  }' "$work/changes" "$work/day.log"
awk -v hosts="$hosts" '{ if ($2 != hosts) bad++; if ($3 > 0) failed += $3; n++ }
  END { printf "every directory equals the truth after every round (%d rounds x %d hosts): %s%s\n", n, hosts,
          bad ? "NOT met (" bad " rounds with a difference)" : "met", failed ? "; runs failed: " failed : "" }' \
  "$work/rounds.txt"
