#!/usr/bin/env bash
# Lays out a signed apt repository of the skyvane packages in OUTDIR, for owners who
# add one line to their sources and let apt keep the station current:
#   OUTDIR/pool/main/s/skyvane/*.deb
#   OUTDIR/dists/SUITE/main/binary-<arch>/Packages{,.gz,.xz}
#   OUTDIR/dists/SUITE/{Release,InRelease,Release.gpg}
#   OUTDIR/skyvane-archive-keyring.gpg   (the public key, for /usr/share/keyrings/)
# Packages already in OUTDIR's pool stay there, so running it again for a new release
# adds that release beside the old ones and apt offers the upgrade. The indices are
# made by apt-ftparchive (apt-utils) and signed by gpg.
#
#   packaging/build-repo.sh --key ID|--keyring FILE|--test-key GNUPGHOME [options] OUTDIR
#     --key ID             sign with this secret key of the caller's gpg (GNUPGHOME or
#                          ~/.gnupg); the repository owner's key
#     --keyring FILE       sign with the secret key exported into FILE
#                          (gpg --export-secret-keys ID > FILE); imported into a
#                          temporary gpg home that is removed afterwards
#     --test-key GNUPGHOME a throw-away key for tests only: made in GNUPGHOME when that
#                          holds none yet, reused when it does
#     --arch LIST          architectures, comma-separated (default amd64,armhf,arm64),
#                          each built with packaging/build-deb.sh (a board's needs
#                          scripts/setup.sh --arch <arch> --no-build first)
#     --debs DIR           take the packages in DIR instead of building them (repeatable)
#     --suite NAME         the suite and codename (default bookworm)
# SKYVANE_JOBS sets the parallel jobs of the package builds.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

die() { echo "build-repo: $*" >&2; exit 2; }
usage() { sed -n '2,26p' "$0"; exit "${1:-0}"; }

key_id=""
keyring=""
test_home=""
arches="amd64,armhf,arm64"
debs_dirs=()
suite=bookworm
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --key) key_id=${2:?--key takes a key id}; shift 2 ;;
    --keyring) keyring=${2:?--keyring takes a file}; shift 2 ;;
    --test-key) test_home=${2:?--test-key takes a folder}; shift 2 ;;
    --arch) arches=${2:?--arch takes a list}; shift 2 ;;
    --debs) debs_dirs+=("$(cd "${2:?--debs takes a folder}" && pwd)"); shift 2 ;;
    --suite) suite=${2:?--suite takes a name}; shift 2 ;;
    -h | --help) usage 0 ;;
    -*) die "unknown option $1" ;;
    *) [ -z "$out" ] || die "one OUTDIR only ('$out', '$1')"; out=$1; shift ;;
  esac
done
[ -n "$out" ] || usage 2
n_keys=0
for k in "$key_id" "$keyring" "$test_home"; do [ -z "$k" ] || n_keys=$((n_keys + 1)); done
[ "$n_keys" = 1 ] || die "give exactly one of --key ID, --keyring FILE or --test-key GNUPGHOME"
case "$suite" in *[!a-z0-9.-]* | "") die "the suite is a plain name, not '$suite'" ;; esac
for tool in apt-ftparchive:apt-utils gpg:gpg dpkg-deb:dpkg xz:xz-utils; do
  command -v "${tool%%:*}" >/dev/null || die "${tool%%:*} is missing (apt-get install ${tool##*:})"
done
IFS=, read -r -a arch_list <<<"$arches"
for a in "${arch_list[@]}"; do
  case "$a" in amd64 | armhf | arm64) ;; *) die "--arch takes amd64, armhf and arm64, not '$a'" ;; esac
done

mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
own_agent=0
# The gpg agent of a key home made or imported here is ours to stop; the owner's is not.
cleanup() {
  if [ "$own_agent" = 1 ]; then gpgconf --kill gpg-agent 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# ---- The signing key -----------------------------------------------------------------
if [ -n "$test_home" ]; then
  mkdir -p "$test_home"
  chmod 700 "$test_home"
  GNUPGHOME=$(cd "$test_home" && pwd)
  export GNUPGHOME
  own_agent=1
  if ! gpg --batch --list-secret-keys --with-colons 2>/dev/null | grep -q '^sec'; then
    echo "build-repo: making a throw-away test key in $GNUPGHOME (never for a real repository)"
    gpg --batch --quiet --passphrase '' \
      --quick-gen-key 'Skyvane test repository (throw-away) <test@skyvane.invalid>' ed25519 sign 7d
  fi
  key_id=$(gpg --batch --list-secret-keys --with-colons 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')
elif [ -n "$keyring" ]; then
  [ -r "$keyring" ] || die "cannot read the keyring $keyring"
  export GNUPGHOME=$work/gnupg
  own_agent=1
  mkdir -m 700 "$GNUPGHOME"
  gpg --batch --quiet --import "$keyring" || die "$keyring holds no key gpg can import"
  key_id=$(gpg --batch --list-secret-keys --with-colons 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')
  [ -n "$key_id" ] || die "$keyring holds no secret key (export it with gpg --export-secret-keys)"
else
  gpg --batch --list-secret-keys "$key_id" >/dev/null 2>&1 || die "gpg has no secret key '$key_id'"
fi
echo "build-repo: signing with $key_id"

# ---- The packages --------------------------------------------------------------------
if [ ${#debs_dirs[@]} = 0 ]; then
  for a in "${arch_list[@]}"; do
    if [ "$a" = "$(dpkg --print-architecture)" ]; then
      dir=$here/build-deb
      "$here/packaging/build-deb.sh" "$dir" >"$work/build-$a.log" 2>&1 ||
        { tail -30 "$work/build-$a.log"; die "the $a packages did not build"; }
    else
      dir=$here/build-deb-$a
      dpkg --print-foreign-architectures | grep -qx "$a" ||
        die "no $a cross toolchain here: run scripts/setup.sh --arch $a --no-build first"
      "$here/packaging/build-deb.sh" --arch "$a" "$dir" >"$work/build-$a.log" 2>&1 ||
        { tail -30 "$work/build-$a.log"; die "the $a packages did not build"; }
    fi
    debs_dirs+=("$dir")
  done
fi
pool=$out/pool/main/s/skyvane
mkdir -p "$pool"
added=0
for d in "${debs_dirs[@]}"; do
  for f in "$d"/skyvane_*.deb "$d"/skyvane-tools_*.deb; do
    [ -e "$f" ] || continue
    a=$(dpkg-deb -f "$f" Architecture)
    case ",$arches," in *",$a,"*) ;; *) continue ;; esac
    name=$(dpkg-deb -f "$f" Package)_$(dpkg-deb -f "$f" Version | sed 's/^[0-9]*://')_$a.deb
    if [ -e "$pool/$name" ] && ! cmp -s "$f" "$pool/$name"; then
      # Files already published under a name are never replaced: apt would see a
      # hash it did not expect for a version it knows.
      die "$pool/$name is already published with other contents (raise the version in debian/changelog)"
    fi
    cp "$f" "$pool/$name.tmp" && mv "$pool/$name.tmp" "$pool/$name"
    echo "build-repo: pool/main/s/skyvane/$name"
    added=$((added + 1))
  done
done
[ "$added" -gt 0 ] || die "no skyvane package for $arches in ${debs_dirs[*]}"
# Every architecture in the pool keeps its index, also one not built this time.
mapfile -t arch_list < <( (printf '%s\n' "${arch_list[@]}"
  for f in "$pool"/*.deb; do f=${f%.deb}; echo "${f##*_}"; done) | sort -u)

# ---- Indices, release file, signatures -----------------------------------------------
# Every index is made in a new dists folder which then replaces the old one, so a
# server never hands out a Release that does not match its Packages.
cd "$out"
new=dists/.$suite.new
rm -rf "$new"
for a in "${arch_list[@]}"; do
  mkdir -p "$new/main/binary-$a"
  apt-ftparchive --arch "$a" packages pool >"$new/main/binary-$a/Packages"
  gzip -9n <"$new/main/binary-$a/Packages" >"$new/main/binary-$a/Packages.gz"
  xz -9 <"$new/main/binary-$a/Packages" >"$new/main/binary-$a/Packages.xz"
  printf 'Archive: %s\nComponent: main\nOrigin: Skyvane\nLabel: Skyvane\nArchitecture: %s\n' \
    "$suite" "$a" >"$new/main/binary-$a/Release"
done
# The date is the newest package's build date when the tree gives one, so the same
# packages give the same Release.
date_opt=()
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  date_opt=(-o "APT::FTPArchive::Release::Date=$(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")")
fi
apt-ftparchive release \
  -o APT::FTPArchive::Release::Origin=Skyvane \
  -o APT::FTPArchive::Release::Label=Skyvane \
  -o APT::FTPArchive::Release::Suite="$suite" \
  -o APT::FTPArchive::Release::Codename="$suite" \
  -o APT::FTPArchive::Release::Architectures="${arch_list[*]}" \
  -o APT::FTPArchive::Release::Components=main \
  -o APT::FTPArchive::Release::Description="Skyvane feeder packages" \
  "${date_opt[@]}" "$new" >"$work/Release"
mv "$work/Release" "$new/Release"
gpg --batch --yes --quiet --local-user "$key_id" --digest-algo SHA512 --clearsign -o "$new/InRelease" "$new/Release"
gpg --batch --yes --quiet --local-user "$key_id" --digest-algo SHA512 --armor --detach-sign -o "$new/Release.gpg" "$new/Release"
gpg --batch --export "$key_id" >"$work/keyring.gpg"
mv "$work/keyring.gpg" "$out/skyvane-archive-keyring.gpg"
chmod 644 "$out/skyvane-archive-keyring.gpg"
if [ -d "dists/$suite" ]; then
  mv "dists/$suite" "dists/.$suite.old"
fi
mv "$new" "dists/$suite"
rm -rf "dists/.$suite.old"
find "$out/dists" "$out/pool" -type d -exec chmod 755 {} + -o -type f -exec chmod 644 {} +
echo "build-repo: $out/dists/$suite signed (${arch_list[*]}), $(find pool -name '*.deb' | wc -l) packages in the pool"
echo "build-repo: deb [signed-by=/usr/share/keyrings/skyvane-archive-keyring.gpg] URL $suite main"
