# Sourced by the scripts that install Python packages.

# Succeeds when interpreter $1 refuses packages installed by pip (PEP 668: Debian's own
# python3 outside a virtual environment).
externally_managed() {
  "$1" - <<'PY'
import os, sys, sysconfig
marker = os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")
sys.exit(0 if sys.prefix == sys.base_prefix and os.path.isfile(marker) else 1)
PY
}

# Succeeds when interpreter $1 is the system's own (Debian's python3, or a virtual environment
# made from it), which builds extensions only with python3-dev and makes virtual environments only
# with python3-venv.
system_python() {
  [ "$("$1" -c 'import sys; print(sys.base_prefix)')" = /usr ]
}
