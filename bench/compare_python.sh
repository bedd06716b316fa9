#!/usr/bin/env bash
# quarnel's embedder against ONNX Runtime's Python API on the chunks of a
# documentation tree, with the real model (bench/compare_python.py):
#
#   bench/compare_python.sh [DOCS_DIR] [ROUNDS] [OPTIONS...]
#
# DOCS_DIR defaults to /usr/share/doc/nodejs/api, ROUNDS to 2; OPTIONS go to
# compare_python.py (--file-step N keeps every Nth file, --python-no-spin
# gives the Python session quarnel's session option).
#
# Builds the helper into build-bench/, lays out the model cache with
# scripts/model-from-maven.sh and installs onnxruntime and tokenizers into a
# virtual environment under /tmp (QUARNEL_BENCH_VENV to move it).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "${here}")
docs=${1:-/usr/share/doc/nodejs/api}
rounds=${2:-2}
shift $(($# < 2 ? $# : 2))
cache=${QUARNEL_REAL_MODEL_CACHE:-/tmp/quarnel-real-model}
venv=${QUARNEL_BENCH_VENV:-/tmp/quarnel-bench-venv}
build=${QUARNEL_BENCH_BUILD:-${root}/build-bench}

"${root}/scripts/model-from-maven.sh" "${cache}" >/dev/null
if [[ ! -x ${build}/quarnel_embed_compare ]]; then
  cmake -S "${root}" -B "${build}" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARNEL_BENCH=ON >/dev/null
fi
cmake --build "${build}" --target quarnel_embed_compare -- -j3 >/dev/null
if [[ ! -x ${venv}/bin/python ]]; then
  python3 -m venv "${venv}"
  # The same runtime release as the one quarnel links.
  "${venv}/bin/pip" install -q 'onnxruntime==1.29.*' tokenizers numpy
fi

work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT
chunks=${work}/chunks.jsonl
"${build}/quarnel_embed_compare" chunks "${docs}" >"${chunks}"
"${venv}/bin/python" "${here}/compare_python.py" --helper "${build}/quarnel_embed_compare" \
  --model "${cache}/models--BAAI--bge-small-en-v1.5" --chunks "${chunks}" --rounds "${rounds}" "$@"
