#!/usr/bin/env bash
# Each source folder includes only folders of lower layers (and the few siblings listed), so
# that the libraries' modules form no loops. Prints every include that breaks the order.
set -euo pipefail
src="${1:-$(cd "$(dirname "$0")/.." && pwd)/src}"
declare -A layer=([platform]=0 [frame]=1 [toolkit]=2 [net]=3 [dev]=4 [sw_bundle]=4 [updater]=5 [vorn]=5
                  [control]=6 [update]=7 [flash]=8 [app]=9 [launcher]=9 [cli]=9)
# Same-layer includes that are part of the design: the bundle model names device types, the
# windows and the command-line tool use the start-up pieces, the flash tool works in the flash-software component's folders.
allowed_siblings=" sw_bundle>dev launcher>app cli>app flash>control "
status=0
while IFS= read -r line; do
    file=${line%%:*}
    rel=${file#"$src"/}
    from=${rel%%/*}
    [[ $line =~ \#include\ \"([a-z_]+)/ ]] && to=${BASH_REMATCH[1]}
    [[ -z ${layer[$from]+x} ]] && { echo "unknown source folder: $from ($file)"; status=1; continue; }
    [[ -z ${layer[$to]+x} ]] && continue
    [[ $from == "$to" ]] && continue
    if (( layer[$to] > layer[$from] )) ||
       { (( layer[$to] == layer[$from] )) && [[ $allowed_siblings != *" $from>$to "* ]]; }; then
        echo "$file includes $to/ (layer ${layer[$to]}) from $from/ (layer ${layer[$from]})"
        status=1
    fi
done < <(grep -rHE '^#include "[a-z_]+/' "$src" --include=*.h --include=*.cpp | grep -v "^$src/[^/]*\.cpp:")
exit $status
