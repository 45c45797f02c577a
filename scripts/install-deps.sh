#!/usr/bin/env bash
# Installs every Debian package ferrow needs to build, test and benchmark.
# Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libcli11-dev nlohmann-json3-dev libtomlplusplus-dev libyaml-cpp-dev
  libsimdjson-dev libcurl4-openssl-dev libcpp-httplib-dev libfmt-dev
  zlib1g-dev libdeflate-dev libisal-dev liblz4-dev libsnappy-dev liblzo2-dev libre2-dev uuid-dev libssl-dev
  libarchive-dev libxxhash-dev
  # Kafka sources: the client and its mock cluster (rdkafka_mock.h)
  librdkafka-dev
  # parser plugin host: gRPC++ and protobuf, code generated in the build
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  # the Go test plugin, built offline in GOPATH mode from /usr/share/gocode;
  # grpc-go 1.33 and go-plugin 1.0.1 are packaged with golang/protobuf 1.3
  golang-go golang-github-hashicorp-go-plugin-dev golang-google-grpc-dev golang-github-golang-protobuf-1-3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # make fuzz: clang and its libFuzzer, ASan and UBSan runtimes
  clang libclang-rt-dev
  curl procps iproute2 logrotate
  # terminal tests of the operator tools' questions
  tmux
  prometheus prometheus-pushgateway
  # make package and its tests: dpkg-shlibdeps, lintian, systemd-analyze
  dpkg-dev file lintian systemd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
