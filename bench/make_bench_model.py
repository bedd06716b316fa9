#!/usr/bin/env python3
"""Writes a benchmark model with exactly bge-small-en-v1.5's shape and random
weights into OUT_DIR, laid out like the hub repository (onnx/model.onnx,
tokenizer.json): a BERT encoder with 12 layers, hidden size 384, 12 attention
heads, feed-forward size 1536, 512 positions, 2 token types and a WordPiece
vocabulary of 30,522 tokens ([PAD] 0, [UNK] 100, [CLS] 101, [SEP] 102,
[MASK] 103, as in BERT's vocabulary), with BERT's tokenizer pipeline.
The model file is about 130 MB: keep it out of the repository.

    pip install onnx numpy
    python3 bench/make_bench_model.py /tmp/quarnel-bench-model
    QUARNEL_BENCH_MODEL_DIR=/tmp/quarnel-bench-model ./build/quarnel_bench
"""

import json
import os
import string
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# The tokenizer.json of the test model, with BERT's pipeline, for any vocabulary.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "model"))
from generate import tokenizer_json  # noqa: E402

LAYERS, HIDDEN, HEADS, FFN, VOCAB, POSITIONS, TYPES = 12, 384, 12, 1536, 30522, 512, 2
HEAD = HIDDEN // HEADS

# Common English words first, so that ordinary prose mostly finds whole words.
COMMON = """
the of and to a in is it you that he was for on are with as i his they be at one have this from
or had by hot word but what some we can out other were all there when up use your how said an
each she which do their time if will way about many then them write would like so these her long
make thing see him two has look more day could go come did number sound no most people my over
know water than call first who may down side been now find any new work part take get place made
live where after back little only round man year came show every good me give our under name very
through just form sentence great think say help low line differ turn cause much mean before move
right boy old too same tell does set three want air well also play small end put home read hand
port large spell add even land here must big high such follow act why ask men change went light
kind off need house picture try us again animal point mother world near build self earth father
head stand own page should country found answer school grow study still learn plant cover food sun
four between state keep eye never last let thought city tree cross farm hard start might story saw
far sea draw left late run don while press close night real life few north open seem together next
white children begin got walk example ease paper group always music those both mark often letter
until mile river car feet care second book carry took science eat room friend began idea fish
mountain stop once base hear horse cut sure watch color face wood main enough plain girl usual
young ready above ever red list though feel talk bird soon body dog family direct pose leave song
measure door product black short numeral class wind question happen complete ship area half rock
order fire south problem piece told knew pass since top whole king space heard best hour better
true during hundred five remember step early hold west ground interest reach fast verb sing listen
six table travel less morning ten simple several vowel toward war lay against pattern slow center
love person money serve appear road map rain rule govern pull cold notice voice unit power town
fine certain fly fall lead cry dark machine note wait plan figure star box noun field rest correct
able pound done beauty drive stood contain front teach week final gave green oh quick develop ocean
warm free minute strong special mind behind clear tail produce fact street inch multiply nothing
course stay wheel full force blue object decide surface deep moon island foot system busy test
record boat common gold possible plane stead dry wonder laugh thousand ago ran check game shape
equate miss brought heat snow tire bring yes distant fill east paint language among grand ball yet
wave drop heart am present heavy dance engine position arm wide sail material size vary settle
speak weight general ice matter circle pair include divide syllable felt perhaps pick sudden count
square reason length represent art subject region energy hunt probable bed brother egg ride cell
believe fraction forest sit race window store summer train sleep prove lone leg exercise wall catch
mount wish sky board joy winter sat written wild instrument kept glass grass cow job edge sign
visit past soft fun bright gas weather month million bear finish happy hope flower clothe strange
gone jump baby eight village meet root buy raise solve metal whether push seven paragraph third
shall held hair describe cook floor either result burn hill safe cat century consider type law bit
coast copy phrase silent tall sand soil roll temperature finger industry value fight lie beat
excite natural view sense ear else quite broke case middle kill son lake moment scale loud spring
observe child straight consonant nation dictionary milk speed method organ pay age section dress
cloud surprise quiet stone tiny climb cool design poor lot experiment bottom key iron single stick
flat twenty skin smile crease hole trade melody trip office receive row mouth exact symbol die
least trouble shout except wrote seed tone join suggest clean break lady yard rise bad blow oil
blood touch grew cent mix team wire cost lost brown wear garden equal sent choose fell fit flow
fair bank collect save control decimal gentle woman captain practice separate difficult doctor
please protect noon whose locate ring character insect caught period indicate radio spoke atom
human history effect electric expect crop modern element hit student corner party supply bone
rail imagine provide agree thus capital won't chair danger fruit rich thick soldier process
operate guess necessary sharp wing create neighbor wash bat rather crowd corn compare poem string
bell depend meat rub tube famous dollar stream fear sight thin triangle planet hurry chief colony
clock mine tie enter major fresh search send yellow gun allow print dead spot desert suit current
lift rose continue block chart hat sell success company subtract event particular deal swim term
opposite wife shoe shoulder spread arrange camp invent cotton born determine quart nine truck noise
level chance gather shop stretch throw shine property column molecule select wrong gray repeat
require broad prepare salt nose plural anger claim continent oxygen sugar death pretty skill women
season solution magnet silver thank branch match suffix especially fig afraid huge sister steel
discuss forward similar guide experience score apple bought led pitch coat mass card band rope slip
win dream evening condition feed tool total basic smell valley nor double seat arrive master track
parent shore division sheet substance favor connect post spend chord fat glad original share
station dad bread charge proper bar offer segment slave duck instant market degree populate chick
dear enemy reply drink occur support speech nature range steam motion path liquid log meant
quotient teeth shell neck index database query search vector embedding model server client request
install configure markdown document chunk heading file directory token cache download network
""".split()


def vocabulary(rng):
    tokens = ["[PAD]"] + ["[unused%d]" % i for i in range(99)] + ["[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    tokens += list(string.punctuation) + list(string.digits) + list(string.ascii_lowercase)
    tokens += ["##" + c for c in string.ascii_lowercase + string.digits]
    tokens += ["##es", "##ed", "##ing", "##er", "##ly", "##ion", "##ment", "##ness", "##able"]
    seen = set(tokens)
    assert len(seen) == len(tokens)
    for w in COMMON:
        if w not in seen:
            seen.add(w)
            tokens.append(w)
    # Fill up with pseudo-words and word pieces made of syllables.
    syllables = [a + b for a in "bcdfghjklmnprstvwz" for b in "aeiou"] + list("aeiou")
    while len(tokens) < VOCAB:
        n = rng.integers(1, 4)
        w = "".join(syllables[i] for i in rng.integers(0, len(syllables), n))
        if rng.random() < 0.3:
            w = "##" + w
        if w not in seen:
            seen.add(w)
            tokens.append(w)
    return tokens


def build(rng):
    f32, i64 = TensorProto.FLOAT, TensorProto.INT64
    inits, nodes = [], []

    def weight(name, shape, scale=0.02):
        inits.append(numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name))
        return name

    def const(name, value, dtype=np.float32):
        inits.append(numpy_helper.from_array(np.array(value, dtype=dtype), name))
        return name

    def node(op, inputs, name, **attrs):
        nodes.append(helper.make_node(op, inputs, [name], name=name, **attrs))
        return name

    def layer_norm(x, name):
        g = const(name + ".gamma", np.ones(HIDDEN))
        b = const(name + ".beta", np.zeros(HIDDEN))
        return node("LayerNormalization", [x, g, b], name, axis=-1, epsilon=1e-12)

    def linear(x, n_in, n_out, name):
        w = weight(name + ".weight", (n_in, n_out))
        b = const(name + ".bias", np.zeros(n_out))
        return node("Add", [node("MatMul", [x, w], name + ".mm"), b], name)

    # Embeddings: word + position + token type, then layer norm.
    const("zero_i", 0, np.int64)
    const("one_i", 1, np.int64)
    shape = node("Shape", ["input_ids"], "ids_shape")
    seq = node("Gather", [shape, "one_i"], "seq_len", axis=0)
    positions = node("Range", ["zero_i", seq, "one_i"], "positions")
    pos_ids = node("Unsqueeze", [positions, const("axes0", [0], np.int64)], "position_ids")
    words = node("Gather", [weight("word_embeddings", (VOCAB, HIDDEN)), "input_ids"], "words")
    pos = node("Gather", [weight("position_embeddings", (POSITIONS, HIDDEN)), pos_ids], "pos")
    types = node("Gather", [weight("token_type_embeddings", (TYPES, HIDDEN)), "token_type_ids"], "types")
    x = layer_norm(node("Add", [node("Add", [words, pos], "emb_wp"), types], "emb"), "emb_ln")

    # Additive attention mask [batch, 1, 1, sequence]: 0 for tokens, -10000 for padding.
    mask = node("Cast", ["attention_mask"], "mask_f", to=f32)
    mask = node("Unsqueeze", [mask, const("axes12", [1, 2], np.int64)], "mask4")
    mask = node("Mul", [node("Sub", [const("one_f", 1.0), mask], "mask_inv"), const("neg", -10000.0)], "mask_add")

    split_shape = const("split_shape", [0, 0, HEADS, HEAD], np.int64)
    merge_shape = const("merge_shape", [0, 0, HIDDEN], np.int64)
    for i in range(LAYERS):
        p = "layer%d" % i

        def heads(t, perm, n):
            return node("Transpose", [node("Reshape", [t, split_shape], n + ".split")], n, perm=perm)

        q = heads(linear(x, HIDDEN, HIDDEN, p + ".q"), [0, 2, 1, 3], p + ".qh")
        k = heads(linear(x, HIDDEN, HIDDEN, p + ".k"), [0, 2, 3, 1], p + ".kh")
        v = heads(linear(x, HIDDEN, HIDDEN, p + ".v"), [0, 2, 1, 3], p + ".vh")
        scores = node("Div", [node("MatMul", [q, k], p + ".qk"), const(p + ".sqrt", np.sqrt(HEAD))], p + ".scaled")
        probs = node("Softmax", [node("Add", [scores, mask], p + ".masked")], p + ".probs", axis=-1)
        ctx = node("Transpose", [node("MatMul", [probs, v], p + ".ctx")], p + ".ctx_t", perm=[0, 2, 1, 3])
        ctx = node("Reshape", [ctx, merge_shape], p + ".ctx_m")
        attn = linear(ctx, HIDDEN, HIDDEN, p + ".o")
        x = layer_norm(node("Add", [attn, x], p + ".res1"), p + ".ln1")
        h = linear(x, HIDDEN, FFN, p + ".ffn1")
        # GELU, erf form: 0.5 * h * (1 + erf(h / sqrt(2)))
        erf = node("Erf", [node("Div", [h, const(p + ".sqrt2", np.sqrt(2.0))], p + ".gelu_div")], p + ".erf")
        gelu = node("Mul", [node("Mul", [h, node("Add", [erf, "one_f"], p + ".erf1")], p + ".gelu_mul"),
                            const(p + ".half", 0.5)], p + ".gelu")
        out = linear(gelu, FFN, HIDDEN, p + ".ffn2")
        x = layer_norm(node("Add", [out, x], p + ".res2"), p + ".ln2")
    nodes.append(helper.make_node("Identity", [x], ["last_hidden_state"], name="output"))

    inputs = [helper.make_tensor_value_info(n, i64, ["batch", "sequence"])
              for n in ("input_ids", "attention_mask", "token_type_ids")]
    output = helper.make_tensor_value_info("last_hidden_state", f32, ["batch", "sequence", HIDDEN])
    graph = helper.make_graph(nodes, "bench-bert", inputs, [output], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_bench_model.py OUT_DIR")
    out = sys.argv[1]
    rng = np.random.default_rng(7)
    os.makedirs(os.path.join(out, "onnx"), exist_ok=True)
    tokens = vocabulary(rng)
    with open(os.path.join(out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer_json(tokens), f, ensure_ascii=False)
    onnx.save(build(rng), os.path.join(out, "onnx", "model.onnx"))


if __name__ == "__main__":
    main()
