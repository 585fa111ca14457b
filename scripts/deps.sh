#!/bin/sh
# Installs the Debian packages that one of the commands needs, when any is missing:
#   deps.sh run     building kiv alone
#   deps.sh test    building kiv and its tests, and running them
#   deps.sh fuzz    building the fuzzers with clang and running them
#   deps.sh bench   building kiv and the raw system-call loops, and comparing them
#   deps.sh deb     building kiv alone and its Debian package
#   deps.sh windows cross-building kiv.exe and running it under wine
# As root it runs apt-get itself; otherwise it prints the exact command and fails.
set -e
BUILD_PKGS="cmake make g++ zlib1g-dev liburing-dev libaio-dev"
# The cross compiler (posix-threads variant), zlib built for it, and wine to
# run the result (wine64 runs it, wine gives the command).
WINDOWS_PKGS="mingw-w64 g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64"
case "${1:-}" in
run) PKGS="$BUILD_PKGS" ;;
# The tests read JSON reports back with python3's json module; they also
# cross-build kiv.exe and run its end-to-end subset under wine.
test) PKGS="$BUILD_PKGS libgtest-dev python3 $WINDOWS_PKGS" ;;
bench) PKGS="$BUILD_PKGS python3" ;;
# dpkg-shlibdeps, for the package's dependencies on the shared libraries.
deb) PKGS="$BUILD_PKGS dpkg-dev" ;;
windows) PKGS="cmake make $WINDOWS_PKGS" ;;
# clang brings libFuzzer and its sanitizer run-times.
fuzz) PKGS="$BUILD_PKGS clang" ;;
*)
	echo "usage: $0 run|test|bench|deb|windows|fuzz" >&2
	exit 2
	;;
esac
missing=""
for p in $PKGS; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
	echo "Installing:$missing"
	DEBIAN_FRONTEND=noninteractive apt-get update -q
	DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
else
	echo "Missing packages. Run as root:" >&2
	echo "  apt-get update && apt-get install -y --no-install-recommends$missing" >&2
	exit 1
fi
