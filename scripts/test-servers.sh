# Starts and stops the real servers that tests use; sourced by scripts/test.
# Each server listens on a free loopback port and is stopped by process id.
# Tests that need a server read its environment variable and skip when unset.
#
# MariaDB (for MySQL access tests): a private server in a temporary directory,
# listening on 127.0.0.1 only. Exported:
#   MERROW_TEST_MYSQL_ADDR      host:port of the server (127.0.0.1:<port>)
#   MERROW_TEST_MYSQL_HOST      127.0.0.1
#   MERROW_TEST_MYSQL_PORT      the port
#   MERROW_TEST_MYSQL_USER      root (all privileges, reachable over TCP on loopback)
#   MERROW_TEST_MYSQL_PASSWORD  that account's password, fresh for every start
#   MERROW_TEST_MYSQL_SOCKET    the server's unix socket
# Tests create their own schemas and accounts through the root account.
#
# The moto server (a local S3): MERROW_TEST_S3_ENDPOINT, http://127.0.0.1:<port>.
# azurite (a local Azure Blob Storage): MERROW_TEST_AZURE_BLOB_ENDPOINT.
#
# supervisord (for the container mode of the node services, which drive
# their units with "supervisorctl <verb> virelo:<unit>"): a private
# supervisord with its own configuration and unix socket in a temporary
# directory. The group "virelo" holds stand-in programs ndb_mgmd, ndbmtd and
# mysqld (each a long sleep; not started at first). Exported:
#   MERROW_TEST_SUPERVISOR_CONF  the configuration file (supervisorctl -c ...)
#   MERROW_TEST_SUPERVISOR_BIN   a directory holding a "supervisorctl" that
#                                talks to this supervisord; tests put it at
#                                the front of PATH

MERROW_SERVER_PIDS=()
MERROW_SERVER_DIRS=()

# Prints a TCP port on 127.0.0.1 that is free at the moment of asking.
merrow_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

start_mariadb() {
  if ! command -v mariadbd >/dev/null 2>&1 || ! command -v mariadb-install-db >/dev/null 2>&1; then
    echo "test-servers: mariadbd not installed; MySQL tests will be skipped" >&2
    return 0
  fi
  local dir port password pid i
  dir=$(mktemp -d "${TMPDIR:-/tmp}/merrow-mariadb.XXXXXX")
  MERROW_SERVER_DIRS+=("$dir")
  port=$(merrow_free_port)
  password=$(openssl rand -hex 16)
  # mariadbd refuses to run as root unless told to; as any other user it runs as that user.
  local as_user=()
  if [ "$(id -u)" -eq 0 ]; then as_user=(--user=root); fi
  if ! mariadb-install-db --no-defaults --datadir="$dir/data" --auth-root-authentication-method=normal \
      --skip-test-db "${as_user[@]}" >"$dir/install.log" 2>&1; then
    echo "test-servers: mariadb-install-db failed; see $dir/install.log" >&2
    cat "$dir/install.log" >&2
    return 1
  fi
  mariadbd --no-defaults --datadir="$dir/data" --socket="$dir/mysqld.sock" --pid-file="$dir/mysqld.pid" \
    --bind-address=127.0.0.1 --port="$port" --skip-name-resolve --log-error="$dir/error.log" \
    --innodb-buffer-pool-size=32M "${as_user[@]}" >/dev/null 2>&1 &
  pid=$!
  MERROW_SERVER_PIDS+=("$pid")
  for i in $(seq 1 300); do
    if mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -uroot ping >/dev/null 2>&1; then break; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "test-servers: mariadbd exited; see $dir/error.log" >&2
      cat "$dir/error.log" >&2
      return 1
    fi
    sleep 0.1
  done
  # Root over TCP from the loopback address, with a password; the socket account keeps working too.
  if ! mariadb --no-defaults --socket="$dir/mysqld.sock" -uroot -e "
      CREATE USER IF NOT EXISTS 'root'@'127.0.0.1';
      ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '$password';
      GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
      FLUSH PRIVILEGES;" >>"$dir/install.log" 2>&1; then
    echo "test-servers: could not set up the MariaDB root account; see $dir/install.log" >&2
    return 1
  fi
  export MERROW_TEST_MYSQL_HOST=127.0.0.1
  export MERROW_TEST_MYSQL_PORT="$port"
  export MERROW_TEST_MYSQL_ADDR="127.0.0.1:$port"
  export MERROW_TEST_MYSQL_USER=root
  export MERROW_TEST_MYSQL_PASSWORD="$password"
  export MERROW_TEST_MYSQL_SOCKET="$dir/mysqld.sock"
}

# Waits up to 30 s until something accepts connections on 127.0.0.1:$1.
merrow_wait_for_port() {
  local port=$1 i
  for i in $(seq 1 300); do
    if python3 -c "import socket,sys; s=socket.socket(); s.settimeout(0.2); sys.exit(s.connect_ex(('127.0.0.1',$port)))" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# The moto server: a local S3. Exported: MERROW_TEST_S3_ENDPOINT (http://127.0.0.1:<port>).
start_moto() {
  if ! command -v moto_server >/dev/null 2>&1; then
    echo "test-servers: moto_server not found; S3 tests will be skipped" >&2
    return 0
  fi
  local dir port
  dir=$(mktemp -d "${TMPDIR:-/tmp}/merrow-moto.XXXXXX")
  MERROW_SERVER_DIRS+=("$dir")
  port=$(merrow_free_port)
  moto_server -H 127.0.0.1 -p "$port" >"$dir/moto.log" 2>&1 &
  MERROW_SERVER_PIDS+=("$!")
  if ! merrow_wait_for_port "$port"; then
    echo "test-servers: the moto server did not start; see $dir/moto.log" >&2
    cat "$dir/moto.log" >&2
    return 1
  fi
  export MERROW_TEST_S3_ENDPOINT="http://127.0.0.1:$port"
}

start_supervisord() {
  if ! command -v supervisord >/dev/null 2>&1 || ! command -v supervisorctl >/dev/null 2>&1; then
    echo "test-servers: supervisord not installed; container-mode unit tests will be skipped" >&2
    return 0
  fi
  local dir pid i prog real
  dir=$(mktemp -d "${TMPDIR:-/tmp}/merrow-supervisor.XXXXXX")
  MERROW_SERVER_DIRS+=("$dir")
  mkdir -p "$dir/bin" "$dir/log"
  {
    printf '[unix_http_server]\nfile=%s/supervisor.sock\nchmod=0700\n\n' "$dir"
    printf '[supervisord]\nnodaemon=true\nlogfile=%s/log/supervisord.log\npidfile=%s/supervisord.pid\n' "$dir" "$dir"
    printf 'childlogdir=%s/log\n' "$dir"
    if [ "$(id -u)" -eq 0 ]; then printf 'user=root\n'; fi
    printf '\n[rpcinterface:supervisor]\n'
    printf 'supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface\n\n'
    printf '[supervisorctl]\nserverurl=unix://%s/supervisor.sock\n\n' "$dir"
    for prog in ndb_mgmd ndbmtd mysqld; do
      printf '[program:%s]\ncommand=sleep 100000\nautostart=false\nautorestart=false\nstartsecs=0\n' "$prog"
      printf 'stopwaitsecs=5\nstdout_logfile=%s/log/%s.log\nredirect_stderr=true\n\n' "$dir" "$prog"
    done
    printf '[group:virelo]\nprograms=ndb_mgmd,ndbmtd,mysqld\n'
  } >"$dir/supervisord.conf"
  real=$(command -v supervisorctl)
  printf '#!/bin/sh\nexec %s -c %s/supervisord.conf "$@"\n' "$real" "$dir" >"$dir/bin/supervisorctl"
  chmod 0755 "$dir/bin/supervisorctl"
  supervisord -c "$dir/supervisord.conf" >"$dir/log/stdout.log" 2>&1 &
  pid=$!
  MERROW_SERVER_PIDS+=("$pid")
  for i in $(seq 1 100); do
    if "$dir/bin/supervisorctl" status >/dev/null 2>&1 || [ $? -eq 3 ]; then break; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "test-servers: supervisord exited; see $dir/log" >&2
      cat "$dir/log/stdout.log" "$dir/log/supervisord.log" >&2 2>/dev/null
      return 1
    fi
    sleep 0.1
  done
  export MERROW_TEST_SUPERVISOR_CONF="$dir/supervisord.conf"
  export MERROW_TEST_SUPERVISOR_BIN="$dir/bin"
}

# azurite's blob service (a local Azure Blob Storage, installed by
# scripts/install-deps). Exported: MERROW_TEST_AZURE_BLOB_ENDPOINT
# (http://127.0.0.1:<port>/devstoreaccount1, the emulator's well-known account).
start_azurite() {
  local top bin dir port
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  bin="$top/.tools/azurite/node_modules/.bin/azurite-blob"
  if ! [ -x "$bin" ]; then
    echo "test-servers: azurite not installed (scripts/install-deps); Azure tests will be skipped" >&2
    return 0
  fi
  dir=$(mktemp -d "${TMPDIR:-/tmp}/merrow-azurite.XXXXXX")
  MERROW_SERVER_DIRS+=("$dir")
  port=$(merrow_free_port)
  (cd "$dir" && exec "$bin" --blobHost 127.0.0.1 --blobPort "$port" --inMemoryPersistence --disableTelemetry \
    >"$dir/azurite.log" 2>&1) &
  MERROW_SERVER_PIDS+=("$!")
  if ! merrow_wait_for_port "$port"; then
    echo "test-servers: azurite did not start; see $dir/azurite.log" >&2
    cat "$dir/azurite.log" >&2
    return 1
  fi
  export MERROW_TEST_AZURE_BLOB_ENDPOINT="http://127.0.0.1:$port/devstoreaccount1"
}

start_test_servers() {
  start_mariadb
  start_moto
  start_azurite
  start_supervisord
}

stop_test_servers() {
  local pid dir
  for pid in "${MERROW_SERVER_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${MERROW_SERVER_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  MERROW_SERVER_PIDS=()
  for dir in "${MERROW_SERVER_DIRS[@]}"; do
    rm -rf "$dir"
  done
  MERROW_SERVER_DIRS=()
}
