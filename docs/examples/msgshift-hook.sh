#!/bin/sh
# A hook for a mailer or tosser to run after a mail session: runs msgshift
# with --exit-status, keeps its console log, and hands its exit status on,
# so that the calling program (or the shell script around it) can act on a
# run that did not end normally.
#
#   0  finished, or no files
#   1  the run ended with a report (bad path, copy or delete error,
#      unexpected error); the log's last lines say which
#   2  msgshift refused its arguments and did nothing
#
# The directory of MSGSHIFT.CFG, the log file and the program can be set
# from the environment; the defaults suit the example units.

cfg_dir=${MSGSHIFT_CFG_DIR:-/etc/ftn}
log=${MSGSHIFT_LOG:-/var/log/ftn/msgshift.log}
msgshift=${MSGSHIFT:-/usr/bin/msgshift}

cd "$cfg_dir" || exit 1
# Standard output is the console log (CR LF lines); the diagnostics on
# standard error go to the caller, which usually logs them.
"$msgshift" --exit-status >>"$log"
status=$?
case $status in
  0) ;;
  1) echo "msgshift-hook: the run in $cfg_dir ended with a report:" >&2
     tail -n 3 "$log" | tr -d '\r' >&2 ;;
  *) echo "msgshift-hook: msgshift did not run (exit status $status)" >&2 ;;
esac
exit "$status"
