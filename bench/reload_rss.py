#!/usr/bin/env python3
"""Resident memory of `quarnel serve` across reloads of its index.

Writes a markdown tree of about 5,000 chunks (500 files of ten sections),
indexes it with the small test model, starts `serve` on the database and
then, RELOADS times, re-indexes the tree in one of two alternated states
(half the files rewritten in the second) and makes one `semantic_search`
call, which reloads the index before it answers. After each call it reads
VmRSS of the server from /proc and prints it with the call's round trip; a
second call after each reload shows what a call without a reload costs.
Standard library only:

    python3 bench/reload_rss.py build/quarnel [RELOADS]

Set MALLOC_ARENA_MAX or other variables in the environment to compare
allocator settings; the server inherits them.
"""

import json
import os
import random
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MODEL_FILES = ("onnx/model.onnx", "tokenizer.json", "config.json", "special_tokens_map.json",
               "tokenizer_config.json")
WORDS = ("install setup configure search query index database model vector dense lexical hybrid "
         "server client cache download remote local file files folder markdown heading section "
         "dog cat park garden pizza dinner coffee tea book read write guide tutorial linux windows").split()
FILES = 500
SECTIONS = 10


def write_tree(root, state):
    rng = random.Random(7)
    for f in range(FILES):
        lines = [f"# File {f}", ""]
        for s in range(SECTIONS):
            # The second state rewrites every other file, so each re-index
            # embeds about half the chunks again.
            words = [rng.choice(WORDS) for _ in range(60)]
            if state == 1 and f % 2 == 1:
                words.reverse()
            lines += [f"## Section {s}", "", " ".join(words), ""]
        path = os.path.join(root, f"docs/file{f:04}.md")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write("\n".join(lines))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


class Server:
    def __init__(self, binary, db, env):
        self.proc = subprocess.Popen([binary, "serve", "--db", db], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.err = b""
        self.next_id = 0
        self.call("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                 "clientInfo": {"name": "bench", "version": "1"}})

    def call(self, method, params):
        self.next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        start = time.perf_counter()
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        elapsed = time.perf_counter() - start
        if not answer:
            raise RuntimeError("serve ended: " + self.stderr())
        return json.loads(answer), elapsed

    def search(self):
        return self.call("tools/call", {"name": "semantic_search", "arguments": {"query": "configure the cache"}})

    def stderr(self):
        while select.select([self.proc.stderr], [], [], 0)[0]:
            data = os.read(self.proc.stderr.fileno(), 65536)
            if not data:
                break
            self.err += data
        return self.err.decode(errors="replace")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)


def main():
    binary = os.path.abspath(sys.argv[1])
    reloads = int(sys.argv[2]) if len(sys.argv) > 2 else 24
    fixture = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "model")
    with tempfile.TemporaryDirectory() as tmp:
        cache = os.path.join(tmp, "model-cache")
        model_dir = os.path.join(cache, "models--BAAI--bge-small-en-v1.5")
        for name in MODEL_FILES:
            os.makedirs(os.path.dirname(os.path.join(model_dir, name)), exist_ok=True)
            shutil.copyfile(os.path.join(fixture, name), os.path.join(model_dir, name))
        env = dict(os.environ, QUARNEL_MODEL_CACHE=cache, HOME=tmp, XDG_CACHE_HOME=os.path.join(tmp, "xdg"),
                   HF_ENDPOINT="http://127.0.0.1:9")
        tree = os.path.join(tmp, "tree")
        db = os.path.join(tmp, "q.db")

        def index(state):
            write_tree(tree, state)
            subprocess.run([binary, "index", "--input", tree, "--db", db], env=env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        index(0)
        server = Server(binary, db, env)
        server.search()
        print(f"started: {rss_kib(server.proc.pid) / 1024:.1f} MiB")
        reload_times, call_times, rss = [], [], []
        for r in range(1, reloads + 1):
            index(r % 2)
            answer, elapsed = server.search()
            if "result" not in answer:
                raise RuntimeError(f"call failed: {answer}")
            reload_times.append(elapsed)
            _, plain = server.search()
            call_times.append(plain)
            rss.append(rss_kib(server.proc.pid) / 1024)
            print(f"reload {r:3}: {rss[-1]:7.1f} MiB  call with reload {elapsed * 1000:6.1f} ms, "
                  f"without {plain * 1000:5.1f} ms")
        seen = server.stderr().count("quarnel: reloaded index from")
        server.close()
        print(f"reloads seen on stderr: {seen} of {reloads}")
        print(f"RSS after reload 1: {rss[0]:.1f} MiB, after {min(20, reloads)}: {rss[min(20, reloads) - 1]:.1f} MiB "
              f"({rss[min(20, reloads) - 1] / rss[0]:.2f} x), after {reloads}: {rss[-1]:.1f} MiB")
        print(f"call with reload: median {statistics.median(reload_times) * 1000:.1f} ms; "
              f"without: median {statistics.median(call_times) * 1000:.1f} ms")


if __name__ == "__main__":
    main()
