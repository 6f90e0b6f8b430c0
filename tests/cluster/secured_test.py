"""An engine that asks for a user and TLS, what --check says where something is missing, two clusters on one engine, and a
state file that is moved into a cluster and out of it."""

import json
import pathlib
import shutil
import subprocess
import tempfile
import unittest

import support


def openssl(*arguments):
    subprocess.run(["openssl", *arguments], check=True, capture_output=True)


class SecuredTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="velmora-cluster-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.started = []
        self.addCleanup(lambda: [process.kill() for process in reversed(self.started)])

    def start(self, process):
        self.started.append(process)
        process.start()
        return process

    def engine(self, settings="", js=True):
        engine = support.Engine(self.folder, f"n{len(self.started)}", [0], 0, settings)
        if not js:
            engine.config.write_text(engine.config.read_text().replace("jetstream {", "# {"))
        self.start(engine)
        support.eventually("the engine is healthy", engine.healthy)
        return engine

    def program(self, cluster, *options):
        """Exit status and output of the server with one more option or two."""
        config = pathlib.Path(self.folder) / "one.json"
        config.write_text(json.dumps({"Cluster": {"Name": "plant", "Node": "x", **cluster}}))
        done = subprocess.run([support.SERVER, "--config", str(config), *options], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout + done.stderr

    def refused(self, cluster, reason):
        status, said = self.program(cluster, "--check")
        self.assertEqual(status, 1, said)
        self.assertIn("/Cluster: ", said)
        self.assertIn(reason, said)

    def test_check_says_what_is_missing(self):
        self.refused({"Servers": [f"nats://127.0.0.1:{support.free_port()}"]}, "No connection to the engine")
        self.refused({"Servers": [self.engine(js=False).url()]}, "JetStream is not on")
        users = ('authorization { users: [ {user: all, password: "secret-1"}, {user: few, password: "secret-2", permissions: '
                 '{ publish: { deny: ["$JS.API.STREAM.CREATE.>"] } } } ] }\n')
        guarded = {"Servers": [self.engine(users).url()]}
        self.refused(guarded, "Authorization")
        self.refused({**guarded, "User": "few", "Password": "secret-2"}, "no right to create the stream \"plant_postings\"")
        self.refused({**guarded, "User": "all", "Password": "secret-1", "Replicas": 3}, "cannot keep 3 replicas")
        whole = {**guarded, "User": "all", "Password": "secret-1"}
        self.assertEqual(self.program(whole, "--check"), (0, "The configuration is fine.\n"))
        status, printed = self.program({**whole, "Servers": ["nats://u:secret-3@127.0.0.1:1"]}, "--print-config")
        self.assertEqual(status, 0)
        self.assertNotIn("secret-", printed)

    def test_a_node_speaks_tls_and_shows_who_it_is(self):
        at = pathlib.Path(self.folder)
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=ca", "-keyout", f"{at}/ca.key", "-out", f"{at}/ca.pem")
        (at / "names").write_text("subjectAltName=IP:127.0.0.1")
        for who in ("engine", "node"):
            openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={who}", "-keyout", f"{at}/{who}.key", "-out", f"{at}/{who}.csr")
            openssl("x509", "-req", "-days", "2", "-in", f"{at}/{who}.csr", "-CA", f"{at}/ca.pem", "-CAkey", f"{at}/ca.key", "-CAcreateserial",
                    "-extfile", f"{at}/names", "-out", f"{at}/{who}.pem")
        engine = self.engine(f'tls {{ cert_file: "{at}/engine.pem", key_file: "{at}/engine.key", ca_file: "{at}/ca.pem", verify: true }}\n'
                             'authorization { user: velmora, password: "secret" }\n')
        cluster = {"Name": "plant", "Servers": [f"tls://127.0.0.1:{engine.port}"], "User": "velmora", "Password": "secret"}
        self.refused({**cluster, "TLS": {}}, "No connection to the engine")
        tls = {"CAFile": "ca.pem", "CertFile": "node.pem", "KeyFile": "node.key"}
        node = self.start(support.Node(self.folder, "a", {**cluster, "TLS": tls}))
        support.eventually("the node is ready", node.ready)
        self.assertEqual(node.call("POST", "/events", {"event_name": "e"})[0], 201)
        self.assertEqual(node.call("POST", "/events/e", {"n": 1})[0], 202)

    def test_two_clusters_on_one_engine_and_a_state_that_moves(self):
        engine = self.engine()
        one = self.start(support.Node(self.folder, "a", {"Name": "one", "Servers": [engine.url()]}))
        two = self.start(support.Node(self.folder, "b", {"Name": "two", "Servers": [engine.url()]}))
        for node in (one, two):
            support.eventually("the node is ready", node.ready)
        listener = {"callback": "http://127.0.0.1:1/x", "listener_data": {"x": 1}}
        self.assertEqual(one.call("POST", "/events", {"event_name": "e", "event_data": {"k": 1}})[0], 201)
        self.assertEqual(one.call("POST", "/events/e/listeners", listener)[0], 201)
        self.assertEqual(one.call("POST", "/timers", {"event_name": "e", "interval_sec": 3600})[0], 201)
        self.assertEqual(one.call("POST", "/events/e", {"n": 1})[0], 202)
        self.assertEqual(two.call("GET", "/events")[1]["event_list"], [])
        self.assertEqual(two.call("GET", "/history")[1]["history"], [])

        # The cluster's state starts a single server, whose state file goes into the other cluster, twice.
        state = pathlib.Path(self.folder) / "state.json"
        state.write_text(json.dumps(one.call("GET", "/queue")[1]))
        single = support.Process(self.folder, "single")
        config = pathlib.Path(self.folder) / "single.json"
        port = support.free_port()
        config.write_text(json.dumps({"BindAddress": {"ListenPort": port}, "StateFile": "state.json"}))
        self.started.append(single)
        single.run([support.SERVER, "--config", str(config)])
        support.eventually("the single server is ready", lambda: support.ask(port, "GET", "/readyz")[0] == 200)
        held = support.ask(port, "GET", "/api/v1/queue")[1]
        self.assertEqual([event["event_name"] for event in held["event_list"]], ["e"])
        single.kill()
        for _ in range(2):
            done = self.program({"Name": "two", "Servers": [engine.url()]}, "--import-state", str(state))
            self.assertEqual(done, (0, "The cluster has everything that the file holds.\n"))
        moved = two.call("GET", "/queue")[1]
        self.assertEqual([(event["event_name"], len(event["listener_list"])) for event in moved["event_list"]], [("e", 1)])
        self.assertEqual(len(moved["timer_list"]), 1)
        # And so does POST /queue.
        third = self.start(support.Node(self.folder, "c", {"Name": "three", "Servers": [engine.url()]}))
        support.eventually("the node is ready", third.ready)
        status, answer = third.call("POST", "/queue", held)
        self.assertEqual((status, len(answer["event_list"]), len(answer["timer_list"])), (200, 1, 1), answer)
        self.assertEqual(self.program({"Name": "two", "Servers": [engine.url()]}, "--import-state", "/nowhere")[0], 1)


if __name__ == "__main__":
    unittest.main()
