#!/bin/sh
# Remakes the suite's definitions signing key and prints the public half as
# the build setting of the test-only links (cmd/vantor-agent/CMakeLists.txt).
set -eu
cd "$(dirname "$0")"
openssl genpkey -algorithm ed25519 -out definitions-test-key.pem
openssl pkey -in definitions-test-key.pem -pubout -outform DER | base64 -w0
echo
