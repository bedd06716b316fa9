#!/usr/bin/env bash
# Runs MCP client libraries that no one here wrote against `quarnel serve`
# over stdio: the Python SDK (auto, pinned to 2026-07-28, legacy), the Rust
# SDK rmcp (discover, auto, initialize) and the Go SDK (its default). Each
# lists the tools and calls each once over a small index made with the test
# model. Not run by CI: it installs the clients from their registries into a
# scratch folder (default BUILD_DIR/clients).
#
#   bash tests/clients/run.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
binary=$build/quarnel
work=${QUARNEL_CLIENTS_DIR:-$build/clients}
mkdir -p "$work"

# The test model, laid out as the model cache holds the real one.
model_dir=$work/model/models--BAAI--bge-small-en-v1.5
mkdir -p "$model_dir"
cp -r "$root/tests/fixtures/model/." "$model_dir/"
export QUARNEL_MODEL_CACHE=$work/model

docs=$work/docs
rm -rf "$docs" "$work/kb.db" "$work/kb.db-wal" "$work/kb.db-shm"
mkdir -p "$docs/guides" "$docs/teams"
printf '# Backups\n\nBackups run every night at two.\n\n## Restore\n\nAsk the storage team to restore a file.\n' \
  >"$docs/guides/backups.md"
printf -- '---\ntags: [storage]\n---\n# Storage team\n\nThe storage team owns the backup service.\n' \
  >"$docs/teams/storage.md"
"$binary" index --input "$docs" --db "$work/kb.db" >/dev/null 2>"$work/index.log" || { cat "$work/index.log"; exit 1; }
chunk_id=$(python3 -c '
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
(metadata,) = db.execute("SELECT metadata FROM documents WHERE source_path = ?1 AND chunk_index = 1",
                         ("guides/backups.md",)).fetchone()
print(json.loads(metadata)["_chunk_id"])' "$work/kb.db")
calls=$work/calls.json
cat >"$calls" <<JSON
[
  ["semantic_search", {"query": "when do backups run", "limit": 1}],
  ["list_documents", {"limit": 5}],
  ["get_document", {"source_path": "guides/backups.md"}],
  ["get_chunk_by_id", {"chunk_id": "$chunk_id"}]
]
JSON

echo "== Python: mcp 2.3.0"
if [ ! -x "$work/py/bin/python" ]; then
  python3 -m venv "$work/py"
  "$work/py/bin/pip" install -q 'mcp==2.3.0'
fi
for mode in auto 2026-07-28 legacy; do
  "$work/py/bin/python" "$here/python_client.py" "$binary" "$work/kb.db" "$calls" "$mode"
done

echo "== Rust: rmcp 3.12.0"
mkdir -p "$work/rmcp"
cp -r "$here/rmcp_client/." "$work/rmcp/"
(cd "$work/rmcp" && cargo build -q --release)
for mode in discover auto initialize; do
  "$work/rmcp/target/release/rmcp_client" "$binary" "$work/kb.db" "$calls" "$mode"
done

echo "== Go: github.com/modelcontextprotocol/go-sdk v1.9.1"
mkdir -p "$work/go"
cp "$here/go_client.go" "$work/go/main.go"
(
  cd "$work/go"
  [ -f go.mod ] || go mod init quarnel-go-client >/dev/null 2>&1
  go get github.com/modelcontextprotocol/go-sdk/mcp@v1.9.1 >/dev/null 2>&1
  go mod tidy >/dev/null 2>&1
  go run . "$binary" "$work/kb.db" "$calls"
)
