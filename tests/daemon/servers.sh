# Sourced by the tests and scripts that run real servers (sshd, nginx,
# dovecot, postfix) in the firewall sandbox, with private configurations,
# ports, keys and accounts, never the host's: private_accounts puts private copies of /etc/passwd,
# /etc/group and /etc/shadow in place (bind mounts, gone with the sandbox's
# mount namespace) and adds the users gwuser (password right-password) and
# gwlegit (a key only); start_sshd, start_nginx, start_dovecot and
# start_postfix run the servers in the foreground of a background job,
# logging into the work folder (postfix through start_syslog's socket).
# Needs: GATEWARDEN_FW_SANDBOX_NET, which only the sandbox sets, and a work
# folder, the current directory.

servers_refuse_outside_sandbox() {
  [ -n "${GATEWARDEN_FW_SANDBOX_NET:-}" ] &&
    [ "$(readlink /proc/self/ns/net)" = "$GATEWARDEN_FW_SANDBOX_NET" ] &&
    [ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] || {
    echo "FAILED: not inside the firewall sandbox"
    exit 1
  }
}

server_password=right-password

private_accounts() {
  servers_refuse_outside_sandbox
  local private file hash
  private=$PWD/accounts
  mkdir -p "$private" || return 1
  for file in passwd group shadow; do
    cp -a "/etc/$file" "$private/$file" &&
      mount -n --bind "$private/$file" "/etc/$file" || return 1
  done
  hash=$(openssl passwd -6 "$server_password") || return 1
  mkdir -p "$PWD/home" && chmod 755 "$PWD" "$PWD/home"
  echo "gwuser:x:64200:64200::$PWD/home:/bin/sh" >>/etc/passwd
  echo "gwuser:$hash:19000:0:99999:7:::" >>/etc/shadow
  echo "gwuser:x:64200:" >>/etc/group
  echo "gwlegit:x:64201:64201::$PWD/home:/bin/sh" >>/etc/passwd
  echo "gwlegit:*:19000:0:99999:7:::" >>/etc/shadow
  echo "gwlegit:x:64201:" >>/etc/group
}

# start_sshd PORT [sshd_config lines...]: sshd on PORT, every address, its
# log in sshd.log; the legit user's key in ssh/client.
start_sshd() {
  servers_refuse_outside_sandbox
  local port=$1
  shift
  mkdir -p ssh /run/sshd && chmod 755 ssh || return 1
  ssh-keygen -q -t ed25519 -N '' -f ssh/host &&
    ssh-keygen -q -t ed25519 -N '' -f ssh/client || return 1
  cp ssh/client.pub ssh/authorized_keys && chmod 644 ssh/authorized_keys
  {
    echo "Port $port"
    echo "HostKey $PWD/ssh/host"
    echo "PidFile $PWD/ssh/sshd.pid"
    echo "AuthorizedKeysFile $PWD/ssh/authorized_keys"
    echo "UsePAM yes"
    echo "KbdInteractiveAuthentication yes"
    echo "PasswordAuthentication yes"
    echo "StrictModes no"
    printf '%s\n' "$@"
  } >ssh/config
  /usr/sbin/sshd -D -e -f "$PWD/ssh/config" 2>>sshd.log &
  sshd_pid=$!
  until_true 5 grep -q "Server listening on" sshd.log
}

# ssh_client ARGS...: the ssh client with no known hosts, no agent and the
# password that ssh/askpass prints (ASKPASS_ANSWER, wrong by default).
ssh_client() {
  [ -x ssh/askpass ] || {
    printf '#!/bin/sh\necho "${ASKPASS_ANSWER:-wrong-password}"\n' >ssh/askpass
    chmod 755 ssh/askpass
  }
  SSH_ASKPASS=$PWD/ssh/askpass SSH_ASKPASS_REQUIRE=force DISPLAY=:0 SSH_AUTH_SOCK= \
    timeout 20 ssh -F none -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o LogLevel=ERROR -o ConnectTimeout=5 -o IdentitiesOnly=yes "$@" </dev/null
}

# start_nginx PORT: nginx on PORT with basic auth over / (the user gwuser,
# right-password), its error log in nginx-error.log and access log in
# nginx-access.log.
start_nginx() {
  servers_refuse_outside_sandbox
  local port=$1
  mkdir -p nginx/html nginx/tmp && chmod -R 755 nginx || return 1
  echo welcome >nginx/html/index.html
  htpasswd -bc nginx/htpasswd gwuser "$server_password" 2>/dev/null &&
    chmod 644 nginx/htpasswd || return 1
  cat >nginx/nginx.conf <<CONF
daemon off;
pid $PWD/nginx/nginx.pid;
error_log $PWD/nginx-error.log info;
events { worker_connections 256; }
http {
  access_log $PWD/nginx-access.log combined;
  client_body_temp_path $PWD/nginx/tmp;
  proxy_temp_path $PWD/nginx/tmp;
  fastcgi_temp_path $PWD/nginx/tmp;
  uwsgi_temp_path $PWD/nginx/tmp;
  scgi_temp_path $PWD/nginx/tmp;
  server {
    listen $port;
    listen [::]:$port;
    server_name guarded;
    root $PWD/nginx/html;
    location / {
      auth_basic "private";
      auth_basic_user_file $PWD/nginx/htpasswd;
    }
  }
}
CONF
  nginx -c "$PWD/nginx/nginx.conf" -p "$PWD/nginx" -e "$PWD/nginx-error.log" &
  nginx_pid=$!
  until_true 5 test -s nginx/nginx.pid
}

# start_dovecot PORT [dovecot.conf lines...]: dovecot's IMAP on PORT, every
# address, the user gwuser (right-password) in a password file of its own,
# every attempt logged (auth_verbose), its log in dovecot.log; its mail
# belongs to gwlegit; its SASL for postfix on dovecot/auth-postfix.
start_dovecot() {
  servers_refuse_outside_sandbox
  local port=$1
  shift
  mkdir -p dovecot/run dovecot/mail && chown gwlegit:gwlegit dovecot/mail || return 1
  echo "gwuser:{PLAIN}$server_password" >dovecot/users
  cat >dovecot/dovecot.conf <<CONF
protocols = imap
listen = *, ::
base_dir = $PWD/dovecot/run
state_dir = $PWD/dovecot/run
log_path = $PWD/dovecot.log
info_log_path = $PWD/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_verbose = yes
auth_mechanisms = plain login
default_internal_user = gwlegit
default_login_user = gwlegit
default_internal_group = gwlegit
service imap-login {
  inet_listener imap {
    port = $port
  }
  inet_listener imaps {
    port = 0
  }
}
passdb {
  driver = passwd-file
  args = $PWD/dovecot/users
}
service auth {
  unix_listener $PWD/dovecot/auth-postfix {
    mode = 0600
    user = postfix
  }
}
userdb {
  driver = static
  args = uid=gwlegit gid=gwlegit home=$PWD/dovecot/mail/%u
}
mail_location = maildir:~/Maildir
CONF
  printf '%s\n' "$@" >>dovecot/dovecot.conf
  dovecot -F -c "$PWD/dovecot/dovecot.conf" &
  dovecot_pid=$!
  until_true 5 grep -q "starting up" dovecot.log
}

# start_postfix PORT: postfix's SMTP server on PORT, every address, with
# SASL (PLAIN and LOGIN) through the dovecot of start_dovecot, whose user
# gwuser (right-password) it knows; its own configuration and queue folders
# under postfix/, its master in the foreground; it logs through syslog
# (start_syslog first).
start_postfix() {
  servers_refuse_outside_sandbox
  local port=$1 folder=$PWD/postfix
  mkdir -p "$folder/conf" "$folder/queue" "$folder/data" &&
    chown postfix:postfix "$folder/data" || return 1
  cat >"$folder/conf/main.cf" <<CONF
compatibility_level = 3.6
queue_directory = $folder/queue
data_directory = $folder/data
mail_owner = postfix
setgid_group = postdrop
myhostname = guarded.test
mydestination =
inet_interfaces = all
inet_protocols = all
mynetworks = 127.0.0.0/8
alias_maps =
alias_database =
smtpd_tls_security_level = none
smtpd_sasl_auth_enable = yes
smtpd_sasl_type = dovecot
smtpd_sasl_path = $PWD/dovecot/auth-postfix
smtpd_relay_restrictions = permit_sasl_authenticated, reject_unauth_destination
CONF
  # The services that one SMTP server needs, none chrooted.
  cat >"$folder/conf/master.cf" <<CONF
$port inet n - n - - smtpd
cleanup unix n - n - 0 cleanup
qmgr unix n - n 300 1 qmgr
rewrite unix - - n - - trivial-rewrite
bounce unix - - n - 0 bounce
defer unix - - n - 0 bounce
trace unix - - n - 0 bounce
verify unix - - n - 1 verify
proxymap unix - - n - - proxymap
anvil unix - - n - 1 anvil
scache unix - - n - 1 scache
error unix - - n - - error
CONF
  postfix -c "$folder/conf" check || return 1
  /usr/lib/postfix/sbin/master -d -c "$folder/conf" &
  postfix_pid=$!
  until_true 5 grep -q "postfix/master.*daemon started" syslog.log
}

# start_syslog: the sandbox's /dev/log (an empty file of its own, see
# scripts/fw-sandbox) becomes a socket of the test's own, whose messages go
# to syslog.log in the shape of /var/log/syslog's lines ("Dec 26 10:00:00
# sandbox postfix/smtpd[12]: ..."); nothing reaches the host's log.
start_syslog() {
  servers_refuse_outside_sandbox
  [ -f /dev/log ] && [ ! -s /dev/log ] || {
    echo "FAILED: /dev/log is not the sandbox's own"
    return 1
  }
  rm -f syslog.sock
  : >syslog.log
  python3 -c '
import socket, sys
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(sys.argv[1])
print("ready", flush=True)
with open(sys.argv[2], "ab", buffering=0) as log:
    while True:
        message = sock.recv(65536).rstrip(b"\n")
        if message.startswith(b"<") and b">" in message[:5]:
            message = message[message.index(b">") + 1:]
        log.write(message[:15] + b" sandbox" + message[15:] + b"\n")
' "$PWD/syslog.sock" "$PWD/syslog.log" >syslog.ready &
  syslog_pid=$!
  until_true 5 grep -q ready syslog.ready && chmod 666 syslog.sock &&
    mount -n --bind "$PWD/syslog.sock" /dev/log
}
