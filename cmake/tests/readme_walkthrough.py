#!/usr/bin/env python3
"""Follows the README's "Configuring a real installation" word for word.

    readme_walkthrough.py README BUILD_DIR WORK_DIR

Takes the ```sh blocks of that section in order and runs them in one bash, in WORK_DIR where
"build" names BUILD_DIR, with P (a new folder every user can reach), PORT and two passwords
made for this run set beforehand, as the section asks; it first sees step 1 stop while the
passwords are unset. The configure and build commands are left out: BUILD_DIR is built
already, and a test must not configure the tree it runs from. Then it checks what steps 6 and
7 say the user sees (401, 200, the access line naming alice, 200 over TLS, the object space
manager listing the trees over TLS and refusing the certificate without the CA file, the
locked-account page) and stops the proxy that step 7 started by hand with the README's own stop command,
which reads the service record. Last, "Running it as a service" as root: its commands, with a
system user made for this run in the place of "kestrane" and without systemctl (no systemd
runs here; its stop line is the stop command run already); then the installed unit's
commands as systemd runs them, as that user: ExecStart, then ExecReload after the logs were
moved away, then ExecStop, each with $MAINPID from the service record. The user, its
processes and P go at the end, also when a step failed. Not as root, the service part fails
under CI (CI=true) and is left out elsewhere.

Its limits are generous; QEV_BUILD_TIME_SCALE (set under the sanitizers) or QEV_TIME_SCALE
multiplies them.
"""
import os
import pwd
import re
import secrets
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time

# The build's own factor (4 under the sanitizers) or the environment's, whichever is larger.
SCALE = max(float(os.environ.get(k) or 1) for k in ("QEV_TIME_SCALE", "QEV_BUILD_TIME_SCALE"))


class Failed(Exception):
    pass


def wait_for(what, check, seconds):
    """Waits until check() holds; fails naming what was awaited."""
    deadline = time.monotonic() + seconds * SCALE
    while not check():
        if time.monotonic() > deadline:
            raise Failed("waited %.0f s for %s" % (seconds * SCALE, what))
        time.sleep(0.1)


def record_pid(prefix):
    try:
        words = open(os.path.join(prefix, "registry.reg.state", "kestrane%20tidewend.pid")).read().split()
    except OSError:
        return 0
    return int(words[1]) if len(words) >= 2 and words[0] == "running" else 0


def alive(pid):
    try:
        return open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0] not in "ZX"
    except (OSError, IndexError):
        return False


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def unit_commands(prefix, port, user):
    """The installed unit, run as systemd runs it, as the user in its User= (the run's own user
    in place of kestrane): what each of its commands does to the proxy."""
    path = os.path.join(prefix, "lib", "systemd", "system", "kestrane-tidewend.service")
    keys = {}
    for line in open(path, encoding="utf-8"):
        if "=" in line and not line.startswith("#"):
            k, v = line.rstrip("\n").split("=", 1)
            keys.setdefault(k, []).append(v)
    for k, want in (("User", "kestrane"), ("AmbientCapabilities", "CAP_NET_BIND_SERVICE"),
                    ("CapabilityBoundingSet", "CAP_NET_BIND_SERVICE"), ("NoNewPrivileges", "yes")):
        if keys.get(k) != [want]:
            raise Failed("the unit should have %s=%s, has %s" % (k, want, keys.get(k)))
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRANE_")}
    for e in keys.get("Environment", []):
        name, value = e.split("=", 1)
        env[name] = value
    account = pwd.getpwnam(user)
    as_user = dict(user=account.pw_uid, group=account.pw_gid, extra_groups=[], umask=0o027)

    def run(key, pid):
        words = [w.replace("$MAINPID", str(pid)) for w in shlex.split(keys[key][0])]
        return subprocess.run(words, env=env, cwd="/", stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=30 * SCALE, **as_user)

    errors = os.path.join(prefix, "proxy", "logs", "error.log")
    proc = subprocess.Popen(shlex.split(keys["ExecStart"][0]), env=env, cwd="/",
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True, **as_user)
    try:
        wait_for("the service record to name the unit's tidewend (pid %d)" % proc.pid,
                 lambda: record_pid(prefix) == proc.pid or proc.poll() is not None, 60)
        wait_for("the unit's tidewend to accept on port %d" % port,
                 lambda: accepts(port) or proc.poll() is not None, 60)
        if proc.poll() is not None:
            raise Failed("the unit's ExecStart ended with %d as %s: %s\n%s" % (
                proc.returncode, user, proc.stdout.read().decode(errors="replace"),
                open(errors, errors="replace").read()[-3000:]))
        trace = os.path.join(prefix, "proxy", "logs", "trace.log")
        os.rename(trace, trace + ".1")
        reload = run("ExecReload", record_pid(prefix))
        if reload.returncode != 0:
            raise Failed("ExecReload gave %d: %s" % (reload.returncode, reload.stdout))
        wait_for("ExecReload to open the trace log anew at " + trace, lambda: os.path.exists(trace), 30)
        stop = run("ExecStop", record_pid(prefix))
        if stop.returncode != 0:
            raise Failed("ExecStop gave %d: %s" % (stop.returncode, stop.stdout))
        proc.wait(timeout=60 * SCALE)
        if proc.returncode != 0 or record_pid(prefix) != 0:
            raise Failed("after ExecStop tidewend ended with %d and the record names pid %d"
                         % (proc.returncode, record_pid(prefix)))
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, 9)
            proc.wait()
        proc.stdout.close()


def service_block(readme, user):
    """The commands of "Running it as a service" for the run's user, without systemctl and the
    stop line (the README's stop command, which has run already)."""
    text = section(readme, "Running it as a service")
    blocks = re.findall(r"^```sh\n(.*?)^```$", text, re.S | re.M)
    if len(blocks) != 1:
        raise Failed("found %d sh blocks in \"Running it as a service\", not 1" % len(blocks))
    lines = [l for l in blocks[0].splitlines()
             if not l.startswith("systemctl ") and not l.startswith("kill ")]
    # The user's name, not the same word in a file name ("kestrane%20tidewend", "kestrane-...").
    return "\n".join(re.sub(r"(?<![\w/%.-])kestrane(?![\w%.-])", user, l) for l in lines)


def check_modes(prefix, user):
    """Every file of P/etc and P/proxy/etc: the user's or its group's to read, nobody else's."""
    account = pwd.getpwnam(user)
    wrong = []
    for folder in ("etc", os.path.join("proxy", "etc")):
        for root, _, files in os.walk(os.path.join(prefix, folder)):
            for name in files:
                st = os.stat(os.path.join(root, name))
                if st.st_mode & 0o007 or not (st.st_uid == account.pw_uid or
                                              (st.st_gid == account.pw_gid and st.st_mode & 0o040)):
                    wrong.append("%o %d:%d %s" % (st.st_mode & 0o777, st.st_uid, st.st_gid, name))
    if wrong:
        raise Failed("files the service reads are not its alone: " + ", ".join(wrong))


def password():
    """A password made for this run that zqadmin's rules accept."""
    while True:
        pw = "W-" + secrets.token_urlsafe(9)
        if not re.search(r"(.)\1\1", pw) and "alice" not in pw.lower():
            return pw


def section(readme, title):
    text = open(readme, encoding="utf-8").read()
    start = text.index("## " + title + "\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 1
    readme, build, work = sys.argv[1:]
    text = section(readme, "Configuring a real installation")
    blocks = re.findall(r"^```sh\n(.*?)^```$", text, re.S | re.M)
    if len(blocks) < 6:
        print("readme_walkthrough: found %d sh blocks, not the 6 steps" % len(blocks), file=sys.stderr)
        return 1
    skipped = [l for b in blocks for l in b.splitlines() if re.match(r"cmake (-S|--build)", l)]
    script = "\n".join(l for b in blocks for l in b.splitlines()
                       if not re.match(r"cmake (-S|--build)", l))
    stop = re.search(r"To stop the proxy: `([^`]+)`", text)
    if stop is None or len(skipped) != 2:
        print("readme_walkthrough: the stop command or the two build commands are missing",
              file=sys.stderr)
        return 1
    as_root = os.geteuid() == 0
    if not as_root and os.environ.get("CI") == "true":
        print("readme_walkthrough: the service's part needs root, which CI has", file=sys.stderr)
        return 1

    os.makedirs(work, exist_ok=True)
    link = os.path.join(work, "build")
    if not os.path.islink(link):
        os.symlink(os.path.abspath(build), link)
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    # P lies where the service's user reaches it, whatever folder the build is in.
    top = os.path.realpath(tempfile.mkdtemp(prefix="readme-walkthrough."))
    os.chmod(top, 0o755)
    user = "kqwalk%d" % os.getpid()
    made_user = False
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("KESTRANE_") and k not in ("ADMIN_PW", "ALICE_PW")}
    env.update(P=os.path.join(top, "kestrane"), PORT=str(port))
    try:
        # Step 1 stops while a password is unset: the README gives none of its own.
        unset = subprocess.run(["bash", "-euo", "pipefail", "-c", blocks[0].split("\ncmake", 1)[0]],
                               cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, timeout=30 * SCALE)
        if unset.returncode == 0 or "set ADMIN_PW" not in unset.stdout:
            raise Failed("step 1 went on without ADMIN_PW (exit %d): %s" % (unset.returncode, unset.stdout))
        env.update(ADMIN_PW=password(), ALICE_PW=password())
        # After the steps: the object space manager refuses the proxy's certificate without the
        # CA file step 7 names, and the locked-account page that step 1 set up, for a locked alice.
        untrusted = ('\n(umask 077; grep -v "^query_ca_file = " "$P/etc/osdef.conf" > "$P/etc/untrusted.conf")'
                     '\n"$P/bin/qevosm" -run -infile "$P/etc/untrusted.conf" || true; rm "$P/etc/untrusted.conf"')
        locked = untrusted + ('\necho "$ADMIN_PW" | "$P/bin/zqadmin" -a sec_master -p - user modify alice locked yes'
                  '\ncurl -s -w "\\n%{http_code}\\n" --cacert "$P/proxy/etc/proxy-cert.pem" -u "alice:$ALICE_PW" '
                  '"https://127.0.0.1:$PORT/private/index.html"'
                  '\necho "$ADMIN_PW" | "$P/bin/zqadmin" -a sec_master -p - user modify alice locked no\n')
        try:
            run = subprocess.run(["bash", "-euo", "pipefail", "-c", script + locked], cwd=work, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 timeout=300 * SCALE)
            out = run.stdout
        except subprocess.TimeoutExpired as e:
            run, out = None, "the steps did not end within %.0f s:\n%s" % (e.timeout, e.output or "")
        # The proxy runs on after the steps; the README's command stops it whatever they showed.
        env.update(KESTRANE_REGISTRY=os.path.join(env["P"], "registry.reg"))
        pid = record_pid(env["P"])
        stopped = subprocess.run(["bash", "-c", stop.group(1)], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, timeout=30 * SCALE)
        codes = re.findall(r"^(\d{3})$", out, re.M)
        locked_page = open(os.path.join(env["P"], "pages", "account_locked.html"), errors="replace").read()
        # Step 7's last command lists both trees over TLS, then the untrusted run fails them.
        tls = out[out.find("\n200\n", out.find('- alice "GET')):]
        listed = re.findall(r"Summary of \(/JXproxy/127\.0\.0\.1/(Docs|icons)\): (\d+) directories listed, "
                            r".* (\d+) directories failed", tls)
        ok = (run is not None and run.returncode == 0 and codes == ["401", "200", "200", "403"] and
              '- alice "GET /private/index.html" 200' in out and locked_page.strip() in out and
              [(t, n != "0", f) for t, n, f in listed[:2]] == [("Docs", True, "0"), ("icons", True, "0")] and
              "failed over TLS: the server's certificate is not trusted" in tls and
              stopped.returncode == 0)
        if not ok:
            raise Failed("the steps gave exit %s, status lines %s, stop exit %d:\n%s\n%s"
                         % (run and run.returncode, codes, stopped.returncode, out, stopped.stdout))
        wait_for("the proxy started by hand (pid %d) to end after the README's stop" % pid,
                 lambda: not alive(pid), 60)
        if not as_root:
            print("readme_walkthrough: not root, so the service's part was left out")
            return 0
        made_user = True
        service = subprocess.run(["bash", "-euo", "pipefail", "-c", service_block(readme, user)],
                                 cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True, timeout=60 * SCALE)
        if service.returncode != 0:
            raise Failed("\"Running it as a service\" gave %d:\n%s" % (service.returncode, service.stdout))
        check_modes(env["P"], user)
        unit_commands(env["P"], port, user)
    except (Failed, subprocess.TimeoutExpired, OSError, KeyError) as e:
        print("readme_walkthrough: %s" % e, file=sys.stderr)
        return 1
    finally:
        if made_user:
            subprocess.run(["userdel", user], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(top, ignore_errors=True)
    print("readme_walkthrough: the page answered 401, then 200 for alice, also over TLS, qevosm "
          "listed over TLS, a locked alice got 403 with the locked page, and the unit started, reloaded and stopped the proxy as its own user, "
          "as the README says")
    return 0


if __name__ == "__main__":
    sys.exit(main())
