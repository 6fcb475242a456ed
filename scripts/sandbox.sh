# Sourced by scripts/demo and scripts/bench, as PID 1 of private PID and
# mount namespaces.  Lays out what bistack-lease's fixed paths need, in this
# mount namespace only: a private /var/run with /var/run/dhclient, FILE4 at
# /sbin/dhclient (layered over the real /sbin) and FILE6 at
# /usr/local/sbin/dhclient.  Sets $scratch, a private directory on /run.
#
#   sandbox_clients FILE4 FILE6
#
# In a private network namespace as well, gives it the interfaces named,
# down, each with a link-local address that is usable at once
# (bistack-lease refuses a name that is no interface's; a DHCPv6 client
# then has no address to wait for).
#
#   sandbox_interfaces NAME...
sandbox_clients() {
	mount --make-rprivate /
	mount -t tmpfs sandbox /run
	mkdir /run/dhclient /run/sandbox
	scratch=/run/sandbox
	# FILE6 may be the real /sbin/dhclient: copied before /sbin is covered.
	mount -t tmpfs sandbox /usr/local/sbin
	cp "$2" /usr/local/sbin/dhclient
	mkdir "$scratch/sbin" "$scratch/work"
	cp "$1" "$scratch/sbin/dhclient"
	mount -t overlay sandbox \
		-o "lowerdir=$(realpath /sbin),upperdir=$scratch/sbin,workdir=$scratch/work" \
		"$(realpath /sbin)"
}

sandbox_interfaces() {
	for name in "$@"; do
		{ ip link add "$name" type dummy || ip link add "$name" type bridge; } 2>/dev/null &&
			ip addr add fe80::1/64 dev "$name" nodad || return 1
	done
}
