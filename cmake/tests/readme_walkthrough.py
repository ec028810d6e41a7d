#!/usr/bin/env python3
"""Follows the README's "Configuring a real installation" word for word.

    readme_walkthrough.py README BUILD_DIR WORK_DIR

Takes the ```sh blocks of that section in order and runs them in one bash, in WORK_DIR where
"build" names BUILD_DIR, with P, PORT and the passwords set beforehand as the section allows.
The configure and build commands are left out: BUILD_DIR is built already, and a test must not
configure the tree it runs from. Then it checks what step 6 says the user sees (401, 200, the
access line naming alice) and stops the proxy with the README's own stop command.
"""
import os
import re
import socket
import subprocess
import sys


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

    os.makedirs(work, exist_ok=True)
    link = os.path.join(work, "build")
    if not os.path.islink(link):
        os.symlink(os.path.abspath(build), link)
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRANE_")}
    env.update(P=os.path.join(os.path.abspath(work), "kestrane"), PORT=str(port),
               ADMIN_PW="Walk-admin1", ALICE_PW="Walk-rabbit1")
    run = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=work, env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         timeout=120)
    # The proxy runs on after the steps; the README's command stops it whatever they showed.
    env.update(KESTRANE_REGISTRY=os.path.join(env["P"], "registry.reg"))
    stopped = subprocess.run(["bash", "-c", stop.group(1)], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, timeout=30)
    out = run.stdout
    codes = re.findall(r"^(\d{3})$", out, re.M)
    ok = (run.returncode == 0 and codes == ["401", "200"] and
          '- alice "GET /private/index.html" 200' in out and stopped.returncode == 0)
    if not ok:
        print("readme_walkthrough: the steps gave exit %d, status lines %s, stop exit %d:\n%s\n%s"
              % (run.returncode, codes, stopped.returncode, out, stopped.stdout), file=sys.stderr)
        return 1
    print("readme_walkthrough: the page answered 401, then 200 for alice, as the README says")
    return 0


if __name__ == "__main__":
    sys.exit(main())
