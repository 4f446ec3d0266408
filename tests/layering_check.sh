#!/bin/sh
# Each layer includes only the layers below it, and nothing below the window includes Qt GUI or
# Widgets headers.
#   layering_check.sh SRC_DIR QT_GUI_HEADER_DIR QT_WIDGETS_HEADER_DIR
set -u
src=$1
status=0

# The project folders a layer may not include.
forbid() {
  layer=$1
  shift
  pattern=$(printf '%s|' "$@")
  if grep -rnE "#include *\"(${pattern%|})/" "$src/$layer"; then
    echo "layering: $layer may not include $*"
    status=1
  fi
}
forbid common core integrations engine ui app
forbid integrations core engine ui app
forbid core integrations engine ui app
# The media module is opened by core on first use; it sees only its own seam.
forbid media core integrations engine ui app
forbid verify core integrations engine ui app media
forbid engine ui app
# The keyring module is opened by core when the settings ask for it; it sees only its own seam.
forbid keyring core integrations engine ui app
# Within the core, the history stands on its own, and detection knows nothing of it.
if grep -rnE '#include *"core/' "$src/core/history" | grep -v '"core/history/'; then
  echo "layering: core/history includes no other part of the core"
  status=1
fi
if grep -nE '#include *"core/history/' "$src"/core/*.cpp "$src"/core/*.h; then
  echo "layering: detection, settings and media know nothing of the history"
  status=1
fi
# The secrets stores stand on their own within the core: the module loader and the seam only.
if grep -rnE '#include *"core/' "$src/core/secrets" | grep -vE '"core/(secrets/|module_loader\.h)'; then
  echo "layering: core/secrets includes no other part of the core but the module loader"
  status=1
fi
forbid ui app

# Qt: none at all in common and integrations; no GUI or Widgets module in core and engine.
if grep -rnE '#include *<Q' "$src/common" "$src/integrations" "$src/verify"; then
  echo "layering: common, integrations and the verification module use no Qt"
  status=1
fi
names=$( (ls "$2"; ls "$3") | grep -E '^Q[A-Za-z0-9]+$' | paste -sd'|' -)
[ -n "$names" ] || { echo "layering: no Qt GUI headers found in $2 and $3"; exit 1; }
if grep -rnE "#include *<(Qt(Gui|Widgets)/|($names)>)" "$src/core" "$src/media" "$src/engine"; then
  echo "layering: nothing below the window includes Qt GUI or Widgets"
  status=1
fi
exit $status
