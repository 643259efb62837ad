"""The DaemonSet as `kubectl kustomize` renders it, alone and with every
combination of its components (but alternatives of each other): the
configuration the pod reads (the base file and the drop-in folder, merged
as the daemon merges them) agrees with the pod around it. Scrape
annotations and a PodMonitor exactly when the configuration has a metrics
address, on its port; the kubelet's probes on a plaintext port that
answers grpc.health.v1; every TLS file in a read-only mount; no two
listeners on one port; and the daemon's --check-config accepts the files
(with test certificates). The pod also stops gracefully and runs without
privileges on every node.

    kubernetes_test.py SOURCE_DIR PROJECT_VERSION [DAEMON]

Exits 77 (skipped) where kubectl is not installed: it is not a Debian
package (kubectl 1.27 or later, which holds kustomize v5, from the
Kubernetes project's own packages). Without a DAEMON that has
--check-config and --config-dir, that check is skipped.
"""
import copy
import itertools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import yaml

import drop_ins

SOURCE_DIR = sys.argv[1] if len(sys.argv) > 1 else "."
VERSION = sys.argv[2] if len(sys.argv) > 2 else ""
DAEMON = drop_ins.Daemon(sys.argv[3] if len(sys.argv) > 3 else "")
FORCED_STOP_SECONDS = 30  # the daemon ends calls in progress 30 s after SIGTERM
IMAGE_ARCHITECTURES = ["amd64", "arm64"]  # what build-image.sh's manifest list holds
KUSTOMIZE_DIR = os.path.join(SOURCE_DIR, "deploy/kubernetes")
COMPONENTS = sorted(os.listdir(os.path.join(KUSTOMIZE_DIR, "components")))


class Fault(Exception):
    pass


def component_alternatives():
    """Pairs of components whose kustomization says they are alternatives."""
    pairs = set()
    for name in COMPONENTS:
        with open(os.path.join(KUSTOMIZE_DIR, "components", name, "kustomization.yaml")) as f:
            for other in drop_ins.alternatives_declared(f.read()):
                pairs.add(frozenset((name, other)))
    return pairs


def listed_after(name):
    """The components NAME's kustomization says to list it after ("List it
    after components/podmonitor"): it patches what they add."""
    with open(os.path.join(KUSTOMIZE_DIR, "components", name, "kustomization.yaml")) as f:
        return set(re.findall(r"List it after components/([\w-]+)", f.read()))


def in_listed_order(chosen):
    """CHOSEN, each after the components it says to list it after (one
    level of them: a component that patches another's is patched by none)."""
    return tuple(sorted(chosen, key=lambda c: len(listed_after(c) & set(chosen))))


def combinations(alternatives):
    for n in range(len(COMPONENTS) + 1):
        for chosen in itertools.combinations(COMPONENTS, n):
            if not any(pair <= set(chosen) for pair in alternatives):
                yield in_listed_order(chosen)


class Rendered:
    """One rendering: its documents, the pod, and the configuration the pod
    reads through its --config and --config-dir mounts."""

    def __init__(self, components, docs):
        self.components = components
        self.docs = docs
        self.by_kind = {}
        for doc in docs:
            self.by_kind.setdefault(doc["kind"], []).append(doc)
        (self.daemon_set,) = self.by_kind["DaemonSet"]
        self.template = self.daemon_set["spec"]["template"]
        self.pod = self.template["spec"]
        (self.container,) = self.pod["containers"]
        self.base_text, self.drop_ins = self.read_configuration()
        self.config = drop_ins.merged_config(self.base_text, self.drop_ins)

    def volume(self, name):
        (volume,) = [v for v in self.pod["volumes"] if v["name"] == name]
        return volume

    def mount_holding(self, path):
        """The mount whose path is PATH or holds it (the deepest), or None."""
        mounts = [m for m in self.container.get("volumeMounts", [])
                  if path == m["mountPath"] or path.startswith(m["mountPath"].rstrip("/") + "/")]
        return max(mounts, key=lambda m: len(m["mountPath"]), default=None)

    def config_map_data(self, mount):
        name = self.volume(mount["name"]).get("configMap", {}).get("name")
        maps = [m for m in self.by_kind.get("ConfigMap", []) if m["metadata"]["name"] == name]
        if len(maps) != 1:
            raise Fault(f"{mount['mountPath']} is not a rendered ConfigMap")
        return maps[0].get("data") or {}

    def read_configuration(self):
        args = self.container.get("args", [])
        if len(args) != 4 or args[0] != "--config" or args[2] != "--config-dir":
            raise Fault(f"args {args}: want --config FILE --config-dir DIR")
        file_mount, dir_mount = self.mount_holding(args[1]), self.mount_holding(args[3])
        if file_mount is None or file_mount["mountPath"] != args[1] or "subPath" not in file_mount:
            raise Fault(f"--config {args[1]} is not a file mounted from a ConfigMap")
        if dir_mount is None or dir_mount["mountPath"] != args[3] or "subPath" in dir_mount:
            raise Fault(f"--config-dir {args[3]} is not a ConfigMap mounted as the folder")
        for mount in (file_mount, dir_mount):
            if mount.get("readOnly") is not True:
                raise Fault(f"{mount['mountPath']} is writable")
        base = self.config_map_data(file_mount).get(file_mount["subPath"])
        if base is None:
            raise Fault(f"the ConfigMap of --config has no key {file_mount['subPath']}")
        return base, sorted(self.config_map_data(dir_mount).items())


# The invariants: each returns the faults it finds in one rendering.

def scrape_faults(r):
    metrics = drop_ins.section(r.config, "metrics")
    address = metrics.get("address") or ""
    annotations = r.template["metadata"].get("annotations") or {}
    scrape = {k: v for k, v in annotations.items() if k.startswith("prometheus.io/")}
    monitors = r.by_kind.get("PodMonitor", [])
    ports = {p.get("name"): p["containerPort"] for p in r.container.get("ports", [])}
    if not address:
        return ([f"scrape annotations {scrape} without a metrics address"] if scrape else []) + \
               (["a PodMonitor without a metrics address"] if monitors else []) + \
               (["a metrics container port without a metrics address"] if "metrics" in ports else [])
    faults = []
    host, port = drop_ins.split_address(address)
    if host not in drop_ins.WILDCARD_HOSTS:
        faults.append(f"metrics.address {address}: a Prometheus off the node cannot reach it")
    if ports.get("metrics") != port:
        faults.append(f"the container port named metrics is {ports.get('metrics')}, metrics.address's is {port}")
    # An annotation scrape cannot present a client certificate.
    want = {} if metrics.get("tls") else {"prometheus.io/scrape": "true", "prometheus.io/port": str(port),
                                          "prometheus.io/path": "/metrics", "prometheus.io/scheme": "http"}
    if scrape != want:
        faults.append(f"scrape annotations {scrape}, want {want}")
    labels = r.template["metadata"]["labels"]
    for monitor in monitors:
        if monitor["metadata"].get("namespace") != r.daemon_set["metadata"].get("namespace"):
            faults.append("the PodMonitor is not in the pods' namespace")
        if not monitor["spec"]["selector"]["matchLabels"].items() <= labels.items():
            faults.append("the PodMonitor does not select the pods")
        for endpoint in monitor["spec"]["podMetricsEndpoints"]:
            scheme = "https" if metrics.get("tls") else "http"
            if ports.get(endpoint.get("port")) != port or endpoint.get("path") != "/metrics" \
                    or endpoint.get("scheme", "http") != scheme:
                faults.append(f"PodMonitor endpoint {endpoint}: want port {port}, /metrics, {scheme}")
    return faults


def probe_faults(r):
    server = drop_ins.section(r.config, "server")
    tls = server.get("tls")
    # The kubelet's gRPC probe speaks no TLS.
    plaintext = {server.get("health_port")} - {None}
    if not tls or drop_ins.section(server, "tls").get("port"):
        plaintext.add(server.get("port"))
    faults = []
    for probe in ("livenessProbe", "readinessProbe"):
        port = r.container.get(probe, {}).get("grpc", {}).get("port")
        if port not in plaintext:
            faults.append(f"{probe} dials port {port}; plaintext grpc.health.v1 answers on {sorted(plaintext)}")
    listening = {port for _, _, port in drop_ins.listeners(r.config)}
    for port in r.container.get("ports", []):
        if port["containerPort"] not in listening:
            faults.append(f"container port {port} is no listener of the configuration")
    return faults


def tls_mount_faults(r):
    faults = []
    files = drop_ins.tls_files(r.config)
    for setting, path in files:
        mount = r.mount_holding(path)
        if mount is None:
            faults.append(f"{setting} {path} is in no volume mount")
            continue
        volume = r.volume(mount["name"])
        if mount.get("readOnly") is not True:
            faults.append(f"{setting} {path} is in a writable mount")
        if "secret" in volume:
            items = volume["secret"].get("items")
            relative = os.path.relpath(path, mount["mountPath"])
            if items is not None and relative not in [i["path"] for i in items]:
                faults.append(f"{setting} {path}: the Secret's items do not hold {relative}")
        elif volume.get("hostPath", {}).get("type") != "Directory":
            faults.append(f"{setting} {path}: volume {volume} is neither a Secret nor a host directory")
    return faults


def port_faults(r):
    return drop_ins.port_collisions(r.config)


INVARIANTS = (scrape_faults, probe_faults, tls_mount_faults, port_faults)


class Renderer:
    """Renders overlays of a copy of deploy/kubernetes (kustomize takes only
    relative paths)."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        shutil.copytree(KUSTOMIZE_DIR, os.path.join(self.dir.name, "base"))

    def render(self, components):
        overlay = os.path.join(self.dir.name, "overlay-" + "-".join(components))
        os.mkdir(overlay)
        with open(os.path.join(overlay, "kustomization.yaml"), "w") as f:
            yaml.safe_dump({"resources": ["../base"],
                            "components": [f"../base/components/{c}" for c in components]}, f)
        out = subprocess.run(["kubectl", "kustomize", overlay], check=True, capture_output=True, text=True).stdout
        return Rendered(components, [doc for doc in yaml.safe_load_all(out) if doc])


def setUpModule():
    global RENDERER, ALTERNATIVES, RENDERINGS
    RENDERER = Renderer()
    ALTERNATIVES = component_alternatives()
    RENDERINGS = [RENDERER.render(chosen) for chosen in combinations(ALTERNATIVES)]


def tearDownModule():
    RENDERER.dir.cleanup()


class OverlayInvariantsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certificates_dir = tempfile.TemporaryDirectory()
        cls.certificates = drop_ins.TestCertificates(cls.certificates_dir.name)

    @classmethod
    def tearDownClass(cls):
        cls.certificates_dir.cleanup()

    def test_metrics_tls_is_listed_after_the_pod_monitor_it_patches(self):
        self.assertEqual(listed_after("metrics-tls"), {"podmonitor"})
        (r,) = [r for r in RENDERINGS if set(r.components) == {"metrics-tls", "podmonitor"}]
        self.assertEqual(r.components, ("podmonitor", "metrics-tls"))
        # Listed the other way, the PodMonitor keeps scraping plain HTTP: the
        # invariant names it.
        wrong = RENDERER.render(("metrics-tls", "podmonitor"))
        self.assertTrue(any("want port 63205, /metrics, https" in f for f in scrape_faults(wrong)),
                        scrape_faults(wrong))

    def test_alternatives_name_each_other(self):
        for pair in ALTERNATIVES:
            self.assertLessEqual(pair, set(COMPONENTS), pair)
        self.assertIn(frozenset(("tls", "tls-per-node")), ALTERNATIVES)

    def test_invariants_of_every_combination(self):
        for r in RENDERINGS:
            for invariant in INVARIANTS:
                with self.subTest(components=r.components, invariant=invariant.__name__):
                    self.assertEqual(invariant(r), [])

    def test_components_change_only_what_they_are_about(self):
        # Each component adds a drop-in of its own: the base file is the same
        # in every combination, and two components that are not alternatives
        # set no key in common.
        base = RENDERINGS[0]
        self.assertEqual(base.components, ())
        keys = {}
        for r in RENDERINGS:
            self.assertEqual(r.base_text, base.base_text, r.components)
            if len(r.components) == 1:
                (component,) = r.components
                added = dict(r.drop_ins).keys() - dict(base.drop_ins).keys()
                keys[component] = set().union(*(drop_ins.leaf_keys(yaml.safe_load(dict(r.drop_ins)[n]))
                                                for n in added))
        for a, b in itertools.combinations(COMPONENTS, 2):
            if frozenset((a, b)) not in ALTERNATIVES:
                self.assertEqual(keys[a] & keys[b], set(), (a, b))

    @unittest.skipUnless(DAEMON.checks_drop_ins(), "the daemon has no --check-config with --config-dir")
    def test_check_config_accepts_every_combination(self):
        for r in RENDERINGS:
            with self.subTest(components=r.components):
                result = DAEMON.check_config(r.base_text, r.drop_ins, self.certificates)
                self.assertEqual(result.returncode, 0, result.stderr)


def drop_in(docs, name, text):
    """Adds (or replaces) drop-in NAME in the rendered drop-in ConfigMap."""
    (conf_d,) = [d for d in docs if d["kind"] == "ConfigMap" and "conf-d" in d["metadata"]["name"]]
    conf_d.setdefault("data", {})[name] = text


def replace_base(docs, change):
    """Changes the configuration of the rendered base ConfigMap."""
    (base,) = [d for d in docs if d["kind"] == "ConfigMap" and "-config-" in d["metadata"]["name"]]
    config = yaml.safe_load(base["data"]["quor-node-health.yaml"])
    change(config)
    base["data"]["quor-node-health.yaml"] = yaml.safe_dump(config)


def daemon_set(docs):
    (found,) = [d for d in docs if d["kind"] == "DaemonSet"]
    return found


def container(docs):
    return daemon_set(docs)["spec"]["template"]["spec"]["containers"][0]


class InvariantsFindFaultsTest(unittest.TestCase):
    """Each invariant, given a rendering with the fault it is about, names it."""

    CASES = [
        ("a component replacing the whole configuration drops metrics", scrape_faults,
         lambda docs: replace_base(docs, lambda config: config.pop("metrics")),
         "scrape annotations"),
        ("the PodMonitor on a port other than metrics.address's", scrape_faults,
         lambda docs: drop_in(docs, "90-local.yaml", "metrics:\n  address: ':9100'\n"),
         "the container port named metrics is 63205, metrics.address's is 9100"),
        ("the probes on a port that speaks TLS", probe_faults,
         lambda docs: drop_in(docs, "90-local.yaml", "server:\n  health_port: 63207\n"),
         "dials port 63204"),
        ("a TLS file outside every mount", tls_mount_faults,
         lambda docs: drop_in(docs, "90-local.yaml", "server:\n  tls:\n    key_file: /etc/tls/tls.key\n"),
         "server.tls.key_file /etc/tls/tls.key is in no volume mount"),
        ("scrape annotations kept with the metrics endpoint on TLS", scrape_faults,
         lambda docs: drop_in(docs, "90-local.yaml", "metrics:\n  tls:\n    cert_file: /etc/quor-node-health-tls/m.crt\n"),
         "'prometheus.io/scrape': 'true'}, want {}"),
        ("a metrics TLS file outside every mount", tls_mount_faults,
         lambda docs: drop_in(docs, "90-local.yaml", "metrics:\n  tls:\n    key_file: /etc/m/tls.key\n"),
         "metrics.tls.key_file /etc/m/tls.key is in no volume mount"),
        ("TLS on the metrics port", port_faults,
         lambda docs: drop_in(docs, "90-local.yaml", "server:\n  tls:\n    port: 63205\n"),
         "server.tls.port and metrics.address both on port 63205"),
    ]

    def test_each_fault_is_named(self):
        (good,) = [r for r in RENDERINGS if r.components == ("podmonitor", "tls")]
        for name, invariant, mutate, fault in self.CASES:
            with self.subTest(name):
                docs = copy.deepcopy(good.docs)
                mutate(docs)
                faults = invariant(Rendered(good.components, docs))
                self.assertTrue(any(fault in f for f in faults), faults)

    def test_a_configuration_the_pod_does_not_read_is_refused(self):
        (good,) = [r for r in RENDERINGS if r.components == ()]
        for name, mutate in [
            ("no --config-dir", lambda docs: container(docs).update(args=container(docs)["args"][:2])),
            ("the folder mounted as one file", lambda docs: container(docs)["volumeMounts"][1].update(subPath="x")),
        ]:
            with self.subTest(name):
                docs = copy.deepcopy(good.docs)
                mutate(docs)
                with self.assertRaises(Fault):
                    Rendered(good.components, docs)


class DaemonSetTest(unittest.TestCase):
    """The base rendering: what no component changes."""

    @classmethod
    def setUpClass(cls):
        (cls.r,) = [r for r in RENDERINGS if r.components == ()]
        cls.pod, cls.container, cls.config = cls.r.pod, cls.r.container, cls.r.config

    def test_renders_the_daemon_set_and_its_two_config_maps(self):
        self.assertEqual(sorted(self.r.by_kind), ["ConfigMap", "DaemonSet"])
        names = sorted(m["metadata"]["name"] for m in self.r.by_kind["ConfigMap"])
        # Hashed names: a change of the base or of any drop-in rolls the pods.
        self.assertRegex(names[0], r"^quor-node-health-conf-d-[a-z0-9]{10}$")
        self.assertRegex(names[1], r"^quor-node-health-config-[a-z0-9]{10}$")
        self.assertEqual(self.container["args"], ["--config", "/etc/quor-node-health/quor-node-health.yaml",
                                                  "--config-dir", "/etc/quor-node-health/conf.d"])

    def test_listens_on_every_node_address(self):
        # The kubelet dials the node's address (host network): the daemon
        # must listen on every address, not only on loopback.
        self.assertTrue(self.pod["hostNetwork"])
        self.assertIn(self.config["server"]["ip"], drop_ins.WILDCARD_HOSTS)
        self.assertEqual(self.config["server"]["protocol"], "tcp")
        self.assertEqual(self.container["ports"][0], {"name": "grpc", "containerPort": self.config["server"]["port"],
                                                      "protocol": "TCP"})

    def test_containerd_socket_comes_from_the_node_at_the_configured_path(self):
        socket_path = self.config["containerd"]["socket_path"]
        self.assertEqual(self.r.volume("containerd-socket")["hostPath"], {"path": socket_path, "type": "Socket"})
        self.assertEqual(self.r.mount_holding(socket_path)["mountPath"], socket_path)

    def test_records_go_to_standard_output(self):
        # Not into a file on a read-only root.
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
        print("SKIPPED: kubectl is not installed (it is not a Debian package: kubectl 1.27 or later, "
              "which holds kustomize v5, from the Kubernetes project's own packages); "
              "the DaemonSet is rendered and checked where it is")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1], verbosity=2)
