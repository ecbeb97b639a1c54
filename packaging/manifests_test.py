#!/usr/bin/python3
"""Checks the compose file and the Kubernetes manifest as far as no engine or
cluster is at hand: each parses; the compose file passes docker-compose's own
schema check; each Kubernetes object survives a round trip through the
Kubernetes client's models (a misspelt or misplaced field is dropped there,
so the trip changes it); and the fields a reviewer looks for agree with the
Containerfile: the same user, the image's options kept, a read-only root, no
capability, no new privileges, the key as a mounted file, one run at a time.
The compose file's hourly loop is run with stand-ins for vedevo and sleep."""

import json
import os
import re
import shlex
import signal
import subprocess
import tempfile
import textwrap
import time
import unittest

import kubernetes
import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
KEY_FILE = "/run/secrets/abuse-key"
CONTAINER_KEY = "/etc/vedevo/abuse-key.container"  # the host's copy for uid 937
ROOT = os.path.dirname(HERE)
NGINX_CONF = os.path.join(HERE, "nginx-virusdb.conf")


def containerfile():
    """The Containerfile's instructions, continuation lines joined."""
    with open(os.path.join(HERE, "Containerfile"), encoding="utf-8") as f:
        text = re.sub(r"\\\n\s*", " ", f.read())
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            word, _, rest = line.partition(" ")
            found.setdefault(word, []).append(rest.strip())
    return found


IMAGE = containerfile()
UID, GID = (int(n) for n in IMAGE["USER"][-1].split(":"))
ENTRYPOINT = json.loads(IMAGE["ENTRYPOINT"][-1])


def load(name):
    with open(os.path.join(HERE, name), encoding="utf-8") as f:
        return list(yaml.safe_load_all(f))


def header_commands(path):
    """The commands shown in a file's opening comment: its lines indented
    by three spaces or more after the '#', continuation lines joined."""
    commands = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.startswith("#"):
                break
            if line.startswith("#   "):
                text = line[1:].strip()
                if commands and commands[-1].endswith("\\"):
                    commands[-1] = commands[-1][:-1].rstrip() + " " + text
                else:
                    commands.append(text)
    return commands


def key_installs(name):
    """What the guide `name` (under the source tree) installs from standard
    input: {path: the install command's options}."""
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        text = f.read()
    found = {}
    for line in text.splitlines():
        words = shlex.split(line.split("<<<")[0]) if "install" in line and "/dev/stdin" in line else []
        if words[:2] in (["sudo", "install"], ["install"]):
            words = words[words.index("install") + 1:]
            found[words[-1]] = words[:words.index("/dev/stdin")]
    return found


def server_block(text):
    """An nginx configuration without its comments and blank lines."""
    return [line.rstrip() for line in text.splitlines() if line.strip() and not line.lstrip().startswith("#")]


def option_value(args, option):
    """The value that follows the last `option` in args, or None."""
    at = [i for i, a in enumerate(args) if a == option]
    return args[at[-1] + 1] if at and at[-1] + 1 < len(args) else None


class ContainerfileTest(unittest.TestCase):
    def test_the_service_defaults(self):
        self.assertEqual(IMAGE["WORKDIR"], ["/var/lib/vedevo"])
        self.assertEqual(IMAGE["VOLUME"], ["/var/lib/vedevo"])
        self.assertNotEqual(UID, 0)
        self.assertEqual(ENTRYPOINT, ["vedevo", "-out", "/var/lib/vedevo/virusdb", "-if-changed", "-retries", "3",
                                      "-metrics-file", "/var/lib/vedevo/vedevo.prom"])
        # The user is made with the ids it runs as.
        run = " ".join(IMAGE["RUN"])
        self.assertIn(f"groupadd --system --gid {GID} vedevo", run)
        self.assertIn(f"useradd --system --uid {UID} --gid vedevo --home-dir /var/lib/vedevo", run)

    def test_no_key_from_the_build_or_the_environment(self):
        for word in ("ENV", "ARG"):
            for line in IMAGE.get(word, []):
                self.assertNotRegex(line.upper(), "KEY|SECRET|TOKEN", word)


class ComposeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        (cls.compose,) = load("compose.yaml")
        cls.job = cls.compose["services"]["vedevo"]
        cls.nginx = cls.compose["services"]["nginx"]
        # What compose hands the shell: $$ stands for $.
        cls.script = cls.job["entrypoint"][2].replace("$$", "$")

    def test_docker_compose_accepts_it(self):
        r = subprocess.run(["docker-compose", "-f", os.path.join(HERE, "compose.yaml"), "config", "-q"],
                           capture_output=True, text=True, check=False)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_the_job_is_confined(self):
        self.assertTrue(self.job["read_only"])
        self.assertEqual(self.job["cap_drop"], ["ALL"])
        self.assertIn("no-new-privileges:true", self.job["security_opt"])
        self.assertEqual(self.job["tmpfs"], ["/tmp"])
        self.assertNotIn("user", self.job)  # the image's
        self.assertNotIn("privileged", self.job)
        (volume,) = self.job["volumes"]
        self.assertEqual((volume["type"], volume["target"]), ("volume", "/var/lib/vedevo"))
        self.assertIn(volume["source"], self.compose["volumes"])

    def test_the_key_is_a_mounted_file(self):
        self.assertNotIn("environment", self.job)
        self.assertNotIn("env_file", self.job)
        (secret,) = self.job["secrets"]
        self.assertEqual("/run/secrets/" + secret["target"], KEY_FILE)
        self.assertIn("file", self.compose["secrets"][secret["source"]])
        self.assertEqual(option_value(self.job["command"], "-abuse-key-file"), KEY_FILE)

    def test_the_keys_file_is_the_containers_own_copy(self):
        """The secret's file is the copy container.md installs for the
        image's user, not root's own copy that README.md and mirror.md
        install mode 0600 at a path of their own."""
        (secret,) = self.job["secrets"]
        self.assertEqual(self.compose["secrets"][secret["source"]]["file"], CONTAINER_KEY)
        self.assertEqual(key_installs("docs/container.md")[CONTAINER_KEY],
                         ["-o", str(UID), "-g", str(GID), "-m", "0400"])
        for guide in ("README.md", "docs/mirror.md"):
            installs = key_installs(guide)
            self.assertNotIn(CONTAINER_KEY, installs, guide)
            self.assertEqual(installs["/etc/vedevo/abuse-key"], ["-m", "0600"], guide)

    def test_the_loop_runs_the_image_options_hourly(self):
        self.assertEqual(self.job["entrypoint"][:2], ["/bin/sh", "-c"])
        r = subprocess.run(["sh", "-n", "-c", self.script], capture_output=True, text=True, check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        runs = [line.strip() for line in self.script.splitlines() if line.strip().startswith("vedevo ")]
        self.assertEqual(len(runs), 1, self.script)
        self.assertEqual(shlex.split(runs[0]), ENTRYPOINT + ["$@", "&"])
        self.assertIn("sleep 3600 &", self.script)

    def test_nginx_serves_the_volume_read_only(self):
        config, volume = self.nginx["volumes"]
        self.assertEqual(volume["source"], self.job["volumes"][0]["source"])
        self.assertEqual(volume["target"], "/var/lib/vedevo")  # not a web root: the server block picks
        self.assertTrue(volume["read_only"])
        self.assertTrue(volume["volume"]["nocopy"])
        self.assertEqual(self.nginx["depends_on"], ["vedevo"])
        # Its server block is the shipped one, in place of the image's default.
        self.assertEqual((config["type"], config["target"], config["read_only"]),
                         ("bind", "/etc/nginx/conf.d/default.conf", True))
        self.assertTrue(os.path.samefile(os.path.join(HERE, config["source"]), NGINX_CONF))

    def test_nginx_is_published_on_loopback_unless_an_address_is_given(self):
        cases = [("unset", None, "127.0.0.1"), ("empty", "", "127.0.0.1"), ("given", "192.0.2.7", "192.0.2.7")]
        for name, listen, host_ip in cases:
            env = {k: v for k, v in os.environ.items() if k != "VEDEVO_LISTEN"}
            if listen is not None:
                env["VEDEVO_LISTEN"] = listen
            r = subprocess.run(["docker-compose", "-f", os.path.join(HERE, "compose.yaml"), "config"],
                               capture_output=True, text=True, check=False, env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            ports = yaml.safe_load(r.stdout)["services"]["nginx"]["ports"]
            self.assertEqual(ports, [f"{host_ip}:8080:80/tcp"], name)

    def test_podman_compose_runs_it_confined_and_published_on_loopback(self):
        """Debian's podman-compose, the engine the image is built for, with a
        podman that logs what it is asked and runs nothing."""
        cases = [(None, "127.0.0.1:8080:80"), ("192.0.2.7", "192.0.2.7:8080:80")]
        for listen, published in cases:
            with self.subTest(listen), tempfile.TemporaryDirectory() as tmp:
                podman, log = os.path.join(tmp, "podman"), os.path.join(tmp, "log")
                with open(podman, "w", encoding="utf-8") as f:
                    f.write(textwrap.dedent("""\
                        #!/usr/bin/python3
                        import json, os, sys
                        with open(os.environ["PODMAN_LOG"], "a", encoding="utf-8") as f:
                            f.write(json.dumps(sys.argv[1:]) + "\\n")
                        if sys.argv[1:2] in (["--version"], ["version"]):
                            print("podman version 4.3.1")
                        """))
                os.chmod(podman, 0o755)
                env = {k: v for k, v in os.environ.items() if k != "VEDEVO_LISTEN"}
                env["PODMAN_LOG"] = log
                if listen:
                    env["VEDEVO_LISTEN"] = listen
                r = subprocess.run(["podman-compose", "--podman-path", podman, "-p", "vedevo", "-f",
                                    os.path.join(HERE, "compose.yaml"), "up", "-d"],
                                   capture_output=True, text=True, check=False, env=env, cwd=tmp, timeout=60)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                with open(log, encoding="utf-8") as f:
                    runs = [json.loads(line)[1:] for line in f if line.startswith('["run"')]
                job, nginx = runs
                self.assertEqual(job[job.index("localhost/vedevo:latest") + 1:], self.job["command"])
                for flag in ("--read-only", "--cap-drop ALL", "--tmpfs /tmp", "--security-opt no-new-privileges:true",
                             "-v vedevo_signatures:/var/lib/vedevo"):
                    self.assertIn(flag, " ".join(job))
                self.assertTrue(any(a.startswith(CONTAINER_KEY + ":" + KEY_FILE + ":ro") for a in job), job)
                self.assertEqual(nginx[nginx.index("-p") + 1], published)
                self.assertIn("./nginx-virusdb.conf:/etc/nginx/conf.d/default.conf:ro", nginx)
                self.assertIn("vedevo_signatures:/var/lib/vedevo:ro", nginx)

    def test_the_documented_engine_sees_the_image_built(self):
        """image.sh builds into root's podman: the commands in the header run
        podman-compose with sudo, and docker only after the image is handed
        over to it."""
        commands = header_commands(os.path.join(HERE, "compose.yaml"))
        self.assertIn("sudo podman-compose -p vedevo -f packaging/compose.yaml up -d", commands)
        docker = commands.index("sudo docker compose -p vedevo -f packaging/compose.yaml up -d")
        self.assertIn("sudo podman save localhost/vedevo:latest | sudo docker load", commands[:docker])
        self.assertEqual(self.job["image"], "localhost/vedevo:latest")

    def test_the_loop_with_stand_ins(self):
        """Runs the loop with a vedevo that logs its arguments and a sleep of
        a tenth of a second: vedevo runs again after each sleep with the
        options, and a SIGTERM reaches the run under way, after which the loop
        ends with 143."""
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "runs")
            stand_ins = {
                "vedevo": f"""#!/bin/sh
                    trap 'echo terminated >> {log}; exit 143' TERM
                    echo "$*" >> {log}
                    [ "$(wc -l < {log})" -lt 3 ] && exit 0
                    while :; do /bin/sleep 0.05; done
                    """,
                "sleep": "#!/bin/sh\nexec /bin/sleep 0.1\n",
            }
            for name, text in stand_ins.items():
                path = os.path.join(tmp, name)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(textwrap.dedent(text).lstrip())
                os.chmod(path, 0o755)
            env = dict(os.environ, PATH=tmp + ":/usr/bin:/bin")
            loop = subprocess.Popen(["/bin/sh", "-c", self.script, "vedevo", "-clamav-mirror", "http://m"], env=env)
            try:
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline:
                    if os.path.exists(log) and runs_logged(log) >= 3:
                        break
                    time.sleep(0.05)
                time.sleep(0.2)
                loop.send_signal(signal.SIGTERM)
                self.assertEqual(loop.wait(timeout=10), 143)
            finally:
                if loop.poll() is None:
                    loop.kill()
                    loop.wait()
            with open(log, encoding="utf-8") as f:
                lines = f.read().splitlines()
        expected = " ".join(ENTRYPOINT[1:] + ["-clamav-mirror", "http://m"])
        self.assertEqual(lines, [expected] * 3 + ["terminated"])


def runs_logged(log):
    with open(log, encoding="utf-8") as f:
        return f.read().count("\n")


def round_trip(doc, model):
    """doc as the Kubernetes client reads it into `model` and writes it back."""

    class Response:  # what ApiClient.deserialize reads
        data = json.dumps(doc)

    api = kubernetes.client.ApiClient()
    return api.sanitize_for_serialization(api.deserialize(Response(), model))


class CronJobTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        docs = load("k8s/cronjob.yaml")
        cls.kinds = [d["kind"] for d in docs]
        cls.by_kind = {d["kind"]: d for d in docs}
        cls.cronjob = cls.by_kind["CronJob"]
        cls.pod = cls.cronjob["spec"]["jobTemplate"]["spec"]["template"]["spec"]
        (cls.container,) = cls.pod["containers"]
        cls.volumes = {v["name"]: v for v in cls.pod["volumes"]}
        cls.mounts = {m["mountPath"]: m for m in cls.container["volumeMounts"]}

    def test_the_objects_are_what_the_api_knows(self):
        self.assertEqual(self.kinds, ["PersistentVolumeClaim", "CronJob", "ConfigMap", "Deployment", "Service"])
        models = {("v1", "PersistentVolumeClaim"): "V1PersistentVolumeClaim", ("batch/v1", "CronJob"): "V1CronJob",
                  ("v1", "ConfigMap"): "V1ConfigMap", ("apps/v1", "Deployment"): "V1Deployment",
                  ("v1", "Service"): "V1Service"}
        for kind, doc in self.by_kind.items():
            model = models[(doc["apiVersion"], kind)]
            self.assertEqual(round_trip(doc, model), doc, kind)

    def test_one_run_at_a_time_every_hour(self):
        spec = self.cronjob["spec"]
        self.assertEqual(spec["concurrencyPolicy"], "Forbid")
        minute, hour, *rest = spec["schedule"].split()
        self.assertTrue(minute.isdigit() and hour == "*" and rest == ["*", "*", "*"], spec["schedule"])
        self.assertEqual(self.pod["restartPolicy"], "Never")

    def test_the_security_context_matches_the_flags(self):
        pod = self.pod["securityContext"]
        self.assertEqual((pod["runAsNonRoot"], pod["runAsUser"], pod["runAsGroup"], pod["fsGroup"]),
                         (True, UID, GID, GID))
        own = self.container["securityContext"]
        self.assertIs(own["readOnlyRootFilesystem"], True)
        self.assertIs(own["allowPrivilegeEscalation"], False)
        self.assertEqual(own["capabilities"], {"drop": ["ALL"]})
        self.assertNotIn("privileged", own)

    def test_the_image_options_are_kept(self):
        self.assertNotIn("command", self.container)  # would replace the entry point
        self.assertIsNone(option_value(self.container["args"], "-out"))

    def test_the_volumes(self):
        claim = self.by_kind["PersistentVolumeClaim"]["metadata"]["name"]
        data = self.mounts["/var/lib/vedevo"]
        self.assertEqual(self.volumes[data["name"]]["persistentVolumeClaim"]["claimName"], claim)
        self.assertNotIn("readOnly", data)
        self.assertIn("emptyDir", self.volumes[self.mounts["/tmp"]["name"]])
        self.assertEqual(set(self.mounts), {"/var/lib/vedevo", "/tmp", os.path.dirname(KEY_FILE)})

    def test_the_key_is_a_secret_mounted_as_a_file(self):
        self.assertNotIn("env", self.container)
        self.assertNotIn("envFrom", self.container)
        self.assertEqual(option_value(self.container["args"], "-abuse-key-file"), KEY_FILE)
        mount = self.mounts[os.path.dirname(KEY_FILE)]
        self.assertTrue(mount["readOnly"])
        secret = self.volumes[mount["name"]]["secret"]
        # Files of a secret belong to root and the fsGroup: the group reads
        # the key, nobody else does.
        self.assertEqual(secret["defaultMode"], 0o440)
        self.assertNotIn("items", secret)  # every key of the Secret, abuse-key among them


    def test_the_secret_is_made_from_roots_key_through_sudo(self):
        """root's key file (mode 0600) reaches kubectl on its input, read
        by sudo, and stands on no command line, in the header and the guide."""
        header = [c for c in header_commands(os.path.join(HERE, "k8s", "cronjob.yaml")) if "create secret" in c]
        with open(os.path.join(ROOT, "docs", "container.md"), encoding="utf-8") as f:
            guide = [line.strip() for line in f if "create secret" in line]
        self.assertEqual(len(header), 1)
        self.assertEqual(header, guide)
        self.assertEqual(header[0], "sudo cat /etc/vedevo/abuse-key | kubectl create secret generic vedevo-abuse-key "
                         "--from-file=abuse-key=/dev/stdin")


class SignatureServerTest(unittest.TestCase):
    """nginx in the cluster: it reads the job's claim read-only, on the node
    that has it, with the same server block as compose's."""

    @classmethod
    def setUpClass(cls):
        docs = load("k8s/cronjob.yaml")
        cls.by_kind = {d["kind"]: d for d in docs}
        cls.deployment = cls.by_kind["Deployment"]
        cls.pod = cls.deployment["spec"]["template"]["spec"]
        (cls.container,) = cls.pod["containers"]
        cls.volumes = {v["name"]: v for v in cls.pod["volumes"]}
        cls.mounts = {m["mountPath"]: m for m in cls.container["volumeMounts"]}
        cls.labels = cls.deployment["spec"]["template"]["metadata"]["labels"]

    def test_it_reads_the_claim_read_only(self):
        claim = self.by_kind["PersistentVolumeClaim"]
        data = self.mounts["/var/lib/vedevo"]
        self.assertIs(data["readOnly"], True)
        source = self.volumes[data["name"]]["persistentVolumeClaim"]
        self.assertEqual(source, {"claimName": claim["metadata"]["name"], "readOnly": True})
        self.assertIs(self.container["securityContext"]["readOnlyRootFilesystem"], True)
        # What nginx writes with a read-only root.
        for path in ("/var/cache/nginx", "/var/run"):
            self.assertIn("emptyDir", self.volumes[self.mounts[path]["name"]], path)

    def test_one_node_mounts_the_claim(self):
        """A ReadWriteOnce claim is mounted by one node: the job's pods must
        go where nginx's pod is, and nginx's pods are replaced, not rolled."""
        claim = self.by_kind["PersistentVolumeClaim"]
        self.assertEqual(claim["spec"]["accessModes"], ["ReadWriteOnce"])
        job_pod = self.by_kind["CronJob"]["spec"]["jobTemplate"]["spec"]["template"]["spec"]
        (term,) = job_pod["affinity"]["podAffinity"]["requiredDuringSchedulingIgnoredDuringExecution"]
        self.assertEqual(term["topologyKey"], "kubernetes.io/hostname")
        self.assertEqual(term["labelSelector"], {"matchLabels": self.labels})
        self.assertEqual(self.deployment["spec"]["selector"], {"matchLabels": self.labels})
        self.assertEqual(self.deployment["spec"]["replicas"], 1)
        self.assertEqual(self.deployment["spec"]["strategy"], {"type": "Recreate"})

    def test_the_server_block_is_composes(self):
        mount = self.mounts["/etc/nginx/conf.d"]
        config_map = self.by_kind["ConfigMap"]
        self.assertEqual(self.volumes[mount["name"]]["configMap"]["name"], config_map["metadata"]["name"])
        self.assertEqual(set(config_map["data"]), {"default.conf"})
        with open(NGINX_CONF, encoding="utf-8") as f:
            self.assertEqual(server_block(config_map["data"]["default.conf"]), server_block(f.read()))

    def test_the_service_reaches_nginx(self):
        service = self.by_kind["Service"]
        self.assertEqual(service["spec"]["selector"], self.labels)
        (port,) = service["spec"]["ports"]
        (container_port,) = self.container["ports"]
        self.assertEqual(port["targetPort"], container_port["containerPort"])

    def test_the_image_is_pushed_first(self):
        """The cluster pulls the image: the first command shown pushes the
        image that image.sh built to the name the CronJob runs."""
        commands = header_commands(os.path.join(HERE, "k8s", "cronjob.yaml"))
        words = shlex.split(commands[0])
        self.assertEqual(words[:3], ["sudo", "podman", "push"], commands[0])
        source, target = words[3:]
        self.assertRegex(source, r"^localhost/vedevo:")
        job = self.by_kind["CronJob"]["spec"]["jobTemplate"]["spec"]["template"]["spec"]
        self.assertEqual(job["containers"][0]["image"], target)
        self.assertEqual(source.split(":")[1], target.split(":")[1])
        self.assertIn("kubectl apply -f packaging/k8s/cronjob.yaml", commands[1:])


if __name__ == "__main__":
    unittest.main()
