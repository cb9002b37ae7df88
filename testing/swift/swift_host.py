#!/usr/bin/python3
"""A throwaway OpenStack Swift with its S3 API on 127.0.0.1, for tests and benchmarks.

    swift_host.py DIR

Everything lives under DIR: etc/ (swift.conf, the four server configurations and the rings),
node/d1 (the only device), log/swift.log (every record of every server, the proxy's access lines
included) and memcached. The four WSGI servers run as green threads of this one process
("workers = 0"), each on a socket bound to a free loopback port before its configuration is
written, so no port can be taken between choice and use. /etc/swift is never read.

When every server is loaded, DIR/ready holds "PROXY_PORT\n" (written under another name and
renamed into place). The process ends on SIGTERM or SIGINT, or when its parent goes away, and
takes memcached with it. Users: access key "test:tester", secret "testing" (S3), the same as
X-Auth-User and X-Auth-Key at /auth/v1.0 (Swift API).

Must run under Debian's /usr/bin/python3 (python3-swift); needs user xattrs on DIR's file system.
"""
import ctypes
import os
import pwd
import signal
import socket
import subprocess
import sys
import time

import eventlet

PR_SET_PDEATHSIG = 1


def free_tcp_socket():
    sock = eventlet.listen(("127.0.0.1", 0), backlog=1024)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    return sock, sock.getsockname()[1]


def free_udp_socket():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    return sock, sock.getsockname()[1]


def check_xattrs(path):
    probe = os.path.join(path, ".xattr-probe")
    with open(probe, "w"):
        pass
    try:
        os.setxattr(probe, "user.probe", b"1")
    except OSError as error:
        sys.exit(f"swift_host: {path} has no user xattrs ({error}); Swift keeps object metadata "
                 "there: use ext4 or tmpfs (Linux >= 6.6)")
    finally:
        os.unlink(probe)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def common_conf(directory, port, log_port):
    return f"""[DEFAULT]
bind_ip = 127.0.0.1
bind_port = {port}
workers = 0
mount_check = false
devices = {directory}/node
swift_dir = {directory}/etc
user = {pwd.getpwuid(os.getuid()).pw_name}
log_udp_host = 127.0.0.1
log_udp_port = {log_port}
log_level = INFO
"""


def write_configuration(directory, ports, memcache_port, log_port):
    etc = os.path.join(directory, "etc")
    write(os.path.join(etc, "swift.conf"), """[swift-hash]
swift_hash_path_suffix = packsplit-tests
swift_hash_path_prefix = packsplit-tests

[storage-policy:0]
name = Policy-0
default = yes
""")
    for server in ("account", "container", "object"):
        write(os.path.join(etc, f"{server}-server.conf"),
              common_conf(directory, ports[server], log_port) + f"""
[pipeline:main]
pipeline = healthcheck {server}-server

[app:{server}-server]
use = egg:swift#{server}

[filter:healthcheck]
use = egg:swift#healthcheck
""")
    proxy = ports["proxy"]
    write(os.path.join(etc, "proxy-server.conf"),
          common_conf(directory, proxy, log_port) + f"""
[pipeline:main]
pipeline = catch_errors gatekeeper healthcheck proxy-logging cache listing_formats s3api tempauth copy slo dlo proxy-logging proxy-server

[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true

[filter:catch_errors]
use = egg:swift#catch_errors

[filter:gatekeeper]
use = egg:swift#gatekeeper

[filter:healthcheck]
use = egg:swift#healthcheck

[filter:proxy-logging]
use = egg:swift#proxy_logging
# Server-side copies are PUTs too: the access line names their source.
access_log_headers = true
access_log_headers_only = X-Amz-Copy-Source

[filter:cache]
use = egg:swift#memcache
memcache_servers = 127.0.0.1:{memcache_port}

[filter:listing_formats]
use = egg:swift#listing_formats

[filter:s3api]
use = egg:swift#s3api
location = us-east-1
storage_domain = localhost

[filter:tempauth]
use = egg:swift#tempauth
user_test_tester = testing .admin http://127.0.0.1:{proxy}/v1/AUTH_test

[filter:copy]
use = egg:swift#copy

[filter:slo]
use = egg:swift#slo

[filter:dlo]
use = egg:swift#dlo
""")


def write_rings(etc, ports):
    from swift.common.ring import RingBuilder
    for server in ("account", "container", "object"):
        builder = RingBuilder(4, 1, 1)
        builder.add_dev({"id": 0, "region": 1, "zone": 1, "ip": "127.0.0.1",
                         "port": ports[server], "device": "d1", "weight": 1})
        builder.rebalance()
        builder.get_ring().save(os.path.join(etc, f"{server}.ring.gz"))


def start_memcached(log_dir):
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    log = open(os.path.join(log_dir, "memcached.log"), "w")
    process = subprocess.Popen(
        ["memcached", "-l", "127.0.0.1", "-p", str(port), "-U", "0", "-m", "32"]
        + (["-u", "root"] if os.getuid() == 0 else []),
        stdout=log, stderr=log,
        preexec_fn=lambda: libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL))
    return process, port


def log_receiver(sock, path):
    """Writes every syslog datagram the servers send as one line of `path`."""
    with open(path, "ab", buffering=0) as log:
        while True:
            datagram = sock.recv(65536)
            log.write(datagram.rstrip(b"\0\n") + b"\n")


def watch_parent(parent, stop):
    while os.getppid() == parent:
        eventlet.sleep(0.5)
    stop()


def main(directory):
    directory = os.path.abspath(directory)
    for sub in ("etc", "node/d1", "log"):
        os.makedirs(os.path.join(directory, sub), exist_ok=True)
    check_xattrs(os.path.join(directory, "node", "d1"))
    parent = os.getppid()

    from swift.common import utils
    utils.eventlet_monkey_patch()
    eventlet.hubs.use_hub(utils.get_hub())

    sockets = {}
    ports = {}
    for server in ("proxy", "account", "container", "object"):
        sockets[server], ports[server] = free_tcp_socket()
    log_sock, log_port = free_udp_socket()
    memcached, memcache_port = start_memcached(os.path.join(directory, "log"))

    def stop(*_):
        memcached.kill()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    write_configuration(directory, ports, memcache_port, log_port)
    etc = os.path.join(directory, "etc")
    write_rings(etc, ports)

    utils.set_swift_dir(etc)
    from swift.common import constraints, storage_policy
    storage_policy.reload_storage_policies()
    constraints.reload_constraints()
    os.environ["TZ"] = "UTC+0"
    time.tzset()

    from eventlet import wsgi
    from swift.common.wsgi import loadapp, SwiftHttpProtocol
    eventlet.spawn(log_receiver, log_sock, os.path.join(directory, "log", "swift.log"))
    servers = []
    for server in ("account", "container", "object", "proxy"):
        app = loadapp(os.path.join(etc, f"{server}-server.conf"),
                      global_conf={"log_name": f"{server}-server"})
        servers.append(eventlet.spawn(
            wsgi.server, sockets[server], app, utils.NullLogger(),
            custom_pool=eventlet.GreenPool(1024), protocol=SwiftHttpProtocol,
            socket_timeout=60, capitalize_response_headers=False))
    eventlet.spawn(watch_parent, parent, stop)

    ready = os.path.join(directory, "ready")
    write(ready + ".tmp", f"{ports['proxy']}\n")
    os.rename(ready + ".tmp", ready)
    try:
        for server in servers:
            server.wait()
    finally:
        memcached.kill()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: swift_host.py DIR")
    main(sys.argv[1])
