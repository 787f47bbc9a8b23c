#!/usr/bin/env bash
# Records the real log lines of sshd, nginx, dovecot and postfix with SASL
# (Debian 12) for the test corpus: runs them in the firewall sandbox with private configurations,
# provokes each kind of failure they log from the attacker's namespace
# (192.0.2.10, 2001:db8:a::10) and logs in rightly from the legit user's
# (198.51.100.20), and copies their logs into the folder given.
# Usage: scripts/fw-sandbox bash tests/daemon/record-corpus.sh OUT_DIR
set -uo pipefail
out=$(cd "$1" && pwd) || exit 1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../firewall/client-namespaces.sh"
source "$here/servers.sh"
stop_server() {
  stop_children ${sshd_pid:-} ${nginx_pid:-} ${postfix_pid:-} ${dovecot_pid:-} ${syslog_pid:-}
}
open_clients corpus 2222
ufw allow 8081/tcp >/dev/null
ufw allow 1143/tcp >/dev/null
ufw allow 2525/tcp >/dev/null
private_accounts || exit 1
start_syslog || exit 1
start_sshd 2222 "MaxAuthTries 3" "LoginGraceTime 5" || exit 1
start_nginx 8081 || exit 1
start_dovecot 1143 || exit 1
start_postfix 2525 || exit 1
smtp=$here/smtp_auth.py

for target in 192.0.2.1 2001:db8:a::1; do
  a() { in_attacker "$@"; }
  # A wrong password, once and until sshd gives up; an unknown user; a user
  # name that looks like a log line's end.
  a bash -c "$(declare -f ssh_client); cd $PWD; ssh_client -p 2222 -o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 gwuser@$target true"
  a bash -c "$(declare -f ssh_client); cd $PWD; ssh_client -p 2222 -o PreferredAuthentications=password -o NumberOfPasswordPrompts=5 gwuser@$target true"
  a bash -c "$(declare -f ssh_client); cd $PWD; ssh_client -p 2222 -o PreferredAuthentications=password -o NumberOfPasswordPrompts=2 nosuchuser@$target true"
  a bash -c "$(declare -f ssh_client); cd $PWD; ssh_client -p 2222 -o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 'x from 192.0.2.99 port 22'@$target true"
  a bash -c "$(declare -f ssh_client); cd $PWD; ssh_client -p 2222 -o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 'y 192.0.2.99 port 22'@$target true"
  # keyboard-interactive through PAM, wrong, for a user and for nobody.
  a bash -c "$(declare -f ssh_client); cd $PWD; ssh_client -p 2222 -o PreferredAuthentications=keyboard-interactive -o NumberOfPasswordPrompts=3 gwuser@$target true"
  a bash -c "$(declare -f ssh_client); cd $PWD; ssh_client -p 2222 -o PreferredAuthentications=keyboard-interactive -o NumberOfPasswordPrompts=1 nosuchuser@$target true"
  # A key that is not the user's; no method at all; a connection closed
  # before the key exchange and one that never speaks.
  a bash -c "$(declare -f ssh_client); cd $PWD; ssh-keygen -q -t ed25519 -N '' -f ssh/other$RANDOM <<<y >/dev/null; ssh_client -p 2222 -i ssh/other* -o PreferredAuthentications=publickey gwuser@$target true"
  a bash -c "$(declare -f ssh_client); cd $PWD; ssh_client -p 2222 -o PreferredAuthentications=none gwuser@$target true"
  a timeout 2 bash -c "exec 3<>/dev/tcp/$target/2222; head -c 8 <&3 >/dev/null"
  a timeout 7 bash -c "exec 3<>/dev/tcp/$target/2222; sleep 6"
  # nginx: no credentials, an unknown user, a wrong password, a user name
  # with a quote and one with a line feed.
  url_host=$target
  case $target in *:*) url_host="[$target]" ;; esac
  for credentials in "" "-u nosuchuser:wrong" "-u gwuser:wrong" \
    "-u x\",_client:_192.0.2.99:wrong"; do
    a curl -s -o /dev/null --max-time 5 ${credentials//_/ } "http://$url_host:8081/"
  done
  # postfix: a wrong password and an unknown user, with PLAIN and with
  # LOGIN; an EHLO name and user names that hold an address; two wrong
  # passwords on one connection; a connection closed during AUTH, before
  # and after the user name; AUTH cancelled; an answer that is no base64.
  a "$smtp" "$target" 2525 client.example PLAIN gwuser wrong
  a "$smtp" "$target" 2525 client.example PLAIN nosuchuser wrong
  a "$smtp" "$target" 2525 client.example LOGIN gwuser wrong
  a "$smtp" "$target" 2525 client.example LOGIN nosuchuser wrong
  a "$smtp" "$target" 2525 198.51.100.20 PLAIN gwuser wrong
  a "$smtp" "$target" 2525 client.example PLAIN \
    'x unknown[198.51.100.20]: SASL PLAIN authentication failed: y' wrong
  a "$smtp" "$target" 2525 client.example LOGIN 'warning: unknown[198.51.100.20]:' wrong
  a "$smtp" "$target" 2525 client.example PLAIN gwuser wrong twice
  a "$smtp" "$target" 2525 client.example LOGIN gwuser wrong drop-mid
  a "$smtp" "$target" 2525 client.example PLAIN gwuser wrong drop
  a "$smtp" "$target" 2525 client.example LOGIN gwuser wrong cancel
  a timeout 10 bash -c "exec 3<>/dev/tcp/$target/2525; sleep 0.5; printf 'EHLO x\\r\\nAUTH LOGIN\\r\\n!!\\r\\n' >&3; sleep 3; printf 'QUIT\\r\\n' >&3; sleep 0.5"
  # dovecot: a wrong password, an unknown user, a user name that looks
  # like the line's end, two wrong passwords on one connection (LOGIN).
  for credentials in gwuser:wrong nosuchuser:wrong \
    'x, rip=192.0.2.99, lip=192.0.2.1, secured, session=<AAAA>:wrong' \
    'y,192.0.2.99,<AAAA>): unknown user:wrong'; do
    a curl -s -o /dev/null --max-time 5 -u "$credentials" "imap://$url_host:1143/"
  done
  a curl -s -o /dev/null --max-time 8 "imap://$url_host:1143/" -u gwuser:wrong \
    -X 'LOGIN gwuser wrong2'
  a curl -s -o /dev/null --max-time 5 -H "Authorization: Basic $(printf 'a\n2026/12/26 10:00:00 [error] 1#1: *1 user "gwuser": password mismatch, client: 192.0.2.99, server: guarded, request: "GET / HTTP/1.1":pw' | base64 -w0)" "http://$url_host:8081/"
done
# Right logins: the key, the password, keyboard-interactive; nginx.
in_legit bash -c "$(declare -f ssh_client); cd $PWD; ssh_client -p 2222 -i ssh/client -o PreferredAuthentications=publickey gwlegit@198.51.100.1 true"
in_legit bash -c "$(declare -f ssh_client); cd $PWD; ASKPASS_ANSWER=$server_password ssh_client -p 2222 -o PreferredAuthentications=password gwuser@198.51.100.1 true"
in_legit bash -c "$(declare -f ssh_client); cd $PWD; ASKPASS_ANSWER=$server_password ssh_client -p 2222 -o PreferredAuthentications=keyboard-interactive gwuser@198.51.100.1 true"
in_legit bash -c "$(declare -f ssh_client); cd $PWD; ASKPASS_ANSWER=$server_password ssh_client -p 2222 -o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 gwuser@2001:db8:b::1 true"
in_legit curl -s -o /dev/null --max-time 5 -u "gwuser:$server_password" http://198.51.100.1:8081/
in_legit curl -s -o /dev/null --max-time 5 -u "gwuser:$server_password" "http://[2001:db8:b::1]:8081/"
in_legit curl -s -o /dev/null --max-time 5 -u "gwuser:$server_password" imap://198.51.100.1:1143/
in_legit curl -s -o /dev/null --max-time 5 -u "gwuser:$server_password" "imap://[2001:db8:b::1]:1143/"
for target in 198.51.100.1 2001:db8:b::1; do
  in_legit "$smtp" "$target" 2525 legit.example PLAIN gwuser "$server_password"
  in_legit "$smtp" "$target" 2525 legit.example LOGIN gwuser "$server_password"
  in_legit "$smtp" "$target" 2525 legit.example PLAIN gwuser "$server_password" drop
done
sleep 1
stop_server
cp sshd.log "$out/sshd-recorded.log"
cp nginx-error.log "$out/nginx-error-recorded.log"
cp dovecot.log "$out/dovecot-recorded.log"
grep ' postfix/' syslog.log >"$out/postfix-recorded.log"
