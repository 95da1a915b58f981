#!/bin/sh
# A hook for a mailer or tosser to run after a mail session: runs msgshift
# with --exit-status, keeps its console log, and hands its exit status on,
# so that the calling program (or the shell script around it) can act on a
# run that did not end normally.  Install it executable where the mailer
# runs it, for instance
#
#   install -m 0755 msgshift-hook.sh /usr/local/bin/msgshift-hook
#
# The directory of MSGSHIFT.CFG, the log file and the program can be set
# from the environment (MSGSHIFT_CFG_DIR, MSGSHIFT_LOG, MSGSHIFT); the
# defaults suit the example units, which msgshift.sysusers and
# msgshift.tmpfiles set up (the user ftn, /etc/ftn, /var/log/ftn).
#
# Exit status: msgshift's own, handed on,
#
#   0  finished, or no files in the netmail directory
#   1  the run ended with a report (bad path, copy or delete error,
#      another run holding the directories, unexpected error); the log's
#      last lines say which
#   2  msgshift refused its arguments and did nothing
#   3  the netmail directory does not exist, is not a directory or
#      cannot be read
#   4  no MSGSHIFT.CFG was found in the configuration directory
#   5  the run was stopped by a signal
#
# or one of the hook's own, for a failure before msgshift ran, which
# msgshift never gives:
#
#   64  the log file's directory does not exist or is not writable
#   65  the msgshift program was not found or cannot be run
#   66  the configuration directory cannot be entered
#
# Each failure, the hook's or msgshift's, gets one line on standard error
# beginning with "msgshift-hook: ".

cfg_dir=${MSGSHIFT_CFG_DIR:-/etc/ftn}
log=${MSGSHIFT_LOG:-/var/log/ftn/msgshift.log}
msgshift=${MSGSHIFT:-/usr/bin/msgshift}

hook_failure() {
  echo "msgshift-hook: $2; msgshift was not run" >&2
  exit "$1"
}

log_dir=$(dirname -- "$log")
[ -d "$log_dir" ] || hook_failure 64 "the log directory $log_dir does not exist"
[ -w "$log_dir" ] || [ -w "$log" ] || hook_failure 64 "the log file $log cannot be written"
[ -x "$msgshift" ] && [ -f "$msgshift" ] || hook_failure 65 "the program $msgshift was not found"
# Entered here rather than by msgshift -C, so that a missing directory is
# told apart from the arguments that msgshift refuses (exit status 2).
cd "$cfg_dir" 2>/dev/null || hook_failure 66 "the configuration directory $cfg_dir cannot be entered"

# Standard output is the console log (CR LF lines); the diagnostics on
# standard error go to the caller, which usually logs them.
"$msgshift" --exit-status >>"$log"
status=$?
case $status in
  0) ;;
  1) echo "msgshift-hook: the run in $cfg_dir ended with a report:" >&2
     tail -n 3 "$log" | tr -d '\r' >&2 ;;
  2) echo "msgshift-hook: msgshift refused its arguments (exit status 2)" >&2 ;;
  3) echo "msgshift-hook: the netmail directory named in $cfg_dir/MSGSHIFT.CFG cannot be read (exit status 3)" >&2 ;;
  4) echo "msgshift-hook: no MSGSHIFT.CFG in $cfg_dir (exit status 4)" >&2 ;;
  5) echo "msgshift-hook: the run was stopped by a signal (exit status 5)" >&2 ;;
  *) echo "msgshift-hook: msgshift ended with exit status $status" >&2 ;;
esac
exit "$status"
