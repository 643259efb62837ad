"""The DaemonSet as `kubectl kustomize deploy/kubernetes` renders it: the
kubelet's probes and the containerd socket follow the generated
configuration, and the pod is set up to stop gracefully and to run without
privileges on every node.

    kubernetes_test.py SOURCE_DIR PROJECT_VERSION

Exits 77 (skipped) where kubectl is not installed: it is not a Debian package.
"""
import os
import shutil
import subprocess
import sys
import unittest

import yaml

SOURCE_DIR = sys.argv[1] if len(sys.argv) > 1 else "."
VERSION = sys.argv[2] if len(sys.argv) > 2 else ""
FORCED_STOP_SECONDS = 30  # the daemon ends calls in progress 30 s after SIGTERM
IMAGE_ARCHITECTURES = ["amd64", "arm64"]  # what build-image.sh's manifest list holds


def render():
    out = subprocess.run(["kubectl", "kustomize", os.path.join(SOURCE_DIR, "deploy/kubernetes")],
                         check=True, capture_output=True, text=True).stdout
    docs = [doc for doc in yaml.safe_load_all(out) if doc]
    by_kind = {}
    for doc in docs:
        by_kind.setdefault(doc["kind"], []).append(doc)
    return by_kind


class DaemonSetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        by_kind = render()
        if sorted(by_kind) != ["ConfigMap", "DaemonSet"]:
            raise AssertionError(f"rendered kinds: {sorted(by_kind)}")
        (cls.config_map,) = by_kind["ConfigMap"]
        (cls.daemon_set,) = by_kind["DaemonSet"]
        cls.pod = cls.daemon_set["spec"]["template"]["spec"]
        (cls.container,) = cls.pod["containers"]
        (config_text,) = cls.config_map["data"].values()
        cls.config = yaml.safe_load(config_text)

    def volume(self, name):
        (volume,) = [v for v in self.pod["volumes"] if v["name"] == name]
        return volume

    def mount_of(self, volume_name):
        (mount,) = [m for m in self.container["volumeMounts"] if m["name"] == volume_name]
        return mount

    def test_probes_dial_the_configured_port_where_the_daemon_listens(self):
        port = self.config["server"]["port"]
        for probe in ("livenessProbe", "readinessProbe"):
            self.assertEqual(self.container[probe]["grpc"], {"port": port}, probe)
        self.assertEqual(self.container["ports"][0]["containerPort"], port)
        # The kubelet dials the node's address (host network): the daemon
        # must listen on every address, not only on loopback.
        self.assertTrue(self.pod["hostNetwork"])
        self.assertIn(self.config["server"]["ip"], ("", "0.0.0.0", "[::]"))
        self.assertEqual(self.config["server"]["protocol"], "tcp")

    def test_containerd_socket_comes_from_the_node_at_the_configured_path(self):
        socket_path = self.config["containerd"]["socket_path"]
        source = self.volume("containerd-socket")["hostPath"]
        self.assertEqual(source, {"path": socket_path, "type": "Socket"})
        self.assertEqual(self.mount_of("containerd-socket")["mountPath"], socket_path)

    def test_configuration_is_the_generated_config_map(self):
        name = self.config_map["metadata"]["name"]
        self.assertRegex(name, r"^quor-node-health-config-[a-z0-9]{10}$")  # hashed: a change rolls the pods
        self.assertEqual(self.volume("config")["configMap"]["name"], name)
        mount = self.mount_of("config")
        self.assertTrue(mount["readOnly"])
        (file_name,) = self.config_map["data"]
        self.assertEqual(self.container["args"], ["--config", os.path.join(mount["mountPath"], file_name)])
        # Records go to the container's standard output, not into a file on
        # a read-only root.
        self.assertTrue(self.config["log"]["use_stdout"])
        self.assertFalse(self.config["log"].get("file"))

    def test_grace_period_exceeds_the_forced_stop(self):
        self.assertGreater(self.pod["terminationGracePeriodSeconds"], FORCED_STOP_SECONDS)

    def test_runs_on_every_node_without_privileges(self):
        self.assertEqual(self.pod["priorityClassName"], "system-node-critical")
        self.assertIs(self.pod["automountServiceAccountToken"], False)
        self.assertCountEqual(self.pod["tolerations"], [{"operator": "Exists", "effect": "NoSchedule"},
                                                        {"operator": "Exists", "effect": "NoExecute"}])
        self.assertEqual(self.pod["securityContext"]["seccompProfile"], {"type": "RuntimeDefault"})
        security = self.container["securityContext"]
        self.assertEqual(security["capabilities"], {"drop": ["ALL"]})
        self.assertIs(security["readOnlyRootFilesystem"], True)
        self.assertIs(security["allowPrivilegeEscalation"], False)
        self.assertIs(security.get("privileged", False), False)

    def test_scheduled_only_where_the_image_runs(self):
        # It tolerates every taint, so only these keep it off other node kinds.
        self.assertEqual(self.pod["nodeSelector"], {"kubernetes.io/os": "linux"})
        (term,) = self.pod["affinity"]["nodeAffinity"]["requiredDuringSchedulingIgnoredDuringExecution"][
            "nodeSelectorTerms"]
        (expression,) = term["matchExpressions"]
        self.assertEqual(expression["key"], "kubernetes.io/arch")
        self.assertEqual(expression["operator"], "In")
        self.assertCountEqual(expression["values"], IMAGE_ARCHITECTURES)

    def test_requests_and_limits_are_set(self):
        resources = self.container["resources"]
        for kind in ("requests", "limits"):
            self.assertEqual(sorted(resources[kind]), ["cpu", "memory"], kind)

    def test_image_is_this_version(self):
        self.assertEqual(self.container["image"], "localhost/quor-node-health:" + VERSION)


if __name__ == "__main__":
    if shutil.which("kubectl") is None:
        print("SKIPPED: kubectl is not installed (it is not a Debian package); "
              "the DaemonSet is rendered and checked where it is")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1], verbosity=2)
