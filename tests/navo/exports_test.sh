#!/bin/sh
# exports_test.sh LIBRARY: the shared library exports its public interface (the C functions
# and the navo classes) and nothing of navo::detail. Exits 77 (skipped) where nm is missing.
library="$1"
if ! command -v nm >/dev/null 2>&1; then
  echo "nm is not installed: skipped"
  exit 77
fi
exported="$(nm -DC --defined-only "$library")" || exit 1
for public in 'navo_outlet_create' 'navo::stream_outlet::push(' 'typeinfo for navo::error'; do
  if ! printf '%s\n' "$exported" | grep -qF "$public"; then
    echo "$library does not export $public"
    exit 1
  fi
done
leaked="$(printf '%s\n' "$exported" | grep -F 'navo::detail')"
if [ -n "$leaked" ]; then
  echo "$library exports private symbols:"
  printf '%s\n' "$leaked"
  exit 1
fi
echo "passed"
