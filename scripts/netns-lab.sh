#!/bin/sh
# Many hosts on one machine, for tests and benchmarks of one client against
# many servers (root only): a hub network namespace PREFIX-hub with a bridge
# at 10.123.0.1/16, and N namespaces PREFIX-0 .. PREFIX-(N-1), each joined to
# the bridge by a veth pair and holding one address of 10.123.0.0/16.
#
#   netns-lab.sh up PREFIX N     makes them; prints the N addresses, one a line
#   netns-lab.sh down PREFIX N   removes them (and whatever runs in them loses
#                                its network)
#
# Nothing is made in the namespace the script is called from.
set -e
CMD=${1:?up or down}
PREFIX=${2:?prefix}
N=${3:?count}

addr() { echo "10.123.$(($1 / 250 + 1)).$(($1 % 250 + 1))"; }

case "$CMD" in
up)
	i=0
	{
		echo "netns add $PREFIX-hub"
		while [ $i -lt "$N" ]; do echo "netns add $PREFIX-$i"; i=$((i + 1)); done
	} | ip -b -
	i=0
	{
		echo "link set lo up"
		echo "link add br0 type bridge"
		echo "link set br0 up"
		echo "addr add 10.123.0.1/16 dev br0"
		while [ $i -lt "$N" ]; do
			echo "link add v$i type veth peer name eth0 netns $PREFIX-$i"
			echo "link set v$i master br0"
			echo "link set v$i up"
			i=$((i + 1))
		done
	} | ip -n "$PREFIX-hub" -b -
	i=0
	while [ $i -lt "$N" ]; do
		printf 'link set lo up\naddr add %s/16 dev eth0\nlink set eth0 up\n' "$(addr $i)" |
			ip -n "$PREFIX-$i" -b -
		addr $i
		i=$((i + 1))
	done
	;;
down)
	i=0
	{
		echo "netns del $PREFIX-hub"
		while [ $i -lt "$N" ]; do echo "netns del $PREFIX-$i"; i=$((i + 1)); done
	} | ip -force -b - 2>/dev/null || true
	;;
*)
	echo "netns-lab.sh: up or down, not $CMD" >&2
	exit 1
	;;
esac
