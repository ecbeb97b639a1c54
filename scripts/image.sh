#!/usr/bin/env bash
# Builds the container image (packaging/Containerfile) with podman, from the
# Debian package, and tags it NAME:VERSION and NAME:latest (NAME defaults to
# localhost/vedevo; VERSION is the package's). Prints the image's ID last on
# standard output.
#
#   ./scripts/image.sh [--deb FILE] [--base auto|mmdebstrap|IMAGE] [--name NAME]
#
# --deb FILE   the package to put in (default: build one, Release, with cpack)
# --base       where debian:bookworm-slim comes from: auto (the default) pulls
#              docker.io/library/debian:bookworm-slim and, where no registry
#              answers within a minute, makes the base as mmdebstrap does;
#              mmdebstrap makes it from Debian's packages straight away;
#              anything else names an image to build on.
#
# A base made with mmdebstrap (--variant=minbase, bookworm with its updates
# and security suites, slimmed as debian:bookworm-slim is) takes minutes; it
# is kept under /var/cache/vedevo-image (mode 0700; $VEDEVO_IMAGE_CACHE names
# another), keyed by the packages and versions it holds, which are worked out
# from the mirror's current lists first: a new base is made only when one of
# them changed. Whatever is in the cache becomes part of every image, so a
# cache that is not a directory of the user running this, or that others can
# write to, is refused before anything in it is read or written, and no
# symbolic link in it is followed.
#
# podman runs here with runc, the cgroupfs manager and no default ulimits,
# from a containers.conf of this script's own (CONTAINERS_CONF), as some
# hosts need (crun refuses hybrid cgroups; setting rlimits may not be
# permitted); the host's podman configuration is left alone.
set -euo pipefail
shopt -s inherit_errexit
root=$(cd "$(dirname "$0")/.." && pwd)

deb="" base=auto name=localhost/vedevo
while (($#)); do
  case "$1" in
    --deb) deb=$(realpath "$2"); shift 2 ;;
    --base) base=$2; shift 2 ;;
    --name) name=$2; shift 2 ;;
    *)
      echo "usage: $0 [--deb FILE] [--base auto|mmdebstrap|IMAGE] [--name NAME]" >&2
      exit 2
      ;;
  esac
done

if [[ $(id -u) -ne 0 ]]; then
  echo "run as root: the image goes to root's podman storage" >&2
  exit 1
fi

# The cache as this user made it, or refused with a line that names it.
cache=${VEDEVO_IMAGE_CACHE:-/var/cache/vedevo-image}
mkdir -m 0700 -- "$cache" 2>/dev/null || true
if ! info=$(stat -c '%u %a %F' -- "$cache" 2>&1); then
  echo "refusing the image cache $cache: $info" >&2
  exit 1
fi
read -r owner mode kind <<<"$info"
if [[ "$kind" != directory ]]; then
  echo "refusing the image cache $cache: a $kind, not a directory" >&2
  exit 1
elif [[ "$owner" != "$(id -u)" ]]; then
  echo "refusing the image cache $cache: owned by uid $owner, not by uid $(id -u) running this" >&2
  exit 1
elif ((8#$mode & 8#022)); then
  echo "refusing the image cache $cache: others can write to it (mode $mode)" >&2
  exit 1
fi

"$root/scripts/deps.sh" image
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/containers.conf" <<'EOF'
[containers]
default_ulimits = []
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
EOF
export CONTAINERS_CONF="$work/containers.conf"

if [[ -z "$deb" ]]; then
  build="$root/build/image"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target vedevo >&2
  rm -rf "$build/package"
  (cd "$build" && cpack -G DEB -B "$build/package" >&2)
  deb=$(echo "$build"/package/vedevo_*.deb)
fi
[[ -f "$deb" ]] || { echo "no package: $deb" >&2; exit 1; }
version=$(dpkg-deb -f "$deb" Version)

# The base as mmdebstrap makes it: a tarball per package list, imported once
# as localhost/vedevo-base:KEY. Prints that name.
debian_base() {
  local sources=(
    "deb http://deb.debian.org/debian bookworm main"
    "deb http://deb.debian.org/debian bookworm-updates main"
    "deb http://deb.debian.org/debian-security bookworm-security main"
  )
  # What debian:bookworm-slim leaves out; kept in the image for dpkg, so the
  # package's documentation stays out too.
  local slim=(
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright'
    --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/info/*'
    --dpkgopt='path-exclude=/usr/share/groff/*' --dpkgopt='path-exclude=/usr/share/linda/*'
    --dpkgopt='path-exclude=/usr/share/lintian/overrides/*' --dpkgopt='path-exclude=/usr/share/locale/*'
  )
  # The cache directory itself is the lock: no file to plant in its place.
  exec 9<"$cache"
  flock 9
  # minbase is every Essential and required package and apt, with what they
  # depend on: ask apt, with lists of its own kept in the cache, what that
  # is today.
  local apt="$cache/apt"
  if [[ -L "$apt" ]]; then
    echo "refusing $apt: a symbolic link" >&2
    return 1
  fi
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
  printf '%s\n' "${sources[@]}" >"$work/sources.list"
  : >"$work/status"
  local opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/dev/null/none
              -o "Dir::State::Lists=$apt/lists" -o "Dir::State::status=$work/status" -o "Dir::Cache=$apt/cache"
              -o Dir::Etc::Preferences=/dev/null -o Dir::Etc::PreferencesParts=/dev/null/none
              -o APT::Install-Recommends=false -o Debug::NoLocking=true -o APT::Architecture=amd64)
  apt-get "${opts[@]}" -qq update >&2
  apt-get "${opts[@]}" -s install '?essential' '?priority(required)' apt |
    awk '$1 == "Inst" { print $2, substr($3, 2) }' | sort >"$work/packages"
  [[ -s "$work/packages" ]] || { echo "apt named no package for the base" >&2; return 1; }
  local key
  key=$( (printf '%s\n' "${sources[@]}" "${slim[@]}"; cat "$work/packages") | sha256sum | cut -c1-16)
  local tarball="$cache/base-$key.tar"
  if [[ -L "$tarball" || (-e "$tarball" && ! -f "$tarball") ]]; then
    echo "refusing $tarball: not a file of its own" >&2
    return 1
  fi
  if [[ ! -f "$tarball" ]]; then
    echo "making the base with mmdebstrap ($(wc -l <"$work/packages") packages), a few minutes" >&2
    rm -f "$tarball.part" "$cache/base-$key.packages"
    mmdebstrap --quiet --variant=minbase --mode=root --format=tar "${slim[@]}" bookworm "$tarball.part" \
      "${sources[@]}" >&2
    mv "$tarball.part" "$tarball"
    cp "$work/packages" "$cache/base-$key.packages"
    # Older bases are not used again.
    find "$cache" -maxdepth 1 -name 'base-*' ! -name "base-$key.*" -delete
  fi
  if ! podman image exists "localhost/vedevo-base:$key"; then
    podman import --quiet --change 'CMD ["/bin/bash"]' "$tarball" "localhost/vedevo-base:$key" >/dev/null
  fi
  flock -u 9
  echo "localhost/vedevo-base:$key"
}

case "$base" in
  mmdebstrap) base=$(debian_base) ;;
  auto)
    if podman image exists docker.io/library/debian:bookworm-slim ||
      timeout 60 podman pull --quiet docker.io/library/debian:bookworm-slim >/dev/null 2>&1; then
      base=docker.io/library/debian:bookworm-slim
    else
      echo "no registry answered: making the base from Debian's packages" >&2
      base=$(debian_base)
    fi
    ;;
esac

# The image NAME:latest names now, removed once replaced if nothing else
# uses or names it.
previous=$(podman image inspect --format '{{.Id}}' "$name:latest" 2>/dev/null || true)
cp "$deb" "$work/vedevo.deb"
# The package's dependencies come from Debian's mirror, over the host's
# network (nothing else is set up for the build's containers).
podman build --quiet --network host --pull=missing --build-arg "BASE=$base" --build-arg "VERSION=$version" \
  --iidfile "$work/iid" -f "$root/packaging/Containerfile" -t "$name:$version" -t "$name:latest" \
  "$work" >&2
echo "$name:$version and $name:latest, on $base" >&2
id=$(sed "s/^sha256://" "$work/iid")
if [[ -n "$previous" && "$previous" != "$id" ]]; then
  podman rmi "$previous" >/dev/null 2>&1 || true
fi
echo "$id"
