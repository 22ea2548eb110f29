# shellcheck shell=bash
# A virtual screen for the scripts that show the window without a display. Sourced, not run.

# start_xvfb: starts Xvfb (1920x1080, 24-bit colour, no TCP, no reset when the last client leaves:
# a client connecting during a reset is refused) on the first free display number,
# sets xvfb_pid and exports DISPLAY. Returns 1 when Xvfb names no display within 30 s. The caller
# stops it (kill "$xvfb_pid"). A descriptor the caller keeps in $lock is not passed on to Xvfb,
# so that a lock held by the script ends with the script.
start_xvfb() {
  local display_pipe number
  exec {display_pipe}<> <(:)
  (
    [[ -n "${lock:-}" ]] && exec {lock}>&-
    exec Xvfb -displayfd "$display_pipe" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1
  ) &
  # shellcheck disable=SC2034 # read by the caller
  xvfb_pid=$!
  if ! read -r -t 30 -u "$display_pipe" number; then
    exec {display_pipe}<&-
    return 1
  fi
  exec {display_pipe}<&-
  export DISPLAY=":$number"
}
