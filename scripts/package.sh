#!/usr/bin/env bash
# Builds the Debian package kavarsms_<version>_amd64.deb into the repository root (or --out)
# and checks it with lintian.
#
#   scripts/package.sh [--bin build-release/bin] [--version V] [--out DIR] [--no-lintian]
#
# Without --bin it builds a Release first (warnings do not stop it, as for an operator's
# build). --version sets the package's version (default: the project's); a higher one
# packages the same programs as an upgrade. Installs the Debian tools it needs (dpkg-dev,
# lintian) when they are missing. What goes into the package: docs/packaging.md.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bin=""
version=""
out=$root
lint=1
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --no-lintian) lint=0; shift ;;
    *) echo "package: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$version" ] ||
  version=$(sed -n 's/^project(KavarSMS VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
maintainer=${KAVAR_PACKAGE_MAINTAINER:-KavarSMS maintainers <kavarsms@example.org>}
programs=(KavarSMS Velmo SC Net KavarShell KavarSetup)
prefix=opt/kavar

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
need=()
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v strip >/dev/null || need+=(binutils)
[ "$lint" -eq 0 ] || command -v lintian >/dev/null || need+=(lintian)
if [ ${#need[@]} -gt 0 ]; then
  echo "package: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq -o DPkg::Lock::Timeout=600
  $SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${need[@]}"
fi

if [ -z "$bin" ]; then
  scripts/install-deps.sh
  KAVAR_BUILD_DIR=${KAVAR_BUILD_DIR:-build-release} scripts/build.sh \
    -DCMAKE_BUILD_TYPE=Release -DKAVAR_BUILD_TESTS=OFF -DKAVAR_WERROR=OFF
  bin=${KAVAR_BUILD_DIR:-build-release}/bin
fi
for p in "${programs[@]}"; do
  [ -x "$bin/$p" ] || { echo "package: $bin/$p is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kavar-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/stage
year=$(git log -1 --format=%cd --date=format:%Y 2>/dev/null || date +%Y)
fill() {
  sed -e "s|@PREFIX@|/$prefix|g" -e "s|@MAINTAINER@|$maintainer|g" -e "s|@YEAR@|$year|g" "$1"
}

# The programs, stripped: their version record is a section of its own and stays.
install -d -m 0755 "$stage/$prefix"
for p in "${programs[@]}"; do
  install -m 0755 "$bin/$p" "$stage/$prefix/$p"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$stage/$prefix/$p"
done
install -d -m 0755 "$stage/lib/systemd/system" "$stage/usr/share/applications" \
  "$stage/usr/share/man/man1" "$stage/usr/share/man/man8" "$stage/usr/share/doc/kavarsms" \
  "$stage/usr/share/lintian/overrides"
fill packaging/kavar-services.service.in >"$stage/lib/systemd/system/kavar-services.service"
fill packaging/kavarsms.desktop.in >"$stage/usr/share/applications/kavarsms.desktop"
for page in packaging/man/*.[18]; do
  gzip -9n <"$page" >"$stage/usr/share/man/man${page##*.}/$(basename "$page").gz"
done
fill packaging/deb/copyright >"$stage/usr/share/doc/kavarsms/copyright"
date=$(git log -1 --format=%cD 2>/dev/null || date -R)
printf 'kavarsms (%s) stable; urgency=medium\n\n  * Built from commit %s.\n\n -- %s  %s\n' \
  "$version" "$(git rev-parse --short HEAD 2>/dev/null || echo unknown)" "$maintainer" "$date" |
  gzip -9n >"$stage/usr/share/doc/kavarsms/changelog.gz"
install -m 0644 packaging/deb/lintian-overrides "$stage/usr/share/lintian/overrides/kavarsms"
find "$stage" -type f ! -path "$stage/$prefix/*" -exec chmod 0644 {} +

# Shared-library dependencies by package name, as dpkg-shlibdeps finds them.
mkdir -p "$work/shlibs/debian"
printf 'Source: kavarsms\n\nPackage: kavarsms\nArchitecture: amd64\n' \
  >"$work/shlibs/debian/control"
shlibs=$(cd "$work/shlibs" &&
  dpkg-shlibdeps -O "${programs[@]/#/-e$stage/$prefix/}" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

install -d -m 0755 "$stage/DEBIAN"
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
fill packaging/deb/control.in | sed -e "s|@VERSION@|$version|" -e "s|@SHLIBS@|$shlibs|" \
  -e "s|@INSTALLED_SIZE@|$size|" >"$stage/DEBIAN/control"
for script in postinst prerm postrm; do
  # Each maintainer script gets the shared helpers in place of its #COMMON# line.
  sed -e "/^#COMMON#$/{r packaging/deb/common.sh" -e 'd}' "packaging/deb/$script" \
    >"$stage/DEBIAN/$script"
  chmod 0755 "$stage/DEBIAN/$script"
done
(cd "$stage" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z |
  xargs -0 md5sum >DEBIAN/md5sums)
chmod 0644 "$stage/DEBIAN/md5sums"

mkdir -p "$out"
deb=$out/kavarsms_${version}_amd64.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "package: $deb"
if [ "$lint" -eq 1 ]; then
  # Errors fail the build; the warnings left are explained in docs/packaging.md.
  lintian --fail-on error --info "$deb" || { echo "package: lintian reports errors" >&2; exit 1; }
fi
