#!/bin/sh
# Fails when the core library exports a symbol that is not one of the
# library's routines, or defines any host service itself.
lib=$1
map=$2
allowed=$(sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$map")
status=0
for sym in $(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWDBRV]$/ {print $3}'); do
  case "$sym" in _init|_fini|_edata|_end|__bss_start) continue ;; esac
  if ! printf '%s\n' $allowed | grep -qx "$sym"; then
    echo "unexpected export: $sym"; status=1
  fi
done
for host in unif_rand GetRNGstate PutRNGstate S_alloc R_chk_calloc R_chk_free R_qsort_I Rprintf; do
  if nm -D --defined-only "$lib" | awk '{print $3}' | grep -qx "$host"; then
    echo "core defines host service $host"; status=1
  fi
done
exit $status
