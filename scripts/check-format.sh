#!/usr/bin/env bash
# Checks that every C++ source of ours is formatted with the committed
# .clang-format; prints the offending lines and fails otherwise. Quick, so the
# test command runs it before the long builds.
#
#   scripts/check-format.sh          # check (exit 1 on any difference)
#   scripts/check-format.sh --fix    # reformat the same files in place
#
# Third-party and generated sources are left out: the OpenTelemetry protocol
# files, and whatever protoc or flatc generates (only in build trees).
set -euo pipefail
cd "$(dirname "$0")/.."

CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
if ! command -v "$CLANG_FORMAT" >/dev/null 2>&1; then
  echo "check-format: $CLANG_FORMAT not found; run scripts/setup.sh" >&2
  exit 1
fi

exclude=(
  ':(exclude)src/sdk/tracing/otlp/opentelemetry/**'
  ':(exclude)**/*.pb.h' ':(exclude)**/*.pb.cc'
  ':(exclude)**/*_generated.h'
  ':(exclude)build/**'
)
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- '*.cc' '*.h' "${exclude[@]}")
else
  mapfile -d '' files < <(find src tools tests bench fuzz -type f \( -name '*.cc' -o -name '*.h' \) \
    ! -path 'src/sdk/tracing/otlp/opentelemetry/*' ! -name '*.pb.*' ! -name '*_generated.h' -print0)
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "check-format: no sources found" >&2
  exit 1
fi

if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$CLANG_FORMAT" -i --style=file
  exit 0
fi

if ! printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$CLANG_FORMAT" --dry-run --Werror --style=file \
    2> >(head -n 200 >&2); then
  echo "check-format: sources differ from .clang-format; run scripts/check-format.sh --fix" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
