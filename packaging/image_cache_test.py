#!/usr/bin/python3
"""scripts/image.sh and its cache of bases, run as root as it must be, with
stand-ins for podman, apt-get, mmdebstrap and dpkg-deb that log what they are
asked: whatever the cache holds becomes part of every image built, so a cache
that another user owns or can write to is refused before anything runs or
anything in it is touched, and no symbolic link in it is followed."""

import os
import shutil
import stat
import subprocess
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(os.path.dirname(HERE), "scripts", "image.sh")

STAND_INS = {
    # deps.sh: nothing to install.
    "scripts/deps.sh": """#!/bin/sh
        echo "deps.sh $*" >> "$LOG"
        """,
    "bin/podman": """#!/bin/sh
        echo "podman $*" >> "$LOG"
        case "$1 $2" in
          "image exists" | "image inspect") exit 1 ;;
          "import --quiet") cat "$5" >> "$LOG" ;;
          "build --quiet")
            while [ "$1" != --iidfile ]; do shift; done
            echo sha256:1d0f1ce >"$2" ;;
        esac
        exit 0
        """,
    "bin/apt-get": """#!/bin/sh
        echo "apt-get $*" >> "$LOG"
        case " $* " in
          *" -s "*) echo "Inst base-files (12.4+deb12u5 Debian:12.5/stable [amd64])"
                    echo "Inst dash (0.5.12-2 Debian:12.5/stable [amd64])" ;;
        esac
        """,
    "bin/mmdebstrap": """#!/bin/sh
        echo "mmdebstrap" >> "$LOG"
        for a; do case $a in *.tar.part) echo "the base mmdebstrap made" > "$a" ;; esac; done
        """,
    "bin/dpkg-deb": """#!/bin/sh
        echo 1.0.0
        """,
}


class ImageCacheTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.root = os.path.join(self.tmp, "tree")
        os.makedirs(os.path.join(self.root, "scripts"))
        os.makedirs(os.path.join(self.root, "packaging"))
        os.makedirs(os.path.join(self.root, "bin"))
        shutil.copy(SCRIPT, os.path.join(self.root, "scripts", "image.sh"))
        with open(os.path.join(self.root, "packaging", "Containerfile"), "w", encoding="utf-8") as f:
            f.write("FROM scratch\n")
        for name, text in STAND_INS.items():
            path = os.path.join(self.root, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(textwrap.dedent(text).lstrip())
            os.chmod(path, 0o755)
        self.deb = os.path.join(self.tmp, "vedevo_1.0.0_amd64.deb")
        with open(self.deb, "w", encoding="utf-8") as f:
            f.write("a package\n")
        self.log = os.path.join(self.tmp, "log")
        self.cache = os.path.join(self.tmp, "cache")

    def run_script(self, cache=None):
        env = {"PATH": os.path.join(self.root, "bin") + ":/usr/bin:/bin", "LOG": self.log,
               "VEDEVO_IMAGE_CACHE": cache or self.cache, "HOME": self.tmp}
        return subprocess.run([os.path.join(self.root, "scripts", "image.sh"), "--deb", self.deb,
                               "--base", "mmdebstrap", "--name", "localhost/vedevo-cache-test"],
                              capture_output=True, text=True, env=env, check=False, timeout=120)

    def logged(self):
        if not os.path.exists(self.log):
            return ""
        with open(self.log, encoding="utf-8") as f:
            return f.read()

    def test_a_new_cache_is_made_for_this_user_alone(self):
        r = self.run_script()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "1d0f1ce\n")
        st = os.lstat(self.cache)
        self.assertTrue(stat.S_ISDIR(st.st_mode))
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (os.getuid(), 0o700))
        self.assertIn("the base mmdebstrap made", self.logged())
        (base,) = [n for n in os.listdir(self.cache) if n.endswith(".tar")]
        self.assertRegex(base, r"^base-[0-9a-f]{16}\.tar$")

    def test_a_cache_others_could_have_planted_is_refused_untouched(self):
        def foreign(path):
            os.mkdir(path, 0o700)
            os.chown(path, 4242, 4242)

        def writable(mode):
            def make(path):
                os.mkdir(path)
                os.chmod(path, mode)
            return make

        def link(path):
            os.mkdir(path + ".real", 0o700)
            os.symlink(path + ".real", path)

        def file(path):
            with open(path, "w", encoding="utf-8") as f:
                f.write("not a directory\n")

        cases = [
            ("another user's", foreign, "owned by uid 4242, not by uid 0 running this"),
            ("world-writable", writable(0o777), "others can write to it (mode 777)"),
            ("world-writable and sticky, as /var/tmp", writable(0o1777), "others can write to it (mode 1777)"),
            ("group-writable", writable(0o770), "others can write to it (mode 770)"),
            ("a symbolic link to a directory", link, "a symbolic link, not a directory"),
            ("a file", file, "a regular file, not a directory"),
        ]
        for name, make, reason in cases:
            with self.subTest(name):
                cache = os.path.join(self.tmp, "cache-" + str(cases.index((name, make, reason))))
                make(cache)
                # What an attacker would have planted in it.
                if os.path.isdir(cache):
                    os.symlink("/etc/passwd-not-to-touch", os.path.join(cache, "lock"))
                before = os.lstat(cache)
                listing = sorted(os.listdir(cache)) if os.path.isdir(cache) else None
                if os.path.exists(self.log):
                    os.remove(self.log)
                r = self.run_script(cache)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr, f"refusing the image cache {cache}: {reason}\n")
                self.assertEqual(self.logged(), "")  # nothing ran: not deps.sh, not podman
                after = os.lstat(cache)
                self.assertEqual((after.st_mode, after.st_uid, after.st_mtime_ns),
                                 (before.st_mode, before.st_uid, before.st_mtime_ns))
                if listing is not None:
                    self.assertEqual(sorted(os.listdir(cache)), listing)

    def test_no_symbolic_link_in_the_cache_is_followed(self):
        # A first run makes the base and names it.
        self.assertEqual(self.run_script().returncode, 0)
        (base,) = [n for n in os.listdir(self.cache) if n.endswith(".tar")]
        victim = os.path.join(self.tmp, "victim")
        planted = os.path.join(self.tmp, "planted.tar")
        with open(planted, "w", encoding="utf-8") as f:
            f.write("a base of someone else's\n")

        def lock_link():
            os.symlink(victim, os.path.join(self.cache, "lock"))
            return None

        def base_link():
            os.remove(os.path.join(self.cache, base))
            os.symlink(planted, os.path.join(self.cache, base))
            return f"refusing {self.cache}/{base}: not a file of its own\n"

        def part_link():
            os.remove(os.path.join(self.cache, base))
            os.symlink(victim, os.path.join(self.cache, base + ".part"))
            return None

        def apt_link():
            shutil.rmtree(os.path.join(self.cache, "apt"))
            os.mkdir(os.path.join(self.tmp, "elsewhere"))
            os.symlink(os.path.join(self.tmp, "elsewhere"), os.path.join(self.cache, "apt"))
            return f"refusing {self.cache}/apt: a symbolic link\n"

        for name, plant in [("lock", lock_link), ("base", base_link), ("base.part", part_link),
                            ("apt", apt_link)]:
            with self.subTest(name):
                with open(victim, "w", encoding="utf-8") as f:
                    f.write("root's file\n")
                refusal = plant()
                os.remove(self.log)
                r = self.run_script()
                with open(victim, encoding="utf-8") as f:
                    self.assertEqual(f.read(), "root's file\n")
                self.assertNotIn("a base of someone else's", self.logged())
                if refusal:
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(refusal, r.stderr)
                    self.assertNotIn("podman build", self.logged())
                else:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertIn("the base mmdebstrap made", self.logged())
                self.assertEqual(os.listdir(os.path.join(self.tmp, "elsewhere")) if name == "apt" else [], [])
                # Back to a cache of its own for the next case.
                shutil.rmtree(self.cache)
                self.assertEqual(self.run_script().returncode, 0)
                (base,) = [n for n in os.listdir(self.cache) if n.endswith(".tar")]


if __name__ == "__main__":
    unittest.main()
