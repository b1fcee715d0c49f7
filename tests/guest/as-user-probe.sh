#!/bin/bash
# Fixture of env-test.sh: goes through tesk_guest_as_user, then reports
# whom it runs as and what it can reach.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/env.sh" --lib
tesk_guest_as_user "$0" "$@"
printf 'uid=%s args=%s|%s bin=%s image=%s\n' "$(id -u)" "$1" "$2" "$("$TESK_BIN")" "$(cat "$TESK_GUEST_IMAGE")"
printf 'source=%s\n' "$TESK_SOURCE_DIR"
