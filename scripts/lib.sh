# Shared by scripts/run and scripts/test. Sourced, not run.

PACKAGES=(
  g++ cmake ninja-build ccache pkg-config tzdata
  libpq-dev postgresql
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev libre2-dev
  libhowardhinnant-date-dev libboost1.81-dev libboost-url1.81-dev libboost-context1.81-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang-format
)
# What only the tests need: the dashboard runs in headless Chromium, driven
# from node; promtool (package prometheus) checks the metrics exposition.
TEST_PACKAGES=(chromium nodejs prometheus)

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

missing_packages() {
  local p
  for p in "${PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

# True when PACKAGES (plus any given) are all installed.
packages_present() { [ -z "$(missing_packages "$@")" ]; }

# Installs whatever of PACKAGES (plus any given) is missing; quiet when nothing is.
ensure_packages() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  # The package manager's chatter (debconf's notes among it) is shown only when it fails.
  local out
  out=$(mktemp)
  if ! { as_root apt-get update -qq &&
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${missing[@]}"; } >"$out" 2>&1; then
    cat "$out" >&2
    rm -f "$out"
    echo "package installation failed: ${missing[*]}" >&2
    return 1
  fi
  rm -f "$out"
}

# Configures and builds into the given directory with extra CMake arguments.
build_tree() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -- -j"$(nproc)"
}

pg_bin() { ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1; }

# Runs a PostgreSQL tool as the postgres user when we are root (the server
# refuses root), from / so that an unreadable working directory does not matter.
as_pg() {
  if [ "$(id -u)" = 0 ]; then (cd / && runuser -u postgres -- "$@"); else "$@"; fi
}

# True when the server in DIR is running.
pg_running() { [ -f "$1/PG_VERSION" ] && as_pg "$(pg_bin)/pg_ctl" -D "$1" status >/dev/null 2>&1; }

# True when something accepts connections on 127.0.0.1:PORT.
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# start_postgres DIR PORT [trust-tcp]: a private server in DIR listening on
# 127.0.0.1:PORT. Over TCP every login needs its password; with trust-tcp (the
# throw-away servers of tests and benchmarks) the postgres role needs none.
# Administration goes through the socket in DIR.
start_postgres() {
  local dir=$1 port=$2 mode=${3:-} bin
  bin=$(pg_bin)
  if [ ! -f "$dir/PG_VERSION" ]; then
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    [ "$(id -u)" = 0 ] && chown postgres:postgres "$dir"
    chmod 700 "$dir"
    as_pg "$bin/initdb" -D "$dir" -U postgres --auth=trust -E UTF8 >/dev/null
  fi
  # The socket lives in DIR (mode 700): only postgres and root reach it.
  {
    echo "local all all trust"
    [ "$mode" = trust-tcp ] && echo "host all postgres 127.0.0.1/32 trust"
    echo "host all all 127.0.0.1/32 scram-sha-256"
  } >"$dir/pg_hba.conf.new"
  [ "$(id -u)" = 0 ] && chown postgres:postgres "$dir/pg_hba.conf.new"
  mv "$dir/pg_hba.conf.new" "$dir/pg_hba.conf"
  if as_pg "$bin/pg_ctl" -D "$dir" status >/dev/null 2>&1; then
    as_pg "$bin/pg_ctl" -D "$dir" reload >/dev/null
  else
    as_pg "$bin/pg_ctl" -D "$dir" -l "$dir/server.log" -w \
      -o "-p $port -k $dir -c listen_addresses=127.0.0.1" start >/dev/null
  fi
}
stop_postgres() {
  local dir=$1
  as_pg "$(pg_bin)/pg_ctl" -D "$dir" -m fast -w stop >/dev/null 2>&1 || true
}
