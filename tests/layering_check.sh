#!/bin/bash
# The layers' one rule the include paths cannot enforce: only the host
# (src/host) and the program's entry point (src/main/msgshift.cc) include
# POSIX or Linux headers; every other layer stands on the DOS interface.
# usage: layering_check.sh SOURCE_DIR
set -euo pipefail
cd "${1:?usage: layering_check.sh SOURCE_DIR}"

# The C and C++ standard headers the other layers may use are <c...> and
# the unsuffixed C++ ones; anything with a .h or a sys/ path is the host's.
found=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<[^>]*(\.h|/)[^>]*>' src \
  --include='*.h' --include='*.cc' |
  grep -vE '^src/host/|^src/main/msgshift\.cc:' || true)
if [ -n "$found" ]; then
  echo "layering: POSIX or system headers outside src/host:" >&2
  echo "$found" >&2
  exit 1
fi
echo "layering: only src/host and src/main/msgshift.cc include system headers"
