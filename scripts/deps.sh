#!/bin/sh
# Installs the Debian packages the build and the tests need, when any is missing.
# As root it runs apt-get itself; otherwise it prints the exact command and fails.
set -e
PKGS="cmake make g++ pkg-config zlib1g-dev liburing-dev libaio-dev libgtest-dev libgmock-dev libbenchmark-dev"
missing=""
for p in $PKGS; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
	echo "Installing:$missing"
	DEBIAN_FRONTEND=noninteractive apt-get update -q
	DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing
else
	echo "Missing packages. Run as root:"
	echo "  apt-get install -y$missing"
	exit 1
fi
