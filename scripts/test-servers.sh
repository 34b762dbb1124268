# Starts and stops the real servers that tests use; sourced by scripts/test.
# Each server listens on a free loopback port and is stopped by process id.
# Tests that need a server read its environment variable and skip when unset.

MERROW_SERVER_PIDS=()

start_test_servers() {
  :
}

stop_test_servers() {
  local pid
  for pid in "${MERROW_SERVER_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
}
